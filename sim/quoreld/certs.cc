// TLS certificates: loads and discards are staged and become effective on
// commit; a rollback drops what was staged since the last commit.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>

#include "core/format.h"
#include "sim/quoreld/internal.h"

namespace quorel::sim::quoreld {

namespace {

// The certificate's expiry in RFC 3339 form (UTC), or an error when the
// text holds no PEM certificate.
Result<std::string> ExpiryOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail(Error::New("out of memory"));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return Fail(Error::New("not a PEM certificate"));
  struct tm t {};
  int ok = ASN1_TIME_to_tm(X509_get0_notAfter(x), &t);
  X509_free(x);
  if (ok != 1) return Fail(Error::New("unreadable expiry"));
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                 t.tm_sec);
}

bool ValidCertID(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

}  // namespace

bool Cache::CertKnown(std::string_view id) const {
  bool known = std::any_of(certs_.begin(), certs_.end(), [&](const Cert& c) { return c.id == id; });
  for (const auto& ch : staged_)
    if (ch.cert.id == id) known = !ch.discard;
  return known;
}

Answer Cache::TlsList(const Args& a) const {
  bool json = a.size() == 2 && a[1] == "-j";
  if (a.size() == 2 && !json) return {kParam, Sprintf("Unknown option %q", a[1])};
  std::string out;
  if (json) {
    out = "{\n  \"frontends\": [\n    {\n      \"name\": \"default\",\n      \"fqdns\": [";
    for (size_t i = 0; i < certs_.size(); ++i) {
      const Cert& c = certs_[i];
      out += Sprintf("%s\n        {\"id\": %s, \"state\": \"active\", \"name\": %s, \"expiry\": %s}", i ? "," : "",
                     JSONString(c.id), JSONString(c.sni), JSONString(c.expiry));
    }
    out += certs_.empty() ? "]\n    }\n  ]\n}" : "\n      ]\n    }\n  ]\n}";
    return {kOK, out};
  }
  out = Sprintf("%-10s %-40s %-8s %-24s %s", "Frontend", "ID", "State", "Expiry", "Name");
  for (const auto& c : certs_) out += Sprintf("\n%-10s %-40s %-8s %-24s %s", "default", c.id, "active", c.expiry, c.sni);
  return {kOK, out};
}

Answer Cache::TlsLoad(const Args& a) {
  Cert c;
  std::vector<std::string> pos;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w == "-i" || w == "-k" || w == "-s" || w == "-c" || w == "-p") {
      if (i + 1 >= a.size()) return {kTooFew, "Too few parameters"};
      const std::string& v = a[++i];
      if (w == "-i") c.sni = v;
      if (w == "-k") c.key = v;
      if (w == "-s") c.suites = v;
      if (w == "-c") c.ciphers = v;
      if (w == "-p") c.protocols = v;
    } else if (w.starts_with("-")) {
      return {kParam, Sprintf("Unknown option %q", w)};
    } else {
      pos.push_back(w);
    }
  }
  if (pos.size() < 2) return {kTooFew, "Too few parameters"};
  if (pos.size() > 2) return {kTooMany, "Too many parameters"};
  c.id = pos[0];
  c.file = pos[1];
  if (!ValidCertID(c.id)) return {kParam, Sprintf("Illegal certificate id %q", c.id)};
  if (CertKnown(c.id)) return {kCant, Sprintf("Certificate with id %s already exists", c.id)};
  auto pem = ReadWholeFile(c.file);
  if (!pem) return {kParam, Sprintf("Could not read certificate file '%s' (%s)", c.file, pem.error().Text())};
  auto expiry = ExpiryOf(*pem);
  if (!expiry) return {kParam, Sprintf("Could not load certificate '%s': %s", c.file, expiry.error().Text())};
  c.expiry = *expiry;
  if (!c.key.empty()) {
    auto key = ReadWholeFile(c.key);
    if (!key) return {kParam, Sprintf("Could not read private key file '%s' (%s)", c.key, key.error().Text())};
  }
  staged_.push_back({false, std::move(c)});
  Changed();
  return {kOK, "Certificate staged, run tls.cert.commit to make it active"};
}

Answer Cache::TlsDiscard(const Args& a) {
  if (!CertKnown(a[1])) return {kParam, Sprintf("No certificate with id %s", a[1])};
  CertChange ch;
  ch.discard = true;
  ch.cert.id = a[1];
  staged_.push_back(std::move(ch));
  Changed();
  return {kOK, ""};
}

Answer Cache::TlsCommit() {
  for (auto& ch : staged_) {
    std::erase_if(certs_, [&](const Cert& c) { return c.id == ch.cert.id; });
    if (!ch.discard) certs_.push_back(std::move(ch.cert));
  }
  staged_.clear();
  Changed();
  return {kOK, ""};
}

Answer Cache::TlsRollback() {
  if (!staged_.empty()) {
    staged_.clear();
    Changed();
  }
  return {kOK, ""};
}

}  // namespace quorel::sim::quoreld
