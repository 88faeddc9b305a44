// Option values: a value together with its kind.
//
// Options have one of seven kinds (text, integer, 64-bit integer, 64-bit
// unsigned, float64, flag, duration). Values coming from the controller may
// also be of the 32-bit and unsigned kinds; Arg::setVal decides which of
// them an option accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/format.h"

namespace quorel::args {

enum class Kind : uint8_t {
  String,
  Int,  // platform word (64 bits here)
  Int32,
  Int64,
  Uint,  // platform word
  Uint32,
  Uint64,
  Bool,
  Float32,
  Float64,
  Duration,
};

// "string", "int", "int32", "int64", "uint", "uint32", "uint64", "bool",
// "float32", "float64", "time.duration".
std::string_view KindName(Kind k);

class Value {
 public:
  // The empty text.
  Value() = default;

  static Value OfString(std::string s);
  static Value OfInt(int64_t v);
  static Value OfInt32(int32_t v);
  static Value OfInt64(int64_t v);
  static Value OfUint(uint64_t v);
  static Value OfUint32(uint32_t v);
  static Value OfUint64(uint64_t v);
  static Value OfBool(bool v);
  static Value OfFloat32(float v);
  static Value OfFloat64(double v);
  static Value OfDuration(Duration d);
  // The zero value of a kind ("", 0, false, 0s).
  static Value Zero(Kind k);

  Kind kind() const { return kind_; }
  bool IsString() const { return kind_ == Kind::String; }

  // The payload; each reads the field of its family (a value of another
  // family gives that family's zero).
  const std::string& Str() const { return s_; }                          // String
  int64_t Int() const { return i_; }                                     // Int, Int32, Int64
  uint64_t Uint() const { return u_; }                                   // Uint, Uint32, Uint64
  bool Bool() const { return b_; }                                       // Bool
  double Float() const { return f_; }                                    // Float32 (widened), Float64
  quorel::Duration Dur() const { return quorel::Duration(i_); }          // Duration

  // The text form of the value: texts as they are, integers in decimal,
  // "true"/"false", floats in their shortest form (exponent form for decimal
  // exponents below -4 or from 6), durations as "1m30s".
  std::string String() const;

  // Equal when kind and value are the same.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::String;
  std::string s_;
  int64_t i_ = 0;  // also the duration in nanoseconds
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
};

}  // namespace quorel::args
