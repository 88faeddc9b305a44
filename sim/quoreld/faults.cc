// Scripted faults: the table the server consults for every line, and the
// parser of fault scripts.
#include <chrono>

#include "core/format.h"
#include "core/textform.h"
#include "sim/quoreld/internal.h"

namespace quorel::sim::quoreld {

// Holds an ordered list of fault rules, each with its own count of matching lines and of times
// fired, and lets Next pick the first rule that is due. Scripts take a separate path: ParseFaults
// cuts the text into lines, Words splits a line, and ParseOne builds a Fault from the command, the
// action and key=value options. The parser touches no shared state, while the table methods here
// lock mu_, so rules can be replaced while lines are being served.
void Faults::Add(Fault f) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back({std::move(f), 0, 0});
}

void Faults::Set(std::vector<Fault> f) {
  std::lock_guard<std::mutex> l(mu_);
  // Clearing and filling under one lock keeps Next from seeing half a table. The counters start
  // again at zero, even for a rule that was there before.
  rules_.clear();
  for (auto& x : f) rules_.push_back({std::move(x), 0, 0});
}

void Faults::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  rules_.clear();
}

// Asking has an effect, since a match moves the counters: call it once per line. The returned
// Fault is a copy and stays valid after the rule is removed.
std::optional<Fault> Faults::Next(std::string_view command, std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& r : rules_) {
    const Fault& f = r.fault;
    if (f.command != "*" && f.command != command) continue;
    if (f.command == "*" && command == kGreeting) continue;  // "*" means commands, not the greeting
    if (!f.match.empty() && line.find(f.match) == std::string_view::npos) continue;
    // Counts matching lines that reach this rule; when an earlier rule fires, the later ones do
    // not see the line. With skip 2 and times 1, the first two matches pass, the third fires and
    // the fourth falls through to the rules below.
    ++r.seen;
    if (r.seen <= f.skip) continue;
    // A negative times, which the script word "always" sets, means no limit.
    if (f.times >= 0 && r.fired >= f.times) continue;
    ++r.fired;
    return f;
  }
  return std::nullopt;
}

namespace {

// Splits a script line into words; a double-quoted part (also after "key=")
// is kept with its quotes, for Unquote.
Result<std::vector<std::string>> Words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    std::string w;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t' || c == '\r')) break;
      if (c == '"') quoted = !quoted;
      // Copies the backslash and the next character together, so that an escaped quote does not
      // end the quoted part. Unquote resolves the pair later.
      if (quoted && c == '\\' && i + 1 < line.size()) {
        w.push_back(c);
        w.push_back(line[i + 1]);
        i += 2;
        continue;
      }
      w.push_back(c);
      ++i;
    }
    // The inner loop stops at a blank only outside quotes, so an open quote here means that the
    // line ended first.
    if (quoted) return Fail(Error::New("unterminated quoted text"));
    out.push_back(std::move(w));
  }
  return out;
}

Result<std::string> Value(std::string_view v) {
  // Only a value that begins with a quote is unquoted; a quote further in stays as a plain
  // character.
  if (v.starts_with("\"")) return text::Unquote(v);
  return std::string(v);
}

Result<Fault> ParseOne(const std::vector<std::string>& w) {
  if (w.size() < 2) return Fail(Error::New("want a command and an action"));
  Fault f;
  f.command = w[0];
  const std::string& act = w[1];
  if (act == "pass") {
    f.action = FaultAction::Pass;
  } else if (act == "answer") {
    f.action = FaultAction::Answer;
  } else if (act == "cut") {
    f.action = FaultAction::Cut;
  } else if (act == "badheader") {
    f.action = FaultAction::BadHeader;
  } else if (act == "close") {
    f.action = FaultAction::Close;
  } else if (act == "silence") {
    f.action = FaultAction::Silence;
  } else {
    return Fail(Errorf("unknown action %q", act));
  }
  // Options may come in any order, and a repeated key overwrites the earlier value.
  for (size_t i = 2; i < w.size(); ++i) {
    // Splits at the first '=', so match=a=b gives the key "match" and the value "a=b".
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) return Fail(Errorf("want key=value, got %q", w[i]));
    std::string key = w[i].substr(0, eq);
    auto val = Value(std::string_view(w[i]).substr(eq + 1));
    if (!val) return Fail(Errorf("bad value of %s: %v", key, val.error()));
    if (key == "match") {
      f.match = *val;
    } else if (key == "body") {
      f.body = *val;
    } else if (key == "skip" || key == "status") {
      auto n = text::ParseDecimal(*val, 32);
      if (!n || *n < 0) return Fail(Errorf("bad %s %q", key, *val));
      (key == "skip" ? f.skip : f.status) = static_cast<int>(*n);
    } else if (key == "times") {
      if (*val == "always") {
        f.times = -1;
      } else {
        auto n = text::ParseDecimal(*val, 32);
        if (!n || *n < 0) return Fail(Errorf("bad times %q", *val));
        f.times = static_cast<int>(*n);
      }
    } else if (key == "delay") {
      auto d = text::ParseDuration(*val);
      if (!d || d->count() < 0) return Fail(Errorf("bad delay %q", *val));
      // The cast truncates, so a remainder below one millisecond is dropped.
      f.delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (key == "execute") {
      auto b = text::ParseBool(*val);
      if (!b) return Fail(Errorf("bad execute %q", *val));
      f.execute = *b;
    } else {
      return Fail(Errorf("unknown option %q", key));
    }
  }
  // Zero is let through beside the three-digit range 100 to 999.
  if (f.status != 0 && (f.status < 100 || f.status > 999)) return Fail(Errorf("status %d out of range", f.status));
  return f;
}

}  // namespace

Result<std::vector<Fault>> ParseFaults(std::string_view script) {
  std::vector<Fault> out;
  size_t start = 0;
  int lineNo = 0;
  while (start < script.size()) {
    size_t nl = script.find('\n', start);
    std::string_view line = script.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Steps over the newline, or to the end when the last line has none, which ends the loop.
    start = nl == std::string_view::npos ? script.size() : nl + 1;
    // Blank and comment lines are counted as well, so the number in an error matches the line in
    // the script.
    ++lineNo;
    auto words = Words(line);
    if (!words) return Fail(Errorf("line %d: %v", lineNo, words.error()));
    if (words->empty() || (*words)[0].starts_with("#")) continue;
    auto f = ParseOne(*words);
    // The first bad line ends the parse, and the rules read before it are not returned.
    if (!f) return Fail(Errorf("line %d: %v", lineNo, f.error()));
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace quorel::sim::quoreld
