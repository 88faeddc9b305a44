// Splits a template text into tokens: text outside the actions, and the
// words, literals and symbols inside them.

#include <cstdio>

#include "core/format.h"
#include "template/internal.h"

namespace quorel::tmpl::detail {

namespace {

// Walks the text once with a cursor, pos_, and switches between two modes: outside an action
// LexText looks for the next "{{", inside one LexInside reads a single token per call until "}}"
// closes it. Run keeps calling the mode that inside_ selects until a step returns false, which
// happens right after an Eof or Error token is stored. Token values are views into the input, or
// into err for an Error token, so both strings must outlive the tokens. Trim markers and comments
// produce no tokens; they just move the edges of the surrounding text.
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnum(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "{{- " : a minus and a space after the left delimiter.
bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
// " -}}" : a space and a minus before the right delimiter.
bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-'; }

// "U+0041 'A'" for messages about a character.
std::string DescribeChar(std::string_view s) {
  if (s.empty()) return "EOF";
  // The cast matters where char is signed: bytes from 0x80 up would be negative and miss the range
  // test below.
  auto c = static_cast<unsigned char>(s[0]);
  uint32_t r = c;
  size_t n = 1;
  if (c >= 0xC0 && c < 0xF8) {
    n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // 0x7F >> n keeps the payload bits of the first byte, and the following bytes add six bits
    // apiece. For C3 A9, n is 2, C3 & 1F is 3, and 3 << 6 | 29 gives U+00E9.
    r = c & (0x7F >> n);
    bool ok = s.size() >= n;
    for (size_t i = 1; ok && i < n; ++i) {
      auto d = static_cast<unsigned char>(s[i]);
      if ((d & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (d & 0x3F);
    }
    if (!ok) {
      // A cut or malformed sequence is described by its first byte alone, so a lone C3 reads as
      // U+00C3.
      r = c;
      n = 1;
    }
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  // Control characters and lone bytes from 0x80 up get the code without the quoted form, as they
  // would garble the message. n > 1 tells a decoded sequence from a lone byte.
  if (r >= 0x20 && r != 0x7F && (r < 0x80 || n > 1)) {
    out += " '";
    out.append(s.substr(0, n));
    out += '\'';
  }
  return out;
}

class Lexer {
 public:
  Lexer(std::string_view in, std::string& err) : in_(in), err_(err) {}

  std::vector<Token> Run() {
    while (inside_ ? LexInside() : LexText()) {
    }
    // Moving the tokens out leaves the lexer spent, so Run is good for one call.
    return std::move(toks_);
  }

 private:
  std::string_view Rest() const { return in_.substr(pos_); }
  char Peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool AtEof() const { return pos_ >= in_.size(); }

  void Emit(Tok t, size_t start, size_t end) { toks_.push_back({t, start, in_.substr(start, end - start)}); }

  bool Fail(std::string msg) {
    // The message is stored first because the token's value is a view of err_. The token takes
    // pos_ as its position, so where the cursor stands at the failure decides the reported column.
    err_ = std::move(msg);
    toks_.push_back({Tok::Error, pos_, err_});
    return false;
  }

  // At "}}" or " -}}"?
  bool AtRightDelim(bool* trim) const {
    std::string_view r = Rest();
    // pos_ stays on the space here; the code that consumes the delimiter must first skip the two
    // characters of the marker.
    if (HasRightTrimMarker(r) && r.substr(2).starts_with(kRightDelim)) {
      *trim = true;
      return true;
    }
    *trim = false;
    return r.starts_with(kRightDelim);
  }

  // Tells whether a name may end here. "$x:=1" passes because of the ':', while "$x=1" is refused,
  // since '=' is not in the list and needs a space before it.
  bool AtTerminator() const {
    if (AtEof()) return true;
    char c = Peek();
    if (IsSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        break;
    }
    return Rest().starts_with(kRightDelim);
  }

  size_t LeadingSpace(size_t from) const {
    size_t n = from;
    while (n < in_.size() && IsSpace(in_[n])) ++n;
    return n - from;
  }

  bool LexText() {
    size_t x = in_.find(kLeftDelim, pos_);
    if (x == std::string_view::npos) {
      if (pos_ < in_.size()) Emit(Tok::Text, pos_, in_.size());
      pos_ = in_.size();
      toks_.push_back({Tok::Eof, pos_, {}});
      return false;
    }
    size_t after = x + kLeftDelim.size();
    // The marker needs its space: "{{- 3}}" trims, while "{{-3}}" holds the number -3.
    bool trim = HasLeftTrimMarker(in_.substr(after));
    size_t text_end = x;
    if (trim)
      while (text_end > pos_ && IsSpace(in_[text_end - 1])) --text_end;
    // Text that is empty, or was wholly trimmed away, yields no token.
    if (text_end > pos_) Emit(Tok::Text, pos_, text_end);
    size_t marker = trim ? 2 : 0;
    if (in_.substr(after + marker).starts_with(kLeftComment)) {
      pos_ = after + marker + kLeftComment.size();
      return LexComment();
    }
    Emit(Tok::LeftDelim, x, after);
    pos_ = after + marker;
    inside_ = true;
    paren_ = 0;
    return true;
  }

  bool LexComment() {
    size_t e = in_.find(kRightComment, pos_);
    if (e == std::string_view::npos) return Fail("unclosed comment");
    pos_ = e + kRightComment.size();
    bool trim = false;
    if (!AtRightDelim(&trim)) return Fail("comment ends before closing delimiter");
    if (trim) pos_ += 2;
    pos_ += kRightDelim.size();
    if (trim) pos_ += LeadingSpace(pos_);
    return true;
  }

  bool LexRightDelim(bool trim) {
    // Skipping the space and minus puts the token on the braces themselves; the parser adds 2 to
    // that position to find the end of a node.
    if (trim) pos_ += 2;
    Emit(Tok::RightDelim, pos_, pos_ + kRightDelim.size());
    pos_ += kRightDelim.size();
    if (trim) pos_ += LeadingSpace(pos_);
    inside_ = false;
    return true;
  }

  bool LexInside() {
    bool trim = false;
    // Tested before anything else, or " -}}" would be read as a space and the start of a number,
    // and "}}" as two Char tokens.
    if (AtRightDelim(&trim)) {
      if (paren_ == 0) return LexRightDelim(trim);
      return Fail("unclosed left paren");
    }
    if (AtEof()) return Fail("unclosed action");
    size_t start = pos_;
    char c = in_[pos_];
    if (IsSpace(c)) return LexSpace();
    switch (c) {
      case '=':
        ++pos_;
        Emit(Tok::Assign, start, pos_);
        return true;
      case ':':
        if (in_.substr(pos_).starts_with(":=")) {
          pos_ += 2;
          Emit(Tok::Declare, start, pos_);
          return true;
        }
        ++pos_;
        return Fail("expected :=");
      case '|':
        ++pos_;
        Emit(Tok::Pipe, start, pos_);
        return true;
      case '"':
        return LexQuote();
      case '`':
        return LexRawQuote();
      case '\'':
        return LexChar();
      case '$':
        ++pos_;
        return LexFieldOrVariable(Tok::Variable, start);
      case '.':
        // A digit after the dot makes a number like .5; another character makes a field like .Name
        // or the bare dot.
        if (pos_ + 1 < in_.size() && (in_[pos_ + 1] < '0' || in_[pos_ + 1] > '9')) {
          ++pos_;
          return LexFieldOrVariable(Tok::Field, start);
        }
        return LexNumber();
      case '(':
        ++pos_;
        ++paren_;
        Emit(Tok::LeftParen, start, pos_);
        return true;
      case ')':
        ++pos_;
        // paren_ counts the open parentheses of the current action, so a value below zero means
        // this one has no partner.
        if (--paren_ < 0) return Fail("unexpected right paren");
        Emit(Tok::RightParen, start, pos_);
        return true;
      default:
        break;
    }
    if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return LexNumber();
    if (IsAlnum(c)) return LexIdentifier();
    // Bytes from 0x80 up fail this test whether char is signed or not, and are reported as
    // unrecognized.
    if (c > ' ' && c < 0x7F) {
      ++pos_;
      Emit(Tok::Char, start, pos_);
      return true;
    }
    return Fail("unrecognized character in action: " + DescribeChar(Rest()));
  }

  // A run of white space becomes one Space token, which the parser needs to tell the two operands
  // ".A .B" from the chain ".A.B".
  bool LexSpace() {
    size_t start = pos_;
    while (!AtEof() && IsSpace(in_[pos_])) ++pos_;
    // The last space may belong to a trim-marked right delimiter " -}}".
    std::string_view r = in_.substr(pos_ - 1);
    if (HasRightTrimMarker(r) && r.substr(2).starts_with(kRightDelim)) {
      // The space is given back so that LexInside sees the whole " -}}" next. If it was the only
      // one, nothing is left to emit.
      --pos_;
      if (pos_ == start) return true;  // the right delimiter comes next
    }
    Emit(Tok::Space, start, pos_);
    return true;
  }

  bool LexQuote() {
    size_t start = pos_++;
    for (;;) {
      if (AtEof() || in_[pos_] == '\n') return Fail("unterminated quoted string");
      char c = in_[pos_++];
      // A backslash takes the next character with it, so \" does not close the string. The token
      // keeps its quotes and escapes for the parser to decode.
      if (c == '\\') {
        if (AtEof() || in_[pos_] == '\n') return Fail("unterminated quoted string");
        ++pos_;
      } else if (c == '"') {
        break;
      }
    }
    Emit(Tok::String, start, pos_);
    return true;
  }

  bool LexRawQuote() {
    size_t start = pos_++;
    // Newlines and backslashes are plain content here; the next backquote ends the string.
    size_t e = in_.find('`', pos_);
    if (e == std::string_view::npos) return Fail("unterminated raw quoted string");
    pos_ = e + 1;
    Emit(Tok::RawString, start, pos_);
    return true;
  }

  // Just finds the closing quote: 'ab' gets through as a token and is rejected later by
  // UnquoteChar.
  bool LexChar() {
    size_t start = pos_++;
    for (;;) {
      if (AtEof() || in_[pos_] == '\n') return Fail("unterminated character constant");
      char c = in_[pos_++];
      if (c == '\\') {
        if (AtEof() || in_[pos_] == '\n') return Fail("unterminated character constant");
        ++pos_;
      } else if (c == '\'') {
        break;
      }
    }
    Emit(Tok::CharConstant, start, pos_);
    return true;
  }

  // After "$" or ".": a name, or the bare "$" / ".".
  bool LexFieldOrVariable(Tok t, size_t start) {
    if (AtTerminator()) {
      Emit(t == Tok::Variable ? Tok::Variable : Tok::Dot, start, pos_);
      return true;
    }
    while (!AtEof() && IsAlnum(in_[pos_])) ++pos_;
    // A dot may end a name, so ".A.B" comes out as two adjacent Field tokens.
    if (!AtTerminator()) return Fail("bad character " + DescribeChar(Rest()));
    Emit(t, start, pos_);
    return true;
  }

  bool LexIdentifier() {
    size_t start = pos_;
    while (!AtEof() && IsAlnum(in_[pos_])) ++pos_;
    if (!AtTerminator()) return Fail("bad character " + DescribeChar(Rest()));
    std::string_view w = in_.substr(start, pos_ - start);
    static const std::pair<std::string_view, Tok> kKeywords[] = {
        {"block", Tok::Block}, {"break", Tok::Break}, {"continue", Tok::Continue},
        {"define", Tok::Define}, {"else", Tok::Else}, {"end", Tok::End},
        {"if", Tok::If}, {"nil", Tok::Nil}, {"range", Tok::Range},
        {"template", Tok::TemplateKw}, {"with", Tok::With},
    };
    Tok t = Tok::Identifier;
    for (const auto& [k, kt] : kKeywords)
      if (k == w) t = kt;
    if (w == "true" || w == "false") t = Tok::Bool;
    Emit(t, start, pos_);
    return true;
  }

  bool Accept(std::string_view valid) {
    if (!AtEof() && valid.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }

  // Checks the rough shape and leaves the value to the parser; a bare "0x", for one, passes here.
  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX"))
        digits = "0123456789abcdefABCDEF_";
      else if (Accept("oO"))
        digits = "01234567_";
      else if (Accept("bB"))
        digits = "01_";
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The size of the digit set stands for the base: 11 is decimal, 23 hexadecimal. The exponent
    // letter is e in decimal but p in hexadecimal, where e is a digit.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (!AtEof() && IsAlnum(in_[pos_])) {
      // The offending character is taken too, so 12ab is reported as "12a".
      ++pos_;
      return false;
    }
    return true;
  }

  bool LexNumber() {
    size_t start = pos_;
    if (!ScanNumber())
      return Fail(Sprintf("bad number syntax: %q", in_.substr(start, pos_ - start)));
    char c = Peek();
    if (c == '+' || c == '-') {
      // A complex constant like 1+2i: no spaces, ends in 'i'.
      if (!ScanNumber() || in_[pos_ - 1] != 'i')
        return Fail(Sprintf("bad number syntax: %q", in_.substr(start, pos_ - start)));
      Emit(Tok::Complex, start, pos_);
      return true;
    }
    Emit(Tok::Number, start, pos_);
    return true;
  }

  std::string_view in_;
  std::string& err_;
  size_t pos_ = 0;
  bool inside_ = false;
  int paren_ = 0;
  std::vector<Token> toks_;
};

}  // namespace

std::vector<Token> Lex(std::string_view text, std::string& err) { return Lexer(text, err).Run(); }

}  // namespace quorel::tmpl::detail
