// The parsed form of a template text, shared by the lexer, the parser and the
// executor. Not part of the package's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "template/template.h"
#include "template/value.h"

namespace quorel::tmpl::detail {

// ---- tokens ----

enum class Tok : uint8_t {
  Error,  // val is the message; lexing stops here
  Eof,
  Text,
  LeftDelim,
  RightDelim,
  Space,
  Assign,   // =
  Declare,  // :=
  Pipe,     // |
  String,
  RawString,
  Char,  // a printable ASCII character with no meaning of its own, like ','
  CharConstant,
  Number,
  Complex,
  Bool,
  Dot,
  Field,     // .Name
  Variable,  // $ or $name
  Identifier,
  LeftParen,
  RightParen,
  // keywords
  Block,
  Break,
  Continue,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  TemplateKw,
  With,
};

struct Token {
  Tok type = Tok::Eof;
  size_t pos = 0;
  std::string_view val;
};

// Splits text into tokens; the last token is Eof or Error. err keeps the
// text of an Error token.
std::vector<Token> Lex(std::string_view text, std::string& err);

// ---- syntax tree ----

struct Pipe;

// One argument of a command (Go's "operand").
struct Operand {
  enum class Kind : uint8_t { Dot, Nil, Constant, Field, Variable, Func, Pipe, Chain };
  Kind kind = Kind::Dot;
  size_t pos = 0, end = 0;  // source span, for messages
  Value constant;           // Constant: a bool, number or text literal
  std::string overflow;     // Constant: an integer literal too large for int (an error when used)
  std::string name;         // Variable ("$x") or Func name
  std::vector<std::string> fields;  // Field: the chain; Variable, Chain: the fields that follow
  std::unique_ptr<Pipe> pipe;       // Pipe
  std::unique_ptr<Operand> base;    // Chain
  const Func* custom = nullptr;     // Func: a function of Options::funcs
  int builtin = -1;                 // Func: index of a built-in function
};

struct Command {
  size_t pos = 0, end = 0;
  std::vector<Operand> args;
};

struct Pipe {
  size_t pos = 0, end = 0;
  bool is_assign = false;         // "=" rather than ":="
  std::vector<std::string> decl;  // declared or assigned variables
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind : uint8_t { Text, Action, If, Range, With, Template, Break, Continue };
  Kind kind = Kind::Text;
  size_t pos = 0, end = 0;
  std::string text;            // Text: the text; Template: the template's name
  std::unique_ptr<Pipe> pipe;  // Action, If, Range, With; Template (may be empty)
  std::vector<Node> list, else_list;
};

struct Tree {
  std::string name;
  std::vector<Node> root;
};

struct Program {
  std::string name;    // the name given to Parse
  std::string source;  // the text, for line and column of messages
  Options options;
  std::map<std::string, Tree, std::less<>> trees;  // the main template among them
};

// "NAME:LINE:COLUMN" of a position in the program's text.
std::string Location(const Program& p, size_t pos);

// ---- built-in functions ----

enum class Builtin : int {
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Print,
  Println,
  Printf,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Html,
  Urlquery,
};

// The index of a built-in function, or -1.
int FindBuiltin(std::string_view name);
// Calls a built-in function other than and/or on evaluated arguments; the
// error is the bare cause (the caller adds "error calling NAME: ").
Result<Value> CallBuiltin(Builtin b, std::span<const Value> args);

}  // namespace quorel::tmpl::detail
