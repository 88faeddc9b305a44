/*
 * Checks names, ports and paths with a few regular expressions, compiled once or shared, plus
 * label-by-label rules where a pattern alone is not enough. The name checks cut the text at its
 * dots into views and look at the labels in turn, treating a leading "*" label separately.
 */
#include "helpers/validate.h"

#include <charconv>
#include <vector>

#include "core/textform.h"
#include "helpers/patterns.h"

namespace quorel::helpers {

namespace {

// Host with an optional port. The second "host" group repeats the first
// one's name; the host is always read from the first group of that name.
constexpr std::string_view kHostPortPattern =
    R"re(^((?P<host>[a-zA-Z0-9-]+\.?[a-zA-Z]{0,}|\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[?[0-9a-fA-F:]+\])|(?P<host>[a-zA-Z0-9-]+))(:(?P<port>\d+))?$)re";

const Regexp& HostPortRegexp() {
  // Compiled on first use; static initialisation runs it exactly once even
  // when several threads arrive together.
  static const Regexp re = Regexp::MustCompile(kHostPortPattern);
  return re;
}

// Yields at least one part, so callers may read element 0 unchecked. Empty parts are kept: "a..b"
// gives "a", "" and "b". The parts are views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

HostPort ValidateHostPort(std::string_view s) {
  const Regexp& re = HostPortRegexp();
  std::vector<std::string> m = re.FindStringSubmatch(s);
  if (m.empty()) return {};
  HostPort r;
  r.host = m[static_cast<size_t>(re.SubexpIndex("host"))];
  const std::string& port = m[static_cast<size_t>(re.SubexpIndex("port"))];
  // The pattern wants a digit after the colon, so an empty group means that there was no port at
  // all.
  if (port.empty()) {
    r.ok = true;
    return r;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The pattern sets no limit on the digits: a number too large for 64 bits fails through ec,
  // 70000 through the range check.
  if (ec != std::errc() || end != port.data() + port.size() || n > 65535) return {};
  r.ok = true;
  r.port = static_cast<int>(n);
  return r;
}

bool ValidPort(int64_t port) { return port >= 0 && port <= 65535; }

bool ValidFilePath(std::string_view path) { return SharedPatterns().AbsPath.MatchString(path); }

bool ValidFQDNMatch(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || host.empty()) return false;
  if (pattern == host) return true;
  // Named variables, because the label views below point into them.
  std::string lp = text::ToLowerASCII(pattern);
  std::string lh = text::ToLowerASCII(host);
  std::vector<std::string_view> pl = Split(lp, '.');
  std::vector<std::string_view> hl = Split(lh, '.');
  if (pl.size() != hl.size()) return false;
  const Regexp& fqdn = SharedPatterns().FQDN;
  // Behind a leading "*" the pattern is not checked itself; its other labels must equal those of a
  // valid host, so "*.*.c" does not match "a.b.c".
  if (!fqdn.MatchString(pattern) && pl[0] != "*") return false;
  if (!fqdn.MatchString(host)) return false;
  for (size_t i = 0; i < pl.size(); ++i) {
    if (i == 0 && pl[0] == "*") continue;
    if (pl[i] != hl[i]) return false;
  }
  return true;
}

bool IsWildcardFQDN(std::string_view name) {
  if (name.size() < 3 || !name.starts_with("*.")) return false;
  std::string_view rest = name.substr(2);
  if (rest.find('*') != std::string_view::npos) return false;
  // Refuses "*.c", which would cover a whole top-level domain.
  if (rest.find('.') == std::string_view::npos) return false;
  return SharedPatterns().FQDN.MatchString(rest);
}

bool IsSafeSNI(std::string_view name) {
  // Dropped before the length check, so 253 characters plus a final dot pass. A second dot leaves
  // an empty last label.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::vector<std::string_view> labels = Split(name, '.');
  size_t first = 0;
  if (labels[0] == "*") {
    if (labels.size() < 3) return false;
    first = 1;
  }
  const Regexp& label = SharedPatterns().SNILabel;
  for (size_t i = first; i < labels.size(); ++i) {
    if (!label.MatchString(labels[i])) return false;
  }
  return true;
}

std::optional<std::string> WildcardCandidateForFQDN(std::string_view name) {
  size_t dot = name.find('.');
  // Only dots are counted; the name itself is not validated. "a.b" leaves "b", which has no dot,
  // and gives nothing.
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(dot + 1);
  if (rest.find('.') == std::string_view::npos) return std::nullopt;
  return "*." + std::string(rest);
}

}  // namespace quorel::helpers
