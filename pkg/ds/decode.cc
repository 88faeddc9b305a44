// The JSON reader: parsing into JsonValue and mapping values onto records.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "core/textform.h"
#include "ds/codec.h"

namespace quorel::ds {

namespace {

constexpr size_t kMaxDepth = 10000;

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i] (s[i] is the backslash), or -1.
int EscapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexVal(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Rewrites surrogate escapes that do not form a pair as \ufffd, so that such
// a text reads as the replacement character instead of failing to parse.
// Returns false (and leaves out alone) when there is nothing to rewrite.
bool FixSurrogates(std::string_view s, std::string& out) {
  if (s.find("\\u") == std::string_view::npos) return false;
  std::string fixed;
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int u = EscapeUnit(s, i);
    if (u < 0) {
      ++i;  // skip the escaped character
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int lo = EscapeUnit(s, i + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (!(u >= 0xDC00 && u <= 0xDFFF)) {
      i += 5;
      continue;
    }
    if (!changed) fixed.reserve(s.size());
    changed = true;
    fixed.append(s, copied, i - copied);
    fixed += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  if (!changed) return false;
  fixed.append(s, copied, std::string_view::npos);
  out = std::move(fixed);
  return true;
}

// Valid UTF-8, checked fast for the common all-ASCII text.
bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i == s.size() || text::ValidUTF8(s.substr(i));
}

class DomBuilder {
 public:
  using json = nlohmann::json;

  JsonValue root;
  std::string error;

  bool null() {
    Add();
    return true;
  }
  bool boolean(bool b) {
    JsonValue* v = Add();
    v->type = JsonValue::Type::Bool;
    v->boolean = b;
    return true;
  }
  bool number_integer(json::number_integer_t n) {
    JsonValue* v = Add();
    if (n < 0) {
      v->type = JsonValue::Type::Int;
      v->int_value = n;
    } else {
      v->type = JsonValue::Type::Uint;
      v->uint_value = static_cast<uint64_t>(n);
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t n) {
    JsonValue* v = Add();
    v->type = JsonValue::Type::Uint;
    v->uint_value = n;
    return true;
  }
  bool number_float(json::number_float_t f, const json::string_t& s) {
    JsonValue* v = Add();
    v->type = JsonValue::Type::Float;
    v->float_value = f;
    v->text = s;
    return true;
  }
  bool string(json::string_t& s) {
    JsonValue* v = Add();
    v->type = JsonValue::Type::String;
    v->text = std::move(s);
    return true;
  }
  bool binary(json::binary_t&) {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(size_t) { return Open(JsonValue::Type::Object); }
  bool key(json::string_t& k) {
    stack_.back()->keys.push_back(std::move(k));
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) { return Open(JsonValue::Type::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  JsonValue* Add() {
    if (stack_.empty()) return &root;
    JsonValue* top = stack_.back();
    top->items.emplace_back();
    return &top->items.back();
  }
  bool Open(JsonValue::Type t) {
    if (stack_.size() >= kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    JsonValue* v = Add();
    v->type = t;
    stack_.push_back(v);
    return true;
  }
  std::vector<JsonValue*> stack_;
};

std::string ValueDesc(const JsonValue& j) {
  switch (j.type) {
    case JsonValue::Type::Int: return "number " + std::to_string(j.int_value);
    case JsonValue::Type::Uint: return "number " + std::to_string(j.uint_value);
    case JsonValue::Type::Float: return "number " + j.text;
    default: return std::string(j.KindName());
  }
}

Error ReadInt(const TypeCodec& c, void* v, const JsonValue& j, const ReadCtx& ctx) {
  const int bits = c.bits;
  const int64_t max = bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = bits >= 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
  if (j.type == JsonValue::Type::Int && j.int_value >= min) {
    c.set_int(v, j.int_value);
    return {};
  }
  if (j.type == JsonValue::Type::Uint && j.uint_value <= static_cast<uint64_t>(max)) {
    c.set_int(v, static_cast<int64_t>(j.uint_value));
    return {};
  }
  return KindError(j, c.type_name(), ctx);
}

Error ReadUint(const TypeCodec& c, void* v, const JsonValue& j, const ReadCtx& ctx) {
  const uint64_t max = c.bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << c.bits) - 1;
  if (j.type == JsonValue::Type::Uint && j.uint_value <= max) {
    c.set_uint(v, j.uint_value);
    return {};
  }
  return KindError(j, c.type_name(), ctx);
}

Error ReadFloat(const TypeCodec& c, void* v, const JsonValue& j, const ReadCtx& ctx) {
  double d = 0;
  switch (j.type) {
    case JsonValue::Type::Int: d = static_cast<double>(j.int_value); break;
    case JsonValue::Type::Uint: d = static_cast<double>(j.uint_value); break;
    case JsonValue::Type::Float: d = j.float_value; break;
    default: return KindError(j, c.type_name(), ctx);
  }
  if (c.kind == Kind::Float64) {
    *static_cast<double*>(v) = d;
    return {};
  }
  float f = 0;
  if (j.type == JsonValue::Type::Int) {
    f = static_cast<float>(j.int_value);
  } else if (j.type == JsonValue::Type::Uint) {
    f = static_cast<float>(j.uint_value);
  } else {
    // round the written digits to 32 bits directly (no double rounding)
    const char* first = j.text.data();
    const char* last = first + j.text.size();
    auto r = std::from_chars(first, last, f);
    if (r.ec == std::errc::result_out_of_range) {
      if (std::fabs(d) >= 1) return KindError(j, c.type_name(), ctx);
      f = static_cast<float>(d);  // underflow reads as zero or a subnormal
    } else if (r.ec != std::errc()) {
      return KindError(j, c.type_name(), ctx);
    }
  }
  *static_cast<float*>(v) = f;
  return {};
}

Error ReadTime(const JsonValue& j, Time* out) {
  if (j.type != JsonValue::Type::String) return Error::New("Time.UnmarshalJSON: input is not a JSON string");
  auto t = text::ParseRFC3339(j.text);
  if (!t) return t.error();
  *out = *t;
  return {};
}

}  // namespace

std::string_view JsonValue::KindName() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Int:
    case Type::Uint:
    case Type::Float: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

std::string JsonValue::GoText() const {
  switch (type) {
    case Type::Null: return "<nil>";
    case Type::Bool: return boolean ? "true" : "false";
    case Type::Int: return text::FormatFloatV(static_cast<double>(int_value));
    case Type::Uint: return text::FormatFloatV(static_cast<double>(uint_value));
    case Type::Float: return text::FormatFloatV(float_value);
    case Type::String: return text;
    case Type::Array: {
      std::string out = "[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += items[i].GoText();
      }
      out.push_back(']');
      return out;
    }
    case Type::Object: {
      std::map<std::string_view, const JsonValue*> m;
      for (size_t i = 0; i < keys.size(); ++i) m[keys[i]] = &items[i];
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : m) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        out += v->GoText();
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

Result<JsonValue> ParseJSON(std::string_view in) {
  std::string valid;
  if (!IsValidUTF8(in)) {
    valid = text::ToValidUTF8(in);
    in = valid;
  }
  std::string fixed;
  if (FixSurrogates(in, fixed)) in = fixed;
  DomBuilder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(in.data(), in.data() + in.size(), &b);
  } catch (const std::exception& e) {
    b.error = e.what();
    ok = false;
  }
  if (!ok) return Fail(Error::New(b.error.empty() ? std::string("invalid JSON") : b.error));
  return std::move(b.root);
}

Error KindError(const JsonValue& j, std::string_view type_name, const ReadCtx& ctx) {
  std::string where = ctx.Path();
  if (where.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", ValueDesc(j), type_name);
  return Errorf("json: cannot unmarshal %s into field %s of type %s", ValueDesc(j), where, type_name);
}

Error DecodeFields(const RecordDesc& d, void* rec, const JsonValue& j, const ReadCtx& ctx) {
  if (j.IsNull()) return {};
  if (j.type != JsonValue::Type::Object) return KindError(j, d.name, ctx);
  const std::string_view rname = ctx.record.empty() ? d.name : ctx.record;
  for (size_t i = 0; i < j.keys.size(); ++i) {
    const RecordDesc::Flat* f = d.Find(j.keys[i]);
    if (!f) continue;
    const FieldDesc& field = *f->path.back();
    if (field.flags & kNoRead) continue;
    void* p = rec;
    for (const FieldDesc* step : f->path) p = step->Addr(p);
    ReadCtx child{&ctx, f->key, rname};
    if (Error e = DecodeValue(*field.codec, p, j.items[i], child)) return e;
  }
  return {};
}

Error DecodeValue(const TypeCodec& c, void* v, const JsonValue& j, const ReadCtx& ctx) {
  const bool null = j.IsNull();
  switch (c.kind) {
    case Kind::Bool:
      if (null) return {};
      if (j.type != JsonValue::Type::Bool) return KindError(j, c.type_name(), ctx);
      *static_cast<bool*>(v) = j.boolean;
      return {};
    case Kind::Int:
      if (null) return {};
      return ReadInt(c, v, j, ctx);
    case Kind::Uint:
      if (null) return {};
      return ReadUint(c, v, j, ctx);
    case Kind::Float32:
    case Kind::Float64:
      if (null) return {};
      return ReadFloat(c, v, j, ctx);
    case Kind::Text:
      if (null) return {};
      if (j.type != JsonValue::Type::String) return KindError(j, c.type_name(), ctx);
      *c.text(v) = j.text;
      return {};
    case Kind::Bytes: {
      auto& out = *static_cast<std::vector<uint8_t>*>(v);
      if (null) {
        out.clear();
        return {};
      }
      if (j.type == JsonValue::Type::String) {
        auto b = text::Base64Decode(j.text);
        if (!b) return b.error();
        out.assign(b->begin(), b->end());
        return {};
      }
      if (j.type == JsonValue::Type::Array) {
        std::vector<uint8_t> bytes;
        bytes.reserve(j.items.size());
        for (const JsonValue& e : j.items) {
          if (e.type != JsonValue::Type::Uint || e.uint_value > 255) return KindError(e, "uint8", ctx);
          bytes.push_back(static_cast<uint8_t>(e.uint_value));
        }
        out = std::move(bytes);
        return {};
      }
      return KindError(j, c.type_name(), ctx);
    }
    case Kind::Time:
      if (null) return {};
      return ReadTime(j, static_cast<Time*>(v));
    case Kind::SysTime: {
      if (null) return {};
      Time t;
      if (Error e = ReadTime(j, &t)) return e;
      // the system clock holds about the years 1678 to 2262
      constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
      if (t.Unix() > kLimit || t.Unix() < -kLimit) return Errorf("time %s out of range", t.String());
      *static_cast<std::chrono::system_clock::time_point*>(v) = t.ToSys();
      return {};
    }
    case Kind::Record: {
      const RecordDesc& d = c.record();
      if (null) return {};
      if (d.read) return d.read(v, j, ctx);
      return DecodeFields(d, v, j, ctx);
    }
    case Kind::Optional:
      if (null) {
        c.reset(v);
        return {};
      }
      return DecodeValue(*c.elem, c.ensure(v), j, ctx);
    case Kind::List: {
      if (null) {
        c.assign(v, 0);
        return {};
      }
      if (j.type != JsonValue::Type::Array) return KindError(j, c.type_name(), ctx);
      c.assign(v, j.items.size());
      for (size_t i = 0; i < j.items.size(); ++i)
        if (Error e = DecodeValue(*c.elem, c.at_mut(v, i), j.items[i], ctx)) return e;
      return {};
    }
    case Kind::Map: {
      if (null) {
        c.assign(v, 0);
        return {};
      }
      if (j.type != JsonValue::Type::Object) return KindError(j, c.type_name(), ctx);
      for (size_t i = 0; i < j.keys.size(); ++i) {
        auto slot = c.slot(v, j.keys[i]);
        if (!slot) return Errorf("json: cannot unmarshal map key %q at %s: %v", j.keys[i], ctx.Path(), slot.error());
        if (Error e = DecodeValue(*c.elem, *slot, j.items[i], ctx)) return e;
      }
      return {};
    }
    case Kind::Variant: {
      if (null) {
        c.reset(v);
        return {};
      }
      const size_t i = c.index(v);
      // which alternative a value is cannot be told from the JSON alone: a
      // held alternative is read in place, otherwise the owning record's
      // reader decides
      if (i == 0) return {};
      return DecodeValue(*c.alts[i], const_cast<void*>(c.get(v)), j, ctx);
    }
    case Kind::Custom: return c.read(v, j, ctx);
  }
  return {};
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
