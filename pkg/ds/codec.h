// The record codec: one field table per record drives the JSON writer, the
// JSON reader and the canonical bytes that records are signed over.
//
// Declaring a record (header):
//
//   struct FileVersion {
//     int64_t FileID = 0;
//     std::string Name;
//     std::optional<Time> CreatedAt;
//   };
//   QUOREL_DS_RECORD(FileVersion);          // inside namespace quorel::ds
//
// Its table (one .cc file), fields in declaration order:
//
//   QUOREL_DS_TABLE(FileVersion) {
//     static const RecordDesc d("FileVersion", {
//         Field<&FileVersion::FileID>("FileID", "fileId"),
//         Field<&FileVersion::Name>("Name", "name", kOmitEmpty),
//         Field<&FileVersion::CreatedAt>("CreatedAt", "createdAt"),
//     });
//     return d;
//   }
//
// Identifier (first text) names the field in the canonical bytes; the JSON
// key defaults to the identifier. Flags: kOmitEmpty (left out of the JSON
// when empty), kNoJSON (neither written nor read as JSON, still in the
// canonical bytes), kEmbedded (a record whose fields are written at this
// level), kNoRead (written, skipped by the generic reader: for records with
// a reader of their own). Fields that live in memory only are simply not
// listed. A record type from another package gets its table the same way
// (QUOREL_DS_RECORD(log::Msg) in namespace quorel::ds).
//
// Use:
//
//   Result<std::string> json = ds::ToJSON(heartbeat);
//   Error err = ds::FromJSON(text, deploy);     // refuses the whole record on a wrong kind
//   std::string bytes = ds::ToBytes(heartbeat); // what tokens::SignMessage signs
//
// Kinds follow the C++ type of the member: bool; signed and unsigned
// integers of any width and enumerations (JSON integers); float and double;
// std::string and TextValue types; std::vector<uint8_t> (Base64 text);
// Time and std::chrono::system_clock::time_point (RFC 3339 text);
// quorel::Duration (plain nanoseconds, a JSON integer); records;
// std::optional, std::unique_ptr and std::shared_ptr (null when absent);
// std::vector (a list; List<T> = std::optional<std::vector<T>> for a list
// that can be absent); std::map with text or integer keys (Map<K, V> for a
// map that can be absent); std::variant<std::monostate, ...> (a reference
// to one of several records); and any type with a CustomCodec<T>
// specialisation (ds::Duration, RawJSON, ...).
#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/traits.h"
#include "ds/reader.h"
#include "ds/textforms.h"

namespace quorel::ds {

using Time = text::Time;
// A list that can be absent (written as null) or present and empty ([]).
template <class T>
using List = std::optional<std::vector<T>>;
// A map that can be absent (null) or present and empty ({}).
template <class K, class V>
using Map = std::optional<std::map<K, V>>;

// ---- parsed JSON ----------------------------------------------------------

// One parsed JSON value. Objects keep every member in document order,
// repeated keys included (the reader applies them in order, so the last one
// wins).
struct JsonValue {
  enum class Type : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  int64_t int_value = 0;     // Int: a negative integer
  uint64_t uint_value = 0;   // Uint: a non-negative integer
  double float_value = 0;    // Float: a number with fraction or exponent, or beyond 64 bits
  std::string text;          // String: the text; Float: the number as written
  std::vector<JsonValue> items;   // Array: the elements; Object: the member values
  std::vector<std::string> keys;  // Object: the member keys

  bool IsNull() const { return type == Type::Null; }
  // "null", "bool", "number", "string", "array", "object"
  std::string_view KindName() const;
  // The value as the system's %v shows a decoded JSON value: "<nil>",
  // "true", "1.5", "text", "[1 2]", "map[a:1]".
  std::string GoText() const;
  // The last member whose key is this key, exactly or without regard to
  // case (as a record with this one field reads it); nullptr when none or
  // not an object.
  const JsonValue* Member(std::string_view key) const;
};

// Parses a JSON text into a tree (for readers that look at the JSON before
// choosing a record; records are read without one, see FromJSON). Texts are
// read as JsonReader reads them; nesting deeper than JsonReader::kMaxDepth
// is refused, and so is a tree past the memory budget of a decode
// (budget.h).
Result<JsonValue> ParseJSON(std::string_view text);
// A value written back as compact JSON by the writer's rules.
std::string WriteJSONValue(const JsonValue& v);

// ---- descriptors ------------------------------------------------------------

enum class Kind : uint8_t {
  Bool,
  Int,
  Uint,
  Float32,
  Float64,
  Text,
  Bytes,
  Time,     // text::Time
  SysTime,  // std::chrono::system_clock::time_point
  Record,
  Optional,
  List,
  Map,
  Variant,
  Custom,
};

enum FieldFlag : uint32_t {
  kOmitEmpty = 1u << 0,
  kNoJSON = 1u << 1,
  kEmbedded = 1u << 2,
  kNoRead = 1u << 3,
};

class JsonWriter;
struct RecordDesc;

// Where the reader is, for error texts ("QCLDeploy.MainQCL.version").
struct ReadCtx {
  const ReadCtx* parent = nullptr;
  std::string_view key;
  std::string_view record;  // the outermost record's name
  std::string Path() const;
};

using MapVisitor = void (*)(void* ctx, std::string_view key, const void* value);

// How one C++ type is written, read and turned into canonical bytes.
struct TypeCodec {
  Kind kind = Kind::Bool;
  std::string_view (*type_name)() = nullptr;
  uint8_t bits = 64;  // Int, Uint

  int64_t (*get_int)(const void*) = nullptr;
  void (*set_int)(void*, int64_t) = nullptr;
  uint64_t (*get_uint)(const void*) = nullptr;
  void (*set_uint)(void*, uint64_t) = nullptr;
  std::string* (*text)(void*) = nullptr;  // Text

  const RecordDesc& (*record)() = nullptr;  // Record

  // Optional, List, Map (values), Variant (alternatives: alts[1..n])
  const TypeCodec* elem = nullptr;
  std::string_view absent_json = "null";  // Optional: the JSON of an absent value
  bool (*has)(const void*) = nullptr;
  const void* (*get)(const void*) = nullptr;
  void* (*ensure)(void*) = nullptr;
  void (*reset)(void*) = nullptr;

  size_t (*size)(const void*) = nullptr;  // List, Map
  size_t elem_size = 0;  // List: sizeof an element; Map: of a key and value; Optional: of the value held
  bool heap_elem = false;  // Optional: the value is allocated of its own (unique_ptr, shared_ptr)
  size_t (*capacity)(const void*) = nullptr;  // List
  void (*reserve)(void*, size_t) = nullptr;   // List
  const void* (*at)(const void*, size_t) = nullptr;
  void* (*at_mut)(void*, size_t) = nullptr;
  void (*assign)(void*, size_t) = nullptr;  // List: n fresh elements; Map: clear
  void* (*append)(void*) = nullptr;         // List: a fresh element at the end

  void (*each)(const void*, MapVisitor, void*) = nullptr;  // Map
  Result<void*> (*slot)(void*, std::string_view) = nullptr;  // Map: fresh value for a key

  size_t (*index)(const void*) = nullptr;  // Variant: 0 = none
  void* (*emplace)(void*, size_t) = nullptr;
  const TypeCodec* const* alts = nullptr;
  size_t alt_count = 0;

  Error (*write)(const void*, JsonWriter&) = nullptr;  // Custom
  Error (*read)(void*, JsonReader&, const ReadCtx&) = nullptr;
  void (*bytes)(const void*, std::string&) = nullptr;
  bool (*empty)(const void*) = nullptr;
};

// One field of a record's table.
struct FieldDesc {
  std::string_view name;  // identifier: canonical bytes
  std::string_view key;   // JSON key
  uint32_t flags = 0;
  bool tagged = false;    // the key was given explicitly
  const TypeCodec* codec = nullptr;
  void* (*addr)(void*) = nullptr;

  void* Addr(void* rec) const { return addr(rec); }
  const void* Addr(const void* rec) const { return addr(const_cast<void*>(rec)); }
};

// A record's table. Build one per record as a function-local static (it is
// neither copied nor moved).
struct RecordDesc {
  // A reader that replaces the generic one (it may call DecodeFields); it
  // gets the record's value next in the reader, null excluded.
  using ReadHook = Error (*)(void* rec, JsonReader& r, const ReadCtx& ctx);

  RecordDesc(std::string_view name, std::initializer_list<FieldDesc> fields, ReadHook read = nullptr);
  RecordDesc(const RecordDesc&) = delete;
  RecordDesc& operator=(const RecordDesc&) = delete;

  // One JSON member after embedded records are flattened (an outer key wins
  // over the same key of an embedded record).
  struct Flat {
    std::string_view key;
    std::string folded;                  // key in lower case
    std::vector<const FieldDesc*> path;  // embedding fields, then the field
  };

  std::string_view name;
  std::vector<FieldDesc> fields;
  ReadHook read = nullptr;
  std::vector<Flat> flat;

  // The JSON member for a key: exact spelling first, then without regard
  // to case; nullptr when none.
  const Flat* Find(std::string_view key) const;
};

// Specialised for every record (QUOREL_DS_RECORD).
template <class T>
struct RecordOf;

#define QUOREL_DS_RECORD(T)                \
  template <>                              \
  struct RecordOf<T> {                     \
    static const RecordDesc& Desc();       \
  }
#define QUOREL_DS_TABLE(T) const RecordDesc& RecordOf<T>::Desc()

template <class T>
concept IsRecord = requires { RecordOf<T>::Desc(); };

// Specialise for a value type with a JSON form of its own:
//   static std::string_view Name();
//   static Error Write(const T&, JsonWriter&);
//   static Error Read(T&, JsonReader&, const ReadCtx&);        // the next value, null included
//   static void Bytes(const T&, std::string&);                 // canonical bytes
//   static bool Empty(const T&);                               // for kOmitEmpty
template <class T>
struct CustomCodec;

template <class T>
concept HasCustomCodec = requires { CustomCodec<T>::Name(); };

// Types that read and write as plain JSON texts (text enumerations).
struct TextValue {
  std::string value;
  TextValue() = default;
  TextValue(std::string v) : value(std::move(v)) {}
  TextValue(std::string_view v) : value(v) {}
  TextValue(const char* v) : value(v) {}
  std::string String() const { return value; }
  bool empty() const { return value.empty(); }
};

// An absent value written as {} (maps) or [] (lists) instead of null.
template <class C>
struct EmptyWhenAbsent : std::optional<C> {
  using std::optional<C>::optional;
  using std::optional<C>::operator=;
  EmptyWhenAbsent() = default;
  EmptyWhenAbsent(const std::optional<C>& o) : std::optional<C>(o) {}
  EmptyWhenAbsent(std::optional<C>&& o) : std::optional<C>(std::move(o)) {}
};

namespace codec_detail {

using traits::IsMap;
using traits::IsOptional;
using traits::IsShared;
using traits::IsUnique;
using traits::IsVector;

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<std::monostate, A...>> : std::true_type {};
template <class T>
struct IsEmptyWhenAbsent : std::false_type {};
template <class C>
struct IsEmptyWhenAbsent<EmptyWhenAbsent<C>> : std::true_type {};

template <class P>
struct MemberPtr;
template <class C, class T>
struct MemberPtr<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* AddrOf(void* rec) {
  using MP = MemberPtr<decltype(M)>;
  return &(static_cast<typename MP::Class*>(rec)->*M);
}

template <class T>
int64_t GetInt(const void* p) {
  if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    return static_cast<int64_t>(*static_cast<const T*>(p));
  } else {
    return static_cast<const T*>(p)->count();
  }
}
template <class T>
void SetInt(void* p, int64_t v) {
  if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    *static_cast<T*>(p) = static_cast<T>(v);
  } else {
    *static_cast<T*>(p) = T(typename T::rep(v));
  }
}
template <class T>
uint64_t GetUint(const void* p) {
  return static_cast<uint64_t>(*static_cast<const T*>(p));
}
template <class T>
void SetUint(void* p, uint64_t v) {
  *static_cast<T*>(p) = static_cast<T>(v);
}
template <class T>
std::string* TextOf(void* p) {
  if constexpr (std::is_same_v<T, std::string>) {
    return static_cast<std::string*>(p);
  } else {
    return &static_cast<T*>(p)->value;
  }
}

template <class O>
bool OptHas(const void* p) {
  return static_cast<bool>(*static_cast<const O*>(p));
}
template <class O>
const void* OptGet(const void* p) {
  return &**static_cast<const O*>(p);
}
template <class O, class E>
void* OptEnsure(void* p) {
  auto& o = *static_cast<O*>(p);
  if (!o) {
    if constexpr (IsUnique<O>::value) {
      o = std::make_unique<E>();
    } else if constexpr (IsShared<O>::value) {
      o = std::make_shared<E>();
    } else {
      o.emplace();
    }
  }
  return &*o;
}
template <class O>
void OptReset(void* p) {
  static_cast<O*>(p)->reset();
}

template <class V>
size_t ListSize(const void* p) {
  return static_cast<const V*>(p)->size();
}
template <class V>
const void* ListAt(const void* p, size_t i) {
  return &(*static_cast<const V*>(p))[i];
}
template <class V>
void* ListAtMut(void* p, size_t i) {
  return &(*static_cast<V*>(p))[i];
}
template <class V>
void ListAssign(void* p, size_t n) {
  auto& v = *static_cast<V*>(p);
  v.clear();
  v.resize(n);
}
template <class V>
size_t ListCapacity(const void* p) {
  return static_cast<const V*>(p)->capacity();
}
template <class V>
void ListReserve(void* p, size_t n) {
  static_cast<V*>(p)->reserve(n);
}
template <class V>
void* ListAppend(void* p) {
  return &static_cast<V*>(p)->emplace_back();
}

// Map keys: texts, integers and text enumerations.
Result<int64_t> ParseKeyInt(std::string_view key, int bits);
Result<uint64_t> ParseKeyUint(std::string_view key, int bits);

template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (std::is_base_of_v<TextValue, K>) {
    return k.value;
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(static_cast<std::underlying_type_t<K>>(k));
  } else {
    return std::to_string(k);
  }
}
template <class K>
Result<K> KeyFrom(std::string_view s) {
  if constexpr (std::is_same_v<K, std::string>) {
    return std::string(s);
  } else if constexpr (std::is_base_of_v<TextValue, K>) {
    K k;
    k.value = std::string(s);
    return k;
  } else {
    using U = typename std::conditional_t<std::is_enum_v<K>, std::underlying_type<K>, std::type_identity<K>>::type;
    if constexpr (std::is_signed_v<U>) {
      auto v = ParseKeyInt(s, static_cast<int>(sizeof(U) * 8));
      if (!v) return Fail(v.error());
      return static_cast<K>(*v);
    } else {
      auto v = ParseKeyUint(s, static_cast<int>(sizeof(U) * 8));
      if (!v) return Fail(v.error());
      return static_cast<K>(*v);
    }
  }
}
template <class M>
size_t MapSize(const void* p) {
  return static_cast<const M*>(p)->size();
}
template <class M>
void MapEach(const void* p, MapVisitor visit, void* ctx) {
  for (const auto& [k, v] : *static_cast<const M*>(p)) visit(ctx, KeyText(k), &v);
}
template <class M>
Result<void*> MapSlot(void* p, std::string_view key) {
  auto k = KeyFrom<typename M::key_type>(key);
  if (!k) return Fail(k.error());
  auto& slot = (*static_cast<M*>(p))[std::move(*k)];
  slot = typename M::mapped_type{};
  return static_cast<void*>(&slot);
}
template <class M>
void MapClear(void* p, size_t) {
  static_cast<M*>(p)->clear();
}

template <class V>
size_t VarIndex(const void* p) {
  return static_cast<const V*>(p)->index();
}
template <class V>
const void* VarGet(const void* p) {
  return std::visit([](const auto& a) -> const void* { return &a; }, *static_cast<const V*>(p));
}
template <class V, size_t... I>
void* VarEmplaceImpl(V& v, size_t i, std::index_sequence<I...>) {
  void* out = nullptr;
  (void)((i == I ? (out = &v.template emplace<I>(), true) : false) || ...);
  return out;
}
template <class V>
void* VarEmplace(void* p, size_t i) {
  auto& v = *static_cast<V*>(p);
  return VarEmplaceImpl(v, i, std::make_index_sequence<std::variant_size_v<V>>{});
}
template <class V>
void VarReset(void* p) {
  static_cast<V*>(p)->template emplace<0>();
}

template <class T>
Error CustomWrite(const void* p, JsonWriter& w) {
  return CustomCodec<T>::Write(*static_cast<const T*>(p), w);
}
template <class T>
Error CustomRead(void* p, JsonReader& r, const ReadCtx& ctx) {
  return CustomCodec<T>::Read(*static_cast<T*>(p), r, ctx);
}
template <class T>
void CustomBytes(const void* p, std::string& out) {
  CustomCodec<T>::Bytes(*static_cast<const T*>(p), out);
}
template <class T>
bool CustomEmpty(const void* p) {
  return CustomCodec<T>::Empty(*static_cast<const T*>(p));
}

template <class T>
std::string_view RecordName() {
  return RecordOf<T>::Desc().name;
}

template <class T>
std::string_view IntName() {
  if constexpr (std::is_enum_v<T>) {
    std::string_view n = FmtTypeName<T>();
    if (n.starts_with("quorel::")) n.remove_prefix(8);
    return n;
  } else if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
}
constexpr std::string_view NameBool() { return "bool"; }
constexpr std::string_view NameF32() { return "float32"; }
constexpr std::string_view NameF64() { return "float64"; }
constexpr std::string_view NameText() { return "string"; }
constexpr std::string_view NameBytes() { return "bytes"; }
constexpr std::string_view NameTime() { return "time"; }
constexpr std::string_view NameDuration() { return "nanoseconds"; }
constexpr std::string_view NameList() { return "list"; }
constexpr std::string_view NameMap() { return "map"; }
constexpr std::string_view NameRef() { return "reference"; }

template <class T>
consteval TypeCodec MakeCodec();

}  // namespace codec_detail

template <class T>
inline constexpr TypeCodec kCodec = codec_detail::MakeCodec<T>();

namespace codec_detail {
// The alternatives of a variant codec, indexable by variant index.
template <class V>
struct VariantAlts;
template <class... A>
struct VariantAlts<std::variant<std::monostate, A...>> {
  static constexpr const TypeCodec* kList[] = {nullptr, &kCodec<A>...};
};
}  // namespace codec_detail

template <class T>
const TypeCodec& CodecFor() {
  return kCodec<std::remove_cvref_t<T>>;
}

namespace codec_detail {

template <class T>
consteval TypeCodec MakeCodec() {
  TypeCodec c;
  if constexpr (HasCustomCodec<T>) {
    c.kind = Kind::Custom;
    c.type_name = &CustomCodec<T>::Name;
    c.write = &CustomWrite<T>;
    c.read = &CustomRead<T>;
    c.bytes = &CustomBytes<T>;
    c.empty = &CustomEmpty<T>;
  } else if constexpr (IsRecord<T>) {
    c.kind = Kind::Record;
    c.type_name = &RecordName<T>;
    c.record = &RecordOf<T>::Desc;
  } else if constexpr (std::is_same_v<T, bool>) {
    c.kind = Kind::Bool;
    c.type_name = &NameBool;
  } else if constexpr (std::is_same_v<T, quorel::Duration>) {
    c.kind = Kind::Int;
    c.type_name = &NameDuration;
    c.get_int = &GetInt<T>;
    c.set_int = &SetInt<T>;
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    static_assert(!std::is_same_v<U, bool> && !std::is_same_v<U, char>, "no codec for this type");
    c.bits = static_cast<uint8_t>(sizeof(U) * 8);
    c.type_name = &IntName<T>;
    if constexpr (std::is_signed_v<U>) {
      c.kind = Kind::Int;
      c.get_int = &GetInt<T>;
      c.set_int = &SetInt<T>;
    } else {
      c.kind = Kind::Uint;
      c.get_uint = &GetUint<T>;
      c.set_uint = &SetUint<T>;
    }
  } else if constexpr (std::is_same_v<T, float>) {
    c.kind = Kind::Float32;
    c.type_name = &NameF32;
  } else if constexpr (std::is_same_v<T, double>) {
    c.kind = Kind::Float64;
    c.type_name = &NameF64;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_base_of_v<TextValue, T>) {
    c.kind = Kind::Text;
    c.type_name = &NameText;
    c.text = &TextOf<T>;
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    c.kind = Kind::Bytes;
    c.type_name = &NameBytes;
  } else if constexpr (std::is_same_v<T, text::Time>) {
    c.kind = Kind::Time;
    c.type_name = &NameTime;
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    c.kind = Kind::SysTime;
    c.type_name = &NameTime;
  } else if constexpr (IsOptional<T>::value || IsUnique<T>::value || IsShared<T>::value ||
                       IsEmptyWhenAbsent<T>::value) {
    using E = std::remove_cvref_t<decltype(*std::declval<T&>())>;
    using O = T;
    c.kind = Kind::Optional;
    c.type_name = &NameRef;
    c.elem = &kCodec<E>;
    c.has = &OptHas<O>;
    c.get = &OptGet<O>;
    c.ensure = &OptEnsure<O, E>;
    c.reset = &OptReset<O>;
    c.elem_size = sizeof(E);
    c.heap_elem = IsUnique<O>::value || IsShared<O>::value;
    if constexpr (IsEmptyWhenAbsent<T>::value) {
      c.absent_json = IsMap<E>::value ? "{}" : "[]";
    }
  } else if constexpr (IsVector<T>::value) {
    c.kind = Kind::List;
    c.type_name = &NameList;
    c.elem = &kCodec<typename T::value_type>;
    c.size = &ListSize<T>;
    c.elem_size = sizeof(typename T::value_type);
    c.capacity = &ListCapacity<T>;
    c.reserve = &ListReserve<T>;
    c.at = &ListAt<T>;
    c.at_mut = &ListAtMut<T>;
    c.assign = &ListAssign<T>;
    c.append = &ListAppend<T>;
  } else if constexpr (IsMap<T>::value) {
    c.kind = Kind::Map;
    c.type_name = &NameMap;
    c.elem = &kCodec<typename T::mapped_type>;
    c.size = &MapSize<T>;
    c.elem_size = sizeof(typename T::value_type);
    c.each = &MapEach<T>;
    c.slot = &MapSlot<T>;
    c.assign = &MapClear<T>;
  } else if constexpr (IsVariant<T>::value) {
    c.kind = Kind::Variant;
    c.type_name = &NameRef;
    c.index = &VarIndex<T>;
    c.get = &VarGet<T>;
    c.emplace = &VarEmplace<T>;
    c.reset = &VarReset<T>;
    c.alt_count = std::variant_size_v<T>;
    c.alts = VariantAlts<T>::kList;
  } else {
    static_assert(sizeof(T) == 0, "no codec for this type: declare it with QUOREL_DS_RECORD or CustomCodec");
  }
  return c;
}

}  // namespace codec_detail

// A field of a record's table; the key defaults to the identifier.
template <auto M>
constexpr FieldDesc Field(std::string_view name, uint32_t flags = 0) {
  using T = typename codec_detail::MemberPtr<decltype(M)>::Type;
  return FieldDesc{name, name, flags, false, &kCodec<T>, &codec_detail::AddrOf<M>};
}
template <auto M>
constexpr FieldDesc Field(std::string_view name, std::string_view key, uint32_t flags = 0) {
  using T = typename codec_detail::MemberPtr<decltype(M)>::Type;
  return FieldDesc{name, key, flags, true, &kCodec<T>, &codec_detail::AddrOf<M>};
}

// ---- writing ----------------------------------------------------------------

// Appends the decimal text of an integer ("-" for negatives).
template <class I>
  requires std::is_integral_v<I>
void AppendDecimal(std::string& out, I v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends JSON to a text by the writer's rules; used by custom codecs.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v) { AppendDecimal(out_, v); }
  void Uint(uint64_t v) { AppendDecimal(out_, v); }
  // Fails for a value that is not finite: "json: unsupported value: NaN".
  Error Float(double v, bool f32 = false);
  // A JSON string: <, >, & and U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
  void String(std::string_view s);
  void Raw(std::string_view json) { out_ += json; }
  Error Value(const TypeCodec& c, const void* v);
  template <class T>
  Error Value(const T& v) {
    return Value(CodecFor<T>(), &v);
  }
  std::string& Out() { return out_; }

 private:
  std::string& out_;
};

// ---- type-erased operations -------------------------------------------------

Error EncodeValue(const TypeCodec& c, const void* v, std::string& out);
// Reads the next value of r into *v by the reading rules; ctx is the
// position for error texts. Stops at the first error.
Error DecodeValue(const TypeCodec& c, void* v, JsonReader& r, const ReadCtx& ctx);
// Reads a whole JSON text into *v, within the memory budget of a decode of
// a text of its size (budget.h). A syntax error anywhere in the text is
// reported before a value of the wrong kind.
Error DecodeText(const TypeCodec& c, void* v, std::string_view text, const ReadCtx& ctx);
// Reads a parsed tree into *v (as its JSON text would read).
Error DecodeValue(const TypeCodec& c, void* v, const JsonValue& j, const ReadCtx& ctx);
// A member of a kNoRead field, passed over by DecodeFields: the field and the
// value's JSON as written.
struct UnreadMember {
  const FieldDesc* field;
  std::string_view raw;
};
// The generic field reading of a record (for ReadHooks): the next value of
// r must be an object. The values of kNoRead fields are appended to unread
// (when given) in document order.
Error DecodeFields(const RecordDesc& d, void* rec, JsonReader& r, const ReadCtx& ctx,
                   std::vector<UnreadMember>* unread = nullptr);
void traverse(const TypeCodec& c, const void* v, std::string& out);
// The omit-when-empty test: false, 0, "", an absent reference, a list, map
// or byte list without entries; records and times are never empty.
bool IsEmptyValue(const TypeCodec& c, const void* v);

// ---- typed entry points -----------------------------------------------------

// The JSON text of a value (a record, a list of records, a flag...). Fails
// for a non-finite float or a time outside the years 0 to 9999.
template <class T>
Result<std::string> ToJSON(const T& v) {
  // Sized as the last text of this type on this thread was, so that a
  // periodic report is written without regrowing its buffer.
  static thread_local size_t last = 0;
  std::string out;
  out.reserve(last + last / 8);
  if (Error e = EncodeValue(CodecFor<T>(), &v, out)) return Fail(e);
  last = out.size();
  return out;
}

// Reads a JSON text into out (fields not in the text keep their values).
// Any error refuses the whole value; out may then be partly filled. A text
// whose value would take more memory than a decode may (budget.h) is
// refused as it grows past that.
template <class T>
Error FromJSON(std::string_view text, T& out) {
  ReadCtx ctx;
  return DecodeText(CodecFor<T>(), &out, text, ctx);
}
template <class T>
Error FromJSONValue(const JsonValue& j, T& out) {
  ReadCtx ctx;
  return DecodeValue(CodecFor<T>(), &out, j, ctx);
}
// A fresh value read from a JSON text.
template <class T>
Result<T> Decode(std::string_view text) {
  T v{};
  if (Error e = FromJSON(text, v)) return Fail(e);
  return v;
}

// The canonical bytes of a value, as signatures are made over them: each
// record field's identifier followed by its value, in declaration order,
// with no separators (see traverse). A null pointer gives no bytes.
template <class T>
std::string ToBytes(const T& v) {
  static thread_local size_t last = 0;  // as in ToJSON
  std::string out;
  out.reserve(last + last / 8);
  traverse(CodecFor<T>(), &v, out);
  last = out.size();
  return out;
}
template <class T>
std::string ToBytes(T* v) {
  return v ? ToBytes(*v) : std::string();
}
inline std::string ToBytes(std::nullptr_t) { return std::string(); }

}  // namespace quorel::ds
