/*
 * Converts between bytes and base32 text through a small bit buffer: the encoder takes in 8 bits
 * and gives out 5, the decoder does the reverse. Both carry only the unused low bits from step to
 * step.
 */
#include "tokens/base32.h"

#include <cstdint>

#include "core/format.h"
#include "tokens/wipe.h"

namespace quorel::tokens {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buf >> bits) & 0x1F]);
    }
    buf &= (1u << bits) - 1;
  }
  // Fills the last group with zero bits on the right: for "f" (01100110) the loop emits 01100, M,
  // and the remaining 110 becomes 11000, Y.
  if (bits > 0) out.push_back(kAlphabet[(buf << (5 - bits)) & 0x1F]);
  return out;
}

Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buf = 0;
  int bits = 0;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const int v = Value(c);
    if (v < 0) {
      Wipe(out);
      return Fail(Errorf("invalid base32 character at input byte %d", i));
    }
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    ++chars;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
      buf &= (1u << bits) - 1;
    }
  }
  // Leftovers of 2, 4, 5 or 7 characters carry 1 to 4 bytes; 1 carries none, and 3 or 6 carry no
  // more than 2 or 5 do.
  switch (chars % 8) {
    case 1:
    case 3:
    case 6:
      Wipe(out);
      return Fail(Errorf("invalid base32 length %d", chars));
    default:
      break;
  }
  return out;
}

}  // namespace quorel::tokens
