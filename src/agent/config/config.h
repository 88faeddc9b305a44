// The pieces of a configuration reload that read one option each.
//
//   auto patterns = config::getNicRegexp();          // util-nics
//   auto keys = config::ParseStatsFilter("a,b\nc,d"); // {"a","b","c","d"}
//   auto hp = config::BaseHostPort("https://[::1]:8443/x");  // "::1:8443"
//
// The option readers clear their option's error first and leave the text
// of the last bad item in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "helpers/regexp.h"

namespace quorel::agent::config {

// The compiled patterns of util-nics: items split at "," (not trimmed), an
// item with neither "^" nor "$" anchored at both ends; an item that does
// not compile is dropped with the option error "failed to validate NIC
// regexp, %v". An empty option gives no patterns.
std::vector<helpers::Regexp> getNicRegexp();

// The fields of every record of comma-separated values (RFC 4180 quoting,
// blank lines skipped, every record as wide as the first), in order.
Result<std::vector<std::string>> ParseStatsFilter(std::string_view text);

// The host name of a URL (IPv6 brackets removed), with ":" and the port
// when the URL has one; the URL parser's error for a URL that does not
// parse.
Result<std::string> BaseHostPort(std::string_view url);

}  // namespace quorel::agent::config
