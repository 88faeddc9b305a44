// Texts: runes, trimming and splitting at white space, quoting (%q and
// JSON) and unquoting.
#include "core/textform.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/textform_internal.h"

namespace quorel::text {

// ---- texts ----

namespace {

}  // namespace

// Returns the code point and the bytes it takes. Empty input gives {-1, 0}; a malformed sequence
// gives {-1, 1}, so a caller that advances by the width passes one bad byte and tries again. The
// bytes E2 82 AC give 0x20AC and width 3.
std::pair<int32_t, int> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {-1, 0};
  unsigned c0 = b(0);
  if (c0 < 0x80) return {static_cast<int32_t>(c0), 1};
  // Includes the bounds check, so a sequence cut off at the end counts as malformed and is not
  // read past.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode ASCII values in overlong
  // form.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {static_cast<int32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {-1, 1};
    unsigned c1 = b(1);
    // A smaller second byte would encode a value below 0x800, which has a shorter form.
    if (c0 == 0xE0 && c1 < 0xA0) return {-1, 1};
    if (c0 == 0xED && c1 > 0x9F) return {-1, 1};  // surrogates
    return {static_cast<int32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {-1, 1};
    unsigned c1 = b(1);
    // These two limits keep the result within 0x10000 to 0x10FFFF.
    if (c0 == 0xF0 && c1 < 0x90) return {-1, 1};
    if (c0 == 0xF4 && c1 > 0x8F) return {-1, 1};
    return {static_cast<int32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                 (b(3) & 0x3F)),
            4};
  }
  return {-1, 1};
}

namespace {

// Decides what Quote may copy unescaped. Controls, invisible or unusual spaces, format characters
// and private-use ranges are refused, so they show up as escapes.
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      r == 0xFFFE || r == 0xFFFF || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 ||
      (r >= 0xE0000 && r <= 0xE007F))
    return false;
  return true;
}

}  // namespace

// Writes UTF-8, replacing surrogates and values outside Unicode by U+FFFD, so the output stays
// well-formed. 0xE9 becomes the bytes C3 A9.
void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  uint32_t u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

namespace {

// The -1 of a malformed byte is not a space, so trimming stops there and Fields keeps the byte in
// its word.
bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

// The result is a view into s and lives only as long as the text behind it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(static_cast<size_t>(w));
  }
  while (!s.empty()) {
    // Finds the start of the last rune by stepping back over at most three continuation bytes, the
    // most a UTF-8 sequence has.
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto [r, w] = DecodeRune(s.substr(i));
    // The decoded rune must end exactly at the end of the text. For a space followed by a stray
    // 0x80 the step back lands on the space, whose width leaves one byte over, so nothing is cut.
    if (i + static_cast<size_t>(w) != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(static_cast<size_t>(w));
  }
  return s;
}

// Splits at runs of white space and yields no empty fields; start is npos while between words. The
// views point into s.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (IsSpaceRune(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(w);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) { return EqualFold(a, b); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    // A malformed byte is shown as its own hex escape, which keeps it distinct from a real U+FFFD
    // in the text; Unquote turns it back into the same byte.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, static_cast<size_t>(w));
    s.remove_prefix(static_cast<size_t>(w));
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          out.push_back(kHexDigits[(r >> 4) & 15]);
          out.push_back(kHexDigits[r & 15]);
        } else if (r < 0x10000) {
          out += "\\u";
          // Emits four digits from the highest down, by shifts of 12, 8, 4 and 0.
          for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHexDigits[(r >> sh) & 15]);
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHexDigits[(r >> sh) & 15]);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Works byte by byte, unlike Quote. That is enough because the bytes of a multi-byte UTF-8
// character are all 0x80 or above and cannot be mistaken for a quote, a backslash or a control
// character.
std::string QuoteJSON(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Reverses Quote for double-quoted text and also takes backquoted text; every refusal is a bare
// ErrSyntax.
Result<std::string> Unquote(std::string_view s) {
  auto bad = [] { return Fail(ErrSyntax); };
  if (s.size() < 2) return bad();
  char q = s[0];
  if (q != s.back() || (q != '"' && q != '`')) return bad();
  s = s.substr(1, s.size() - 2);
  // Between backquotes a backslash has no special meaning; only carriage returns are dropped.
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return bad();
    std::string out;
    for (char c : s)
      if (c != '\r') out.push_back(c);
    return out;
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Moves to the escape letter; a lone backslash at the end has none.
    if (++i >= s.size()) return bad();
    char e = s[i];
    auto hexval = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      h = Lower(h);
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      return -1;
    };
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '\'': return bad();
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        // Eight hex digits fill 32 bits: unsigned, so that a value beyond
        // the last character is refused below instead of overflowing.
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          if (i + 1 >= s.size()) return bad();
          int h = hexval(s[++i]);
          if (h < 0) return bad();
          v = v * 16 + static_cast<uint32_t>(h);
        }
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          // Checked here because AppendRune would silently substitute U+FFFD.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad();
          AppendRune(out, static_cast<int32_t>(v));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = 0;
          for (int k = 0; k < 3; ++k) {
            // An octal escape needs exactly three digits, the first being e itself: \101 gives 1,
            // 8 and then 65, the letter A.
            if (i >= s.size() || s[i] < '0' || s[i] > '7') return bad();
            v = v * 8 + (s[i] - '0');
            // Stays on the last digit, since the outer loop advances past it.
            if (k < 2) ++i;
          }
          // Three octal digits reach 511, but only one byte is written, so \400 and above are
          // refused.
          if (v > 255) return bad();
          out.push_back(static_cast<char>(v));
          break;
        }
        return bad();
    }
  }
  return out;
}

// Puts a backslash before regular expression operators so that the text matches itself: "a.b"
// becomes "a\.b".
std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace quorel::text
