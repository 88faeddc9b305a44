/*
 * Answers health queries over HTTP by running the checks a request names and folding their results
 * into one JSON object and status. Serve registers the routes on the shared server_ first, then
 * loads the certificate if one is given, and then blocks in ListenAndServe. Pprof and Endpoints
 * are read once, at registration, while Checks is read on each health request without a lock, so
 * all three should be filled before Serve.
 */
#include "monitoring/monitoring.h"

#include <vector>

#include "core/format.h"
#include "log/log.h"
#include "qdebug/qdebug.h"

namespace quorel::monitoring {

namespace {

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the caller tests for that first.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A JSON text for a check name.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up don't compare below 0x20 and pass through unchanged as
  // parts of UTF-8 sequences.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += Sprintf("\\u%04x", static_cast<int64_t>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

Result<TLSConfig> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  // A throwaway server that never listens; loading the pair into it is the whole check.
  qdebug::HTTPServer probe;
  if (Error e = probe.UseTLS(certPEM, keyPEM)) return Fail(e);
  return TLSConfig{std::string(certPEM), std::string(keyPEM)};
}

void Management::defaultHandler(const Request& r, Response& w) const {
  std::vector<std::string> names;
  if (const std::string q = r.Param("check"); !q.empty()) names = SplitComma(q);
  std::map<std::string, bool> results;
  bool failed = false;
  for (const auto& name : names) {
    auto it = Checks.find(name);
    if (it == Checks.end()) {
      std::string available;
      for (const auto& [k, _] : Checks) available += (available.empty() ? "" : ",") + k;
      log::Warning("requested check not found: %s available: %s", name, available);
      // An unknown name leaves the status alone, so asking only for unknown names answers 200 with
      // "{}".
      continue;
    }
    const bool ok = it->second(r);
    // A name given twice runs its check twice but keeps one entry, the later result; a failure in
    // either run still gives 503.
    results[name] = ok;
    if (!ok) failed = true;
  }
  std::string body = "{";
  for (const auto& [k, v] : results) {
    // A size above 1 means an entry already follows the brace.
    if (body.size() > 1) body.push_back(',');
    body += Quote(k) + ":" + (v ? "true" : "false");
  }
  body += "}\n";
  w.status = failed ? 503 : 200;
  w.body = std::move(body);
}

void Management::getMux(qdebug::HTTPServer& s) const {
  // The handler holds this, so the object must outlive the serving.
  s.Handle("GET /healthy", [this](const Request& r, Response& w) { defaultHandler(r, w); });
  if (Pprof) {
    for (const auto& [pattern, h] : qdebug::ProfilingRoutes()) s.Handle(pattern, h);
  }
  for (const auto& [pattern, h] : Endpoints) s.Handle(pattern, h);
}

Error Management::Serve(std::string_view address, const TLSConfig* tls) {
  getMux(*server_);
  if (tls) {
    if (Error e = server_->UseTLS(tls->certPEM, tls->keyPEM)) {
      // ListenAndServe is not reached on this path, so the server is told here that serving is
      // over.
      server_->Stop();
      return e;
    }
  }
  return server_->ListenAndServe(address);
}

int Management::WaitListening() { return server_->WaitListening(); }

void Management::Stop() { server_->Stop(); }

}  // namespace quorel::monitoring
