/*
 * Moves one offset, pos_, through a JSON text, checking the syntax as it goes and decoding strings
 * only for callers that want their contents. Object members are read one at a time by the caller,
 * while ReadRaw and Skip run the recursive ScanValue over a whole value. The string paths find
 * their stops through PlainEnd, which keeps a 64-byte bit mask between calls. Fail records the
 * first error, and the public reading calls refuse to go on once it is set. A member's value must
 * be consumed before the next member is asked for, since that call expects a comma or the closing
 * brace.
 */
#include "quorelstat/stream.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/format.h"
#include "core/textform.h"

namespace quorel::quorelstat::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Byte length of the valid UTF-8 sequence at s[i]; 1 for an invalid byte.
size_t RuneWidth(std::string_view s, size_t i) { return static_cast<size_t>(std::max(1, text::DecodeRune(s.substr(i)).second)); }

// Picks the UTF-8 length by range and puts six bits in each trailing byte: 0xE9 gives 0xC0 | 3 and
// 0x80 | 0x29, the bytes C3 A9. Surrogates must be replaced before the call, as the three-byte
// branch would encode them without complaint.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The four hex digits of a \u escape starting at s[i] ("\uXXXX"); -1 when
// s[i] does not start one.
int32_t EscapeAt(std::string_view s, size_t i) {
  // The length test comes first, so i may be at the very end of the text. Four digits give at most
  // 0xFFFF, which keeps -1 free to mean no escape.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = text::HexDigitValue(s[k]);
    if (d < 0) return -1;
    r = r * 16 + d;
  }
  return r;
}

// A byte as the decoder's messages show it: 'x', '\n', '\xff'.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are settled by hand because the result is delimited by single quotes,
  // whereas Quote, whose outer pair is cut off below, delimits by double ones.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = text::Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the run of bytes from p[i] that a string holds as they are:
// the first quote, backslash, control byte or byte of 0x80 and above.
size_t PlainRun(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // A block is loaded only when 16 bytes remain, so nothing past n is read; the byte loop below
  // finishes the tail by the same rule.
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: the bytes from 0x80 on are below 0x20 as well.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(stop);
    // Bit k of the mask stands for byte k, so the lowest set bit is the first stop: for a block
    // starting abc" it is bit 3.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes of p[0, 64) that PlainRun stops at, a bit each.
uint64_t StopMask(const char* p) {
  // All 64 bytes must be readable; PlainEnd makes sure of that. Both branches must stop at the
  // same bytes as PlainRun, or a string's end would depend on where it lies in the text.
  uint64_t mask = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    // Block k fills bits 16k to 16k + 15: a quote at p[20] is bit 4 of block 1 and so bit 20 of
    // the result.
    mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(stop))) << (16 * k);
  }
#else
  for (int k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) mask |= uint64_t{1} << k;
  }
#endif
  return mask;
}

}  // namespace

// PlainRun(s_.data(), i, s_.size()), through 64 bytes at a time.
size_t JsonStream::PlainEnd(size_t i) {
  // Needs i <= n, since n - i below is unsigned. The mask can be kept between calls because s_
  // stays the same while the reader advances.
  const size_t n = s_.size();
  for (;;) {
    if (i >= maskAt_ && i < maskEnd_) {
      // Drops the stops before i. With maskAt_ 100, i 110 and a quote at 117, bit 17 becomes bit
      // 7, and 110 + 7 is 117. The shift stays below 64 because i is inside the window.
      const uint64_t m = mask_ >> (i - maskAt_);
      if (m != 0) return i + static_cast<size_t>(__builtin_ctzll(m));
      i = maskEnd_;
    }
    if (n - i < 64) return PlainRun(s_.data(), i, n);  // the last bytes
    maskAt_ = i;
    maskEnd_ = i + 64;
    mask_ = StopMask(s_.data() + i);
  }
}

void JsonStream::SkipSpaceRun() {
  while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
}

// A later error never replaces the first one. The result is false in either case, so callers can
// return it directly.
bool JsonStream::Fail(std::string text) {
  if (!err_) err_ = Error::New(std::move(text));
  return false;
}

// Reads s_[pos_], so callers rule out the end of the text first and leave pos_ on the offending
// byte, which is also the offset reported.
bool JsonStream::FailChar(std::string_view context) {
  return Fail(Sprintf("invalid character %s %s (offset %d)",
                      QuoteChar(static_cast<unsigned char>(s_[pos_])), context, pos_));
}

bool JsonStream::Eof() { return Fail("unexpected EOF"); }

// Passes white space but leaves the value unread. It does not look at err_, and a first byte that
// fits is no promise that the value is well formed: "tru" is a Literal here and fails only when
// read.
JsonStream::Kind JsonStream::Peek() {
  SkipSpace();
  if (pos_ >= s_.size()) return Kind::End;
  switch (s_[pos_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': case 'f': case 'n': return Kind::Literal;
    default:
      if (s_[pos_] == '-' || IsDigit(s_[pos_])) return Kind::Number;
      return Kind::Invalid;
  }
}

bool JsonStream::BeginObject() {
  if (err_) return false;
  SkipSpace();
  if (pos_ >= s_.size()) return Eof();
  if (s_[pos_] != '{') return FailChar("looking for beginning of object");
  ++pos_;
  return true;
}

// On true, pos_ is at the opening quote of the name, where both string scanners expect it.
bool JsonStream::MemberStart(bool& first) {
  if (err_) return false;
  SkipSpace();
  if (pos_ >= s_.size()) return Eof();
  if (s_[pos_] == '}') {
    // Cleared for an empty object too, so a caller that uses one flag for nested objects finds it
    // right for the outer one, where a member has already been read.
    first = false;
    ++pos_;
    return false;
  }
  if (first) {
    first = false;
  } else {
    if (s_[pos_] != ',') return FailChar("after object key:value pair");
    ++pos_;
    SkipSpace();
    if (pos_ >= s_.size()) return Eof();
  }
  // Checked after the comma as well, which is why {"a":1,} fails at its brace instead of closing.
  if (s_[pos_] != '"') return FailChar("looking for beginning of object key string");
  return true;
}

bool JsonStream::MemberColon() {
  SkipSpace();
  if (pos_ >= s_.size()) return Eof();
  if (s_[pos_] != ':') return FailChar("after object key");
  ++pos_;
  return true;
}

bool JsonStream::NextMember(bool& first, std::string& name) {
  if (!MemberStart(first)) return false;
  // ScanString appends, so the previous name has to go first. At the closing brace the name is
  // left as it was.
  name.clear();
  return ScanString(&name) && MemberColon();
}

bool JsonStream::NextMember(bool& first, std::string_view& name, std::string& buf) {
  return MemberStart(first) && ScanStringView(name, buf) && MemberColon();
}

// The view starts after leading white space and points into the text itself, so it is good only as
// long as that text. On failure raw is not touched.
bool JsonStream::ReadRaw(std::string_view& raw) {
  if (err_) return false;
  SkipSpace();
  size_t start = pos_;
  if (!ScanValue(1)) return false;
  raw = s_.substr(start, pos_ - start);
  return true;
}

bool JsonStream::Skip() {
  if (err_) return false;
  return ScanValue(1);
}

bool JsonStream::ReadString(std::string& out) {
  if (err_) return false;
  SkipSpace();
  if (pos_ >= s_.size()) return Eof();
  if (s_[pos_] != '"') return FailChar("looking for beginning of value");
  out.clear();
  return ScanString(&out);
}

bool JsonStream::ReadString(std::string_view& out, std::string& buf) {
  if (err_) return false;
  SkipSpace();
  if (pos_ >= s_.size()) return Eof();
  if (s_[pos_] != '"') return FailChar("looking for beginning of value");
  return ScanStringView(out, buf);
}

// Runs a reader of its own over raw. The final position test refuses anything after the closing
// quote, even a blank; when the scan fails, out may hold the part decoded so far.
bool JsonStream::UnquoteRaw(std::string_view raw, std::string& out) {
  JsonStream js(raw);
  if (raw.empty() || raw[0] != '"') return false;
  out.clear();
  return js.ScanString(&out) && js.pos_ == raw.size();
}

// At the opening quote: a string that holds only bytes that stand for
// themselves is given as a view of the text, any other is decoded into buf.
bool JsonStream::ScanStringView(std::string_view& out, std::string& buf) {
  const size_t start = pos_ + 1;
  const size_t end = PlainEnd(start);
  if (end < s_.size() && s_[end] == '"') {
    out = s_.substr(start, end - start);
    pos_ = end + 1;
    return true;
  }
  buf.assign(s_.substr(start, end - start));
  pos_ = end;
  if (!ScanStringBody(&buf)) return false;
  // Taken only once decoding is done, because appending to buf may move its storage.
  out = buf;
  return true;
}

// At the opening quote. With out, the decoded text is appended to it.
bool JsonStream::ScanString(std::string* out) {
  ++pos_;
  return ScanStringBody(out);
}

// Starts anywhere between two characters of a string, not just after the quote, and ends past the
// closing quote. Without out the same checks are made and nothing is stored.
bool JsonStream::ScanStringBody(std::string* out) {
  const size_t n = s_.size();
  for (;;) {
    size_t start = pos_;
    pos_ = PlainEnd(pos_);
    if (out != nullptr && pos_ > start) out->append(s_.data() + start, pos_ - start);
    if (pos_ >= n) return Eof();
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return FailChar("in string literal");
    if (c >= 0x80) {
      // A width of 1 can only mean an invalid byte here, as ASCII was dealt with above. Each such
      // byte is replaced on its own and the scan resumes at the next.
      size_t w = RuneWidth(s_, pos_);
      if (out != nullptr) {
        if (w == 1) {
          out->append(kReplacement);
        } else {
          out->append(s_.data() + pos_, w);
        }
      }
      pos_ += w;
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= n) return Eof();
    const char e = s_[pos_];
    const char plain = text::JSONEscape(e);
    if (!plain && e != 'u') return FailChar("in string escape code");
    if (e != 'u') {
      if (out != nullptr) out->push_back(plain);
      ++pos_;
      continue;
    }
    ++pos_;
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (pos_ >= n) return Eof();
      int d = text::HexDigitValue(s_[pos_]);
      if (d < 0) return FailChar("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<uint32_t>(d);
    }
    if (r >= 0xD800 && r < 0xE000) {
      // A surrogate: only a high one directly followed by an escaped low
      // one makes a character; anything else is U+FFFD and the next escape
      // is read on its own.
      int32_t lo = r < 0xDC00 ? EscapeAt(s_, pos_) : -1;
      if (lo >= 0xDC00 && lo < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        pos_ += 6;
      } else {
        r = 0xFFFD;
      }
    }
    // An escaped quote or control character lands in the text as content; only an unescaped quote
    // byte ends the string.
    if (out != nullptr) AppendRune(*out, r);
  }
}

bool JsonStream::ScanNumber() {
  const size_t n = s_.size();
  if (s_[pos_] == '-') {
    ++pos_;
    if (pos_ >= n) return Eof();
    if (!IsDigit(s_[pos_])) return FailChar("in numeric literal");
  }
  // A leading zero stands alone: for 01 the scan ends after the 0, and the 1 is refused by whoever
  // expects a comma or a closing bracket next.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < n && s_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return Eof();
    if (!IsDigit(s_[pos_])) return FailChar("after decimal point in numeric literal");
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  }
  if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return Eof();
    if (!IsDigit(s_[pos_])) return FailChar("in exponent of numeric literal");
    while (pos_ < n && IsDigit(s_[pos_])) ++pos_;
  }
  return true;
}

// The first letter was matched by the switch in ScanValue, so comparison starts at the second. A
// mismatch leaves pos_ on the wrong byte: tru} is reported at the brace, expecting 'e'.
bool JsonStream::ScanLiteral(std::string_view word) {
  ++pos_;
  for (size_t k = 1; k < word.size(); ++k, ++pos_) {
    if (pos_ >= s_.size()) return Eof();
    if (s_[pos_] != word[k]) {
      return FailChar(Sprintf("in literal %s (expecting %s)", word,
                              QuoteChar(static_cast<unsigned char>(word[k]))));
    }
  }
  return true;
}

bool JsonStream::ScanValue(int depth) {
  SkipSpace();
  if (pos_ >= s_.size()) return Eof();
  char c = s_[pos_];
  switch (c) {
    case '"': return ScanString(nullptr);
    case 't': return ScanLiteral("true");
    case 'f': return ScanLiteral("false");
    case 'n': return ScanLiteral("null");
    case '{':
    case '[': {
      // Each nested container is a recursive call, so this limit is what bounds the stack. Depth
      // counts from 1 in every ReadRaw or Skip and leaves out objects the caller opened with
      // BeginObject.
      if (depth >= kMaxDepth) return Fail("exceeded max depth");
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      // An empty container is accepted only here, before the loop. After a comma the loop demands
      // another element, so [1,] fails at the bracket.
      if (s_[pos_] == close) {
        ++pos_;
        return true;
      }
      for (;;) {
        if (c == '{') {
          SkipSpace();
          if (pos_ >= s_.size()) return Eof();
          if (s_[pos_] != '"') return FailChar("looking for beginning of object key string");
          if (!ScanString(nullptr)) return false;
          SkipSpace();
          if (pos_ >= s_.size()) return Eof();
          if (s_[pos_] != ':') return FailChar("after object key");
          ++pos_;
        }
        if (!ScanValue(depth + 1)) return false;
        SkipSpace();
        if (pos_ >= s_.size()) return Eof();
        if (s_[pos_] == close) {
          ++pos_;
          return true;
        }
        if (s_[pos_] != ',') {
          return FailChar(c == '{' ? "after object key:value pair" : "after array element");
        }
        ++pos_;
      }
    }
    default:
      if (c == '-' || IsDigit(c)) return ScanNumber();
      return FailChar("looking for beginning of value");
  }
}

}  // namespace quorel::quorelstat::detail
