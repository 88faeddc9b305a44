// The fault script: scripted failures, delays, broken output and odd values.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/format.h"
#include "core/syserr.h"
#include "core/textform.h"
#include "sim/quorelstat/stat.h"

namespace quorel::sim::quorelstat {

namespace {

// Splits a line into words at blanks; a double-quoted part (with Go escapes)
// stays inside its word, and a word starting with "#" begins a comment.
Result<std::vector<std::string>> Words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // The "#" test runs at the start of a word, so "a#b" stays one word while "a #b" ends after
    // "a".
    if (i >= line.size() || line[i] == '#') break;  // the rest is a comment
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] == '"') {
        // Quotes and escapes are kept in the word, so stdout="a b" comes out as one word with its
        // quotes, and ParseLine undoes the quoting later. A backslash takes the next character
        // with it, so \" does not close the quoted part. A backslash at the very end moves i past
        // the end and is reported as unterminated.
        ++i;
        while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
        if (i >= line.size()) return Fail(Error::New("unterminated quoted text"));
      }
      ++i;
    }
    out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Both bounds are inclusive. The error quotes the text as given, so text that is not a number and
// a number out of range read the same.
Result<int64_t> Number(const std::string& key, const std::string& v, int64_t lo, int64_t hi) {
  auto n = text::ParseDecimal(v);
  if (!n || *n < lo || *n > hi) return Fail(Errorf("bad %s value %q", key, v));
  return *n;
}

// The line must hold at least one word, since the first is read without a check; ParseFaults keeps
// this by skipping blank and comment lines before it calls here.
Result<Fault> ParseLine(std::string_view line) {
  auto words = Words(line);
  if (!words) return Fail(words.error());
  static const std::map<std::string, Action> kActions = {{"pass", Action::Pass},
                                                         {"fail", Action::Fail},
                                                         {"cut", Action::Cut},
                                                         {"text", Action::Text},
                                                         {"value", Action::Value}};
  // Options each action takes beyond delay, skip and times.
  static const std::map<Action, std::vector<std::string>> kOptions = {
      {Action::Pass, {}},
      {Action::Fail, {"status", "message", "stdout"}},
      {Action::Cut, {"bytes", "status"}},
      {Action::Text, {"body", "status"}},
      {Action::Value, {"name", "json"}}};
  auto act = kActions.find((*words)[0]);
  if (act == kActions.end()) return Fail(Errorf("unknown action %q", (*words)[0]));
  Fault f;
  f.action = act->second;
  bool hasName = false, hasJSON = false;
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    size_t eq = w.find('=');
    // The first "=" splits the word, so later ones belong to the value: body=a=b sets body to
    // "a=b". An empty key is refused.
    if (eq == std::string::npos || eq == 0) return Fail(Errorf("option %q is not key=value", w));
    std::string key = w.substr(0, eq), v = w.substr(eq + 1);
    // Unquoting applies when the value begins with a quote; quotes further inside a bare value
    // stay in it as written.
    if (!v.empty() && v.front() == '"') {
      auto u = text::Unquote(v);
      if (!u) return Fail(Errorf("bad quoted value of %s: %v", key, u.error()));
      v = std::move(*u);
    }
    const auto& allowed = kOptions.at(f.action);
    // This is checked after delay, skip and times below, which is how those three are accepted
    // with any action.
    bool own = std::find(allowed.begin(), allowed.end(), key) != allowed.end();
    if (key == "delay") {
      auto d = text::ParseDuration(v);
      if (!d || d->count() < 0) return Fail(Errorf("bad delay value %q", v));
      // The cast truncates, so a part below one millisecond is dropped.
      f.delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (key == "skip") {
      auto n = Number(key, v, 0, 1'000'000'000);
      if (!n) return Fail(n.error());
      f.skip = static_cast<int>(*n);
    } else if (key == "times") {
      if (v == "always") {
        // A negative count means no end; CountsRuns and ActiveFaults both test for times >= 0.
        f.times = -1;
      } else {
        auto n = Number(key, v, 0, 1'000'000'000);
        if (!n) return Fail(n.error());
        f.times = static_cast<int>(*n);
      }
    } else if (!own) {
      return Fail(Errorf("option %q does not apply to %s", key, (*words)[0]));
    } else if (key == "status") {
      auto n = Number(key, v, 0, 255);
      if (!n) return Fail(n.error());
      f.status = static_cast<int>(*n);
    } else if (key == "bytes") {
      auto n = Number(key, v, 0, int64_t{1} << 40);
      if (!n) return Fail(n.error());
      f.bytes = *n;
    } else if (key == "message") {
      f.message = v;
    } else if (key == "stdout" || key == "body") {
      f.out = v;
    } else if (key == "name") {
      f.name = v;
      hasName = true;
    } else {  // json
      // This branch relies on the own check and on each other option in kOptions having its branch
      // above. An option added to the table without a branch would be stored here as json.
      f.json = v;
      hasJSON = true;
    }
  }
  // An empty name or value is refused just like a missing one.
  if (f.action == Action::Value && (!hasName || !hasJSON || f.name.empty() || f.json.empty()))
    return Fail(Error::New("value needs name= and json="));
  if (f.action == Action::Fail) {
    // Number accepts 0 to 255 for status, so a negative one here means the script gave none. A
    // fail then exits with 1, while an explicit 0 is an error.
    if (f.status < 0) f.status = 1;
    if (f.status == 0) return Fail(Error::New("fail needs a non-zero status"));
    if (f.message.empty()) f.message = "quorelstat: scripted failure";
  }
  // The remaining actions exit with 0 unless the script says otherwise.
  if (f.status < 0) f.status = 0;
  return f;
}

}  // namespace

// The first bad line fails the whole script, so a script is never applied in part. Blank and
// comment lines are skipped but still counted, which keeps the reported number equal to the line
// in the file.
Result<std::vector<Fault>> ParseFaults(std::string_view script) {
  std::vector<Fault> out;
  int lineNo = 0;
  while (!script.empty()) {
    size_t nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    // A last line without a newline leaves an empty rest, which ends the loop.
    script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    auto f = ParseLine(line.substr(first));
    if (!f) return Fail(Errorf("line %d: %v", lineNo, f.error()));
    f->line = lineNo;
    out.push_back(std::move(*f));
  }
  return out;
}

// Tells main whether the run number matters at all. When this is false, NextRun is not called and
// no counter file is made beside the script.
bool CountsRuns(const std::vector<Fault>& faults) {
  for (const auto& f : faults)
    if (f.skip > 0 || f.times >= 0) return true;
  return false;
}

// Runs count from 0, and a fault is active from run skip up to but not including skip + times.
// With skip=1 times=1, run 0 is too early, run 1 is active and run 2 is past the end; times=0 is
// never active. Script order is kept, which main needs to find the first deciding fault.
std::vector<Fault> ActiveFaults(const std::vector<Fault>& faults, uint64_t run) {
  std::vector<Fault> out;
  for (const auto& f : faults) {
    if (run < static_cast<uint64_t>(f.skip)) continue;
    if (f.times >= 0 && run >= static_cast<uint64_t>(f.skip) + static_cast<uint64_t>(f.times)) continue;
    out.push_back(f);
  }
  return out;
}

// Returns the count as it stood before this run and stores one more, so a new file gives 0. The
// lock covers both the read and the write, so two programs started together get different numbers.
Result<uint64_t> NextRun(const std::string& counterFile) {
  int fd = ::open(counterFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", counterFile, errno));
  // The error argument is built before this is entered, so errno is read before close can change
  // it.
  auto done = [fd](Error e) -> Result<uint64_t> {
    ::close(fd);
    return Fail(e);
  };
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return done(PathError("lock", counterFile, errno));
  // The largest 64-bit count has 20 digits, so 31 bytes hold it with its newline.
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n < 0) return done(PathError("read", counterFile, errno));
  std::string_view t(buf, static_cast<size_t>(n));
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  uint64_t run = 0;
  if (!t.empty()) {
    auto v = text::ParseUint(t);
    if (!v || t.find_first_not_of("0123456789") != std::string_view::npos)
      return done(Errorf("%s: not a run count: %q", counterFile, std::string(t)));
    run = *v;
  }
  std::string next = std::to_string(run + 1) + "\n";
  // The file is emptied first so that no old bytes remain behind a shorter new text. A short write
  // counts as a failure.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()))
    return done(PathError("write", counterFile, errno));
  ::close(fd);  // also releases the lock
  return run;
}

}  // namespace quorel::sim::quorelstat
