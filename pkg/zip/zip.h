// Packed file sources: Base64 text of gzip data, as deployment records carry
// them, and gzip bodies in general.
//
//   auto text = zip::Unpack(record.Source);
//   if (!text) return text.error();
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorel::zip {

// The most bytes that Unpack and Gunzip inflate; more fails with ErrTooLarge.
inline constexpr size_t kMaxUnpackedSize = size_t{64} << 20;

// Wrapped by the error of a stream that inflates to more than the limit.
extern const Error ErrTooLarge;

// Decodes text as standard padded Base64 (line ends ignored) and inflates the
// gzip stream in it; several concatenated gzip members read as one stream.
// Errors: "decode base64 failed: %w", "gzip failed: %w" (a bad first
// header), "read io failed: %w" (a corrupt or truncated stream, a wrong
// checksum, a bad later member, more than kMaxUnpackedSize bytes).
Result<std::string> Unpack(std::string_view text);

// Inflates a gzip stream of one or more members, at most limit bytes.
// Errors: "gzip: invalid header", "gzip: invalid checksum", "unexpected EOF",
// "flate: corrupt input (...)", or one wrapping ErrTooLarge.
Result<std::string> Gunzip(std::string_view data, size_t limit = kMaxUnpackedSize);

// One gzip member of data (empty only if zlib cannot be set up), and the
// packed form of a file's bytes that Unpack reads: Base64 of gzip of Base64.
std::string Gzip(std::string_view data);
std::string Pack(std::string_view bytes);

}  // namespace quorel::zip
