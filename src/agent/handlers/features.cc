// The cache server's feature report: its parameters and its modules.
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>

#include "agent/agent/agent.h"
#include "agent/qadm/qadm.h"
#include "ds/request.h"
#include "file/file.h"
#include "helpers/patterns.h"
#include "log/log.h"
#include "qnats/helper.h"

namespace quorel::agent {

namespace handlers_detail {

// The elements of a JSON list, each decoded on its own: decoding stops at
// the first element (or separator) that does not decode, keeping those
// before it.
std::vector<nlohmann::json> DecodeListPrefix(std::string_view text) {
  std::vector<nlohmann::json> out;
  size_t i = 0;
  auto skipBlank = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skipBlank();
  if (i >= text.size() || text[i] != '[') return out;
  ++i;
  while (true) {
    skipBlank();
    if (i >= text.size() || text[i] == ']') return out;
    const size_t start = i;
    // Depth counts the brackets open inside this element, so the comma within ["param.show",
    // "-j"], at depth 1, does not end it.
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (inString) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        if (c == '\\') ++i;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '[' || c == '{') ++depth;
      else if (c == ']' || c == '}') {
        // At depth 0 a closing bracket ends the list itself, not a part of the element.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (i >= text.size()) return out;  // cut short: the element never ended
    // With exceptions off, bad text gives a discarded value. An empty element, as between two
    // commas, counts as bad text too.
    auto v = nlohmann::json::parse(text.substr(start, i - start), nullptr, false);
    if (v.is_discarded()) return out;
    out.push_back(std::move(v));
    // A closing bracket is left in place for the next turn, which returns on it.
    if (text[i] == ',') ++i;
  }
}

// "name" -> "value" as text of every object element with a text name.
std::map<std::string, std::string> ParamValues(std::string_view answer) {
  std::map<std::string, std::string> out;
  for (const auto& e : DecodeListPrefix(answer)) {
    if (!e.is_object()) continue;
    auto n = e.find("name");
    if (n == e.end() || !n->is_string()) continue;
    std::string value;
    // A text value is taken without its quotes, another is written as JSON: 3 gives "3". An object
    // with no value gives an empty text.
    if (auto v = e.find("value"); v != e.end()) value = v->is_string() ? v->get<std::string>() : v->dump();
    // Of a repeated name the last value stays.
    out[n->get<std::string>()] = std::move(value);
  }
  return out;
}

}  // namespace handlers_detail

namespace {

constexpr Duration kFeaturesTimeout = std::chrono::seconds(30);

// The error of a CLI call: the transport error, else a status that is not
// 200; none on success.
Error CallError(const quoreladm::ExecResult& r) {
  if (r.Err) return r.Err;
  if (r.Response.StatusCode != quoreladm::kStatusOK)
    return Errorf("status %d", static_cast<int64_t>(r.Response.StatusCode));
  return {};
}

// Empty parts are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> SplitColon(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t c = s.find(':', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// A run of whitespace counts as one break, so leading blanks give no empty field. The cast is
// needed because isspace is undefined for negative char values.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// When param.show fails nothing is published and the requester runs into its own time-out; when
// debug.qmod fails the report still goes out, with the modules marked inactive.
void Agent::Features(const std::string&, const std::string& reply, std::string) {
  quoreladm::Helper* adm = qadm ? qadm->Adm() : nullptr;
  if (!adm) {
    log::Error("failed to get param.show features %v", Error::New("admin CLI client not set up"));
    return;
  }
  auto params = adm->Exec("param.show", "-j", kFeaturesTimeout);
  if (Error e = CallError(params)) {
    log::Error("failed to get param.show features %v", e);
    return;
  }
  const auto values = handlers_detail::ParamValues(params.Response.Payload);
  auto value = [&](const char* name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };

  // A set lists a module once even if several directories hold it, and puts the report in sorted
  // order.
  std::set<std::string> modules;
  const auto& pattern = helpers::SharedPatterns().ModuleFile;
  for (const auto& dir : SplitColon(value("qmod_path"))) {
    file::FileList list = file::ListFiles(dir);
    if (list.Err) log::Error("failed to list files in %s %v", dir, list.Err);
    for (const auto& name : list.Names) {
      auto m = pattern.FindStringSubmatch(name);
      // The first group of the pattern is the module's name; a result with fewer than two entries
      // has none.
      if (m.size() >= 2) modules.insert(m[1]);
    }
  }

  std::set<std::string> loaded;
  auto qmod = adm->Exec("debug.qmod", "", kFeaturesTimeout);
  if (Error e = CallError(qmod)) {
    log::Error("failed to get debug.qmod %v", e);
  } else {
    std::string_view text = qmod.Response.Payload;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      // For the row "1 std /x/libqmod_std.so" the second field, "std", is the name. On a last row
      // without a newline nl is npos and substr takes the rest.
      auto f = Fields(text.substr(0, nl));
      if (f.size() >= 2) loaded.insert(f[1]);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }

  ds::Features out;
  // With no module found QMODs stays unset instead of holding an empty list.
  if (!modules.empty()) {
    std::vector<ds::QMOD> list;
    for (const auto& m : modules) list.push_back({m, loaded.contains(m)});
    out.QMODs = std::move(list);
  }
  out.QuorelFeatures = value("feature");
  auto nc = bus.Connection();
  HandleNatsError(nc ? nc->Publish(reply, out) : Error::New("nats: connection closed"), {"features"});
}

}  // namespace quorel::agent
