// Base32 with the standard alphabet (A-Z, 2-7) and no padding, the text form
// of tokens and signatures.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorel::tokens {

// The Base32 text of bytes, without padding characters.
std::string Base32Encode(std::string_view bytes);

// The bytes of a Base32 text without padding. Carriage returns and line feeds
// are skipped; any other character outside the alphabet ("=" and lower-case
// letters included), or a number of characters that the encoder never
// produces (1, 3 or 6 beyond a multiple of 8), is an error.
Result<std::string> Base32Decode(std::string_view text);

}  // namespace quorel::tokens
