// Byte encodings: base64, lower-case hex and UTF-8 validity.
#include "core/textform.h"

#include <cstdint>
#include <string>

#include "core/textform_internal.h"

namespace quorel::text {

namespace {
// The index is the 6-bit value; val in Base64Decode is the inverse mapping and must change along
// with it.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. One or two leftover bytes
// are filled up with zero bits and the missing characters become '=', so "M" gives "TQ==" and "Ma"
// gives "TWE=".
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
  // bits of v.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Drops line breaks first and then decodes groups of four, so wrapped input is accepted. Other
// characters outside the alphabet, spaces included, make it fail, and empty input gives an empty
// result.
Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  auto bad = [] { return Fail(Error::New("illegal base64 data")); };
  if (clean.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding counts only at the very end of the text. An '=' elsewhere reaches val, which returns
    // -1, and the input is refused.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + static_cast<size_t>(k)];
      int d;
      if (k >= 4 - pad) {
        // Padding adds zero bits so that the real characters keep their positions: "TQ==" gives v
        // 0x4D0000, of which only the top byte is written.
        d = 0;
      } else {
        d = val(c);
        if (d < 0) return bad();
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Spare bits after the last character are ignored, as the peers' decoders do.
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that c >> 4 stays within 0 to 15 as an index.
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r < 0) return false;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Copies decodable runes unchanged and writes U+FFFD for each byte at which decoding fails.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r < 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte lets decoding resume at a valid rune right behind the bad byte.
      // Two 0xFF bytes therefore give two replacement characters.
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, static_cast<size_t>(w)));
    s.remove_prefix(static_cast<size_t>(w));
  }
  return out;
}

}  // namespace quorel::text
