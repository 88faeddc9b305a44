#include <algorithm>
#include <atomic>
#include <csignal>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/envprefix.h"
#include "core/format.h"
#include "core/run.h"
#include "core/textform.h"
#include "quorelstat/internal.h"
#include "quorelstat/quorelstat.h"
#include "quorelstat/reading.h"
#include "quorelstat/stream.h"

namespace quorel::quorelstat {

namespace detail {

namespace {

constexpr size_t npos = std::string_view::npos;

// A value that cannot be written as JSON (NaN, infinity) counts as 0.
double Finite(double v) { return std::isfinite(v) ? v : 0; }

// Reads a text member of a counter: a string, or null (which leaves it as
// it is). Any other value is checked as JSON first, then refused.
bool readText(JsonStream& js, std::string_view counter, std::string_view member, std::string_view& out,
              std::string& buf, Error& err) {
  if (js.Peek() == JsonStream::Kind::String) return js.ReadString(out, buf);
  std::string_view raw;
  if (!js.ReadRaw(raw)) return false;
  if (raw == "null") return true;
  err = Errorf("counter %q: %s is not a text", counter, member);
  return false;
}

// The member names of a counter object, in any case.
enum class member : uint8_t { description, flag, format, value, other };
member memberOf(std::string_view m) {
  if (m == "value") return member::value;
  if (m == "flag") return member::flag;
  if (m == "format") return member::format;
  if (m == "description") return member::description;
  switch (m.size()) {
    case 4: return text::EqualFoldASCII(m, "flag") ? member::flag : member::other;
    case 5: return text::EqualFoldASCII(m, "value") ? member::value : member::other;
    case 6: return text::EqualFoldASCII(m, "format") ? member::format : member::other;
    case 11: return text::EqualFoldASCII(m, "description") ? member::description : member::other;
    default: return member::other;
  }
}

// Buffers for the texts of one counter that need decoding.
struct counterBuffers {
  std::string member, description, flag, format;
};

// Reads the counter object that starts at the reader's position.
bool readCounter(JsonStream& js, std::string_view name, counterBuffers& buf, counterPayload& c, Error& err) {
  if (!js.BeginObject()) return false;
  bool first = true;
  std::string_view m;
  while (js.NextMember(first, m, buf.member)) {
    switch (memberOf(m)) {
      case member::description:
        if (!readText(js, name, m, c.description, buf.description, err)) return false;
        break;
      case member::flag:
        if (!readText(js, name, m, c.flag, buf.flag, err)) return false;
        break;
      case member::format:
        if (!readText(js, name, m, c.format, buf.format, err)) return false;
        break;
      case member::value: {
        std::string_view raw;
        if (!js.ReadRaw(raw)) return false;
        c.value = parseJSONFloat(raw);
        break;
      }
      case member::other:
        if (!js.Skip()) return false;
        break;
    }
  }
  return !js.Err();
}

}  // namespace

std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.size() <= 18 &&
      std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    int64_t v = 0;
    for (char ch : s) v = v * 10 + (ch - '0');
    return v;
  }
  auto v = text::ParseDecimal(s);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<AccountingKey> parseAccountingKey(std::string_view name) {
  std::string_view part[4];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = name.find('.', start);
    if (dot == npos) return std::nullopt;
    part[i] = name.substr(start, dot - start);
    start = dot + 1;
  }
  part[3] = name.substr(start);
  if (part[3].find('.') != npos) return std::nullopt;
  size_t us = part[1].find('_');
  if (us == npos) return std::nullopt;
  auto group = parseDecimal(part[1].substr(us + 1));
  if (!group) return std::nullopt;
  return AccountingKey{*group, part[2], part[3]};
}

std::optional<QCLGroupKey> parseQCLGroupKey(std::string_view name) {
  size_t first = name.find('.');
  if (first == npos) return std::nullopt;
  size_t second = name.find('.', first + 1);
  if (second == npos) return std::nullopt;
  return QCLGroupKey{name.substr(first + 1, second - first - 1), name.substr(second + 1)};
}

double parseJSONFloat(std::string_view raw) {
  // The common form: an integer of up to 15 digits, which a double holds
  // exactly.
  if (!raw.empty() && raw.size() <= 16) {
    size_t i = raw[0] == '-' ? 1 : 0;
    if (i < raw.size() && raw.size() - i <= 15) {
      int64_t v = 0;
      size_t k = i;
      for (; k < raw.size() && raw[k] >= '0' && raw[k] <= '9'; ++k) v = v * 10 + (raw[k] - '0');
      if (k == raw.size()) return i == 1 ? -static_cast<double>(v) : static_cast<double>(v);
    }
  }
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

namespace {

// The size of the last reading's output. The next one is about as large,
// and collecting it into a buffer made that large at once spares the
// copies and fresh pages of a buffer that grows to it (the output is 13.5
// MB at 100,000 counters). An eighth more leaves room for counters added
// in between.
std::atomic<size_t> lastOutputSize{0};

size_t outputHint() {
  const size_t last = lastOutputSize.load(std::memory_order_relaxed);
  return last + last / 8;
}

}  // namespace

Result<Reading> ParseStat(std::string_view output, bool globalOnly) {
  detail::reading r(output, globalOnly);
  detail::JsonStream js(output);
  if (!js.BeginObject()) return Fail(js.Err());
  bool first = true;
  std::string_view name;
  std::string nameBuf;
  detail::counterBuffers buf;
  Error err;
  while (js.NextMember(first, name, nameBuf)) {
    if (js.Peek() != detail::JsonStream::Kind::Object) {
      // Scalars such as a time stamp.
      if (!js.Skip()) break;
      continue;
    }
    detail::counterPayload c;
    if (!detail::readCounter(js, name, buf, c, err)) {
      if (err) return Fail(err);
      break;
    }
    r.sortCounter(name, c);
  }
  if (js.Err()) return Fail(js.Err());
  return r.finish();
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
  o.env = tool.env.empty() ? proc::HelperEnviron(kEnvPrefix) : tool.env;
  o.output = proc::Output::Combined;
  o.timeout = tool.timeout;
  o.max_output = tool.max_output;
  o.output_hint = outputHint();
  // A hung tool does not outlive the agent: the thread that waits for it
  // lives as long as the agent does.
  o.parent_death_signal = SIGKILL;

  auto failed = [&](std::string out, const Error& cause) {
    std::erase(out, '\n');
    return Fail(Errorf("quorelstat failed(quorel instance: %s), error: %s(%w))", instance, out,
                       cause));
  };
  auto run = proc::Run(o);
  if (!run) return failed("", run.error());
  lastOutputSize.store(run->out.size(), std::memory_order_relaxed);
  if (Error e = run->Err()) return failed(std::move(run->out), e);
  if (run->truncated) {
    return Fail(Errorf("quorelstat output of instance %s exceeds %d bytes", instance,
                       tool.max_output));
  }
  return ParseStat(run->out, globalOnly);
}

}  // namespace quorel::quorelstat
