// Helpers shared by the files of the option package.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args/arg.h"
#include "core/error.h"

namespace quorel::args::internal {

// White space, words and ASCII case come from core/textform.h
// (text::TrimSpace, text::Fields, text::ToLowerASCII, text::EqualFoldASCII).
std::string Upper(std::string_view s);  // ASCII
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// true when the text is an IPv4 or IPv6 address (dotted quad or the IPv6
// text forms; no zone, no NUL byte).
bool ParseIP(std::string_view s);

// Checks the text as a URL the way a general URL parser reads it; the
// error reads `parse "<url>": <reason>`.
Error ParseURL(std::string_view s);

// Splits "host:port" / "[v6]:port"; false when the text is not of that form.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port);

// The option of a component that a typed accessor reads (accessors.h). A
// name the component does not have is a programming error: the message
// names it on standard error and the process aborts.
const Arg& AccessorOption(std::string_view component, std::string_view name);

// An option of a component, by name.
struct OptionRef {
  std::string_view component;
  std::string_view name;
};
// The options the typed accessors read, each once; the table checks them
// when it is built.
std::span<const OptionRef> AccessorOptions();

}  // namespace quorel::args::internal
