// Checks for the texts that go into admin CLI lines.
//
// Labels, file paths and names come from the controller and are written into
// command lines of the cache server's admin CLI (and of the compile-test
// scripts that drive a test instance of it). A line break or another control
// character could end the line and start a command of its own; a blank, an
// empty value or a double quote inside what must be one argument would shift
// or merge the arguments that follow. Such values are refused before
// anything is sent.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quorel::agent {

// A value that must stay one argument of a command line: not empty, no
// control character (line breaks and NUL included), no blank, no double
// quote. what names the value in the error ("include label", "file path").
Error CheckCLIWord(std::string_view what, std::string_view value);

// A value that is the rest of a command line and may hold several
// arguments separated by blanks: no control character.
Error CheckCLIText(std::string_view what, std::string_view value);

// A value that stands inside a double-quoted command of a compile-test
// script: no control character and no double quote.
Error CheckQuotedCLIText(std::string_view what, std::string_view value);

}  // namespace quorel::agent
