// Text forms of values: how numbers, flags, durations and texts are written
// and read back, compatible with the forms the system's peers use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace quorel::text {

// %v of a float64: shortest digits that read back to the same value; exponent
// form ("1e+06", "1e-05") when the decimal exponent is below -4 or 6 or more.
// "NaN", "+Inf", "-Inf" for non-finite values.
std::string FormatFloatV(double v);
// Same for a float32 (shortest digits of the 32-bit value).
std::string FormatFloat32V(float v);
// Shortest round-trip digits in the given style: 'e', 'f' or 'g' (the 'g' of
// FormatFloatV). prec < 0 means shortest; otherwise the number of digits after
// the point ('e','f') or significant digits ('g').
std::string FormatFloat(double v, char style, int prec, bool is_float32 = false);

// Duration text: "1h30m0s", "1.5s", "1.5ms", "2µs" (U+00B5), "3ns", "0s".
std::string FormatDuration(Duration d);
// Reads "1h30m", "300ms", "2.5s", "-1.5h", "0"; the units ns, us, µs (U+00B5),
// μs (U+03BC), ms, s, m, h. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

// Integers as Go's strconv with base 0: optional sign, "0x"/"0X", "0o"/"0O",
// "0b"/"0B" prefixes, a leading "0" for octal, "_" between digits.
// Errors: `strconv.ParseInt: parsing "x": invalid syntax` / `...: value out of range`.
// bits limits the range (8, 16, 32 or 64).
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Decimal only (base 10, no prefix, no "_"), as strconv.Atoi.
Result<int64_t> ParseDecimal(std::string_view s, int bits = 64);
// Floats as strconv.ParseFloat: sign, decimal and exponent forms, hex floats
// with a binary exponent ("0x1.8p3"), "inf"/"infinity"/"nan" in any case,
// "_" between digits. A value beyond the range fails with ErrRange's text.
Result<double> ParseFloat(std::string_view s, int bits = 64);
// "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBool(std::string_view s);

// The causes wrapped by the parse errors, for Is().
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// %q of a text: double quotes, Go escapes (\a \b \f \n \r \t \v \\ \" \xNN
// \uNNNN), invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);
// A JSON string literal of s: quotes, \" \\ \n \r \t, other control
// characters as \u00XX; every other byte as it is.
std::string QuoteJSON(std::string_view s);
// Reads a double-quoted or back-quoted Go string literal.
Result<std::string> Unquote(std::string_view s);

// Escapes the regular-expression metacharacters \.+*?()|[]{}^$ with a
// backslash, nothing else (the generated programs depend on this exact set).
std::string QuoteMeta(std::string_view s);

// Standard Base64 (RFC 4648, "+/" alphabet, "=" padding).
std::string Base64Encode(std::string_view bytes);
// Reads padded standard Base64; CR and LF are skipped. Anything else that is
// not of the alphabet, or a wrong length or padding, is an error.
Result<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal of bytes.
std::string Hex(std::string_view bytes);
// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The byte a one-letter JSON escape stands for (e of \" \\ \/ \b \f \n \r
// \t); 0 for any other e, "u" included.
constexpr char JSONEscape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The rune at the start of s and its width in bytes, as the peers decode:
// an invalid or truncated sequence, a surrogate or an overlong form gives
// (-1, 1); the empty text gives (-1, 0).
std::pair<int32_t, int> DecodeRune(std::string_view s);
// Appends r encoded as UTF-8 (U+FFFD for a value that is not a character).
void AppendRune(std::string& out, int32_t r);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// The runs of s between Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);
// ASCII-only case mapping and comparison.
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// true when s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// s with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace quorel::text
