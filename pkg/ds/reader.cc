// The JSON reader's streaming tokenizer; the values over it are in tree.cc,
// the records read from it in decode.cc.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/textform.h"
#include "ds/budget.h"
#include "ds/codec.h"
#include "ds/reader.h"
#include "ds/reader_internal.h"

namespace quorel::ds {

namespace {

// Error texts show at most this much of a value.
constexpr size_t kEchoLimit = 256;

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte at or after q that ends a plain run of text: a quote, a
// backslash, a control character or a byte of a multi-byte sequence.
inline const char* ScanPlain(const char* q, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  auto stops = [&](__m128i x) {
    // signed compare: bytes from 0x80 up count as below 0x20 too
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                        _mm_cmplt_epi8(x, space));
  };
  // Two blocks share one test, so a long plain run costs one branch per 32 bytes. The length
  // checks keep each load within the text.
  while (end - q >= 32) {
    const __m128i a = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    const __m128i b = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16)));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) {
      // The first block fills bits 0 to 15 and the second bits 16 to 31, so the lowest set bit is
      // the offset from q: a quote at byte 3 of the second block gives 19. The mask is not zero
      // here, which __builtin_ctz needs.
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(a)) |
                            (static_cast<unsigned>(_mm_movemask_epi8(b)) << 16);
      return q + __builtin_ctz(mask);
    }
    q += 32;
  }
  while (end - q >= 16) {
    const int mask = _mm_movemask_epi8(stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
    if (mask != 0) return q + __builtin_ctz(static_cast<unsigned>(mask));
    q += 16;
  }
#endif
  // Takes the last bytes, fewer than 16, or the whole text where SSE2 is absent. With nothing to
  // stop at, the result is end, so callers must compare with end before reading the byte.
  while (q < end) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return q;
    ++q;
  }
  return q;
}

// The code unit of the four hexadecimal digits at q, or -1.
int Hex4(const char* q, const char* end) {
  // Checked before any digit is read, so an escape cut off by the end of the text gives -1 like
  // one with a bad digit.
  if (end - q < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = text::HexDigitValue(q[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Shows one byte, not a character: printable ASCII stands as it is, and the first byte of a
// multi-byte sequence appears in hexadecimal, such as '\xc3'.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: return Sprintf("'\\x%02x'", static_cast<int>(u));
  }
}

}  // namespace

// s cut to the echo limit at a character boundary.
std::string CutEcho(std::string s, bool cut) {
  // cut says that the caller has already shortened s, so the dots are added even when s is within
  // the limit.
  if (s.size() <= kEchoLimit && !cut) return s;
  if (s.size() > kEchoLimit) {
    // s[n] is the first byte to be dropped. While it is a continuation byte, n moves back, so a
    // character in bytes 255 to 257 goes as a whole and 255 bytes remain.
    size_t n = kEchoLimit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
  }
  s += "...";
  return s;
}

// An error whose text quotes a long value, cut for the message.
Error CutError(Error e) {
  // Texts up to 512 bytes pass unchanged, which leaves room for wording around a value already cut
  // to 256. Longer ones are cut to at most 256 bytes plus the dots.
  if (e.Text().size() <= 2 * kEchoLimit) return e;
  return Error::New(CutEcho(e.Text(), false));
}

// ---- the tokenizer ----------------------------------------------------------

double JsonNumber::AsDouble() const {
  // Only the field that type names holds the value. Integers beyond 2^53 may be rounded in the
  // conversion.
  switch (type) {
    case Type::Int: return static_cast<double>(int_value);
    case Type::Uint: return static_cast<double>(uint_value);
    case Type::Float: return float_value;
  }
  return 0;
}

// The first error is kept and later ones are ignored, so the message names the original cause. The
// false result lets callers return the call directly.
bool JsonReader::Fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

// Quotes the byte at p_, so callers move p_ to the offending byte first. At the end of the text
// there is no byte to quote and the end of input is reported instead.
bool JsonReader::FailChar(std::string_view context) {
  if (p_ >= end_) return Fail(std::string(kEndOfInput));
  return Fail("invalid character " + QuoteChar(*p_) + " " + std::string(context));
}

inline void JsonReader::SkipSpace() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// Consumes white space only and judges by the first byte, so a text such as "nope" still gives
// Null and fails later in ReadNull.
JsonReader::Token JsonReader::Peek() {
  if (failed_) return Token::Bad;
  SkipSpace();
  if (p_ >= end_) {
    Fail(std::string(kEndOfInput));
    return Token::Bad;
  }
  switch (*p_) {
    case '"': return Token::String;
    case '{': return Token::Object;
    case '[': return Token::Array;
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Token::Number;
    default: FailChar("looking for beginning of value"); return Token::Bad;
  }
}

bool JsonReader::Literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (p_ + i >= end_) {
      p_ = end_;
      return Fail(std::string(kEndOfInput));
    }
    if (p_[i] != word[i]) {
      // Moving to the byte that differs makes the message exact: "nulx" reports 'x' and expects
      // 'l'. What follows a complete word is not looked at here; the next structural step or
      // Finish refuses it.
      p_ += i;
      return FailChar(Sprintf("in literal %s (expecting %s)", word, QuoteChar(word[i])));
    }
  }
  p_ += word.size();
  return true;
}

bool JsonReader::ReadNull() { return Literal("null"); }

bool JsonReader::ReadBool(bool& out) {
  if (p_ < end_ && *p_ == 't') {
    if (!Literal("true")) return false;
    out = true;
    return true;
  }
  // Everything that does not begin with t is tried as false, so a wrong token ends as a syntax
  // error.
  if (!Literal("false")) return false;
  out = false;
  return true;
}

bool JsonReader::ReadNumber(JsonNumber& out) { return LexNumber(&out); }

// Checks the number's grammar first and converts afterwards. A null out, as Skip passes, asks for
// the check alone, but a number too large for a double is still refused.
bool JsonReader::LexNumber(JsonNumber* out) {
  const char* s = p_;
  const char* q = p_;
  const bool neg = q < end_ && *q == '-';
  if (neg) ++q;
  if (q >= end_) {
    p_ = q;
    return Fail(std::string(kEndOfInput));
  }
  const char* int_start = q;
  // A leading zero stands alone: in "012" the number ends after the 0, and the 1 is left for the
  // next step to refuse.
  if (*q == '0') {
    ++q;
  } else if (*q >= '1' && *q <= '9') {
    while (q < end_ && IsDigit(*q)) ++q;
  } else {
    p_ = q;
    return FailChar("in numeric literal");
  }
  const char* int_end = q;
  bool is_float = false;
  if (q < end_ && *q == '.') {
    ++q;
    if (q >= end_ || !IsDigit(*q)) {
      p_ = q;
      return FailChar("after decimal point in numeric literal");
    }
    while (q < end_ && IsDigit(*q)) ++q;
    is_float = true;
  }
  const char* exp_start = nullptr;
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    exp_start = q;
    if (q >= end_ || !IsDigit(*q)) {
      p_ = q;
      return FailChar("in exponent of numeric literal");
    }
    while (q < end_ && IsDigit(*q)) ++q;
    is_float = true;
  }
  p_ = q;
  const size_t digits = static_cast<size_t>(int_end - int_start);
  if (!is_float) {
    // Any 19 digits fit in 64 unsigned bits, so the conversion could not fail and a mere check can
    // stop here.
    if (!out && digits <= 19) return true;
    uint64_t u = 0;
    bool over = false;
    for (const char* d = int_start; d < int_end; ++d) {
      over |= __builtin_mul_overflow(u, uint64_t{10}, &u);
      over |= __builtin_add_overflow(u, static_cast<uint64_t>(*d - '0'), &u);
    }
    // A negative number fits when its magnitude is at most 2^63. Integers outside the range fall
    // through and are read as Float.
    if (!over && (!neg || u <= (uint64_t{1} << 63))) {
      if (out) {
        out->text = std::string_view(s, static_cast<size_t>(q - s));
        // "-0" becomes Uint 0, which keeps Int for numbers below zero.
        if (!neg || u == 0) {
          out->type = JsonNumber::Type::Uint;
          out->uint_value = u;
        } else {
          out->type = JsonNumber::Type::Int;
          // 2^63 has no positive int64_t counterpart, so the minimum is given directly instead of
          // by negation.
          out->int_value = u == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
        }
      }
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(s, q, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small: tell them apart by the decimal exponent.
    int64_t e10 = 0;
    if (exp_start) {
      // The loop stops once e10 reaches 100000, so an exponent of any length cannot overflow it.
      for (const char* c = exp_start; c < q && e10 < 100000; ++c) e10 = e10 * 10 + (*c - '0');
      if (exp_start[-1] == '-') e10 = -e10;
    }
    // e10 becomes the exponent of the value written as 0.d... times a power of ten. 1e400 gives
    // 400 + 1 = 401, an overflow; 0.001e-400 gives -400 - 2 = -402, an underflow.
    if (!(digits == 1 && *int_start == '0')) {
      e10 += static_cast<int64_t>(std::min<size_t>(digits, 100000));
    } else {
      const char* f = int_end + 1;  // the fraction: count its leading zeros
      int64_t zeros = 0;
      while (f < q && *f == '0' && zeros < 100000) ++f, ++zeros;
      e10 -= zeros;
    }
    if (e10 > 0) return Fail("number overflow parsing '" + CutEcho(std::string(s, q), false) + "'");
    // An underflow is not an error: it reads as zero with the sign kept.
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != q) {
    return Fail("invalid number '" + CutEcho(std::string(s, q), false) + "'");
  }
  if (out) {
    out->type = JsonNumber::Type::Float;
    out->float_value = d;
    out->text = std::string_view(s, static_cast<size_t>(q - s));
  }
  return true;
}

// With view, buf must be given too, since a text that needs decoding is built there and view then
// points into it. With both null the text is only checked.
bool JsonReader::LexString(std::string* buf, std::string_view* view) {
  const char* s = ++p_;  // past the opening quote
  const char* q = ScanPlain(s, end_);
  // No escape, control or multi-byte character came before the closing quote, so view can point
  // into the input and buf stays untouched.
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    if (view) {
      *view = std::string_view(s, static_cast<size_t>(q - s));
    } else if (buf) {
      buf->assign(s, q);
    }
    return true;
  }
  if (buf) buf->assign(s, q);
  for (;;) {
    if (q >= end_) {
      p_ = end_;
      return Fail(std::string(kEndOfInput));
    }
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') break;
    if (c == '\\') {
      if (q + 1 >= end_) {
        p_ = end_;
        return Fail(std::string(kEndOfInput));
      }
      const char e = q[1];
      const char plain = text::JSONEscape(e);
      if (!plain && e != 'u') {
        p_ = q + 1;
        return FailChar("in string escape code");
      }
      if (plain) {
        if (buf) buf->push_back(plain);
        q += 2;
      } else {
        int u = Hex4(q + 2, end_);
        if (u < 0) {
          // p_ passes the valid digits so that the message quotes the first bad one, or reports
          // the end of input if the text stops there.
          p_ = q + 2;
          while (p_ < end_ && text::HexDigitValue(*p_) >= 0) ++p_;
          return FailChar("in \\u hexadecimal character escape");
        }
        q += 6;
        if (u >= 0xD800 && u <= 0xDBFF) {
          // a pair reads as one character; a half on its own as U+FFFD
          const int lo = (end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') ? Hex4(q + 2, end_) : -1;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            q += 6;
          } else {
            // Only the first escape has been consumed, so whatever follows it, even another
            // escape, is read on its own in the next round.
            u = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          u = 0xFFFD;
        }
        if (buf) text::AppendRune(*buf, u);
      }
    } else if (c < 0x20) {
      p_ = q;
      return FailChar("in string literal");
    } else if (c >= 0x80) {
      if (buf) {
        auto [r, w] = text::DecodeRune(std::string_view(q, static_cast<size_t>(end_ - q)));
        if (r < 0) {
          *buf += "\xEF\xBF\xBD";
          q += 1;
        } else {
          buf->append(q, static_cast<size_t>(w));
          q += w;
        }
      } else {
        // Bad UTF-8 is replaced rather than refused, so a mere check can step over these bytes one
        // at a time without decoding them.
        ++q;
      }
    }
    // After each special character the following plain run is added in one piece; the run is empty
    // when another special character comes next.
    const char* run = q;
    q = ScanPlain(q, end_);
    if (buf) buf->append(run, q);
  }
  p_ = q + 1;
  if (view) *view = *buf;
  return true;
}

bool JsonReader::ReadString(std::string& out) { return LexString(&out, nullptr); }

// The view points into the input or into text_buf_, which the next text needing decoding
// overwrites.
bool JsonReader::ReadString(std::string_view& out) { return LexString(&text_buf_, &out); }

// The depth is tested before it grows, so the 513th nested container is refused. after_open_ tells
// the next NextMember or NextItem call that no comma is due.
bool JsonReader::Enter() {
  if (depth_ >= kMaxDepth) return Fail("exceeded max depth");
  ++depth_;
  after_open_ = true;
  return true;
}

bool JsonReader::BeginObject() {
  ++p_;
  return Enter();
}

bool JsonReader::BeginArray() {
  ++p_;
  return Enter();
}

int JsonReader::NextMember(std::string_view& key) {
  if (failed_) return -1;
  SkipSpace();
  if (after_open_) {
    // One flag serves all levels: the first call inside a container clears it, so back in the
    // outer container a comma or closing bracket is expected again.
    after_open_ = false;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return 0;
    }
  } else if (p_ < end_ && *p_ == ',') {
    // A key must follow the comma, so {"a":1,} fails at the quote test below.
    ++p_;
    SkipSpace();
  } else if (p_ < end_ && *p_ == '}') {
    ++p_;
    --depth_;
    return 0;
  } else {
    FailChar("after object key:value pair");
    return -1;
  }
  if (p_ >= end_ || *p_ != '"') {
    FailChar("looking for beginning of object key string");
    return -1;
  }
  // Keys have their own buffer, so reading a string value does not disturb the key it belongs to.
  if (!LexString(&key_buf_, &key)) return -1;
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') {
    FailChar("after object key");
    return -1;
  }
  ++p_;
  return 1;
}

int JsonReader::NextItem() {
  if (failed_) return -1;
  SkipSpace();
  if (after_open_) {
    after_open_ = false;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return 0;
    }
    return 1;
  }
  if (p_ < end_ && *p_ == ',') {
    ++p_;
    // The element is not checked here: for [1,] this returns 1, and the Peek or Skip that follows
    // refuses the bracket.
    return 1;
  }
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    --depth_;
    return 0;
  }
  FailChar("after array element");
  return -1;
}

bool JsonReader::Skip(std::string_view* raw) {
  if (failed_) return false;
  SkipSpace();
  const char* start = p_;
  // Depths are counted from here, so Skip also works inside containers that the caller has open
  // and stops when its own value is complete.
  const size_t base = depth_;
  // one bit per container opened here: set for an object
  uint64_t kinds[kMaxDepth / 64 + 1] = {};
  auto is_object = [&]() { const size_t i = depth_ - base - 1; return (kinds[i / 64] >> (i % 64)) & 1; };
  auto open = [&](bool object) {
    if (depth_ >= kMaxDepth) return Fail("exceeded max depth");
    const size_t i = depth_ - base;
    if (object) {
      kinds[i / 64] |= uint64_t{1} << (i % 64);
    } else {
      // Siblings reuse the same bit, so it must be cleared for an array: in [{},[]] the object has
      // set it just before.
      kinds[i / 64] &= ~(uint64_t{1} << (i % 64));
    }
    ++depth_;
    ++p_;
    return true;
  };
  // A loop over three states replaces recursion, so nesting takes no call stack and the open
  // containers are remembered in kinds alone.
  enum class At { Value, Key, After } at = At::Value;
  for (;;) {
    switch (at) {
      case At::Value:
        SkipSpace();
        if (p_ >= end_) return Fail(std::string(kEndOfInput));
        switch (*p_) {
          case '{':
            if (!open(true)) return false;
            SkipSpace();
            // An empty object is closed here because the Key state insists on a quote, which also
            // makes it refuse a closing brace after a comma.
            if (p_ < end_ && *p_ == '}') {
              ++p_;
              --depth_;
              at = At::After;
            } else {
              at = At::Key;
            }
            continue;
          case '[':
            if (!open(false)) return false;
            SkipSpace();
            if (p_ < end_ && *p_ == ']') {
              ++p_;
              --depth_;
              at = At::After;
            }
            continue;
          case '"':
            if (!LexString(nullptr, nullptr)) return false;
            break;
          case 't':
            if (!Literal("true")) return false;
            break;
          case 'f':
            if (!Literal("false")) return false;
            break;
          case 'n':
            if (!Literal("null")) return false;
            break;
          default:
            if (*p_ != '-' && !IsDigit(*p_)) return FailChar("looking for beginning of value");
            if (!LexNumber(nullptr)) return false;
            break;
        }
        at = At::After;
        continue;
      case At::Key:
        SkipSpace();
        if (p_ >= end_ || *p_ != '"') return FailChar("looking for beginning of object key string");
        if (!LexString(nullptr, nullptr)) return false;
        SkipSpace();
        if (p_ >= end_ || *p_ != ':') return FailChar("after object key");
        ++p_;
        at = At::Value;
        continue;
      case At::After:
        // Tested before white space is skipped, so raw ends exactly at the value's last byte. raw
        // points into the input and is set only on success.
        if (depth_ == base) {
          if (raw) *raw = std::string_view(start, static_cast<size_t>(p_ - start));
          return true;
        }
        SkipSpace();
        if (is_object()) {
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            at = At::Key;
          } else if (p_ < end_ && *p_ == '}') {
            ++p_;
            // The state stays After, so the next round either closes the parent, reads its comma
            // or finds the whole value done.
            --depth_;
          } else {
            return FailChar("after object key:value pair");
          }
        } else {
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            at = At::Value;
          } else if (p_ < end_ && *p_ == ']') {
            ++p_;
            --depth_;
          } else {
            return FailChar("after array element");
          }
        }
        continue;
    }
  }
}

// Reports success only if no error came earlier, so it can serve as the last check of a reading.
bool JsonReader::Finish() {
  if (failed_) return false;
  SkipSpace();
  if (p_ != end_) return FailChar("after top-level value");
  return true;
}

Error JsonReader::Validate(std::string_view text) {
  JsonReader r(text);
  // Skip takes exactly one value and Finish refuses what is left: "1 2" fails at the 2, and a
  // blank text fails in Skip as end of input.
  if (!r.Skip() || !r.Finish()) return r.error();
  return {};
}

}  // namespace quorel::ds
