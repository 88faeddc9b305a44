// Builds the syntax trees of a template text from its tokens.

#include <cmath>

#include "core/format.h"
#include "core/textform.h"
#include "template/internal.h"

namespace quorel::tmpl::detail {

namespace {

// Turns the token list into one Tree per template and stores them in Program::trees.
// Template::Parse fills a Program, lexes its source and hands both to Parser, whose Run reads the
// top level and descends through TextOrAction, Action, Control and Pipeline to commands and
// operands, with parentheses leading back into Pipeline. The bodies of define and block become
// trees of their own through ParseBody and AddTree. The methods share the token index, the stack
// of visible variables and two depth counters. The first error is kept in err_, and the loops stop
// once ok() is false.
bool ContainsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// A text's first n characters (not bytes), for messages.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // Steps over one lead byte; the inner loop then takes its continuation bytes, so the cut does
    // not fall inside a character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

std::string Describe(const Token& t) {
  switch (t.type) {
    case Tok::Eof:
      return "EOF";
    case Tok::Error:
      return std::string(t.val);
    default:
      break;
  }
  // Relies on the order of Tok: the keywords are the values from Block on. A new kind that is no
  // keyword has to go before Block, or messages will show it in angle brackets.
  if (t.type >= Tok::Block) return "<" + std::string(t.val) + ">";
  std::string_view head = FirstRunes(t.val, 10);
  if (head.size() < t.val.size()) return text::Quote(head) + "...";
  return text::Quote(t.val);
}

// The value of a character constant such as 'a', '\n' or '\u00e9'.
bool UnquoteChar(std::string_view s, int64_t* out) {
  // Two quotes and at least one byte between them, which also makes reading s[0] below valid.
  if (s.size() < 3 || s.front() != '\'' || s.back() != '\'') return false;
  s = s.substr(1, s.size() - 2);
  auto hexval = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  if (s[0] != '\\') {
    // One UTF-8 encoded character.
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (s.size() != 1 || c == '\'') return false;
      *out = c;
      return true;
    }
    // The lead byte gives the length; continuation bytes and C0 or C1 give 0. Requiring exactly n
    // bytes rejects a constant with two characters in it.
    size_t n = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || s.size() != n || !text::ValidUTF8(s)) return false;
    // For the bytes E2 82 AC, n is 3: E2 & 0F is 2, then 0x82, then 0x20AC, so the result is 8364.
    uint32_t r = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    *out = r;
    return true;
  }
  if (s.size() < 2) return false;
  char e = s[1];
  std::string_view rest = s.substr(2);
  // Reads exactly n digits of the given base. Eight hexadecimal digits just fill 32 bits, so v
  // cannot overflow before the range check.
  auto digits = [&](size_t n, int base, uint32_t max) -> bool {
    if (rest.size() != n) return false;
    uint32_t v = 0;
    for (char h : rest) {
      int d = hexval(h);
      if (d < 0 || d >= base) return false;
      v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    }
    if (v > max || (max == 0x10FFFF && v >= 0xD800 && v < 0xE000)) return false;
    *out = v;
    return true;
  };
  switch (e) {
    case 'x':
      return digits(2, 16, 0xFF);
    case 'u':
      return digits(4, 16, 0x10FFFF);
    case 'U':
      return digits(8, 16, 0x10FFFF);
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      // In an octal escape the character after the backslash is itself a digit, so rest is widened
      // to include it. '\101' gives 64 + 0 + 1 = 65, and '\400' is 256 and refused.
      rest = s.substr(1);
      return digits(3, 8, 0xFF);
    default:
      break;
  }
  // The remaining escapes are a single letter, so anything after it is an error. \" is not among
  // them and fails as well.
  if (!rest.empty()) return false;
  switch (e) {
    case 'a': *out = '\a'; return true;
    case 'b': *out = '\b'; return true;
    case 'f': *out = '\f'; return true;
    case 'n': *out = '\n'; return true;
    case 'r': *out = '\r'; return true;
    case 't': *out = '\t'; return true;
    case 'v': *out = '\v'; return true;
    case '\\': *out = '\\'; return true;
    case '\'': *out = '\''; return true;
    default: return false;
  }
}

// True for a body without nodes or with nothing but white space in its texts. AddTree treats such
// a template as not yet defined.
bool IsEmptyList(const std::vector<Node>& list) {
  for (const auto& n : list) {
    if (n.kind != Node::Kind::Text) return false;
    for (char c : n.text)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// What textOrAction / itemList ended on.
enum class Step { Node, End, Else, Fail };

class Parser {
 public:
  Parser(Program& prog, const std::vector<Token>& toks) : prog_(prog), toks_(toks) {}

  Error Run() {
    Tree main;
    main.name = prog_.name;
    vars_ = {"$"};
    while (ok() && Peek().type != Tok::Eof) {
      if (Peek().type == Tok::LeftDelim) {
        // A define is recognized here, at the top level, and nowhere else. For another action the
        // index goes back to "{{" so that TextOrAction reads it from the start; inside a body, the
        // define keyword ends up in Pipeline as an unexpected token.
        size_t save = i_;
        Next();
        const Token& t = NextNonSpace();
        if (t.type == Tok::Define) {
          ParseDefinition(t);
          continue;
        }
        i_ = save;
      }
      Node n;
      switch (TextOrAction(n)) {
        case Step::Node:
          main.root.push_back(std::move(n));
          break;
        case Step::End:
          Errorf(last_marker_, "unexpected {{end}}");
          break;
        case Step::Else:
          Errorf(last_marker_, "unexpected {{else}}");
          break;
        case Step::Fail:
          break;
      }
    }
    if (!ok()) return err_;
    // The main template goes in last, after the defines it contains. If a define has the same
    // name, a blank main text leaves that define in place, while two bodies with content are an
    // error at position 0.
    AddTree(std::move(main), 0);
    return err_;
  }

 private:
  bool ok() const { return !err_; }

  // ---- tokens ----

  const Token& Peek() const { return toks_[i_]; }
  // The last token (Eof or Error) is never passed: reading it again and
  // again gives it again, and backing up over it stays on it.
  const Token& Next() {
    const Token& t = toks_[i_];
    // Remembers whether the index really moved, so that Backup does not step back from the last
    // token.
    advanced_ = i_ + 1 < toks_.size();
    if (advanced_) ++i_;
    return t;
  }
  void Backup() {
    // Undoes one Next and must follow it directly: a second call does nothing, and spaces skipped
    // in between would put the index in the wrong place.
    if (advanced_) --i_;
    advanced_ = false;
  }
  // Consumes the spaces for good. The loop needs no bounds check because the list ends in Eof or
  // Error, not in a Space. Where adjacency matters, use Peek instead.
  const Token& PeekNonSpace() {
    while (toks_[i_].type == Tok::Space) ++i_;
    return toks_[i_];
  }
  const Token& NextNonSpace() {
    PeekNonSpace();
    return Next();
  }

  // ---- errors ----

  template <class... A>
  void Errorf(size_t pos, std::string_view format, const A&... args) {
    // Later errors are often consequences of the first, so the first one stands.
    if (err_) return;
    err_ = Error::New("template: " + Location(prog_, pos) + ": " + Sprintf(format, args...));
  }
  void Unexpected(const Token& t, std::string_view context) {
    // The lexer's own message is passed on as it is, without "unexpected ... in ...".
    if (t.type == Tok::Error) {
      Errorf(t.pos, "%s", t.val);
      return;
    }
    Errorf(t.pos, "unexpected %s in %s", Describe(t), context);
  }
  bool Expect(Tok type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) {
      Unexpected(t, context);
      return false;
    }
    return true;
  }
  // Bounds the recursion of the parser. With a limit of 1, {{if .A}} passes and {{if (.A)}} fails,
  // as the parenthesis is a second level. The counter is raised even on refusal; after a success
  // the caller must lower depth_ again.
  bool Deeper(size_t pos) {
    if (++depth_ > prog_.options.max_parse_depth) {
      Errorf(pos, "nesting deeper than %d levels", prog_.options.max_parse_depth);
      return false;
    }
    return true;
  }

  bool HasVar(std::string_view name) const {
    for (const auto& v : vars_)
      if (v == name) return true;
    return false;
  }

  // ---- templates ----

  void AddTree(Tree t, size_t pos) {
    auto it = prog_.trees.find(t.name);
    if (it == prog_.trees.end()) {
      // The key is copied out first, as t is moved from in the same call.
      std::string name = t.name;
      prog_.trees.emplace(std::move(name), std::move(t));
      return;
    }
    // A blank definition gives way to a later one of the same name. In the other order, a blank
    // newcomer is dropped without an error and the existing body stays.
    if (IsEmptyList(it->second.root)) {
      it->second = std::move(t);
      return;
    }
    if (!IsEmptyList(t.root)) Errorf(pos, "multiple definition of template %q", t.name);
  }

  bool TemplateName(const Token& t, std::string_view context, std::string* name) {
    if (t.type != Tok::String && t.type != Tok::RawString) {
      Unexpected(t, context);
      return false;
    }
    // The token still has its quotes and escapes; the tree is stored under the decoded name.
    auto s = text::Unquote(t.val);
    if (!s) {
      Errorf(t.pos, "invalid string literal %s", t.val);
      return false;
    }
    *name = std::move(*s);
    return true;
  }

  // The body of a define or block: a template of its own, with only "$".
  bool ParseBody(size_t pos, std::string_view context, std::vector<Node>* body) {
    // Variables and ranges around a block do not reach into its body: an outer $x is undefined
    // there, and a {{break}} cannot leave a range outside the block.
    std::vector<std::string> saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    bool good = Deeper(pos);
    Step s = good ? ItemList(*body) : Step::Fail;
    // Lowered even when Deeper refused, since Deeper had already counted the level.
    --depth_;
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    if (s == Step::Else) Errorf(last_marker_, "unexpected {{else}} in %s", context);
    return ok();
  }

  void ParseDefinition(const Token& define) {
    constexpr std::string_view context = "define clause";
    Tree t;
    if (!TemplateName(NextNonSpace(), context, &t.name)) return;
    if (!Expect(Tok::RightDelim, context)) return;
    if (!ParseBody(define.pos, context, &t.root)) return;
    // Reached once the whole body has parsed, so a failed definition leaves no partial tree
    // behind.
    AddTree(std::move(t), define.pos);
  }

  // ---- lists and actions ----

  Step TextOrAction(Node& out) {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::Text:
        out.kind = Node::Kind::Text;
        out.pos = t.pos;
        out.end = t.pos + t.val.size();
        out.text = std::string(t.val);
        return Step::Node;
      case Tok::LeftDelim:
        return Action(out, t.pos);
      default:
        Unexpected(t, "input");
        return Step::Fail;
    }
  }

  Step ItemList(std::vector<Node>& list) {
    while (ok()) {
      // This list belongs to a control, define or block, so the text may not end before its
      // {{end}}.
      if (PeekNonSpace().type == Tok::Eof) {
        Errorf(Peek().pos, "unexpected EOF");
        return Step::Fail;
      }
      Node n;
      Step s = TextOrAction(n);
      // The {{end}} or {{else}} that stops the list is already consumed, and last_marker_ holds
      // its position for the caller's messages.
      if (s != Step::Node) return s;
      list.push_back(std::move(n));
    }
    return Step::Fail;
  }

  Step Action(Node& out, size_t start) {
    const Token& t = NextNonSpace();
    out.pos = start;
    switch (t.type) {
      case Tok::Block:
        return BlockControl(out, t) ? Step::Node : Step::Fail;
      case Tok::Break:
      case Tok::Continue: {
        bool brk = t.type == Tok::Break;
        std::string_view word = brk ? "{{break}}" : "{{continue}}";
        const Token& n = NextNonSpace();
        if (n.type != Tok::RightDelim) {
          Unexpected(n, word);
          return Step::Fail;
        }
        // Inside the body of a block this counter starts at 0 again, even if the block stands in a
        // range.
        if (range_depth_ == 0) {
          Errorf(t.pos, "%s outside {{range}}", word);
          return Step::Fail;
        }
        out.kind = brk ? Node::Kind::Break : Node::Kind::Continue;
        out.end = n.pos + n.val.size();
        return Step::Node;
      }
      case Tok::Else: {
        last_marker_ = start;
        // "else if" and "else with": the keyword is left for the control.
        Tok p = PeekNonSpace().type;
        // Control finds the keyword with PeekNonSpace and goes on with its pipeline.
        if (p == Tok::If || p == Tok::With) return Step::Else;
        return Expect(Tok::RightDelim, "else") ? Step::Else : Step::Fail;
      }
      case Tok::End:
        last_marker_ = start;
        return Expect(Tok::RightDelim, "end") ? Step::End : Step::Fail;
      case Tok::If:
        return Control(out, Node::Kind::If, "if") ? Step::Node : Step::Fail;
      case Tok::Range:
        return Control(out, Node::Kind::Range, "range") ? Step::Node : Step::Fail;
      case Tok::With:
        return Control(out, Node::Kind::With, "with") ? Step::Node : Step::Fail;
      case Tok::TemplateKw:
        return TemplateControl(out) ? Step::Node : Step::Fail;
      default:
        break;
    }
    // The token just read is the first of the pipeline, so it goes back.
    Backup();
    out.kind = Node::Kind::Action;
    out.pipe = Pipeline("command", Tok::RightDelim);
    if (!ok()) return Step::Fail;
    // Pipeline has just consumed the "}}", which makes it the token before i_; 2 is its length.
    out.end = toks_[i_ - 1].pos + 2;
    return Step::Node;
  }

  // if, range and with: pipeline, list, optional else, end. A chain of
  // "else if" (or "else with") is parsed in a loop into nested nodes, each
  // the only node of the else list of the one before.
  bool Control(Node& out, Node::Kind kind, std::string_view context) {
    out.kind = kind;
    // Everything declared from here on, in the pipelines or the branches, goes out of scope at the
    // end of the whole chain.
    size_t mark = vars_.size();
    if (!Deeper(out.pos)) return false;
    // Because the chain is followed in a loop, a long run of "else if" costs one nesting level
    // rather than one per branch.
    Node* cur = &out;
    for (;;) {
      cur->pipe = Pipeline(context, Tok::RightDelim);
      if (!ok()) break;
      cur->end = toks_[i_ - 1].pos + 2;
      // The pipeline's variables are seen by the branches that follow;
      // those declared inside a branch end with it.
      size_t scope = vars_.size();
      // Raised for the main list alone. In the {{else}} of a range, {{break}} therefore refers to
      // an enclosing range, or is an error if there is none.
      if (kind == Node::Kind::Range) ++range_depth_;
      Step s = ItemList(cur->list);
      if (kind == Node::Kind::Range) --range_depth_;
      // After {{if $x := .A}}{{$y := 1}}{{else}}, $y is gone and $x is still visible.
      vars_.resize(scope);
      if (s != Step::Else) break;
      Tok p = PeekNonSpace().type;
      if (p == Tok::If || p == Tok::With) {
        const Token& kw = Next();
        Node::Kind got = p == Tok::If ? Node::Kind::If : Node::Kind::With;
        // An if continues with "else if" and a with with "else with"; mixing them is refused, and
        // a range takes neither.
        if (got != kind) {
          Errorf(kw.pos, "unexpected %s after {{else}} in %s", Describe(kw), context);
          break;
        }
        cur->else_list.emplace_back();
        // The pointer stays valid because nothing more is added to this else list: from here on
        // the loop works on the nested node.
        Node* nested = &cur->else_list.back();
        nested->kind = got;
        nested->pos = last_marker_;
        cur = nested;
        continue;
      }
      // A plain {{else}} is the last branch, so a further one is an error. One {{end}} closes the
      // chain however many branches it has.
      if (ItemList(cur->else_list) == Step::Else) Errorf(last_marker_, "expected end; found {{else}}");
      break;
    }
    vars_.resize(mark);
    --depth_;
    return ok();
  }

  bool TemplateControl(Node& out) {
    constexpr std::string_view context = "template clause";
    out.kind = Node::Kind::Template;
    if (!TemplateName(NextNonSpace(), context, &out.text)) return false;
    // The argument is optional here, and out.pipe stays null without one. A block, in contrast,
    // must have it.
    if (NextNonSpace().type != Tok::RightDelim) {
      Backup();
      out.pipe = Pipeline(context, Tok::RightDelim);
      if (!ok()) return false;
    }
    out.end = toks_[i_ - 1].pos + 2;
    return true;
  }

  bool BlockControl(Node& out, const Token& block) {
    constexpr std::string_view context = "block clause";
    // A block is stored as a call of a template plus the definition of that template, so it needs
    // no node kind of its own.
    out.kind = Node::Kind::Template;
    if (!TemplateName(NextNonSpace(), context, &out.text)) return false;
    out.pipe = Pipeline(context, Tok::RightDelim);
    if (!ok()) return false;
    out.end = toks_[i_ - 1].pos + 2;
    Tree t;
    t.name = out.text;
    if (!ParseBody(block.pos, context, &t.root)) return false;
    // The usual rule for duplicates applies: a block with content whose name already has a body
    // with content is an error.
    AddTree(std::move(t), block.pos);
    return ok();
  }

  // ---- pipelines ----

  std::unique_ptr<Pipe> Pipeline(std::string_view context, Tok end) {
    auto pipe = std::make_unique<Pipe>();
    pipe->pos = PeekNonSpace().pos;
    // Declarations: "$x :=", "$x =", and in range "$i, $e :=".
    if (PeekNonSpace().type == Tok::Variable) {
      // A leading variable may also be a plain operand, as in {{$x.Name}}. Then the index returns
      // to it and the command loop reads it again, with the spaces that were skipped.
      size_t save = i_;
      const Token& v = Next();
      const Token& n = PeekNonSpace();
      if (n.type == Tok::Declare || n.type == Tok::Assign) {
        Next();
        pipe->is_assign = n.type == Tok::Assign;
        pipe->decl.emplace_back(v.val);
      } else if (n.type == Tok::Char && n.val == ",") {
        Next();
        // The context is more than message text here: the exact word "range" is what permits a
        // second variable.
        if (context != "range") {
          Errorf(n.pos, "too many declarations in %s", context);
          return pipe;
        }
        const Token& w = NextNonSpace();
        if (w.type != Tok::Variable) {
          Errorf(w.pos, "range can only initialize variables");
          return pipe;
        }
        const Token& op = NextNonSpace();
        if (op.type != Tok::Declare && op.type != Tok::Assign) {
          Unexpected(op, "range declaration");
          return pipe;
        }
        pipe->is_assign = op.type == Tok::Assign;
        pipe->decl.emplace_back(v.val);
        pipe->decl.emplace_back(w.val);
      } else {
        i_ = save;
      }
      // Assignment needs variables that exist already, whereas := may declare a name again.
      if (pipe->is_assign) {
        for (const auto& d : pipe->decl)
          if (!HasVar(d)) {
            Errorf(v.pos, "undefined variable %q", d);
            return pipe;
          }
      }
    }
    bool need_command = false;
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        // ParseCommand reports a trailing "|", so {{.A | }} arrives here with need_command set.
        if (need_command) {
          Errorf(t.pos, "missing command after | in %s", context);
          return pipe;
        }
        pipe->end = t.pos + t.val.size();
        break;
      }
      switch (t.type) {
        case Tok::Bool:
        case Tok::CharConstant:
        case Tok::Complex:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Identifier:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LeftParen: {
          // ParseCommand reads its operands from the first token, which was consumed by the test
          // above.
          Backup();
          Command cmd;
          need_command = ParseCommand(cmd);
          if (!ok()) return pipe;
          pipe->cmds.push_back(std::move(cmd));
          continue;
        }
        default:
          Unexpected(t, context);
          return pipe;
      }
    }
    if (pipe->cmds.empty()) {
      Errorf(pipe->pos, "missing value for %s", context);
      return pipe;
    }
    // Stages after the first must start with something that could be called. {{.A | 2}} fails with
    // stage 2 in the message, since k counts from 0.
    for (size_t k = 1; k < pipe->cmds.size(); ++k) {
      const Operand& first = pipe->cmds[k].args[0];
      if (first.kind == Operand::Kind::Dot || first.kind == Operand::Kind::Nil ||
          first.kind == Operand::Kind::Constant) {
        Errorf(first.pos, "non executable command in pipeline stage %d", k + 1);
        return pipe;
      }
    }
    // Declared names become visible after the commands are parsed, so in {{$x := $x}} the right
    // side means an earlier $x, or is an error without one.
    if (!pipe->is_assign)
      for (const auto& d : pipe->decl) vars_.push_back(d);
    return pipe;
  }

  // One command: operands separated by spaces. true when it ended with "|".
  bool ParseCommand(Command& cmd) {
    cmd.pos = PeekNonSpace().pos;
    bool piped = false;
    for (;;) {
      PeekNonSpace();
      Operand op;
      // A missing operand is no error in itself: in "f | g" the space before "|" starts another
      // round that finds none.
      if (ParseOperand(op)) cmd.args.push_back(std::move(op));
      if (!ok()) return false;
      const Token& t = Next();
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        // The closing token is left for Pipeline, which compares it with the end it expects.
        Backup();
      } else if (t.type == Tok::Pipe) {
        piped = true;
      } else {
        // Operands need a space between them, so a literal directly after another ends up here.
        Unexpected(t, "operand");
        return false;
      }
      cmd.end = t.pos;
      break;
    }
    // Pipeline reads args[0] of later stages without a check, so a command may not be left empty.
    if (cmd.args.empty()) Errorf(cmd.pos, "empty command");
    return piped;
  }

  // A term with the fields that follow it; false when there is no operand.
  bool ParseOperand(Operand& op) {
    // False has two meanings: an error was recorded, or there was no operand and the token was put
    // back. The caller tells them apart with ok().
    if (!ParseTerm(op)) return false;
    // Peek sees spaces, so in ".A .B" the second field is left to become an operand of its own.
    if (Peek().type != Tok::Field) return true;
    std::vector<std::string> fields;
    while (Peek().type == Tok::Field) {
      const Token& f = Next();
      fields.emplace_back(f.val.substr(1));
      op.end = f.pos + f.val.size();
    }
    switch (op.kind) {
      case Operand::Kind::Field:
      case Operand::Kind::Variable:
        // ParseTerm has already stored the first name of a field, so ".A.B" ends up as A, B in one
        // operand.
        for (auto& f : fields) op.fields.push_back(std::move(f));
        return true;
      case Operand::Kind::Constant:
      case Operand::Kind::Nil:
      case Operand::Kind::Dot:
        // The field tokens are adjacent, so going back by their number finds the first one, and
        // the quoted term stops right before it: for nil.A.B it is "nil".
        Errorf(op.pos, "unexpected . after term %q",
               std::string_view(prog_.source).substr(op.pos, toks_[i_ - fields.size()].pos - op.pos));
        return false;
      default: {
        Operand chain;
        chain.kind = Operand::Kind::Chain;
        chain.pos = op.pos;
        chain.end = op.end;
        chain.fields = std::move(fields);
        // A function or parenthesized pipeline has no place for fields, so it is moved into the
        // base of a new Chain. The span has to be copied before that move.
        chain.base = std::make_unique<Operand>(std::move(op));
        op = std::move(chain);
        return true;
      }
    }
  }

  bool ParseTerm(Operand& op) {
    const Token& t = NextNonSpace();
    op.pos = t.pos;
    op.end = t.pos + t.val.size();
    switch (t.type) {
      case Tok::Identifier: {
        std::string name(t.val);
        // The caller's functions are looked up first, so one of them can replace a built-in of the
        // same name.
        auto it = prog_.options.funcs.find(name);
        if (it != prog_.options.funcs.end()) {
          // Points into the Program's own options, whose function table must therefore stay
          // unchanged while the trees are in use.
          op.custom = &it->second;
        } else {
          op.builtin = FindBuiltin(name);
          if (op.builtin < 0) {
            Errorf(t.pos, "function %q not defined", name);
            return false;
          }
        }
        op.kind = Operand::Kind::Func;
        op.name = std::move(name);
        return true;
      }
      case Tok::Dot:
        op.kind = Operand::Kind::Dot;
        return true;
      case Tok::Nil:
        op.kind = Operand::Kind::Nil;
        return true;
      case Tok::Variable:
        // Scope is checked during parsing. "$" passes because each list of variables starts with
        // it.
        if (!HasVar(t.val)) {
          Errorf(t.pos, "undefined variable %q", t.val);
          return false;
        }
        op.kind = Operand::Kind::Variable;
        op.name = std::string(t.val);
        return true;
      case Tok::Field:
        op.kind = Operand::Kind::Field;
        op.fields.emplace_back(t.val.substr(1));
        return true;
      case Tok::Bool:
        op.kind = Operand::Kind::Constant;
        op.constant = Value(t.val == "true");
        return true;
      case Tok::CharConstant:
      case Tok::Complex:
      case Tok::Number:
        op.kind = Operand::Kind::Constant;
        return ParseNumber(t, op);
      case Tok::LeftParen: {
        if (!Deeper(t.pos)) return false;
        op.kind = Operand::Kind::Pipe;
        // The pipeline inside goes through the same code and differs in its end token. A recorded
        // error makes the skipped depth bookkeeping irrelevant.
        op.pipe = Pipeline("parenthesized pipeline", Tok::RightParen);
        --depth_;
        if (!ok()) return false;
        op.end = toks_[i_ - 1].pos + 1;
        return true;
      }
      case Tok::String:
      case Tok::RawString: {
        auto s = text::Unquote(t.val);
        if (!s) {
          Errorf(t.pos, "invalid string literal %s", t.val);
          return false;
        }
        op.kind = Operand::Kind::Constant;
        op.constant = Value(std::move(*s));
        return true;
      }
      default:
        // No operand starts here. The token returns to ParseCommand, which decides whether it may
        // follow.
        Backup();
        return false;
    }
  }

  // Number literals become an int when they are integers written as such,
  // else a float; an integer too large for int is an error when it is used.
  bool ParseNumber(const Token& t, Operand& op) {
    std::string_view s = t.val;
    if (t.type == Tok::CharConstant) {
      int64_t r = 0;
      if (!UnquoteChar(s, &r)) {
        Errorf(t.pos, "malformed character constant: %s", s);
        return false;
      }
      // A character constant becomes the integer of its code, 97 for 'a'.
      op.constant = Value(r);
      return true;
    }
    // A literal like 2i comes from the lexer as a plain Number, so the suffix has to be tested
    // besides the token type.
    if (t.type == Tok::Complex || (!s.empty() && s.back() == 'i')) {
      Errorf(t.pos, "complex numbers are not supported: %s", s);
      return false;
    }
    bool is_int = false, is_uint = false, is_float = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    if (auto r = text::ParseUint(s)) {
      is_uint = true;
      u = *r;
    }
    if (auto r = text::ParseInt(s)) {
      is_int = true;
      i = *r;
    }
    if (is_int || is_uint) {
      is_float = true;
    } else if (auto r = text::ParseFloat(s)) {
      // Digits that are neither a valid int nor a valid uint but do parse as a float, without a
      // point or exponent, are an integer too large for both.
      if (!ContainsAny(s, ".eEpP")) {
        Errorf(t.pos, "integer overflow: %q", s);
        return false;
      }
      is_float = true;
      f = *r;
      // The range test comes first because casting a double outside int64_t is undefined. The
      // upper bound is exclusive: 2^63 is a valid double but one more than the largest int64_t.
      if (std::isfinite(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0 &&
          static_cast<double>(static_cast<int64_t>(f)) == f) {
        is_int = true;
        i = static_cast<int64_t>(f);
      }
    }
    if (!is_int && !is_uint && !is_float) {
      Errorf(t.pos, "illegal number syntax: %q", s);
      return false;
    }
    // In 0x1E the E is a digit and not an exponent; without this test the next condition would
    // turn the literal into a float.
    bool hex_int = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && !ContainsAny(s, "pP");
    if (is_float && !hex_int && ContainsAny(s, ".eEpP")) {
      // A literal written with a point or exponent stays a float even when its value is whole: 1e3
      // is 1000.0, not the int 1000.
      op.constant = Value(is_int ? static_cast<double>(i) : is_uint ? static_cast<double>(u) : f);
    } else if (is_int) {
      op.constant = Value(i);
    } else {
      // Fits uint but not int. The text is kept so that the error can name the literal if it is
      // ever used.
      op.overflow = std::string(s);
    }
    return true;
  }

  Program& prog_;
  const std::vector<Token>& toks_;
  size_t i_ = 0;
  bool advanced_ = false;
  // Used as a stack: declarations are pushed and a scope ends by cutting the list back to its
  // earlier size. A name declared twice is in it twice.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
  size_t last_marker_ = 0;  // position of the last {{end}} or {{else}}
  Error err_;
};

}  // namespace

std::string Location(const Program& p, size_t pos) {
  std::string_view src = p.source;
  // A position past the end is reported as the end of the text.
  if (pos > src.size()) pos = src.size();
  size_t line = 1, line_start = 0;
  for (size_t k = 0; k < pos; ++k)
    if (src[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  // Line and column count from 1, the column in bytes. In "a\n{{x", position 2 has line_start 2
  // and gives 2:1.
  return Sprintf("%s:%d:%d", p.name, line, pos - line_start + 1);
}

}  // namespace quorel::tmpl::detail

namespace quorel::tmpl {

Result<Template> Template::Parse(std::string_view name, std::string_view text, Options options) {
  auto prog = std::make_shared<detail::Program>();
  prog->name = std::string(name);
  // The copy comes before lexing because the tokens are views into it, and messages still need it
  // later.
  prog->source = std::string(text);
  prog->options = std::move(options);
  // A limit of zero or less would refuse even the first {{if}} or {{define}}.
  if (prog->options.max_parse_depth < 1) prog->options.max_parse_depth = 1;
  // Has to live as long as toks, whose Error token points into it.
  std::string lex_err;
  // A lexing error is not tested here: it sits at the end of the tokens, and the parser reports it
  // on getting there, unless it meets an earlier error of its own.
  std::vector<detail::Token> toks = detail::Lex(prog->source, lex_err);
  detail::Parser parser(*prog, toks);
  if (Error e = parser.Run()) return Fail(std::move(e));
  // The tokens end with this call; the trees hold their own strings, so the Template needs just
  // the Program.
  return Template(std::move(prog));
}

}  // namespace quorel::tmpl
