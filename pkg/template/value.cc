/*
 * Implements the run-time side of template values. Each accessor looks into the variant v_ for one
 * alternative, and the truth, printing and type-name methods switch on kind() and then call the
 * matching accessor. Lists and maps are moved into shared const storage, while records sit behind
 * the Object interface, with one class here holding ready values and another asking a callback.
 * Printing recurses through AppendTo, which adds to a single output string as it walks nested
 * lists and maps.
 */
#include "template/value.h"

#include "core/textform.h"

namespace quorel::tmpl {

namespace {

// Keeps the fields in a vector, so a lookup is a linear scan and the given order survives for
// Text(). With a repeated name the first entry wins: fields A=1, A=2 give 1 for A, while Text()
// still prints {1 2}.
class FieldRecord final : public Object {
 public:
  FieldRecord(std::string type, std::vector<std::pair<std::string, Value>> fields)
      : type_(std::move(type)), fields_(std::move(fields)) {}
  std::optional<Value> Field(std::string_view name) const override {
    for (const auto& [k, v] : fields_)
      if (k == name) return v;
    return std::nullopt;
  }
  std::string_view TypeName() const override { return type_; }
  std::string Text() const override {
    std::string out = "{";
    bool first = true;
    for (const auto& f : fields_) {
      if (!first) out += ' ';
      first = false;
      f.second.AppendTo(out);
    }
    out += '}';
    return out;
  }

 private:
  std::string type_;
  std::vector<std::pair<std::string, Value>> fields_;
};

// Asks the callback on each lookup and stores no result. It cannot enumerate the names, so it
// leaves Text() to the base class, which prints {...}.
class LazyRecord final : public Object {
 public:
  LazyRecord(std::string type, std::function<std::optional<Value>(std::string_view)> f)
      : type_(std::move(type)), f_(std::move(f)) {}
  std::optional<Value> Field(std::string_view name) const override {
    // Calling an empty std::function throws std::bad_function_call, so a record without a callback
    // reports no such field instead.
    if (!f_) return std::nullopt;
    return f_(name);
  }
  std::string_view TypeName() const override { return type_; }

 private:
  std::string type_;
  std::function<std::optional<Value>(std::string_view)> f_;
};

// AsText, AsList and AsMap return references, so a kind mismatch needs an object that outlives the
// call.
const std::string kEmptyText;
const List kEmptyList;
const Map kEmptyMap;

}  // namespace

std::string Object::Text() const { return "{...}"; }

Value::Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
Value::Value(std::shared_ptr<const Object> o) : v_(NullTag{}) {
  // An empty pointer leaves the null tag in place; AppendTo and TypeName rely on this when they
  // call through AsObject() without a check.
  if (o) v_ = std::move(o);
}

bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}
// There is no conversion between the integer kinds: a value built from 5u is Uint, so AsInt()
// gives 0 and AsUint() gives 5.
int64_t Value::AsInt() const {
  const int64_t* i = std::get_if<int64_t>(&v_);
  return i ? *i : 0;
}
uint64_t Value::AsUint() const {
  const uint64_t* u = std::get_if<uint64_t>(&v_);
  return u ? *u : 0;
}
double Value::AsFloat() const {
  const double* f = std::get_if<double>(&v_);
  return f ? *f : 0;
}
const std::string& Value::AsText() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyText;
}
const List& Value::AsList() const {
  const auto* l = std::get_if<std::shared_ptr<const List>>(&v_);
  return l ? **l : kEmptyList;
}
const Map& Value::AsMap() const {
  const auto* m = std::get_if<std::shared_ptr<const Map>>(&v_);
  return m ? **m : kEmptyMap;
}
const Object* Value::AsObject() const {
  const auto* o = std::get_if<std::shared_ptr<const Object>>(&v_);
  return o ? o->get() : nullptr;
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::Missing:
    case Kind::Null:
      return false;
    case Kind::Bool:
      return AsBool();
    case Kind::Int:
      return AsInt() != 0;
    case Kind::Uint:
      return AsUint() != 0;
    case Kind::Float:
      // Both 0.0 and -0.0 are false here, and NaN is true because it compares unequal to 0.
      return AsFloat() != 0;
    case Kind::Text:
      return !AsText().empty();
    case Kind::List:
      return !AsList().empty();
    case Kind::Map:
      return !AsMap().empty();
    case Kind::Record:
      return true;
  }
  return false;
}

void Value::AppendTo(std::string& out) const {
  switch (kind()) {
    case Kind::Missing:
      out += "<no value>";
      return;
    case Kind::Null:
      out += "<nil>";
      return;
    case Kind::Bool:
      out += AsBool() ? "true" : "false";
      return;
    case Kind::Int:
      out += std::to_string(AsInt());
      return;
    case Kind::Uint:
      out += std::to_string(AsUint());
      return;
    case Kind::Float:
      out += text::FormatFloatV(AsFloat());
      return;
    case Kind::Text:
      // Texts go in without quotes or escapes, so a list of "a b" and "c" prints as [a b c].
      out += AsText();
      return;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : AsList()) {
        if (!first) out += ' ';
        first = false;
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        v.AppendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::Record:
      out += AsObject()->Text();
      return;
  }
}

std::string Value::String() const {
  if (kind() == Kind::Text) return AsText();
  std::string out;
  AppendTo(out);
  return out;
}

// For a record the view comes from the object itself, so it must not be kept longer than the
// record.
std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::Missing:
    case Kind::Null:
      return "<nil>";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint64";
    case Kind::Float:
      return "float64";
    case Kind::Text:
      return "string";
    case Kind::List:
      return "[]interface {}";
    case Kind::Map:
      return "map[string]interface {}";
    case Kind::Record:
      return AsObject()->TypeName();
  }
  return "<nil>";
}

Value Record(std::string type_name, std::vector<std::pair<std::string, Value>> fields) {
  return Value(std::make_shared<const FieldRecord>(std::move(type_name), std::move(fields)));
}

Value Lazy(std::string type_name, std::function<std::optional<Value>(std::string_view)> field) {
  return Value(std::make_shared<const LazyRecord>(std::move(type_name), std::move(field)));
}

}  // namespace quorel::tmpl
