// The streaming JSON reader under the record codec. It reads one token at a
// time from the text, so a record is filled straight from the text through
// its field table and the only memory used is the record itself (plus a
// scratch buffer for texts with escapes).
//
//   JsonReader r(text);
//   if (r.Peek() != JsonReader::Token::Object) return KindError(r, "Inner", ctx);
//   if (!r.BeginObject()) return r.error();
//   std::string_view key;
//   for (int more; (more = r.NextMember(key)) > 0;) { ... read or Skip the value ... }
//   // more < 0: r.error()
//
// Texts: invalid UTF-8 reads as U+FFFD (each bad byte), and so does a
// \u escape of a surrogate that is not part of a pair. Containers nest at
// most kMaxDepth deep: deeper input is refused with "exceeded max depth", so
// any recursive walk of what was read is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorel::ds {

struct ReadCtx;
class DecodeBudget;

// A number as written and as read.
struct JsonNumber {
  enum class Type : uint8_t { Int, Uint, Float };
  Type type = Type::Uint;
  int64_t int_value = 0;    // Int: a negative integer
  uint64_t uint_value = 0;  // Uint: a non-negative integer
  double float_value = 0;   // Float: a fraction, an exponent, or beyond 64 bits
  std::string_view text;    // the number as written
  double AsDouble() const;
};

class JsonReader {
 public:
  static constexpr size_t kMaxDepth = 512;

  enum class Token : uint8_t { Null, Bool, Number, String, Array, Object, Bad };

  explicit JsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()), begin_(p_) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The kind of the next value; Bad (and error() set) when the text holds
  // no value here.
  Token Peek();

  // Each consumes the next value, which must be of its kind (Peek first);
  // false on a syntax error (see error()).
  bool ReadNull();
  bool ReadBool(bool& out);
  bool ReadNumber(JsonNumber& out);
  // The text, into out (replacing what it held).
  bool ReadString(std::string& out);
  // The text without a copy where it has no escapes; valid until the next
  // text is read.
  bool ReadString(std::string_view& out);

  // After Peek() gave Object / Array: consumes the opening bracket.
  bool BeginObject();
  bool BeginArray();
  // 1: a member follows (key set, its value next), 0: the object ended, -1:
  // a syntax error. Keys stay valid until the next key is read.
  int NextMember(std::string_view& key);
  // 1: an element follows, 0: the array ended, -1: a syntax error.
  int NextItem();

  // Checks and passes over the next value whatever it is; raw (when given)
  // is its text as written. Uses no memory whatever the value's size.
  bool Skip(std::string_view* raw = nullptr);
  // Only white space is left.
  bool Finish();
  // The whole text is one well-formed value.
  static Error Validate(std::string_view text);

  // Ends the reading with this error, as a syntax error would; false.
  bool Stop(std::string message) { return Fail(std::move(message)); }

  bool failed() const { return failed_; }
  // The syntax error (empty while there is none).
  Error error() const { return failed_ ? Error::New(message_) : Error(); }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // The reservation that what is read from this text draws on (see
  // budget.h); none by default.
  void SetBudget(DecodeBudget* b) { budget_ = b; }
  DecodeBudget* Budget() const { return budget_; }

 private:
  bool Fail(std::string message);
  bool FailChar(std::string_view context);
  void SkipSpace();
  bool Literal(std::string_view word);
  bool LexNumber(JsonNumber* out);
  // Reads a text at p_ (the opening quote) into out or, when out is null,
  // only checks it; *plain tells whether the text needed no decoding.
  bool LexString(std::string* out, std::string_view* plain);
  bool Enter();

  const char* p_;
  const char* end_;
  const char* begin_;
  size_t depth_ = 0;
  bool after_open_ = false;  // a bracket was just opened: no comma before the first entry
  bool failed_ = false;
  std::string message_;
  std::string key_buf_;
  std::string text_buf_;
  DecodeBudget* budget_ = nullptr;
};

// The refusal of the next value for a field of another kind, as
// "json: cannot unmarshal string into field QCLDeploy.Reloads of type int64";
// the value is described from its first token.
Error KindError(JsonReader& r, std::string_view type_name, const ReadCtx& ctx);
// The same for a number already read ("number 1.5").
Error KindError(const JsonNumber& n, std::string_view type_name, const ReadCtx& ctx);

// The next value (consumed) as the system's %v shows a decoded JSON value
// ("<nil>", "true", "1.5", "text", "[1 2]", "map[a:1]"), cut to a few
// hundred bytes for error texts. A syntax error gives the empty text and
// leaves it in r.
std::string EchoValue(JsonReader& r);

// A text for an error message, cut to a few hundred bytes ("..." marks a
// cut).
std::string CutForError(std::string text);

// The next value (consumed) as compact JSON: white space dropped, texts
// written again by the writer's escaping rules, numbers as written.
bool CompactValue(JsonReader& r, std::string& out);

}  // namespace quorel::ds
