// Values over the JSON tokenizer: the text of a value for error messages, a
// value in compact form, the kind errors, and the parsed tree.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/textform.h"
#include "ds/budget.h"
#include "ds/codec.h"
#include "ds/reader.h"
#include "ds/reader_internal.h"

namespace quorel::ds {

namespace {

// Values a shown container holds at most.
constexpr size_t kEchoNodes = 64;

// Integers are printed from their parsed value; a float uses its token text, shortened by CutEcho
// because that text can be long.
std::string NumberDesc(const JsonNumber& n) {
  switch (n.type) {
    case JsonNumber::Type::Int: return "number " + std::to_string(n.int_value);
    case JsonNumber::Type::Uint: return "number " + std::to_string(n.uint_value);
    case JsonNumber::Type::Float: break;
  }
  return "number " + CutEcho(std::string(n.text), false);
}

// An empty path means the value is not inside a named field, so the field part is left out. With
// desc "string", path "a.b" and type "int" the result is "json: cannot unmarshal string into field
// a.b of type int".
Error KindErrorText(std::string_view desc, std::string_view type_name, const ReadCtx& ctx) {
  std::string where = ctx.Path();
  if (where.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", desc, type_name);
  return Errorf("json: cannot unmarshal %s into field %s of type %s", desc, where, type_name);
}

// Reads the next value of r into v, a tree of at most max_nodes values
// below the root (the rest is checked and passed over; *cut tells).
bool BuildTree(JsonReader& r, JsonValue& root, size_t max_nodes, bool* cut) {
  // Containers entered but not yet ended, innermost last; this stack replaces recursion while
  // building. The pointers stay valid although items can reallocate: only the innermost container
  // grows, and a child is popped before its parent gets another entry.
  std::vector<JsonValue*> open;
  // Fills a scalar completely, but for a container only consumes the opening bracket and pushes
  // it, leaving the entries to the loop below. Null writes nothing to v, so v must arrive freshly
  // constructed.
  auto read_into = [&](JsonValue* v) -> bool {
    switch (r.Peek()) {
      case JsonReader::Token::Null: return r.ReadNull();
      case JsonReader::Token::Bool:
        v->type = JsonValue::Type::Bool;
        return r.ReadBool(v->boolean);
      case JsonReader::Token::Number: {
        JsonNumber n;
        if (!r.ReadNumber(n)) return false;
        switch (n.type) {
          case JsonNumber::Type::Int:
            v->type = JsonValue::Type::Int;
            v->int_value = n.int_value;
            break;
          case JsonNumber::Type::Uint:
            v->type = JsonValue::Type::Uint;
            v->uint_value = n.uint_value;
            break;
          case JsonNumber::Type::Float:
            v->type = JsonValue::Type::Float;
            v->float_value = n.float_value;
            v->text = std::string(n.text);
            break;
        }
        return true;
      }
      case JsonReader::Token::String:
        v->type = JsonValue::Type::String;
        return r.ReadString(v->text);
      case JsonReader::Token::Array:
        v->type = JsonValue::Type::Array;
        if (!r.BeginArray()) return false;
        open.push_back(v);
        return true;
      case JsonReader::Token::Object:
        v->type = JsonValue::Type::Object;
        if (!r.BeginObject()) return false;
        open.push_back(v);
        return true;
      case JsonReader::Token::Bad: return false;
    }
    return false;
  };
  // The root counts neither towards max_nodes nor towards the budget; a scalar root leaves the
  // stack empty and the loop is passed over.
  if (!read_into(&root)) return false;
  size_t nodes = 0;
  while (!open.empty()) {
    JsonValue* top = open.back();
    int more;
    std::string_view key;
    if (top->type == JsonValue::Type::Object) {
      more = r.NextMember(key);
    } else {
      more = r.NextItem();
    }
    // Negative means the reader failed, zero that the container has ended, and positive that an
    // entry's value is next to be read.
    if (more < 0) return false;
    if (more == 0) {
      open.pop_back();
      continue;
    }
    // The count spans the whole tree, not one container. Past the limit values are skipped rather
    // than the loop left, so the rest is still checked and the reader ends up behind the root
    // value. With a limit of 64, an array of 70 numbers keeps 64 items and sets *cut.
    if (nodes >= max_nodes) {
      if (cut) *cut = true;
      if (!r.Skip()) return false;
      continue;
    }
    ++nodes;
    if (DecodeBudget* b = r.Budget()) {
      // A node and its key, with the room a doubling list keeps spare.
      const bool member = top->type == JsonValue::Type::Object;
      const size_t node = 2 * (sizeof(JsonValue) + (member ? sizeof(std::string) + key.size() : 0));
      // The room is reserved before the lists grow, so a refusal comes ahead of the allocation.
      // The message goes through the reader because callers of BuildTree take their error from
      // r.error().
      if (!b->Reserve(node, "a JSON tree")) return r.Stop(b->error().Text());
    }
    // keys and items grow together, so keys[i] names items[i] in an object; GoText relies on this
    // pairing. The key is copied before the reader moves on to the value.
    if (top->type == JsonValue::Type::Object) top->keys.emplace_back(key);
    top->items.emplace_back();
    if (!read_into(&top->items.back())) return false;
  }
  return true;
}

}  // namespace

// ---- helpers over the tokenizer --------------------------------------------------

Error KindError(const JsonNumber& n, std::string_view type_name, const ReadCtx& ctx) {
  // For a caller that has already read the number and can no longer peek at it.
  return KindErrorText(NumberDesc(n), type_name, ctx);
}

// Only a number is consumed, because its text belongs in the message; the other kinds are named
// from the peeked token and stay unread. If the token is bad or the number cannot be read, the
// reader's own error is returned instead of a kind error.
Error KindError(JsonReader& r, std::string_view type_name, const ReadCtx& ctx) {
  std::string_view desc;
  switch (r.Peek()) {
    case JsonReader::Token::Null: desc = "null"; break;
    case JsonReader::Token::Bool: desc = "bool"; break;
    case JsonReader::Token::String: desc = "string"; break;
    case JsonReader::Token::Array: desc = "array"; break;
    case JsonReader::Token::Object: desc = "object"; break;
    case JsonReader::Token::Number: {
      JsonNumber n;
      if (!r.ReadNumber(n)) return r.error();
      return KindError(n, type_name, ctx);
    }
    case JsonReader::Token::Bad: return r.error();
  }
  return KindErrorText(desc, type_name, ctx);
}

std::string CutForError(std::string text) { return CutEcho(std::move(text), false); }

// Consumes the value and returns its shortened text. Failure gives an empty string, but so can a
// valid empty JSON string, so the caller has to ask the reader whether it failed.
std::string EchoValue(JsonReader& r) {
  switch (r.Peek()) {
    case JsonReader::Token::Bad: return {};
    case JsonReader::Token::String: {
      std::string s;
      if (!r.ReadString(s)) return {};
      return CutEcho(std::move(s), false);
    }
    default: break;
  }
  JsonValue v;
  bool cut = false;
  if (!BuildTree(r, v, kEchoNodes, &cut)) return {};
  return CutEcho(v.GoText(), cut);
}

// Works in two passes: Skip checks the value and yields its raw text, then a second reader walks
// that text and appends it without spacing. { "a" : [1, 2] } becomes {"a":[1,2]}. If the first
// pass fails, out is untouched. Members keep their order and duplicate keys stay.
bool CompactValue(JsonReader& r, std::string& out) {
  std::string_view raw;
  if (!r.Skip(&raw)) return false;
  JsonReader s(raw);
  JsonWriter w(out);
  out.reserve(out.size() + raw.size());
  std::string open;  // the containers entered: '{' or '['
  for (;;) {
    // one value
    switch (s.Peek()) {
      case JsonReader::Token::Null:
        s.ReadNull();
        out += "null";
        break;
      case JsonReader::Token::Bool: {
        bool b = false;
        s.ReadBool(b);
        out += b ? "true" : "false";
        break;
      }
      case JsonReader::Token::Number: {
        JsonNumber n;
        s.ReadNumber(n);
        // The number's own text is copied, so no digits are lost by going through a float.
        out += n.text;
        break;
      }
      case JsonReader::Token::String: {
        std::string_view t;
        s.ReadString(t);
        // The string is decoded and encoded again, so its escapes follow the writer's rules. The
        // writer appends to the same out as the direct pushes.
        w.String(t);
        break;
      }
      case JsonReader::Token::Object:
        s.BeginObject();
        out.push_back('{');
        open.push_back('{');
        break;
      case JsonReader::Token::Array:
        s.BeginArray();
        out.push_back('[');
        open.push_back('[');
        break;
      case JsonReader::Token::Bad: return false;  // checked already: cannot happen
    }
    // the next entry of the innermost container, closing those that end
    for (;;) {
      if (open.empty()) return true;
      // If the last byte is the container's own opening bracket, nothing has been written in it
      // yet and no comma is due. A finished value cannot end in '{' or '[', since strings end in a
      // quote.
      const bool first = out.back() == open.back();
      int more;
      if (open.back() == '{') {
        std::string_view key;
        more = s.NextMember(key);
        if (more > 0) {
          if (!first) out.push_back(',');
          w.String(key);
          out.push_back(':');
        }
      } else {
        more = s.NextItem();
        if (more > 0 && !first) out.push_back(',');
      }
      if (more < 0) return false;
      if (more > 0) break;
      // A closed container was itself an entry of the one around it, so the inner loop goes on and
      // asks that one for its next entry.
      out.push_back(open.back() == '{' ? '}' : ']');
      open.pop_back();
    }
  }
}

// ---- the parsed tree ----------------------------------------------------------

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

// Recursive text for messages, not JSON: strings are unquoted and entries are separated by spaces.
// {"b":[true,null],"a":"x"} gives map[a:x b:[true <nil>]].
std::string JsonValue::GoText() const {
  switch (type) {
    case Type::Null: return "<nil>";
    case Type::Bool: return boolean ? "true" : "false";
    // Integers are shown as 64-bit floats, so beyond 2^53 neighbouring values can share a text:
    // 9007199254740993 is rounded to 9007199254740992 before formatting.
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
      // The map sorts members by key, making the text independent of input order, and a later
      // duplicate key replaces the earlier one. Its views point into keys, which do not change
      // during the call.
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

// The budget is sized from the input length and has to live as long as the reader uses it. With no
// node limit nothing is cut, hence the null flag. Finish runs only once the tree is built, and
// either failure is reported from the reader.
Result<JsonValue> ParseJSON(std::string_view in) {
  DecodeBudget budget(in.size());
  JsonReader r(in);
  r.SetBudget(&budget);
  JsonValue root;
  if (!BuildTree(r, root, std::numeric_limits<size_t>::max(), nullptr) || !r.Finish()) return Fail(r.error());
  return root;
}

}  // namespace quorel::ds
