// Record tables, the JSON writer and the canonical bytes.
#include "ds/codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/textform.h"

namespace quorel::ds {

namespace {

// Lower case for ASCII, and the two non-ASCII letters that fold to ASCII
// ones (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s).
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

RecordDesc::RecordDesc(std::string_view n, std::initializer_list<FieldDesc> fs, ReadHook r)
    : name(n), fields(fs), read(r) {
  struct Candidate {
    std::string_view key;
    bool tagged;
    std::vector<const FieldDesc*> path;
  };
  std::vector<Candidate> cands;
  for (const FieldDesc& f : fields) {
    if (f.flags & kNoJSON) continue;
    if ((f.flags & kEmbedded) && f.codec->kind == Kind::Record) {
      const RecordDesc& inner = f.codec->record();
      for (const Flat& g : inner.flat) {
        Candidate c{g.key, g.path.back()->tagged, {&f}};
        c.path.insert(c.path.end(), g.path.begin(), g.path.end());
        cands.push_back(std::move(c));
      }
      continue;
    }
    cands.push_back(Candidate{f.key, f.tagged, {&f}});
  }
  // For each key the shallowest field wins; among equally deep ones a single
  // field with an explicit key wins, otherwise none of them is used.
  for (size_t i = 0; i < cands.size(); ++i) {
    const Candidate& c = cands[i];
    bool keep = true;
    for (size_t j = 0; j < cands.size() && keep; ++j) {
      if (i == j || cands[j].key != c.key) continue;
      const Candidate& o = cands[j];
      if (o.path.size() < c.path.size()) keep = false;
      if (o.path.size() == c.path.size() && !(c.tagged && !o.tagged)) keep = false;
    }
    if (keep) flat.push_back(Flat{c.key, Fold(c.key), c.path});
  }
}

const RecordDesc::Flat* RecordDesc::Find(std::string_view key) const {
  for (const Flat& f : flat)
    if (f.key == key) return &f;
  const std::string folded = Fold(key);
  for (const Flat& f : flat)
    if (f.folded == folded) return &f;
  return nullptr;
}

std::string ReadCtx::Path() const {
  std::vector<std::string_view> keys;
  std::string_view rec;
  for (const ReadCtx* c = this; c; c = c->parent) {
    if (!c->key.empty()) keys.push_back(c->key);
    if (!c->record.empty()) rec = c->record;
  }
  std::string out(rec);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out.push_back('.');
    out += *it;
  }
  return out;
}

const JsonValue* JsonValue::Member(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  const std::string folded = Fold(key);
  for (size_t i = keys.size(); i-- > 0;)
    if (keys[i] == key || Fold(keys[i]) == folded) return &items[i];
  return nullptr;
}

// ---- writer ---------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], 0 when it is not valid.
size_t RuneLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char c1 = at(i + 1);
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if ((c1 & 0xC0) != 0x80 || !cont(i + 2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = at(i + 1);
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if ((c1 & 0xC0) != 0x80 || !cont(i + 2) || !cont(i + 3)) return 0;
    return 4;
  }
  return 0;
}

// Below these magnitudes every integer is exactly a float of its width and
// the spacing of neighbouring values is at most 1, so no shorter digit
// string reads back to an integral value than its own decimal text: that
// text is then the shortest form, fixed notation, in the JSON and the
// canonical forms alike.
constexpr double kExactInt64 = 9007199254740992.0;  // 2^53
constexpr double kExactInt32 = 16777216.0;          // 2^24

using ScalarBuf = std::array<char, 24>;

// The decimal text of an integral value below limit into buf: the length of
// the text, 0 for anything else (negative zero, NaN and infinities
// included).
size_t IntegralFloatText(double v, double limit, ScalarBuf& buf) {
  if (!(std::fabs(v) < limit)) return 0;
  const auto i = static_cast<int64_t>(v);
  if (static_cast<double>(i) != v || (i == 0 && std::signbit(v))) return 0;
  return static_cast<size_t>(std::to_chars(buf.data(), buf.data() + buf.size(), i).ptr - buf.data());
}

// Appends that text; false (nothing appended) when v is not such a value.
bool AppendIntegralFloat(std::string& out, double v, double limit) {
  ScalarBuf buf;
  const size_t n = IntegralFloatText(v, limit, buf);
  if (n == 0) return false;
  out.append(buf.data(), n);
  return true;
}

// The text of a flag, an integer or an integral float (the same in the JSON
// and the canonical forms, floats of 32 bits aside) into buf; its length,
// or 0 for any other value, which the caller writes the general way.
size_t ScalarText(const TypeCodec& c, const void* v, ScalarBuf& buf, bool canonical) {
  char* const b = buf.data();
  switch (c.kind) {
    case Kind::Bool:
      if (*static_cast<const bool*>(v)) {
        std::memcpy(b, "true", 4);
        return 4;
      }
      std::memcpy(b, "false", 5);
      return 5;
    case Kind::Int: return static_cast<size_t>(std::to_chars(b, b + buf.size(), c.get_int(v)).ptr - b);
    case Kind::Uint: return static_cast<size_t>(std::to_chars(b, b + buf.size(), c.get_uint(v)).ptr - b);
    case Kind::Float32:
      return IntegralFloatText(static_cast<double>(*static_cast<const float*>(v)),
                               canonical ? kExactInt64 : kExactInt32, buf);
    case Kind::Float64: return IntegralFloatText(*static_cast<const double*>(v), kExactInt64, buf);
    default: return 0;
  }
}

// Bytes that stand in a JSON string as they are: printable ASCII other than
// the quote, the backslash and <, > and &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Whether all eight bytes of x are plain (the same set as kPlain).
inline bool PlainWord(uint64_t x) {
  constexpr uint64_t k01 = 0x0101010101010101ull;
  constexpr uint64_t k80 = 0x8080808080808080ull;
  // non-zero when some byte of v is below n (n at most 0x80)
  auto below = [](uint64_t v, uint64_t n) { return (v - k01 * n) & ~v & k80; };
  uint64_t bad = (x & k80) | below(x, 0x20);
  bad |= below(x ^ (k01 * '"'), 1) | below(x ^ (k01 * '\\'), 1) | below(x ^ (k01 * '<'), 1) |
         below(x ^ (k01 * '>'), 1) | below(x ^ (k01 * '&'), 1);
  return bad == 0;
}

// Where the run of plain bytes from p on ends, eight bytes at a time.
inline const char* PlainRun(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    if (!PlainWord(x)) break;
    p += 8;
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Appends n bytes that write(p) puts at p, without filling them first.
// (The buffer handed to the operation is used for the n bytes only, as the
// size that some library versions hand it is the capacity.)
template <class F>
inline void AppendWith(std::string& out, size_t n, F&& write) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + n, [&](char* buf, size_t) {
    write(buf + at);
    return at + n;
  });
}

// Copies n bytes (none when n is 0) and returns the end of the copy.
// (Short pieces, the common case here, are copied in place rather than
// through a library call.)
inline char* Put(char* p, const char* s, size_t n) {
  struct Block16 {
    char b[16];
  };
  if (n > 32) {
    std::memcpy(p, s, n);
  } else if (n >= 16) {
    Block16 a, b;
    std::memcpy(&a, s, 16);
    std::memcpy(&b, s + n - 16, 16);
    std::memcpy(p, &a, 16);
    std::memcpy(p + n - 16, &b, 16);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n > 0) {
    p[0] = s[0];
    p[n / 2] = s[n / 2];
    p[n - 1] = s[n - 1];
  }
  return p + n;
}

// Appends a and b run together in one step.
inline void AppendTwo(std::string& out, std::string_view a, std::string_view b) {
  AppendWith(out, a.size() + b.size(), [&](char* p) { Put(Put(p, a.data(), a.size()), b.data(), b.size()); });
}

// The escaping part of AppendJSONString, from the first byte that is not
// plain; s is the whole text, i that byte's index.
void AppendJSONEscaped(std::string& out, std::string_view s, size_t i) {
  size_t start = i;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (kPlain[b]) {
      i = static_cast<size_t>(PlainRun(s.data() + i, s.data() + s.size()) - s.data());
      continue;
    }
    if (b < 0x80) {
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = RuneLen(s, i);
    if (n == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s, start, i - start);
      out += "\\u202";
      out.push_back(kHex[static_cast<unsigned char>(s[i + 2]) & 0xF]);
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s, start, std::string_view::npos);
}

void AppendJSONString(std::string& out, std::string_view s) {
  const char* end = s.data() + s.size();
  const char* stop = PlainRun(s.data(), end);
  const size_t plain = static_cast<size_t>(stop - s.data());
  if (stop == end) {
    // the common case: the whole text in one piece
    AppendWith(out, plain + 2, [&](char* p) {
      *p++ = '"';
      p = Put(p, s.data(), plain);
      *p = '"';
    });
    return;
  }
  AppendWith(out, plain + 1, [&](char* p) {
    *p++ = '"';
    Put(p, s.data(), plain);
  });
  AppendJSONEscaped(out, s, plain);
  out.push_back('"');
}

// A member's key (after a comma unless it is the first) and a text value,
// in one piece when neither needs escaping.
void AppendTextMember(std::string& out, bool comma, std::string_view key, std::string_view value) {
  const char* kend = key.data() + key.size();
  const char* vend = value.data() + value.size();
  if (PlainRun(key.data(), kend) == kend && PlainRun(value.data(), vend) == vend) {
    AppendWith(out, (comma ? 1 : 0) + key.size() + value.size() + 5, [&](char* p) {
      if (comma) *p++ = ',';
      *p++ = '"';
      p = Put(p, key.data(), key.size());
      *p++ = '"';
      *p++ = ':';
      *p++ = '"';
      p = Put(p, value.data(), value.size());
      *p = '"';
    });
    return;
  }
  if (comma) out.push_back(',');
  AppendJSONString(out, key);
  out.push_back(':');
  AppendJSONString(out, value);
}

// A member's key and the colon, after a comma unless it is the first.
void AppendKey(std::string& out, bool comma, std::string_view key) {
  const char* kend = key.data() + key.size();
  if (PlainRun(key.data(), kend) == kend) {
    AppendWith(out, (comma ? 1 : 0) + key.size() + 3, [&](char* p) {
      if (comma) *p++ = ',';
      *p++ = '"';
      p = Put(p, key.data(), key.size());
      *p++ = '"';
      *p = ':';
    });
    return;
  }
  if (comma) out.push_back(',');
  AppendJSONString(out, key);
  out.push_back(':');
}

// A member's key and a value's JSON text that needs no escaping, after a
// comma unless it is the first.
void AppendRawMember(std::string& out, bool comma, std::string_view key, std::string_view json) {
  const char* kend = key.data() + key.size();
  if (PlainRun(key.data(), kend) == kend) {
    AppendWith(out, (comma ? 1 : 0) + key.size() + json.size() + 3, [&](char* p) {
      if (comma) *p++ = ',';
      *p++ = '"';
      p = Put(p, key.data(), key.size());
      *p++ = '"';
      *p++ = ':';
      Put(p, json.data(), json.size());
    });
    return;
  }
  AppendKey(out, comma, key);
  out.append(json);
}

Error WriteRecord(const RecordDesc& d, const void* rec, JsonWriter& w) {
  std::string& out = w.Out();
  out.push_back('{');
  bool first = true;
  for (const RecordDesc::Flat& f : d.flat) {
    const void* p = rec;
    for (const FieldDesc* step : f.path) p = step->Addr(p);
    const FieldDesc& field = *f.path.back();
    if ((field.flags & kOmitEmpty) && IsEmptyValue(*field.codec, p)) continue;
    const bool comma = !first;
    first = false;
    if (field.codec->kind == Kind::Text) {
      AppendTextMember(out, comma, f.key, *field.codec->text(const_cast<void*>(p)));
      continue;
    }
    ScalarBuf buf;
    if (const size_t n = ScalarText(*field.codec, p, buf, false)) {
      // (The min never cuts: it tells gcc that the text fits the buffer, which
      // it cannot see through ScalarText and warns of Put's long copy path.)
      AppendRawMember(out, comma, f.key, std::string_view(buf.data(), std::min(n, buf.size())));
      continue;
    }
    AppendKey(out, comma, f.key);
    if (Error e = w.Value(*field.codec, p)) return e;
  }
  out.push_back('}');
  return {};
}

struct MapEntry {
  std::string key;
  const void* value;
};

void CollectEntry(void* ctx, std::string_view key, const void* value) {
  static_cast<std::vector<MapEntry>*>(ctx)->push_back(MapEntry{std::string(key), value});
}

std::vector<MapEntry> SortedEntries(const TypeCodec& c, const void* m) {
  std::vector<MapEntry> entries;
  entries.reserve(c.size(m));
  c.each(m, &CollectEntry, &entries);
  std::sort(entries.begin(), entries.end(), [](const MapEntry& a, const MapEntry& b) { return a.key < b.key; });
  return entries;
}

Error WriteTime(const Time& t, JsonWriter& w) {
  auto s = text::FormatRFC3339(t);
  if (!s) return s.error();
  w.Out().push_back('"');
  w.Out() += *s;
  w.Out().push_back('"');
  return {};
}

}  // namespace

Error JsonWriter::Float(double v, bool f32) {
  if (AppendIntegralFloat(out_, v, f32 ? kExactInt32 : kExactInt64)) return {};
  if (!std::isfinite(v)) return Errorf("json: unsupported value: %s", text::FormatFloatV(v));
  out_ += text::FormatFloatJSON(v, f32);
  return {};
}

void JsonWriter::String(std::string_view s) {
  // a text taken from the output itself is copied first, as the output may
  // move when it grows
  const std::less<const char*> before;
  const char* base = out_.data();
  if (!before(s.data(), base) && before(s.data(), base + out_.capacity())) {
    AppendJSONString(out_, std::string(s));
    return;
  }
  AppendJSONString(out_, s);
}

Error JsonWriter::Value(const TypeCodec& c, const void* v) {
  switch (c.kind) {
    case Kind::Bool: Bool(*static_cast<const bool*>(v)); return {};
    case Kind::Int: Int(c.get_int(v)); return {};
    case Kind::Uint: Uint(c.get_uint(v)); return {};
    case Kind::Float32: return Float(*static_cast<const float*>(v), true);
    case Kind::Float64: return Float(*static_cast<const double*>(v), false);
    case Kind::Text: String(*c.text(const_cast<void*>(v))); return {};
    case Kind::Bytes: {
      const auto& b = *static_cast<const std::vector<uint8_t>*>(v);
      out_.push_back('"');
      out_ += text::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      out_.push_back('"');
      return {};
    }
    case Kind::Time: return WriteTime(*static_cast<const Time*>(v), *this);
    case Kind::SysTime:
      return WriteTime(Time::FromSys(*static_cast<const std::chrono::system_clock::time_point*>(v)), *this);
    case Kind::Record: return WriteRecord(c.record(), v, *this);
    case Kind::Optional:
      if (!c.has(v)) {
        Raw(c.absent_json);
        return {};
      }
      return Value(*c.elem, c.get(v));
    case Kind::List: {
      const size_t n = c.size(v);
      out_.push_back('[');
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out_.push_back(',');
        if (Error e = Value(*c.elem, c.at(v, i))) return e;
      }
      out_.push_back(']');
      return {};
    }
    case Kind::Map: {
      out_.push_back('{');
      bool first = true;
      for (const MapEntry& e : SortedEntries(c, v)) {
        if (!first) out_.push_back(',');
        first = false;
        AppendJSONString(out_, e.key);
        out_.push_back(':');
        if (Error err = Value(*c.elem, e.value)) return err;
      }
      out_.push_back('}');
      return {};
    }
    case Kind::Variant: {
      const size_t i = c.index(v);
      if (i == 0) {
        Null();
        return {};
      }
      return Value(*c.alts[i], c.get(v));
    }
    case Kind::Custom: return c.write(v, *this);
  }
  return {};
}

Error EncodeValue(const TypeCodec& c, const void* v, std::string& out) {
  const size_t mark = out.size();
  JsonWriter w(out);
  if (Error e = w.Value(c, v)) {
    out.resize(mark);  // nothing of a failed value stays
    return e;
  }
  return {};
}

bool IsEmptyValue(const TypeCodec& c, const void* v) {
  switch (c.kind) {
    case Kind::Bool: return !*static_cast<const bool*>(v);
    case Kind::Int: return c.get_int(v) == 0;
    case Kind::Uint: return c.get_uint(v) == 0;
    case Kind::Float32: return *static_cast<const float*>(v) == 0;
    case Kind::Float64: return *static_cast<const double*>(v) == 0;
    case Kind::Text: return c.text(const_cast<void*>(v))->empty();
    case Kind::Bytes: return static_cast<const std::vector<uint8_t>*>(v)->empty();
    case Kind::Time:
    case Kind::SysTime:
    case Kind::Record: return false;
    case Kind::Optional: {
      if (!c.has(v)) return true;
      // a list, map or byte list that can be absent is empty without entries;
      // any other reference only when absent
      const Kind k = c.elem->kind;
      return (k == Kind::List || k == Kind::Map || k == Kind::Bytes) && IsEmptyValue(*c.elem, c.get(v));
    }
    case Kind::List:
    case Kind::Map: return c.size(v) == 0;
    case Kind::Variant: return c.index(v) == 0;
    case Kind::Custom: return c.empty(v);
  }
  return false;
}

// ---- canonical bytes --------------------------------------------------------

namespace {

void CanonicalFloat(std::string& out, double v) {
  if (!AppendIntegralFloat(out, v, kExactInt64)) out += text::FormatFloatCanonical(v);
}

}  // namespace

void traverse(const TypeCodec& c, const void* v, std::string& out) {
  switch (c.kind) {
    case Kind::Bool: out += *static_cast<const bool*>(v) ? "true" : "false"; return;
    case Kind::Int: AppendDecimal(out, c.get_int(v)); return;
    case Kind::Uint: AppendDecimal(out, c.get_uint(v)); return;
    case Kind::Float32: CanonicalFloat(out, static_cast<double>(*static_cast<const float*>(v))); return;
    case Kind::Float64: CanonicalFloat(out, *static_cast<const double*>(v)); return;
    case Kind::Text: out += *c.text(const_cast<void*>(v)); return;
    case Kind::Bytes:
      for (uint8_t b : *static_cast<const std::vector<uint8_t>*>(v)) AppendDecimal(out, b);
      return;
    case Kind::Time:
    case Kind::SysTime:
      // a point in time has no public fields of its own
      return;
    case Kind::Record:
      for (const FieldDesc& f : c.record().fields) {
        const void* p = f.Addr(v);
        // the name and a text or scalar value in one piece
        if (f.codec->kind == Kind::Text) {
          AppendTwo(out, f.name, *f.codec->text(const_cast<void*>(p)));
          continue;
        }
        ScalarBuf buf;
        if (const size_t n = ScalarText(*f.codec, p, buf, true)) {
          // (The min never cuts; see WriteRecord.)
          AppendTwo(out, f.name, std::string_view(buf.data(), std::min(n, buf.size())));
          continue;
        }
        out += f.name;
        traverse(*f.codec, p, out);
      }
      return;
    case Kind::Optional:
      if (c.has(v)) traverse(*c.elem, c.get(v), out);
      return;
    case Kind::List: {
      const size_t n = c.size(v);
      for (size_t i = 0; i < n; ++i) traverse(*c.elem, c.at(v, i), out);
      return;
    }
    case Kind::Map:
      for (const MapEntry& e : SortedEntries(c, v)) {
        out += e.key;
        traverse(*c.elem, e.value, out);
      }
      return;
    case Kind::Variant: {
      const size_t i = c.index(v);
      if (i != 0) traverse(*c.alts[i], c.get(v), out);
      return;
    }
    case Kind::Custom: c.bytes(v, out); return;
  }
}

std::string WriteJSONValue(const JsonValue& v) {
  std::string out;
  struct W {
    std::string& out;
    void Go(const JsonValue& v) {
      switch (v.type) {
        case JsonValue::Type::Null: out += "null"; break;
        case JsonValue::Type::Bool: out += v.boolean ? "true" : "false"; break;
        case JsonValue::Type::Int: out += std::to_string(v.int_value); break;
        case JsonValue::Type::Uint: out += std::to_string(v.uint_value); break;
        case JsonValue::Type::Float: out += v.text; break;
        case JsonValue::Type::String: AppendJSONString(out, v.text); break;
        case JsonValue::Type::Array:
          out.push_back('[');
          for (size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0) out.push_back(',');
            Go(v.items[i]);
          }
          out.push_back(']');
          break;
        case JsonValue::Type::Object:
          out.push_back('{');
          for (size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0) out.push_back(',');
            AppendJSONString(out, v.keys[i]);
            out.push_back(':');
            Go(v.items[i]);
          }
          out.push_back('}');
          break;
      }
    }
  } w{out};
  w.Go(v);
  return out;
}

}  // namespace quorel::ds
