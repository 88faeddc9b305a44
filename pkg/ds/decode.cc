// Records read from the JSON tokenizer through their field tables.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/textform.h"
#include "ds/budget.h"
#include "ds/codec.h"
#include "ds/reader.h"
#include "ds/reader_internal.h"

namespace quorel::ds {

// ---- records from the tokenizer -------------------------------------------------

namespace {

Error ReadInt(const TypeCodec& c, void* v, JsonReader& r, const ReadCtx& ctx) {
  JsonNumber n;
  if (!r.ReadNumber(n)) return r.error();
  const int bits = c.bits;
  const int64_t max = bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = bits >= 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
  if (n.type == JsonNumber::Type::Int && n.int_value >= min) {
    c.set_int(v, n.int_value);
    return {};
  }
  if (n.type == JsonNumber::Type::Uint && n.uint_value <= static_cast<uint64_t>(max)) {
    c.set_int(v, static_cast<int64_t>(n.uint_value));
    return {};
  }
  return KindError(n, c.type_name(), ctx);
}

Error ReadUint(const TypeCodec& c, void* v, JsonReader& r, const ReadCtx& ctx) {
  JsonNumber n;
  if (!r.ReadNumber(n)) return r.error();
  const uint64_t max = c.bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << c.bits) - 1;
  if (n.type == JsonNumber::Type::Uint && n.uint_value <= max) {
    c.set_uint(v, n.uint_value);
    return {};
  }
  return KindError(n, c.type_name(), ctx);
}

Error ReadFloat(const TypeCodec& c, void* v, JsonReader& r, const ReadCtx& ctx) {
  JsonNumber n;
  if (!r.ReadNumber(n)) return r.error();
  const double d = n.AsDouble();
  if (c.kind == Kind::Float64) {
    *static_cast<double*>(v) = d;
    return {};
  }
  float f = 0;
  if (n.type == JsonNumber::Type::Int) {
    f = static_cast<float>(n.int_value);
  } else if (n.type == JsonNumber::Type::Uint) {
    f = static_cast<float>(n.uint_value);
  } else {
    // round the written digits to 32 bits directly (no double rounding)
    auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
    if (res.ec == std::errc::result_out_of_range) {
      if (std::fabs(d) >= 1) return KindError(n, c.type_name(), ctx);
      f = static_cast<float>(d);  // underflow reads as zero or a subnormal
    } else if (res.ec != std::errc()) {
      return KindError(n, c.type_name(), ctx);
    }
  }
  *static_cast<float*>(v) = f;
  return {};
}

Error ReadTime(JsonReader& r, Time* out) {
  if (r.Peek() != JsonReader::Token::String) {
    if (r.failed()) return r.error();
    return Error::New("Time.UnmarshalJSON: input is not a JSON string");
  }
  std::string_view s;
  if (!r.ReadString(s)) return r.error();
  auto t = text::ParseRFC3339(s);
  if (!t) return CutError(t.error());
  *out = *t;
  return {};
}

Error ReadBytes(std::vector<uint8_t>& out, JsonReader& r, JsonReader::Token t, const TypeCodec& c,
                const ReadCtx& ctx) {
  if (t == JsonReader::Token::String) {
    std::string_view s;
    if (!r.ReadString(s)) return r.error();
    auto b = text::Base64Decode(s);
    if (!b) return b.error();
    out.assign(b->begin(), b->end());
    return {};
  }
  if (t != JsonReader::Token::Array) return KindError(r, c.type_name(), ctx);
  if (!r.BeginArray()) return r.error();
  std::vector<uint8_t> bytes;
  for (int more; (more = r.NextItem()) != 0;) {
    if (more < 0) return r.error();
    if (r.Peek() != JsonReader::Token::Number) return KindError(r, "uint8", ctx);
    JsonNumber n;
    if (!r.ReadNumber(n)) return r.error();
    if (n.type != JsonNumber::Type::Uint || n.uint_value > 255) return KindError(n, "uint8", ctx);
    bytes.push_back(static_cast<uint8_t>(n.uint_value));
  }
  out = std::move(bytes);
  return {};
}

// What the allocator adds to each block, and a map node to its key and
// value (links and colour).
constexpr size_t kAllocOverhead = 16;
constexpr size_t kMapNodeOverhead = 32 + kAllocOverhead;
// More than any reservation can hold: what a list would take past it.
constexpr size_t kMaxBytes = std::numeric_limits<size_t>::max() / 2;

// The heap block behind a text (none while it fits in the text itself).
size_t TextHeap(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() + 1 + kAllocOverhead : 0;
}

// The value a reservation is for, in a refusal: "QCLDeploy.Includes", or
// at the top its type ("[]Config").
std::string PathOf(const ReadCtx& ctx, const TypeCodec& c) {
  std::string p = ctx.Path();
  if (!p.empty()) return p;
  if (c.kind == Kind::List) return "[]" + std::string(c.elem->type_name());
  return std::string(c.type_name());
}

#define QUOREL_READ_NULL() \
  if (!r.ReadNull()) return r.error()

// A JSON null leaves a value as it is, except that bytes, lists and maps
// are emptied and an optional or a variant is reset.
Error ReadNull(const TypeCodec& c, void* v, JsonReader& r) {
  QUOREL_READ_NULL();
  switch (c.kind) {
    case Kind::Bytes: static_cast<std::vector<uint8_t>*>(v)->clear(); break;
    case Kind::Optional:
    case Kind::Variant: c.reset(v); break;
    case Kind::List:
    case Kind::Map: c.assign(v, 0); break;
    default: break;
  }
  return {};
}

Error ReadBool(const TypeCodec& c, void* v, JsonReader& r, JsonReader::Token t, const ReadCtx& ctx) {
  if (t != JsonReader::Token::Bool) return KindError(r, c.type_name(), ctx);
  if (!r.ReadBool(*static_cast<bool*>(v))) return r.error();
  return {};
}

Error ReadNumber(const TypeCodec& c, void* v, JsonReader& r, JsonReader::Token t, const ReadCtx& ctx) {
  if (t != JsonReader::Token::Number) return KindError(r, c.type_name(), ctx);
  if (c.kind == Kind::Int) return ReadInt(c, v, r, ctx);
  if (c.kind == Kind::Uint) return ReadUint(c, v, r, ctx);
  return ReadFloat(c, v, r, ctx);
}

Error ReadText(const TypeCodec& c, void* v, JsonReader& r, JsonReader::Token t, const ReadCtx& ctx) {
  if (t != JsonReader::Token::String) return KindError(r, c.type_name(), ctx);
  if (DecodeBudget* b = r.Budget()) {
    std::string& s = *c.text(v);
    const size_t before = TextHeap(s);
    if (!r.ReadString(s)) return r.error();
    const size_t after = TextHeap(s);
    if (after > before && !b->Reserve(after - before, PathOf(ctx, c))) return b->error();
    return {};
  }
  if (!r.ReadString(*c.text(v))) return r.error();
  return {};
}

Error ReadSysTime(JsonReader& r, void* v) {
  Time tm;
  if (Error e = ReadTime(r, &tm)) return e;
  // the system clock holds about the years 1678 to 2262
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (tm.Unix() > kLimit || tm.Unix() < -kLimit) return Errorf("time %s out of range", tm.String());
  *static_cast<std::chrono::system_clock::time_point*>(v) = tm.ToSys();
  return {};
}

Error ReadRecord(const TypeCodec& c, void* v, JsonReader& r, const ReadCtx& ctx) {
  const RecordDesc& d = c.record();
  if (d.read) return d.read(v, r, ctx);
  return DecodeFields(d, v, r, ctx);
}

Error ReadOptional(const TypeCodec& c, void* v, JsonReader& r, const ReadCtx& ctx) {
  if (c.heap_elem && !c.has(v)) {
    if (DecodeBudget* b = r.Budget(); b && !b->Reserve(c.elem_size + kAllocOverhead, PathOf(ctx, c))) {
      return b->error();
    }
  }
  return DecodeValue(*c.elem, c.ensure(v), r, ctx);
}

Error ReadList(const TypeCodec& c, void* v, JsonReader& r, JsonReader::Token t, const ReadCtx& ctx) {
  if (t != JsonReader::Token::Array) return KindError(r, c.type_name(), ctx);
  c.assign(v, 0);
  if (!r.BeginArray()) return r.error();
  DecodeBudget* b = r.Budget();
  size_t charged = 0;  // the buffer this decode grew the list to
  for (int more; (more = r.NextItem()) != 0;) {
    if (more < 0) return r.error();
    if (b) {
      // Grown here, by doubling as the list itself would: the new buffer
      // is reserved before it is made, and the old one, freed once its
      // elements have moved, given back after.
      const size_t n = c.size(v);
      if (n == c.capacity(v)) {
        const size_t grown = n == 0 ? 1 : 2 * n;
        const size_t bytes = grown > kMaxBytes / c.elem_size ? kMaxBytes : grown * c.elem_size;
        if (!b->Reserve(bytes, PathOf(ctx, c))) return b->error();
        c.reserve(v, grown);
        b->Release(charged);
        charged = bytes;
      }
    }
    if (Error e = DecodeValue(*c.elem, c.append(v), r, ctx)) return e;
  }
  return {};
}

Error ReadMap(const TypeCodec& c, void* v, JsonReader& r, JsonReader::Token t, const ReadCtx& ctx) {
  if (t != JsonReader::Token::Object) return KindError(r, c.type_name(), ctx);
  if (!r.BeginObject()) return r.error();
  std::string_view key;
  for (int more; (more = r.NextMember(key)) != 0;) {
    if (more < 0) return r.error();
    if (DecodeBudget* b = r.Budget(); b && !b->Reserve(c.elem_size + kMapNodeOverhead, PathOf(ctx, c))) {
      return b->error();
    }
    auto slot = c.slot(v, key);
    if (!slot) {
      return CutError(Errorf("json: cannot unmarshal map key %q at %s: %v", CutEcho(std::string(key), false),
                             ctx.Path(), slot.error()));
    }
    if (Error e = DecodeValue(*c.elem, *slot, r, ctx)) return e;
  }
  return {};
}

Error ReadVariant(const TypeCodec& c, void* v, JsonReader& r, const ReadCtx& ctx) {
  const size_t i = c.index(v);
  // which alternative a value is cannot be told from the JSON alone: a
  // held alternative is read in place, otherwise the owning record's
  // reader decides
  if (i == 0) {
    if (!r.Skip()) return r.error();
    return {};
  }
  return DecodeValue(*c.alts[i], const_cast<void*>(c.get(v)), r, ctx);
}

}  // namespace

Error DecodeFields(const RecordDesc& d, void* rec, JsonReader& r, const ReadCtx& ctx,
                   std::vector<UnreadMember>* unread) {
  const JsonReader::Token t = r.Peek();
  if (t == JsonReader::Token::Null) {
    QUOREL_READ_NULL();
    return {};
  }
  if (t != JsonReader::Token::Object) return KindError(r, d.name, ctx);
  if (!r.BeginObject()) return r.error();
  const std::string_view rname = ctx.record.empty() ? d.name : ctx.record;
  std::string_view key;
  // Writers put the members in the order of the table: try the one after
  // the last match first.
  size_t next = 0;
  for (;;) {
    const int more = r.NextMember(key);
    if (more == 0) return {};
    if (more < 0) return r.error();
    const RecordDesc::Flat* f = next < d.flat.size() && d.flat[next].key == key ? &d.flat[next] : d.Find(key);
    if (f) next = static_cast<size_t>(f - d.flat.data()) + 1;
    if (!f) {
      if (!r.Skip()) return r.error();
      continue;
    }
    const FieldDesc& field = *f->path.back();
    if (field.flags & kNoRead) {
      std::string_view raw;
      if (!r.Skip(&raw)) return r.error();
      if (unread) unread->push_back(UnreadMember{&field, raw});
      continue;
    }
    void* p = rec;
    for (const FieldDesc* step : f->path) p = step->Addr(p);
    const ReadCtx child{&ctx, f->key, rname};
    if (Error e = DecodeValue(*field.codec, p, r, child)) return e;
  }
}

Error DecodeValue(const TypeCodec& c, void* v, JsonReader& r, const ReadCtx& ctx) {
  using Token = JsonReader::Token;
  const Token t = r.Peek();
  if (t == Token::Bad) return r.error();
  // A custom reader takes its nulls itself.
  if (t == Token::Null && c.kind != Kind::Custom) return ReadNull(c, v, r);
  switch (c.kind) {
    case Kind::Bool: return ReadBool(c, v, r, t, ctx);
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float32:
    case Kind::Float64: return ReadNumber(c, v, r, t, ctx);
    case Kind::Text: return ReadText(c, v, r, t, ctx);
    case Kind::Bytes: return ReadBytes(*static_cast<std::vector<uint8_t>*>(v), r, t, c, ctx);
    case Kind::Time: return ReadTime(r, static_cast<Time*>(v));
    case Kind::SysTime: return ReadSysTime(r, v);
    case Kind::Record: return ReadRecord(c, v, r, ctx);
    case Kind::Optional: return ReadOptional(c, v, r, ctx);
    case Kind::List: return ReadList(c, v, r, t, ctx);
    case Kind::Map: return ReadMap(c, v, r, t, ctx);
    case Kind::Variant: return ReadVariant(c, v, r, ctx);
    case Kind::Custom: return c.read(v, r, ctx);
  }
  return {};
}

#undef QUOREL_READ_NULL

Error DecodeText(const TypeCodec& c, void* v, std::string_view text, const ReadCtx& ctx) {
  DecodeBudget budget(text.size());
  JsonReader r(text);
  r.SetBudget(&budget);
  Error e = DecodeValue(c, v, r, ctx);
  if (!e) {
    if (r.Finish()) return {};
    return r.error();
  }
  if (r.failed()) return e;
  // The value was refused before the end of the text: a syntax error
  // further on is still what the text is refused for. Checking the rest
  // costs no memory.
  if (Error syntax = JsonReader::Validate(text)) return syntax;
  return e;
}

Error DecodeValue(const TypeCodec& c, void* v, const JsonValue& j, const ReadCtx& ctx) {
  return DecodeText(c, v, WriteJSONValue(j), ctx);
}

namespace codec_detail {

Result<int64_t> ParseKeyInt(std::string_view key, int bits) { return text::ParseDecimal(key, bits); }

Result<uint64_t> ParseKeyUint(std::string_view key, int bits) {
  uint64_t v = 0;
  auto r = std::from_chars(key.data(), key.data() + key.size(), v);
  if (key.empty() || r.ec != std::errc() || r.ptr != key.data() + key.size() ||
      (bits < 64 && v > (uint64_t{1} << bits) - 1))
    return Fail(Errorf("strconv.ParseUint: parsing %q: invalid syntax", key));
  return v;
}

}  // namespace codec_detail

}  // namespace quorel::ds
