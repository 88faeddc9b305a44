#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/format.h"
#include "core/run.h"
#include "core/textform.h"
#include "helpers/patterns.h"
#include "quorelstat/internal.h"
#include "quorelstat/quorelstat.h"
#include "quorelstat/stream.h"

namespace quorel::quorelstat {

namespace detail {

namespace {


// A value that cannot be written as JSON (NaN, infinity) counts as 0.
double Finite(double v) { return std::isfinite(v) ? v : 0; }

// One counter object of the tool's output.
struct counterPayload {
  std::string description;
  std::string flag;
  std::string format;
  double value = 0;
};

// The running total of one aggregation key within one reading.
struct occurrence {
  double sum = 0;
  int64_t occurrences = 0;
};

// An aggregation key: the category and the stored slot it names. The slot
// stands for the group or program and the counter name, so this is the
// same key as the texts "global.%s" (name), "qbe.%s.%s" (program, rest),
// "qg.%s.%s" (program, reduced name) and "acc.%d.%d.%s" (group, domain,
// stored name), without building a text per counter.
enum class category : uint8_t { global, qbe, qg, acc };
struct aggregationKey {
  category cat;
  const double* slot;
  bool operator==(const aggregationKey&) const = default;
};
struct aggregationHash {
  size_t operator()(const aggregationKey& k) const noexcept {
    return std::hash<const double*>()(k.slot) ^ static_cast<size_t>(k.cat);
  }
};

// The state of one reading.
struct reading {
  Reading out;
  std::unordered_map<aggregationKey, occurrence, aggregationHash> occurrences;
  bool globalOnly = false;
  std::string lower;  // reused for the filter's lower-case names
};

// Stores the counter's value merged with the earlier ones of its key.
void merge(reading& r, category cat, double& slot, const counterPayload& c) {
  occurrence& o = r.occurrences[aggregationKey{cat, &slot}];
  o.sum += c.value;
  o.occurrences++;
  if (c.flag.size() == 1) {
    switch (c.flag[0]) {
      case 'c': slot = Finite(o.sum); return;
      case 'g': slot = Finite(o.sum / static_cast<double>(o.occurrences)); return;
      case 'q': slot = o.sum != 0 ? 1 : 0; return;
      default: break;
    }
  }
  slot = c.value;
}

// Asks the filter about the lower-case form of name.
bool collect(reading& r, std::string_view name) {
  r.lower.assign(name);
  for (char& ch : r.lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return Filter().collectCounter(r.lower);
}

// Reads one text member of a counter: a string, or null (which leaves it
// as it is).
bool readText(JsonStream& js, const std::string& counter, const std::string& member,
              std::string& out, Error& err) {
  std::string_view raw;
  if (!js.ReadRaw(raw)) return false;
  if (raw == "null") return true;
  if (JsonStream::UnquoteRaw(raw, out)) return true;
  err = Errorf("counter %q: %s is not a text", counter, member);
  return false;
}

// Reads the counter object that starts at the reader's position.
bool readCounter(JsonStream& js, const std::string& name, counterPayload& c, Error& err) {
  if (!js.BeginObject()) return false;
  bool first = true;
  std::string member;
  while (js.NextMember(first, member)) {
    if (text::EqualFoldASCII(member, "description")) {
      if (!readText(js, name, member, c.description, err)) return false;
    } else if (text::EqualFoldASCII(member, "flag")) {
      if (!readText(js, name, member, c.flag, err)) return false;
    } else if (text::EqualFoldASCII(member, "format")) {
      if (!readText(js, name, member, c.format, err)) return false;
    } else if (text::EqualFoldASCII(member, "value")) {
      std::string_view raw;
      if (!js.ReadRaw(raw)) return false;
      c.value = parseJSONFloat(raw);
    } else if (!js.Skip()) {
      return false;
    }
  }
  return !js.Err();
}

// The text after the last "."; the whole name without one.
std::string_view shortName(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

void sortQBE(reading& r, const std::string& name, const counterPayload& c) {
  auto k = parseQCLGroupKey(name);
  if (!k) return;
  auto& entry = r.out.Data.QCLGroups[k->program];
  if (!collect(r, name)) return;
  merge(r, category::qbe, entry.try_emplace(std::move(k->rest), 0.0).first->second, c);
}

void sortACCG(reading& r, const std::string& name, const counterPayload& c) {
  auto k = parseAccountingKey(name);
  if (!k) return;
  auto& group = r.out.Data.Accounting[k->group];
  group[0];
  int64_t domain = 0;
  bool isDomain = k->key.size() > 4 && k->key.starts_with("dom_");
  if (isDomain) {
    auto id = text::ParseDecimal(std::string_view(k->key).substr(4));
    domain = id ? *id : 0;
  }
  auto& counters = group[domain];
  if (!collect(r, name)) return;
  std::string stored;
  if (k->key == "total" || (isDomain && domain != 0)) {
    stored = std::move(k->counter);
  } else {
    stored = k->key + "." + k->counter;
  }
  merge(r, category::acc, counters.try_emplace(std::move(stored), 0.0).first->second, c);
}

void sortOther(reading& r, const std::string& name, const counterPayload& c) {
  const auto& p = helpers::SharedPatterns();
  // Both program patterns need the letters "qg", which most names lack. A
  // match always shortens the name (the "_x_n" part goes), so a changed
  // name tells that it held a program name.
  std::string reduced;
  if (name.find("qg") != std::string::npos) reduced = p.GroupProgramParts.ReplaceAllString(name, "$1");
  if (!reduced.empty() && reduced != name) {
    if (!collect(r, reduced)) return;
    std::string program = p.GroupProgramInText.ReplaceAllString(name, "$1");
    auto& entry = r.out.Data.QCLGroups[program];
    merge(r, category::qg, entry.try_emplace(std::move(reduced), 0.0).first->second, c);
    return;
  }
  if (!collect(r, name)) return;
  merge(r, category::global, r.out.Data.Global.try_emplace(name, 0.0).first->second, c);
}

void sortCounter(reading& r, const std::string& rawName, const counterPayload& c) {
  if (rawName.empty()) return;
  const auto& p = helpers::SharedPatterns();
  // Per-backend counters of the dynamic-backend module; the pattern needs
  // both "hopkit" and "(".
  if (rawName.find('(') != std::string::npos && rawName.find("hopkit") != std::string::npos &&
      p.DynamicBackendCounter.MatchString(rawName)) {
    return;
  }
  std::string name = cleanCounterName(rawName);
  if (r.globalOnly) {
    r.out.Data.Global[std::move(name)] = c.value;
    return;
  }
  std::string_view sn = shortName(name);
  auto at = r.out.Descr.lower_bound(sn);
  if (at == r.out.Descr.end() || at->first != sn) {
    r.out.Descr.emplace_hint(at, std::string(sn),
                             std::vector<std::string>{c.description, c.flag, c.format});
  }
  if (c.flag == "b") return;  // bitmaps
  std::string_view section = std::string_view(name).substr(0, name.find('.'));
  if (section == "QBE") {
    sortQBE(r, name, c);
  } else if (section == "ACCG") {
    sortACCG(r, name, c);
  } else {
    sortOther(r, name, c);
  }
}

}  // namespace

std::string cleanCounterName(const std::string& name) {
  if (name.find('(') == std::string::npos) return name;
  const auto& p = helpers::SharedPatterns();
  if (p.S3Counter.MatchString(name)) return p.S3Counter.ReplaceAllString(name, "$1");
  if (p.DirectorCounter.MatchString(name)) return p.DirectorCounter.ReplaceAllString(name, "$1");
  return name;
}

std::optional<AccountingKey> parseAccountingKey(std::string_view name) {
  std::string_view part[4];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) return std::nullopt;
    part[i] = name.substr(start, dot - start);
    start = dot + 1;
  }
  part[3] = name.substr(start);
  if (part[3].find('.') != std::string_view::npos) return std::nullopt;
  size_t us = part[1].find('_');
  if (us == std::string_view::npos) return std::nullopt;
  auto group = text::ParseDecimal(part[1].substr(us + 1));
  if (!group) return std::nullopt;
  return AccountingKey{*group, std::string(part[2]), std::string(part[3])};
}

std::optional<QCLGroupKey> parseQCLGroupKey(std::string_view name) {
  size_t first = name.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return QCLGroupKey{std::string(name.substr(first + 1, second - first - 1)),
                     std::string(name.substr(second + 1))};
}

double parseJSONFloat(std::string_view raw) {
  raw = text::TrimSpace(raw);
  if (raw.empty()) return 0;
  std::string unquoted;
  if (raw.front() == '"') {
    if (!JsonStream::UnquoteRaw(raw, unquoted)) return 0;
    raw = unquoted;
  }
  auto v = text::ParseFloat(raw);
  return v ? Finite(*v) : 0;
}

}  // namespace detail

Result<Reading> ParseStat(std::string_view output, bool globalOnly) {
  detail::reading r;
  r.globalOnly = globalOnly;
  detail::JsonStream js(output);
  if (!js.BeginObject()) return Fail(js.Err());
  bool first = true;
  std::string name;
  detail::counterPayload c;  // reused: its texts keep their storage
  Error err;
  while (js.NextMember(first, name)) {
    if (js.Peek() != detail::JsonStream::Kind::Object) {
      // Scalars such as a time stamp.
      if (!js.Skip()) break;
      continue;
    }
    c.description.clear();
    c.flag.clear();
    c.format.clear();
    c.value = 0;
    if (!detail::readCounter(js, name, c, err)) {
      if (err) return Fail(err);
      break;
    }
    detail::sortCounter(r, name, c);
  }
  if (js.Err()) return Fail(js.Err());
  return std::move(r.out);
}

Result<Reading> FetchStat(std::string_view instance, const std::vector<std::string>& args,
                          bool globalOnly) {
  return FetchStat(Tool{}, instance, args, globalOnly);
}

Result<Reading> FetchStat(const Tool& tool, std::string_view instance,
                          const std::vector<std::string>& args, bool globalOnly) {
  proc::Options o;
  o.args = {tool.program, "-j"};
  if (!instance.empty()) {
    o.args.emplace_back("-n");
    o.args.emplace_back(instance);
  }
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = tool.env.empty() ? proc::Environ() : tool.env;
  o.output = proc::Output::Combined;
  o.timeout = tool.timeout;
  o.max_output = tool.max_output;

  auto failed = [&](std::string out, const Error& cause) {
    std::erase(out, '\n');
    return Fail(Errorf("quorelstat failed(quorel instance: %s), error: %s(%w))", instance, out,
                       cause));
  };
  auto run = proc::Run(o);
  if (!run) return failed("", run.error());
  if (Error e = run->Err()) return failed(std::move(run->out), e);
  if (run->truncated) {
    return Fail(Errorf("quorelstat output of instance %s exceeds %d bytes", instance,
                       tool.max_output));
  }
  return ParseStat(run->out, globalOnly);
}

}  // namespace quorel::quorelstat
