// The dynamic values that templates are executed with.
//
// A Value is null, a flag, a signed or unsigned integer, a float, a text, a
// list, a map with text keys, or a record. Callers build them from their own
// structs:
//
//   tmpl::Value v = tmpl::Record("QCLLoad", {{"QCLGroupID", load.QCLGroupID},
//                                            {"SHA", load.SHA}});
//
// or bind a struct lazily, so that only the fields a template uses are
// computed:
//
//   static const tmpl::FieldDef<FileVersion> kFileVersion[] = {
//       {"SHA", [](const FileVersion& f) -> tmpl::Value { return f.SHA; }},
//       {"Version", [](const FileVersion& f) -> tmpl::Value { return f.Version; }},
//   };
//   tmpl::Value v = tmpl::BindRef(record, "FileVersion", kFileVersion);
//
// Values are immutable once built and cheap to copy (lists, maps and records
// are shared), so one Value may be read by many threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorel::tmpl {

class Value;
using List = std::vector<Value>;
// Maps iterate (and print) in the byte order of their keys.
using Map = std::map<std::string, Value, std::less<>>;

// A record: named fields looked up by the template (".Name").
class Object {
 public:
  virtual ~Object() = default;
  // The field's value; nullopt when the record has no such field (an
  // execution error, unlike a missing map key).
  virtual std::optional<Value> Field(std::string_view name) const = 0;
  // The record's type in error messages and for printf's %T.
  virtual std::string_view TypeName() const = 0;
  // The printed form; "{v1 v2 ...}" with the values of the fields in order
  // for the records built here, "{...}" when the fields cannot be listed.
  virtual std::string Text() const;
};

class Value {
 public:
  // Missing is the result of looking up an absent map key: it prints as
  // "<no value>" and is false; callers normally never build it.
  enum class Kind : uint8_t { Missing, Null, Bool, Int, Uint, Float, Text, List, Map, Record };

  Value() noexcept : v_(NullTag{}) {}
  Value(std::nullptr_t) noexcept : v_(NullTag{}) {}
  Value(bool b) noexcept : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  Value(T i) noexcept : v_(static_cast<int64_t>(i)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Value(T u) noexcept : v_(static_cast<uint64_t>(u)) {}
  Value(double f) noexcept : v_(f) {}
  Value(float f) noexcept : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(NullTag{}) {
    if (s != nullptr) v_ = std::string(s);
  }
  Value(char* s) : Value(static_cast<const char*>(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l);
  Value(Map m);
  // A record; a null pointer is a null value.
  Value(std::shared_ptr<const Object> o);
  template <class T>
    requires std::derived_from<T, Object>
  Value(std::shared_ptr<T> o) : Value(std::shared_ptr<const Object>(std::move(o))) {}
  // An empty optional is null.
  template <class T>
  Value(const std::optional<T>& o) : Value() {
    if (o) *this = Value(*o);
  }
  // Other pointers and enumerations would silently become flags or numbers.
  template <class T>
  Value(T*) = delete;
  template <class T>
    requires std::is_enum_v<T>
  Value(T) = delete;

  static Value Missing() {
    Value v;
    v.v_ = MissingTag{};
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsMissing() const { return kind() == Kind::Missing; }

  // The content; a default (false, 0, empty) when the kind differs.
  bool AsBool() const;
  int64_t AsInt() const;
  uint64_t AsUint() const;
  double AsFloat() const;
  const std::string& AsText() const;
  const List& AsList() const;
  const Map& AsMap() const;
  // nullptr unless the value is a record.
  const Object* AsObject() const;

  // The truth of a value in if, with, and, or and not: false for null,
  // missing, false, 0, an empty text, list or map; true otherwise.
  bool Truth() const;
  // The printed form: integers in decimal, floats in the %v form, texts as
  // they are, "true"/"false", "<nil>" for null, "<no value>" for missing,
  // "[a b]" for lists, "map[k:v]" for maps.
  std::string String() const;
  void AppendTo(std::string& out) const;
  // "bool", "int", "uint64", "float64", "string", "[]interface {}",
  // "map[string]interface {}", a record's own type name, "<nil>".
  std::string_view TypeName() const;

 private:
  struct NullTag {};
  struct MissingTag {};
  // The order of the alternatives is the order of Kind.
  std::variant<MissingTag, NullTag, bool, int64_t, uint64_t, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const Map>, std::shared_ptr<const Object>>
      v_;
};

// A record from a field table; the fields print in the given order. The
// table is copied: build it for one execution or keep the Value.
Value Record(std::string type_name, std::vector<std::pair<std::string, Value>> fields);

// A record whose fields come from a function, called on every lookup (from
// any thread that executes a template with it); nullopt means no such field.
Value Lazy(std::string type_name, std::function<std::optional<Value>(std::string_view)> field);

// One field of a bound struct: its name and how to read it.
template <class T>
struct FieldDef {
  std::string_view name;
  Value (*get)(const T&);
};

namespace detail {

template <class T>
class Bound final : public Object {
 public:
  Bound(std::shared_ptr<const T> owner, const T* obj, std::string_view type,
        std::span<const FieldDef<T>> fields)
      : owner_(std::move(owner)), obj_(obj), type_(type), fields_(fields) {}
  std::optional<Value> Field(std::string_view name) const override {
    for (const auto& f : fields_)
      if (f.name == name) return f.get(*obj_);
    return std::nullopt;
  }
  std::string_view TypeName() const override { return type_; }
  std::string Text() const override {
    std::string out = "{";
    bool first = true;
    for (const auto& f : fields_) {
      if (!first) out += ' ';
      first = false;
      f.get(*obj_).AppendTo(out);
    }
    out += '}';
    return out;
  }

 private:
  std::shared_ptr<const T> owner_;
  const T* obj_;
  std::string_view type_;
  std::span<const FieldDef<T>> fields_;
};

}  // namespace detail

// A record that reads the fields of a shared struct when the template asks
// for them. type_name and fields must outlive the Value (string literals and
// a static table).
template <class T>
Value Bind(std::shared_ptr<const T> obj, std::string_view type_name,
           std::type_identity_t<std::span<const FieldDef<T>>> fields) {
  if (!obj) return Value();
  const T* p = obj.get();
  return Value(std::make_shared<const detail::Bound<T>>(std::move(obj), p, type_name, fields));
}

// Same, over a struct that the caller keeps alive (and unchanged) for as long
// as the Value is used; the usual form for one execution over a record the
// caller holds, and for the nested records of a bound struct.
template <class T>
Value BindRef(const T& obj, std::string_view type_name,
              std::type_identity_t<std::span<const FieldDef<T>>> fields) {
  return Value(std::make_shared<const detail::Bound<T>>(nullptr, &obj, type_name, fields));
}

// A list of the items of a container, each converted by conv (or by Value's
// own constructors).
template <class C, class F>
Value ListOf(const C& items, F&& conv) {
  List l;
  l.reserve(std::size(items));
  for (const auto& e : items) l.push_back(Value(conv(e)));
  return Value(std::move(l));
}
template <class C>
Value ListOf(const C& items) {
  List l;
  l.reserve(std::size(items));
  for (const auto& e : items) l.push_back(Value(e));
  return Value(std::move(l));
}

}  // namespace quorel::tmpl
