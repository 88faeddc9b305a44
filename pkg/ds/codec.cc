// Record tables, the JSON writer and the canonical bytes.
#include "ds/codec.h"

#include <algorithm>
#include <cmath>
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

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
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
  out.push_back('"');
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
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, f.key);
    out.push_back(':');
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
  if (!std::isfinite(v)) return Errorf("json: unsupported value: %s", text::FormatFloatV(v));
  out_ += text::FormatFloatJSON(v, f32);
  return {};
}

void JsonWriter::String(std::string_view s) { AppendJSONString(out_, s); }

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

void traverse(const TypeCodec& c, const void* v, std::string& out) {
  switch (c.kind) {
    case Kind::Bool: out += *static_cast<const bool*>(v) ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(c.get_int(v)); return;
    case Kind::Uint: out += std::to_string(c.get_uint(v)); return;
    case Kind::Float32:
      out += text::FormatFloatCanonical(static_cast<double>(*static_cast<const float*>(v)));
      return;
    case Kind::Float64: out += text::FormatFloatCanonical(*static_cast<const double*>(v)); return;
    case Kind::Text: out += *c.text(const_cast<void*>(v)); return;
    case Kind::Bytes:
      for (uint8_t b : *static_cast<const std::vector<uint8_t>*>(v)) out += std::to_string(b);
      return;
    case Kind::Time:
    case Kind::SysTime:
      // a point in time has no public fields of its own
      return;
    case Kind::Record:
      for (const FieldDesc& f : c.record().fields) {
        out += f.name;
        traverse(*f.codec, f.Addr(v), out);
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
