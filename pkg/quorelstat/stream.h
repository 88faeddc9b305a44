// A pull reader of JSON text for the statistics tool's output.
//
// It walks the text token by token without building a document: the caller
// asks for the next object member, reads a value as text, takes a value's
// raw bytes, or skips it. The syntax is checked exactly as a strict JSON
// decoder does; the value domain is not: a number of any size is accepted
// as a token (its conversion is the caller's business), and invalid UTF-8
// in a string becomes U+FFFD instead of failing the whole text.
//
//   JsonStream js(text);
//   if (!js.BeginObject()) return js.Err();
//   bool first = true;
//   std::string name;
//   while (js.NextMember(first, name)) {
//     if (!js.Skip()) break;
//   }
//   if (js.Err()) ...
//
// Internal to the statistics reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorel::quorelstat::detail {

class JsonStream {
 public:
  enum class Kind { Object, Array, String, Number, Literal, End, Invalid };

  explicit JsonStream(std::string_view text) : s_(text) {}

  // The first syntax error met; empty while the text is fine.
  const Error& Err() const { return err_; }
  // Offset of the next unread byte.
  size_t Offset() const { return pos_; }

  // The kind of the next value, judged by its first byte (white space
  // skipped). End at the end of the text.
  Kind Peek();

  // Consumes "{". False (with an error) when the next value is not an object.
  bool BeginObject();
  // Inside an object: reads the next member's name and its ":". Set first
  // to true right after BeginObject; it is cleared on the way. False at the
  // closing "}" (consumed) and on an error; tell them apart with Err().
  bool NextMember(bool& first, std::string& name);
  // The same with the name as a view: of the text when the name needs no
  // decoding, else of buf, which holds it decoded until buf is used again.
  bool NextMember(bool& first, std::string_view& name, std::string& buf);

  // Checks one value of any kind and gives its bytes, unchanged.
  bool ReadRaw(std::string_view& raw);
  // At a string value (Peek() is String): decodes it into out.
  bool ReadString(std::string& out);
  // The same as a view, of the text or of buf, as NextMember gives names.
  bool ReadString(std::string_view& out, std::string& buf);
  // Checks and passes over one value of any kind.
  bool Skip();

  // Decodes the body of a raw string token (with its quotes) into out; used
  // for a value taken with ReadRaw. False when raw is not one string token.
  static bool UnquoteRaw(std::string_view raw, std::string& out);

  // Nesting deeper than this is refused.
  static constexpr int kMaxDepth = 1000;

 private:
  // Most tokens follow no white space or one blank.
  void SkipSpace() {
    if (pos_ < s_.size()) {
      if (static_cast<unsigned char>(s_[pos_]) > ' ') return;
      if (s_[pos_] == ' ' && pos_ + 1 < s_.size() && static_cast<unsigned char>(s_[pos_ + 1]) > ' ') {
        ++pos_;
        return;
      }
    }
    SkipSpaceRun();
  }
  void SkipSpaceRun();
  bool Fail(std::string text);
  bool FailChar(std::string_view context);
  bool Eof();
  bool MemberStart(bool& first);
  bool MemberColon();
  size_t PlainEnd(size_t i);
  bool ScanString(std::string* out);
  bool ScanStringBody(std::string* out);
  bool ScanStringView(std::string_view& out, std::string& buf);
  bool ScanNumber();
  bool ScanLiteral(std::string_view word);
  bool ScanValue(int depth);

  std::string_view s_;
  size_t pos_ = 0;
  Error err_;
  // The bytes of s_[maskAt_, maskEnd_) that end a string's plain run, a
  // bit each from the lowest: the strings that follow one another take
  // their ends from it instead of scanning again.
  size_t maskAt_ = 0, maskEnd_ = 0;
  uint64_t mask_ = 0;
};

}  // namespace quorel::quorelstat::detail
