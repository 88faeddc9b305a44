// Validators of host names, host-and-port texts, wildcard names, TLS server
// names and absolute paths. They never fail with an error: a text that does
// not pass gives false (or not ok). Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::helpers {

struct HostPort {
  bool ok = false;
  std::string host;
  int port = 0;  // 0 when the text has no port
};

// Splits "host[:port]". The host is one label, optionally followed by one
// dot and letters only ("cache", "shop.test"), a dotted quad of one to three
// digits each, or an IPv6 literal in brackets ("[::1]"). A port above 65535
// is not ok.
HostPort ValidateHostPort(std::string_view s);

// true for 0 to 65535.
bool ValidPort(int64_t port);

// true for an absolute path whose elements are made of letters, digits,
// "_", "." and "-", with an optional trailing "/".
bool ValidFilePath(std::string_view path);

// true when host matches the name pattern: equal texts match; otherwise both
// need the same number of labels, the host must be a valid host name, and
// the labels compare without regard to ASCII case, except that a first
// pattern label "*" stands for any one label. So "*.b.c" matches "a.b.c" but
// neither "b.c" nor "x.a.b.c".
bool ValidFQDNMatch(std::string_view pattern, std::string_view host);

// true for "*." followed by a host name of at least two labels.
bool IsWildcardFQDN(std::string_view name);

// true for a name that may be sent as a TLS server name: one trailing "."
// allowed, 1 to 253 characters, labels of 1 to 63 letters, digits, "_" and
// "-" (not at either end), and a first label "*" only before two or more
// further labels.
bool IsSafeSNI(std::string_view name);

// The wildcard name that would cover name: "a.b.c" gives "*.b.c"; a name
// with fewer than two dots gives nothing.
std::optional<std::string> WildcardCandidateForFQDN(std::string_view name);

}  // namespace quorel::helpers
