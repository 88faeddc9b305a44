/*
 * Builds tagged values, turns them into text and compares them. Each factory except Zero starts
 * from a default Value, sets kind_ and writes the one payload field of that kind's family, leaving
 * the other fields at their defaults. String and operator== switch on kind_ to find the same field
 * again, so a new kind must be given its field consistently in its factory, String and operator==,
 * and a name in KindName.
 */
#include "args/value.h"

#include "core/textform.h"

namespace quorel::args {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Int: return "int";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Bool: return "bool";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Duration: return "time.duration";
  }
  // Reached only by a number outside the enumerators, since each enumerator returns above.
  return "unknown";
}

Value Value::OfString(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

// The 32-bit integer arguments widen into the 64-bit field without a change of value, so only
// kind_ remembers the narrower width.
#define QUOREL_ARGS_INT_FACTORY(fn, kind, type, field) \
  Value Value::fn(type x) {                            \
    Value v;                                           \
    v.kind_ = Kind::kind;                              \
    v.field = x;                                       \
    return v;                                          \
  }
QUOREL_ARGS_INT_FACTORY(OfInt, Int, int64_t, i_)
QUOREL_ARGS_INT_FACTORY(OfInt32, Int32, int32_t, i_)
QUOREL_ARGS_INT_FACTORY(OfInt64, Int64, int64_t, i_)
QUOREL_ARGS_INT_FACTORY(OfUint, Uint, uint64_t, u_)
QUOREL_ARGS_INT_FACTORY(OfUint32, Uint32, uint32_t, u_)
QUOREL_ARGS_INT_FACTORY(OfUint64, Uint64, uint64_t, u_)
QUOREL_ARGS_INT_FACTORY(OfBool, Bool, bool, b_)
QUOREL_ARGS_INT_FACTORY(OfFloat64, Float64, double, f_)
#undef QUOREL_ARGS_INT_FACTORY

Value Value::OfFloat32(float x) {
  Value v;
  v.kind_ = Kind::Float32;
  v.f_ = static_cast<double>(x);
  return v;
}

Value Value::OfDuration(quorel::Duration d) {
  Value v;
  v.kind_ = Kind::Duration;
  v.i_ = d.count();
  return v;
}

Value Value::Zero(Kind k) {
  Value v;
  // The payload fields already default to empty or zero, so setting the kind is enough.
  v.kind_ = k;
  return v;
}

std::string Value::String() const {
  switch (kind_) {
    case Kind::String: return s_;
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64: return std::to_string(i_);
    case Kind::Uint:
    case Kind::Uint32:
    case Kind::Uint64: return std::to_string(u_);
    case Kind::Bool: return b_ ? "true" : "false";
    // OfFloat32 widened the float exactly, so this cast gets the same float back. Formatting the
    // double would bring out extra digits: 0.1f widens to 0.10000000149011612.
    case Kind::Float32: return text::FormatFloat32V(static_cast<float>(f_));
    case Kind::Float64: return text::FormatFloatV(f_);
    case Kind::Duration: return text::FormatDuration(quorel::Duration(i_));
  }
  return "";
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::String: return a.s_ == b.s_;
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Duration: return a.i_ == b.i_;
    case Kind::Uint:
    case Kind::Uint32:
    case Kind::Uint64: return a.u_ == b.u_;
    case Kind::Bool: return a.b_ == b.b_;
    // Floats compare by the IEEE rules: NaN differs even from itself, and 0.0 equals -0.0.
    case Kind::Float32:
    case Kind::Float64: return a.f_ == b.f_;
  }
  return false;
}

}  // namespace quorel::args
