// Counter name handling: the cache server's name patterns matched by hand.
//
// Each function gives exactly what its pattern (helpers::SharedPatterns())
// gives. The patterns that hold "." stop at a line feed, so a name with one
// goes through the pattern itself; such names do not occur in practice. The
// program-name pattern has no "." and only ASCII classes, so its hand
// matcher holds for every text.
#include <string>
#include <string_view>

#include "helpers/patterns.h"
#include "quorelstat/internal.h"

namespace quorel::quorelstat::detail {

namespace {

constexpr size_t npos = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII without a line feed: "." is then any one byte.
bool Plain(std::string_view s) {
  for (char c : s) {
    if (c == '\n' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The end of the program name "qg<digits>_<alnum>_<digits>" that starts at
// s[at] ("qg" there), npos when none does. *groupEnd is set to the end of
// "qg<digits>". Every run is as long as it can be: a shorter one would be
// followed by a byte of its own class, not by the "_" that comes next.
size_t ProgramAt(std::string_view s, size_t at, size_t* groupEnd) {
  const size_t n = s.size();
  size_t i = at + 2;
  while (i < n && IsDigit(s[i])) ++i;
  if (i >= n || s[i] != '_') return npos;
  if (groupEnd != nullptr) *groupEnd = i;
  ++i;
  while (i < n && IsAlnum(s[i])) ++i;
  if (i >= n || s[i] != '_') return npos;
  ++i;
  while (i < n && IsDigit(s[i])) ++i;
  return i;
}

}  // namespace

bool dynamicBackendCounter(std::string_view name) {
  // ".hopkit.[a-zA-Z0-9]*.\(": any byte, "hopkit", one byte, letters and
  // digits, one byte, "(".
  if (name.find('(') == npos) return false;
  size_t p = name.find("hopkit", 1);
  if (p == npos) return false;
  if (!Plain(name)) return regexp::dynamicBackendCounter(name);
  const size_t n = name.size();
  for (; p != npos; p = name.find("hopkit", p + 1)) {
    const size_t q = p + 6;  // the byte after "hopkit"
    if (q >= n) break;
    const size_t j = q + 1;
    size_t e = j;
    while (e < n && IsAlnum(name[e])) ++e;
    // The second free byte is the last letter or digit of the run, or the
    // byte after the run.
    if (e > j && e < n && name[e] == '(') return true;
    if (e + 1 < n && name[e + 1] == '(') return true;
  }
  return false;
}

std::string_view cleanCounterName(std::string_view name, std::string& buf) {
  if (name.find('(') == npos) return name;
  if (name.find('\n') != npos) {
    buf = regexp::cleanCounterName(name);
    return buf;
  }
  // "(s3\..*\.)(\(.*\))\." keeps its first group. The greedy runs take the
  // last ")." and, before it, the last ".(" that the first "s3." precedes;
  // nothing after that last ")." can match again.
  size_t b = name.rfind(").");
  if (b != npos && b >= 2) {
    size_t a = name.rfind(".(", b - 2);
    if (a != npos && a >= 3) {
      size_t s = name.find("s3.");
      if (s != npos && s + 3 <= a) {
        buf.assign(name.substr(0, a + 1));
        buf.append(name.substr(b + 2));
        return buf;
      }
    }
  }
  // "(mixkit\.[^(]+)(\.\(.*\))" keeps its first group: the first "(" after
  // "mixkit." must follow a "." and at least one other byte, and the greedy
  // run ends at the last ")".
  size_t q = name.rfind(')');
  if (q == npos) return name;
  for (size_t s = name.find("mixkit."); s != npos; s = name.find("mixkit.", s + 1)) {
    size_t p = name.find('(', s + 7);
    if (p == npos || q < p) break;
    if (p >= s + 9 && name[p - 1] == '.' && q > p) {
      buf.assign(name.substr(0, p - 1));
      buf.append(name.substr(q + 1));
      return buf;
    }
  }
  return name;
}

std::string cleanCounterName(const std::string& name) {
  std::string buf;
  std::string_view v = cleanCounterName(std::string_view(name), buf);
  return v.data() == buf.data() ? std::move(buf) : std::string(v);
}

bool reduceProgramNames(std::string_view name, std::string& out) {
  // "(qg[0-9]*)(_[a-zA-Z0-9]*_[0-9]*)" replaced by "$1", left to right.
  size_t pos = 0;
  bool changed = false;
  for (size_t at = name.find("qg"); at != npos; at = name.find("qg", at + 1)) {
    size_t groupEnd = 0;
    size_t end = ProgramAt(name, at, &groupEnd);
    if (end == npos) continue;
    if (!changed) out.clear();
    changed = true;
    out.append(name.substr(pos, groupEnd - pos));
    pos = end;
    at = end - 1;  // the next search starts at end
  }
  if (changed) out.append(name.substr(pos));
  return changed;
}

void lastProgramName(std::string_view name, std::string& out) {
  // ".*(qg[0-9]*_[a-zA-Z0-9]*_[0-9]*).*" replaced by "$1": the greedy lead
  // takes the last place where a program name starts.
  if (name.find('\n') != npos) {
    out = regexp::lastProgramName(name);
    return;
  }
  for (size_t at = name.rfind("qg"); at != npos; at = at == 0 ? npos : name.rfind("qg", at - 1)) {
    size_t end = ProgramAt(name, at, nullptr);
    if (end != npos) {
      out.assign(name.substr(at, end - at));
      return;
    }
  }
  out.assign(name);
}

namespace regexp {

bool dynamicBackendCounter(std::string_view name) {
  return helpers::SharedPatterns().DynamicBackendCounter.MatchString(name);
}

std::string cleanCounterName(std::string_view name) {
  if (name.find('(') == npos) return std::string(name);
  const auto& p = helpers::SharedPatterns();
  if (p.S3Counter.MatchString(name)) return p.S3Counter.ReplaceAllString(name, "$1");
  if (p.DirectorCounter.MatchString(name)) return p.DirectorCounter.ReplaceAllString(name, "$1");
  return std::string(name);
}

std::string reduceProgramNames(std::string_view name) {
  return helpers::SharedPatterns().GroupProgramParts.ReplaceAllString(name, "$1");
}

std::string lastProgramName(std::string_view name) {
  return helpers::SharedPatterns().GroupProgramInText.ReplaceAllString(name, "$1");
}

}  // namespace regexp

}  // namespace quorel::quorelstat::detail
