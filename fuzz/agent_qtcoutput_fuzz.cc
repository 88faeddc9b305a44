// Fuzz target: arbitrary bytes are the standard output of the compile-test
// tool, read into the compile error the way validation does it. The text
// that comes out must be what a plain reading of the five rules gives,
// written here with string searches instead of the shared patterns:
// 1. between the first "QCC-compiler:" and the last "Running QCC" after it,
//    each line cut after its last "CLI RX|";
// 2. from the first "\nMessage:\n" to the last "\n\n" after it, tabs gone;
// 3. "Unable to read file '" and the name up to the next quote, tabs gone;
// 4./5. a "** v1 0.N CLI 106 <...>" (then 300) line with the line before
//    it when there is one, tabs gone;
// 6. else the whole output.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/validate/validate.h"

namespace {

constexpr size_t npos = std::string_view::npos;

std::string NoTabs(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\t') out += c;
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Rule 1, or none.
std::optional<std::string> Compiler(std::string_view s) {
  constexpr std::string_view open = "QCC-compiler:", close = "Running QCC";
  const size_t a = s.find(open);
  if (a == npos) return std::nullopt;
  const size_t from = a + open.size();
  const size_t b = s.rfind(close);
  if (b == npos || b < from) return std::nullopt;
  std::string_view group = s.substr(from, b - from);
  std::string out;
  for (;;) {
    const size_t nl = group.find('\n');
    std::string_view line = group.substr(0, nl);
    const size_t rx = line.rfind("CLI RX|");
    out += rx == npos ? line : line.substr(rx + 7);
    if (nl == npos) break;
    out += '\n';
    group.remove_prefix(nl + 1);
  }
  return out;
}

// Rule 2.
std::optional<std::string> Message(std::string_view s) {
  const size_t a = s.find("\nMessage:\n");
  if (a == npos) return std::nullopt;
  const size_t b = s.rfind("\n\n");
  if (b == npos || b < a + 10) return std::nullopt;
  return NoTabs(s.substr(a, b + 2 - a));
}

// Rule 3.
std::optional<std::string> Unreadable(std::string_view s) {
  constexpr std::string_view lead = "Unable to read file '";
  for (size_t a = s.find(lead); a != npos; a = s.find(lead, a + 1)) {
    const size_t name = a + lead.size();
    if (name >= s.size() || s[name] == '\'') continue;
    const size_t q = s.find('\'', name);
    return NoTabs(s.substr(a, (q == npos ? s.size() : q) - a));
  }
  return std::nullopt;
}

// The end of "** v1 0.N CLI <code> <x...>" matched at q, or npos.
size_t CLIAt(std::string_view s, size_t q, std::string_view code) {
  size_t i = q;
  auto lit = [&](std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  };
  auto spaces = [&] {
    const size_t b = i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    return i > b;
  };
  if (!lit("**") || !spaces() || !lit("v1") || !spaces() || !lit("0.")) return npos;
  const size_t d = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == d || !spaces() || !lit("CLI") || !spaces() || !lit(code) || !spaces() || !lit("<")) return npos;
  if (i >= s.size() || s[i] == '\n') return npos;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '>') return j + 1;
    if (s[j] == '\n') return npos;
  }
  return npos;
}

// Rules 4 and 5: the leftmost start; at that start the line before the
// CLI line is taken when the next line holds one.
std::optional<std::string> CLI(std::string_view s, std::string_view code) {
  size_t best = npos;
  for (size_t q = s.find("**"); q != npos; q = s.find("**", q + 1)) {
    if (CLIAt(s, q, code) == npos) continue;
    size_t start = q;
    if (q > 0 && s[q - 1] == '\n') {
      const size_t prev = q >= 2 ? s.rfind('\n', q - 2) : npos;
      start = prev == npos ? 0 : prev + 1;
    }
    if (start < best) best = start;
  }
  if (best == npos) return std::nullopt;
  if (const size_t nl = s.find('\n', best); nl != npos) {
    if (const size_t end = CLIAt(s, nl + 1, code); end != npos) return NoTabs(s.substr(best, end - best));
  }
  const size_t end = CLIAt(s, best, code);
  if (end == npos) std::abort();  // the start came from a line of its own
  return NoTabs(s.substr(best, end - best));
}

std::string Expected(std::string_view s) {
  if (auto r = Compiler(s)) return *r;
  if (auto r = Message(s)) return *r;
  if (auto r = Unreadable(s)) return *r;
  if (auto r = CLI(s, "106")) return *r;
  if (auto r = CLI(s, "300")) return *r;
  return std::string(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  const std::string got = quorel::agent::validate::resolveQTCError(out);
  const std::string want = Expected(out);
  if (got != want) {
    std::fprintf(stderr, "invariant broken: extracted %zu bytes, expected %zu\n--- got\n%s\n--- expected\n%s\n",
                 got.size(), want.size(), got.c_str(), want.c_str());
    std::abort();
  }
  if (got.size() > size) std::abort();
  return 0;
}
