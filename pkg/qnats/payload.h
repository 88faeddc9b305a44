// Message bodies of the bus: how a payload value becomes a body and how a
// body becomes the value a handler takes.
//
//   Payload(std::vector<uint8_t>{...})   the bytes, unchanged
//   Payload(std::string("text"))         the bytes of the text, no quotes
//   Payload(record), Payload(true)       JSON of the value (records codec)
//   Payload(), Payload(nullptr)          the four bytes null
//
//   auto v = decodePayload<std::unique_ptr<ds::QCLDeploy>>(body);
//
// A body of two bytes or more that starts with the gzip magic 0x1f 0x8b is
// inflated before it is decoded, whatever the kind. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "ds/codec.h"

namespace quorel::qnats {

struct Msg;

// The most bytes a gzip body may inflate to; more is a decode failure.
inline constexpr size_t kMaxInflatedBody = size_t{64} << 20;

// A payload value handed to a publishing operation. It refers to the value
// it was made from (nothing is copied or encoded until it is sent), so it
// lives only as the argument of one call.
class Payload {
 public:
  enum class Kind : uint8_t { Null, Bytes, Text, JSON };

  Payload() = default;
  Payload(std::nullptr_t) {}
  Payload(const std::vector<uint8_t>& bytes)
      : kind_(Kind::Bytes), raw_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  Payload(const std::string& text) : kind_(Kind::Text), raw_(text) {}
  Payload(std::string_view text) : kind_(Kind::Text), raw_(text) {}
  Payload(const char* text) : kind_(Kind::Text), raw_(text ? std::string_view(text) : std::string_view()) {}
  // A pointer stands for the value it points to; a null pointer is null. A
  // pointer to text or to the byte list is not exactly text or bytes: its
  // value travels as JSON (a quoted text, Base64).
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>)
  Payload(const T* value) {
    if (!value) return;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
      kind_ = Kind::JSON;
      value_ = value;
      codec_ = &ds::CodecFor<T>();
    } else {
      *this = Payload(*value);
    }
  }
  // Any other value travels as JSON; a type merely derived from text or
  // from the byte list counts as any other value.
  template <class T>
    requires(!std::is_same_v<T, Payload> && !std::is_same_v<T, std::string> &&
             !std::is_same_v<T, std::string_view> && !std::is_same_v<T, std::vector<uint8_t>> &&
             !std::is_same_v<T, std::nullptr_t> && !std::is_pointer_v<T> && !std::is_array_v<T>)
  Payload(const T& value) : kind_(Kind::JSON), value_(&value), codec_(&ds::CodecFor<T>()) {}

  Kind kind() const { return kind_; }
  // Bytes and Text: the body itself.
  std::string_view raw() const { return raw_; }
  // JSON: the value and its codec.
  const void* value() const { return value_; }
  const ds::TypeCodec* codec() const { return codec_; }

 private:
  Kind kind_ = Kind::Null;
  std::string_view raw_;
  const void* value_ = nullptr;
  const ds::TypeCodec* codec_ = nullptr;
};

// Where Request puts the reply: nowhere (the reply is not decoded), the raw
// message as it arrived (not inflated, not decoded), or a value that the
// JSON body is decoded into.
class ReplyOut {
 public:
  enum class Kind : uint8_t { None, Raw, JSON };

  ReplyOut() = default;
  ReplyOut(std::nullptr_t) {}
  ReplyOut(Msg* raw) : kind_(raw ? Kind::Raw : Kind::None), raw_(raw) {}
  template <class T>
    requires(!std::is_same_v<T, Msg> && !std::is_const_v<T>)
  ReplyOut(T* out) : kind_(out ? Kind::JSON : Kind::None), value_(out), codec_(&ds::CodecFor<T>()) {}

  Kind kind() const { return kind_; }
  Msg* raw() const { return raw_; }
  void* value() const { return value_; }
  const ds::TypeCodec* codec() const { return codec_; }

 private:
  Kind kind_ = Kind::None;
  Msg* raw_ = nullptr;
  void* value_ = nullptr;
  const ds::TypeCodec* codec_ = nullptr;
};

// The body of a payload: the bytes of a byte list or text, else its JSON.
// An encoding failure is the records codec's error.
Result<std::string> encodePayload(const Payload& p);
// encodePayload followed by gzipData.
Result<std::string> encodeGzipPayload(const Payload& p);
// One gzip stream at the default level. Errors: "gzip write: %w",
// "gzip close: %w".
Result<std::string> gzipData(std::string_view data);
// Inflates a gzip stream (several members read as one) of at most
// kMaxInflatedBody bytes. Errors: "gzip reader: %w" (the header cannot be
// read), "gzip read: %w" (bad or cut-short data, too large).
Result<std::string> gunzipData(std::string_view data);
// Two bytes or more starting with 0x1f 0x8b.
bool HasGzipMagic(std::string_view body);

// Decodes JSON text into a value through its codec (the reader of
// ds::FromJSON, without the type).
Error DecodeJSONInto(std::string_view text, const ds::TypeCodec& codec, void* out);

namespace payload_detail {
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsRef : std::false_type {};
template <class E>
struct IsRef<std::unique_ptr<E>> : std::true_type {};
template <class E>
struct IsRef<std::shared_ptr<E>> : std::true_type {};
template <class E>
struct IsRef<std::optional<E>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
// "quorel::ds::QCLDeploy" -> "ds.QCLDeploy"
std::string GoStyleName(std::string_view cpp_name);
}  // namespace payload_detail

// The name of a payload kind as the decode-failure line shows it:
// "[]uint8", "string", "ds.CertificateTLS", "*ds.QCLDeploy", "[]ds.Config",
// "*bool", "*[]int64".
template <class T>
std::string PayloadTypeName() {
  using namespace payload_detail;
  if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return "[]uint8";
  } else if constexpr (IsRef<T>::value) {
    return "*" + PayloadTypeName<std::remove_cvref_t<decltype(*std::declval<T&>())>>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + PayloadTypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + PayloadTypeName<typename T::key_type>() + "]" + PayloadTypeName<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return "uint32";
  } else {
    return GoStyleName(FmtTypeName<T>());
  }
}

// The value of kind T that a body holds: the bytes for the byte list, the
// text for std::string (neither parsed nor unquoted), else the JSON decoded
// into a zero T (null: a null reference, a zero record, an empty list).
// Gzip bodies are inflated first; an empty body is a JSON error.
template <class T>
Result<T> decodePayload(std::string_view body) {
  std::string inflated;
  const bool gzipped = HasGzipMagic(body);
  if (gzipped) {
    auto g = gunzipData(body);
    if (!g) return Fail(g.error());
    inflated = std::move(*g);
    body = inflated;
  }
  if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return std::vector<uint8_t>(body.begin(), body.end());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (gzipped) return inflated;
    return std::string(body);
  } else {
    T v{};
    if (Error e = DecodeJSONInto(body, ds::CodecFor<T>(), &v)) return Fail(e);
    return v;
  }
}

}  // namespace quorel::qnats
