// Go-style formatting of the system's message texts.
//
//   Sprintf("invalid value %q for %s: %v", v, name, err)
//   Errorf("failed to drop privileges, %w", err)   // wraps err
//
// Verbs: %v %s %d %q %x %X %t %T %w %f %e %g %c %%, with the flags '-', '+',
// '#', ' ', '0', a width and a precision. A verb that does not fit its
// argument renders as "%!d(string=text)", a missing argument as
// "%!d(MISSING)", spare arguments as "%!(EXTRA type=value)"; nothing throws.
// %w of an empty Error renders as the empty text and wraps nothing.
//
// Arguments: bool, the integer types, float/double, text (std::string,
// std::string_view, const char*), Error, Duration (std::chrono durations),
// nullptr, std::vector of any of these ("[a b c]"; std::vector<uint8_t> is a
// byte list: %x and %s work on its bytes), std::optional (empty is "<nil>"),
// enumerations (their number unless a ToText(e) is found by ADL), and any
// type with a member String() or an ADL ToText(v) returning text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/error.h"
#include "core/traits.h"

namespace quorel {

using Duration = std::chrono::nanoseconds;

struct FmtArg {
  enum class Kind : uint8_t { Bool, Int, Uint, Float, Str, Bytes, Err, Dur, Nil, Text };
  Kind kind = Kind::Nil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;  // Str, Bytes (raw bytes)
  std::string owned;   // Text: the rendered text, read from here (a copy keeps s pointing at the original)
  Error err;           // Err
  std::string_view type;  // %T
  bool is_float32 = false;
};

// The %T spelling of a type.
template <class T>
std::string_view FmtTypeName();

namespace fmt_detail {

template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToText = requires(const T& v) {
  { ToText(v) } -> std::convertible_to<std::string>;
};
using traits::IsDuration;
using traits::IsOptional;
using traits::IsVector;

}  // namespace fmt_detail

// Renders one argument in its %v text form (used for lists and optionals).
std::string FmtValueText(const FmtArg& a);

template <class T>
FmtArg MakeFmtArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  FmtArg a;
  a.type = FmtTypeName<D>();
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v) {
      a.kind = FmtArg::Kind::Err;
      a.err = v;
    } else {
      a.kind = FmtArg::Kind::Nil;
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Kind::Nil;
  } else if constexpr (fmt_detail::HasStringMember<D>) {
    a.kind = FmtArg::Kind::Text;
    a.owned = v.String();
  } else if constexpr (fmt_detail::HasToText<D>) {
    a.kind = FmtArg::Kind::Text;
    a.owned = ToText(v);
  } else if constexpr (std::is_enum_v<D>) {
    using U = std::underlying_type_t<D>;
    if constexpr (std::is_signed_v<U>) {
      a.kind = FmtArg::Kind::Int;
      a.i = static_cast<int64_t>(v);
    } else {
      a.kind = FmtArg::Kind::Uint;
      a.u = static_cast<uint64_t>(v);
    }
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::Int;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::Float;
    a.f = static_cast<double>(v);
    a.is_float32 = std::is_same_v<D, float>;
  } else if constexpr (fmt_detail::IsDuration<D>::value) {
    a.kind = FmtArg::Kind::Dur;
    a.i = std::chrono::duration_cast<Duration>(v).count();
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) {
        a.kind = FmtArg::Kind::Nil;
        return a;
      }
    }
    a.kind = FmtArg::Kind::Str;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    a.kind = FmtArg::Kind::Bytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (fmt_detail::IsVector<D>::value) {
    a.kind = FmtArg::Kind::Text;
    a.owned = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) a.owned += ' ';
      first = false;
      a.owned += FmtValueText(MakeFmtArg(e));
    }
    a.owned += ']';
  } else if constexpr (fmt_detail::IsOptional<D>::value) {
    if (!v) {
      a.kind = FmtArg::Kind::Nil;
    } else {
      FmtArg inner = MakeFmtArg(*v);
      inner.type = a.type;
      return inner;
    }
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it String() or ToText()");
  }
  if (a.kind == FmtArg::Kind::Text) a.s = a.owned;
  return a;
}

// Formats with an explicit argument list.
std::string VSprintf(std::string_view format, std::span<const FmtArg> args);
// The first Error argument that a %w verb consumed, if any.
std::string VSprintfW(std::string_view format, std::span<const FmtArg> args, Error* wrapped);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VSprintf(format, {});
  } else {
    const FmtArg list[] = {MakeFmtArg(args)...};
    return VSprintf(format, std::span<const FmtArg>(list, sizeof...(A)));
  }
}

// Like Sprintf, and the result wraps the error given to a %w verb.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  Error cause;
  std::string text;
  if constexpr (sizeof...(A) == 0) {
    text = VSprintfW(format, {}, &cause);
  } else {
    const FmtArg list[] = {MakeFmtArg(args)...};
    text = VSprintfW(format, std::span<const FmtArg>(list, sizeof...(A)), &cause);
  }
  return cause ? Error::Wrap(std::move(text), std::move(cause)) : Error::New(std::move(text));
}

// Demangled name of a type (fallback of FmtTypeName).
std::string_view DemangledTypeName(const char* mangled);

template <class T>
std::string_view FmtTypeName() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) return "bool";
  else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
                     std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                     (std::is_array_v<D> && std::is_same_v<std::remove_extent_t<D>, const char>) ||
                     (std::is_array_v<D> && std::is_same_v<std::remove_extent_t<D>, char>))
    return "string";
  else if constexpr (std::is_same_v<D, int>) return "int";
  else if constexpr (std::is_same_v<D, long> || std::is_same_v<D, long long>) return "int64";
  else if constexpr (std::is_same_v<D, unsigned>) return "uint32";
  else if constexpr (std::is_same_v<D, unsigned long> || std::is_same_v<D, unsigned long long>) return "uint64";
  else if constexpr (std::is_same_v<D, double>) return "float64";
  else if constexpr (std::is_same_v<D, float>) return "float32";
  else if constexpr (std::is_same_v<D, Error>) return "*errors.errorString";
  else if constexpr (std::is_same_v<D, std::nullptr_t>) return "<nil>";
  else if constexpr (fmt_detail::IsDuration<D>::value) return "time.Duration";
  else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) return "[]uint8";
  else if constexpr (std::is_same_v<D, std::vector<std::string>>) return "[]string";
  else return DemangledTypeName(typeid(D).name());
}

}  // namespace quorel
