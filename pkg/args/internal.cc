/*
 * Checks URLs, IP addresses and host:port pairs by scanning the text, and holds small string
 * helpers. ParseURL cuts off the fragment and hands the rest to CheckURL, which peels off scheme,
 * query and authority in turn; the authority goes on to CheckAuthority and CheckHost, and
 * CheckEscapes has the last word on most parts. Nothing parsed is handed back from the URL checks,
 * only the first error found, to which ParseURL adds the text it was reading.
 */
#include "args/internal.h"

#include <arpa/inet.h>

#include "core/format.h"

namespace quorel::args::internal {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after IsHex has accepted c, since any other character gives a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Only Host changes what CheckEscapes does; the other three get the same treatment and tell the
// reader what is being checked.
enum class Part { Path, Host, User, Fragment };

// Whether an ASCII byte must be escaped in a host name (RFC 3986 sub-delims,
// ":", brackets and the unreserved characters may stand as they are).
bool HostNeedsEscape(char c) {
  if (Alnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return false;
    default:
      return true;
  }
}

// Checks the %-escapes of a URL part (and the host's characters).
Error CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        // substr stops at the end of the text, so a cut-off escape such as "%4" is quoted as it
        // stands.
        std::string_view bad = s.substr(i, 3);
        return Error::New(Sprintf("invalid URL escape %q", bad));
      }
      // In a host only non-ASCII bytes may be escaped, and "%25".
      if (part == Part::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means an ASCII byte: "%41" is refused, while "%C3" passes.
        return Error::New(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      // Together with the loop's own step this moves past all three characters.
      i += 2;
    } else if (part == Part::Host && static_cast<unsigned char>(c) < 0x80 && HostNeedsEscape(c)) {
      return Error::New(Sprintf("invalid character %q in host name", std::string(1, c)));
    }
  }
  return Error();
}

// Takes the port with its colon. A colon alone passes, and the size of the number is not checked
// here.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The colons inside an IPv6 address must not be taken for the start of a port, so the port is
    // sought only after the last bracket: "[::1]:80" leaves ":80".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return Error::New(Sprintf("invalid port %q after host", colonPort));
    return CheckEscapes(host.substr(0, i + 1), Part::Host);
  }
  if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return Error::New(Sprintf("invalid port %q after host", colonPort));
  }
  return CheckEscapes(host, Part::Host);
}

// Allows "@" because the authority is split at its last one: "a@b@h" has the userinfo "a@b". A "%"
// also passes here, and CheckEscapes then looks at its digits.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (Alnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error CheckAuthority(std::string_view authority) {
  size_t at = authority.rfind('@');
  // The host is checked first, so its error wins when the userinfo is bad as well.
  if (Error err = CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1))) return err;
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  return CheckEscapes(userinfo, Part::User);
}

Error CheckURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  if (raw == "*") return Error();
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view scheme, rest = raw;
  // Stops at the first character that cannot belong to a scheme. For "1a:b//c" that is the leading
  // digit, so scheme stays empty and the segment check below refuses the colon.
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query is dropped here, so its escapes are not checked.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) return Error();  // an opaque URL
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (Error err = CheckAuthority(authority)) return err;
  }
  return CheckEscapes(rest, Part::Path);
}

}  // namespace

// Changes ASCII letters only, whatever the locale.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns one element more than there are separators: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty element.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool ParseIP(std::string_view s) {
  // inet_pton reads up to the first NUL: "192.0.2.1\0x" is no address.
  if (s.find('\0') != std::string_view::npos) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string t(s);
  // Sixteen bytes hold an IPv6 address, the larger of the two. The content is discarded.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, t.c_str(), buf) == 1 || ::inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

Error ParseURL(std::string_view s) {
  size_t hash = s.find('#');
  std::string_view u = s.substr(0, hash);
  if (Error err = CheckURL(u)) return Error::New(Sprintf("parse %q: %v", u, err));
  if (hash != std::string_view::npos) {
    if (Error err = CheckEscapes(s.substr(hash + 1), Part::Fragment)) {
      return Error::New(Sprintf("parse %q: %v", s, err));
    }
  }
  return Error();
}

// Use the outputs only after a true result, since host may already be written when a later check
// fails. An empty port, as in "host:", is accepted.
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // missing port, or too many colons
    *host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    *host = std::string(hp.substr(0, i));
    if (host->find(':') != std::string::npos) return false;
  }
  // In "[::1]:80" j is 1 and k is 5, so each search skips the bracket that belongs there and finds
  // only stray ones.
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  *port = std::string(hp.substr(i + 1));
  return true;
}

}  // namespace quorel::args::internal
