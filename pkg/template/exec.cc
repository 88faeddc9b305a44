// Executes a parsed template over a Value.

#include "core/format.h"
#include "template/internal.h"

namespace quorel::tmpl::detail {

namespace {

using K = Value::Kind;

// Tells the walkers how a node list ended. Break and Continue climb out of nested Walk calls until
// the loop body in WalkRangeBody takes them, and WalkTemplate turns them into Normal so that they
// cannot leave the called template. Fail goes with an error kept in Exec::err_ and unwinds the
// whole run.
enum class Flow { Normal, Break, Continue, Fail };

// For a variadic function min is a lower bound, otherwise it is the exact count. A value piped in
// counts as an argument, so x | len gives len its one argument.
struct Arity {
  int min;
  bool variadic;
};
// In the order of Builtin.
constexpr Arity kArity[] = {
    {1, true},  {1, true},  {1, false}, {1, false}, {1, true}, {1, true},
    {0, true},  {0, true},  {1, true},  {1, true},  {2, false}, {2, false},
    {2, false}, {2, false}, {2, false}, {0, true},  {0, true},
};

// The source of a node for messages: at most 20 characters.
std::string Context(std::string_view src, size_t pos, size_t end) {
  // Positions past the source collapse to an empty range instead of making substr throw. The
  // callers pass (0, 0) for the root list, which also ends up as an empty context.
  if (pos > src.size()) pos = src.size();
  if (end > src.size() || end < pos) end = pos;
  std::string_view s = src.substr(pos, end - pos);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  size_t i = 0, count = 0;
  // Counts characters, not bytes: each round takes one lead byte and the UTF-8 continuation bytes
  // (10xxxxxx) after it, so the cut never lands inside a character.
  while (i < s.size() && count < 20) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  if (i < s.size()) return std::string(s.substr(0, i)) + "...";
  return std::string(s);
}

// A value in a message: its printed form, cut after 60 bytes.
std::string Short(const Value& v) {
  std::string s = v.String();
  if (s.size() <= 60) return s;
  // Moves back from byte 60 to the start of a character. If a three-byte character fills bytes 59
  // to 61, s[60] is a continuation byte, cut becomes 59 and the whole character is dropped.
  size_t cut = 60;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s + "...";
}

// Walks the node tree and appends to out_. The Walk functions handle control flow and return a
// Flow; the Eval functions compute values and return false on failure. Either way the first
// failure is kept in err_, and callers must return at once when they see one. vars_ is a stack
// that blocks truncate on exit, while depth_ and steps_ bound recursion and total work. An object
// serves a single Run, since the counters and the error are not reset, and the program and output
// string must outlive it.
class Exec {
 public:
  Exec(const Program& p, std::string& out) : prog_(p), opts_(p.options), out_(out) {}

  // $ sits at the bottom of the stack and holds the data of the current template. The result of
  // Walk can be dropped because a failure has already been stored in err_.
  Error Run(const Tree& t, const Value& data) {
    tree_ = &t;
    vars_.clear();
    vars_.emplace_back("$", data);
    Walk(data, t.root, 0, 0);
    return err_;
  }

 private:
  // ---- errors and limits ----

  template <class... A>
  bool Failf(size_t pos, size_t end, std::string_view format, const A&... args) {
    return FailWrap(Error(), pos, end, format, args...);
  }
  // Builds the message from the location, the current template name and a source excerpt, then
  // keeps cause reachable through Error::Wrap if there is one. Returns false so that callers can
  // write return Failf(...) in functions that report success as true.
  template <class... A>
  bool FailWrap(Error cause, size_t pos, size_t end, std::string_view format, const A&... args) {
    // The first error wins; a later one met while unwinding must not replace it.
    if (err_) return false;
    std::string text = Sprintf("template: %s: executing %q at <%s>: ", Location(prog_, pos), tree_->name,
                               Context(prog_.source, pos, end));
    text += Sprintf(format, args...);
    err_ = cause ? Error::Wrap(std::move(text), std::move(cause)) : Error::New(std::move(text));
    return false;
  }

  // Pairs with Leave on the success path. Failing paths may skip Leave, because a failure ends the
  // run and depth_ is not used again. With a limit of 100, the 101st nested level fails.
  bool Enter(size_t pos, size_t end) {
    if (++depth_ > opts_.max_exec_depth)
      return Failf(pos, end, "exceeded maximum template depth (%d)", opts_.max_exec_depth);
    return true;
  }
  void Leave() { --depth_; }

  // Charged for each node, each command and each range iteration. The charge per iteration is what
  // stops a range over a huge integer with an empty body, which would otherwise walk no nodes.
  bool Count(size_t pos, size_t end) {
    if (++steps_ > opts_.max_steps)
      return Failf(pos, end, "execution exceeded the limit of %d steps", opts_.max_steps);
    return true;
  }

  // Runs after the append, so out_ can pass the limit by one piece before the run fails.
  // ExecuteTemplate then returns the error and not the partial output.
  bool CheckOutput(size_t pos, size_t end) {
    if (out_.size() > opts_.max_output)
      return Failf(pos, end, "output exceeds the limit of %d bytes", opts_.max_output);
    return true;
  }

  // ---- variables ----

  const Value* Var(std::string_view name) const {
    // Searching from the top of the stack lets an inner declaration hide an outer one of the same
    // name.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  }
  // Assigns to the innermost variable of that name in place. A change to an outer variable
  // therefore survives the end of a block, which truncates just the entries added inside it.
  bool SetVar(std::string_view name, Value v, size_t pos, size_t end) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) {
        it->second = std::move(v);
        return true;
      }
    return Failf(pos, end, "undefined variable: %s", name);
  }

  // ---- walking ----

  // Walks a list of nodes; (pos, end) is the action that holds it.
  Flow Walk(const Value& dot, const std::vector<Node>& list, size_t pos, size_t end) {
    if (!Enter(pos, end)) return Flow::Fail;
    Flow f = Flow::Normal;
    for (const Node& n : list) {
      f = WalkNode(dot, n);
      if (f != Flow::Normal) break;
    }
    Leave();
    return f;
  }

  Flow WalkNode(const Value& dot, const Node& n) {
    if (!Count(n.pos, n.end)) return Flow::Fail;
    switch (n.kind) {
      case Node::Kind::Text:
        out_ += n.text;
        return CheckOutput(n.pos, n.end) ? Flow::Normal : Flow::Fail;
      case Node::Kind::Action: {
        Value v;
        if (!EvalPipeline(dot, *n.pipe, v, true)) return Flow::Fail;
        // An action that declares or assigns variables prints nothing.
        if (n.pipe->decl.empty()) {
          if (v.kind() == K::Text)
            out_ += v.AsText();
          else
            v.AppendTo(out_);
          if (!CheckOutput(n.pos, n.end)) return Flow::Fail;
        }
        return Flow::Normal;
      }
      case Node::Kind::If:
      case Node::Kind::With:
        return WalkIfOrWith(dot, n);
      case Node::Kind::Range:
        return WalkRange(dot, n);
      case Node::Kind::Template:
        return WalkTemplate(dot, n);
      case Node::Kind::Break:
        return Flow::Break;
      case Node::Kind::Continue:
        return Flow::Continue;
    }
    return Flow::Normal;
  }

  // An if or with and its chain of "else if" / "else with".
  Flow WalkIfOrWith(const Value& dot, const Node& first) {
    // Taken before the first condition, so variables declared by any condition in the chain stay
    // visible to the later branches and vanish together at the end.
    size_t mark = vars_.size();
    Flow f = Flow::Normal;
    const Node* n = &first;
    for (;;) {
      Value v;
      if (!EvalPipeline(dot, *n->pipe, v, true)) {
        f = Flow::Fail;
        break;
      }
      if (v.Truth()) {
        // Only with replaces the dot, and only in its main branch; the else branch keeps the outer
        // dot.
        f = Walk(n->kind == Node::Kind::With ? v : dot, n->list, n->pos, n->end);
        break;
      }
      // An else list that is a lone if or with continues in this loop instead of through Walk. A
      // long chain of else-ifs thus costs no extra depth and does not run into max_exec_depth.
      if (n->else_list.size() == 1 &&
          (n->else_list[0].kind == Node::Kind::If || n->else_list[0].kind == Node::Kind::With)) {
        n = &n->else_list[0];
        continue;
      }
      if (!n->else_list.empty()) f = Walk(dot, n->else_list, n->pos, n->end);
      break;
    }
    vars_.resize(mark);
    return f;
  }

  // Wraps the body so that its many return paths share a single place that restores the variable
  // stack.
  Flow WalkRange(const Value& dot, const Node& n) {
    size_t mark = vars_.size();
    Flow result = WalkRangeBody(dot, n);
    vars_.resize(mark);
    return result;
  }

  Flow WalkRangeBody(const Value& dot, const Node& n) {
    const Pipe& pipe = *n.pipe;
    Value val;
    // Passes declare as false because the loop variables receive one element at a time, not the
    // whole value being ranged over.
    if (!EvalPipeline(dot, pipe, val, false)) return Flow::Fail;
    size_t decl_mark = vars_.size();
    // New variables start out holding the whole value. They are overwritten on each iteration, but
    // keep it in the else list when there was nothing to iterate over.
    if (!pipe.is_assign)
      for (const auto& d : pipe.decl) vars_.emplace_back(d, val);
    size_t iter_mark = vars_.size();
    // One iteration; false ends the loop (break or failure).
    bool failed = false;
    auto one = [&](Value index, const Value& elem) -> bool {
      if (!Count(n.pos, n.end)) {
        failed = true;
        return false;
      }
      if (!pipe.decl.empty()) {
        // Looked up afresh on each iteration: the body may push variables and make vars_
        // reallocate, which would leave pointers from an earlier round dangling.
        Value* slots[2] = {nullptr, nullptr};
        for (size_t k = 0; k < pipe.decl.size(); ++k) {
          if (pipe.is_assign) {
            for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
              if (it->first == pipe.decl[k]) {
                slots[k] = &it->second;
                break;
              }
          } else {
            slots[k] = &vars_[decl_mark + k].second;
          }
        }
        // A single variable takes the element; with two, the first takes the index or key and the
        // second the element. Over a list of a and b, the second round sets them to 1 and b.
        if (pipe.decl.size() == 1) {
          if (slots[0]) *slots[0] = elem;
        } else {
          if (slots[0]) *slots[0] = std::move(index);
          if (slots[1]) *slots[1] = elem;
        }
      }
      Flow f = Walk(elem, n.list, n.pos, n.end);
      // Drops what the body declared but keeps the loop variables, which lie between decl_mark and
      // iter_mark.
      vars_.resize(iter_mark);
      if (f == Flow::Fail) failed = true;
      return f == Flow::Normal || f == Flow::Continue;
    };
    bool any = false;
    switch (val.kind()) {
      case K::List: {
        // A reference into val, which stays untouched for the whole loop, so the body may reassign
        // the variable the list came from.
        const List& l = val.AsList();
        any = !l.empty();
        for (size_t k = 0; k < l.size(); ++k)
          if (!one(Value(static_cast<int64_t>(k)), l[k])) break;
        break;
      }
      case K::Map: {
        const Map& m = val.AsMap();
        any = !m.empty();
        for (const auto& [key, elem] : m)
          if (!one(Value(key), elem)) break;
        break;
      }
      case K::Int:
      case K::Uint: {
        if (pipe.decl.size() > 1) {
          Failf(pipe.pos, pipe.end, "can't use %s to iterate over more than one variable", Short(val));
          return Flow::Fail;
        }
        if (val.kind() == K::Int) {
          // Counts from 0 up to, but not including, the value: 3 gives 0, 1, 2. Zero and negative
          // numbers give no iterations and select the else list.
          any = val.AsInt() > 0;
          for (int64_t k = 0; k < val.AsInt(); ++k)
            if (!one(Value(k), Value(k))) break;
        } else {
          any = val.AsUint() > 0;
          for (uint64_t k = 0; k < val.AsUint(); ++k)
            if (!one(Value(k), Value(k))) break;
        }
        break;
      }
      // An absent or null value counts as empty, not as an error, so the else list runs.
      case K::Missing:
      case K::Null:
        break;
      default:
        Failf(pipe.pos, pipe.end, "range can't iterate over %s", Short(val));
        return Flow::Fail;
    }
    // Tells a failure apart from a break, since both end the loop early. After a break the range
    // is finished normally, and any is true, so the else list is skipped.
    if (failed) return Flow::Fail;
    if (!any && !n.else_list.empty()) return Walk(dot, n.else_list, n.pos, n.end);
    return Flow::Normal;
  }

  Flow WalkTemplate(const Value& dot, const Node& n) {
    auto it = prog_.trees.find(n.text);
    if (it == prog_.trees.end()) {
      Failf(n.pos, n.end, "no such template %q", n.text);
      return Flow::Fail;
    }
    Value data = Value::Missing();
    // Evaluated before tree_ and vars_ change, so the argument sees the caller's variables and its
    // errors name the caller's template.
    if (n.pipe && !EvalPipeline(dot, *n.pipe, data, true)) return Flow::Fail;
    if (!Enter(n.pos, n.end)) return Flow::Fail;
    std::vector<std::pair<std::string_view, Value>> saved;
    // The called template starts with a stack that holds just its own $; the caller's variables
    // are out of reach until the swap back.
    saved.swap(vars_);
    vars_.emplace_back("$", data);
    const Tree* saved_tree = tree_;
    // Error messages take the template name from tree_, so it has to follow the call and be put
    // back afterwards.
    tree_ = &it->second;
    Flow f = Walk(data, it->second.root, n.pos, n.end);
    tree_ = saved_tree;
    vars_.swap(saved);
    Leave();
    return f == Flow::Fail ? Flow::Fail : Flow::Normal;
  }

  // ---- evaluation ----

  bool EvalPipeline(const Value& dot, const Pipe& pipe, Value& out, bool declare) {
    if (!Enter(pipe.pos, pipe.end)) return false;
    Value val;
    bool have = false;
    for (const Command& cmd : pipe.cmds) {
      Value r;
      // A null pointer means that nothing was piped in. This differs from a pointer to a null
      // value, which is a real argument.
      if (!EvalCommand(dot, cmd, have ? &val : nullptr, r)) return false;
      val = std::move(r);
      have = true;
    }
    if (declare) {
      for (const auto& d : pipe.decl) {
        if (pipe.is_assign) {
          if (!SetVar(d, val, pipe.pos, pipe.end)) return false;
        } else {
          vars_.emplace_back(d, val);
        }
      }
    }
    out = std::move(val);
    Leave();
    return true;
  }

  // Returns true when the command has no arguments, neither written nor piped, and otherwise
  // fails. args[0] is the operand itself, so more than one entry means written arguments.
  bool NotAFunction(const Command& cmd, const Value* final) {
    if (cmd.args.size() > 1 || final != nullptr) {
      const Operand& a = cmd.args[0];
      return Failf(a.pos, a.end, "can't give argument to non-function %s",
                   std::string_view(prog_.source).substr(a.pos, a.end - a.pos));
    }
    return true;
  }

  bool Constant(const Operand& op, Value& out) {
    // A number that did not fit is reported when it is evaluated, so one in a branch that is not
    // taken does no harm.
    if (!op.overflow.empty()) return Failf(op.pos, op.end, "%s overflows int", op.overflow);
    out = op.constant;
    return true;
  }

  // final is the value piped in from the previous command, or null for the first. The command must
  // have at least one operand, since args[0] is read without a check and rest is built from what
  // follows it.
  bool EvalCommand(const Value& dot, const Command& cmd, const Value* final, Value& out) {
    if (!Count(cmd.pos, cmd.end)) return false;
    const Operand& first = cmd.args[0];
    std::span<const Operand> rest(cmd.args.data() + 1, cmd.args.size() - 1);
    switch (first.kind) {
      case Operand::Kind::Field:
        return EvalFieldChain(dot, first, first.fields, rest, final, out);
      case Operand::Kind::Chain:
        return EvalChain(dot, first, rest, final, out);
      case Operand::Kind::Func:
        return EvalFunction(dot, first, cmd.pos, cmd.end, rest, final, out);
      case Operand::Kind::Variable:
        return EvalVariable(dot, first, rest, final, out);
      case Operand::Kind::Pipe:
        return NotAFunction(cmd, final) && EvalPipeline(dot, *first.pipe, out, true);
      case Operand::Kind::Dot:
        if (!NotAFunction(cmd, final)) return false;
        out = dot;
        return true;
      case Operand::Kind::Nil:
        return Failf(first.pos, first.end, "nil is not a command");
      case Operand::Kind::Constant:
        return NotAFunction(cmd, final) && Constant(first, out);
    }
    return false;
  }

  // Evaluates an operand in argument position. Unlike in EvalCommand, nil is allowed here and
  // becomes a null value, and a function name is called with no arguments, so a nested call with
  // arguments has to come as a parenthesized pipeline.
  bool EvalArg(const Value& dot, const Operand& op, Value& out) {
    switch (op.kind) {
      case Operand::Kind::Dot:
        out = dot;
        return true;
      case Operand::Kind::Nil:
        out = Value();
        return true;
      case Operand::Kind::Constant:
        return Constant(op, out);
      case Operand::Kind::Field:
        return EvalFieldChain(dot, op, op.fields, {}, nullptr, out);
      case Operand::Kind::Variable:
        return EvalVariable(dot, op, {}, nullptr, out);
      case Operand::Kind::Pipe:
        return EvalPipeline(dot, *op.pipe, out, true);
      case Operand::Kind::Func:
        return EvalFunction(dot, op, op.pos, op.end, {}, nullptr, out);
      case Operand::Kind::Chain:
        return EvalChain(dot, op, {}, nullptr, out);
    }
    return false;
  }

  // Calls a custom or built-in function with the written arguments followed by the piped value.
  // Custom functions get no argument count check here; built-in ones are checked against kArity
  // before an argument is evaluated.
  bool EvalFunction(const Value& dot, const Operand& fn, size_t pos, size_t end, std::span<const Operand> args,
                    const Value* final, Value& out) {
    size_t given = args.size() + (final ? 1 : 0);
    if (fn.custom) {
      std::vector<Value> vals(args.size());
      for (size_t k = 0; k < args.size(); ++k)
        if (!EvalArg(dot, args[k], vals[k])) return false;
      if (final) vals.push_back(*final);
      // Custom functions see null where a key was missing, so they need not know about the Missing
      // kind.
      for (auto& v : vals)
        if (v.IsMissing()) v = Value();
      // Starts as an error so that an exception, swallowed below, leaves this message in place.
      Result<Value> r = Fail(Error::New("the function threw an exception"));
      try {
        r = (*fn.custom)(std::span<const Value>(vals));
      } catch (...) {
        // Callers' functions must not throw; if one does, it is an error here.
      }
      if (!r) return FailWrap(r.error(), pos, end, "error calling %s: %s", fn.name, r.error().Text());
      out = std::move(*r);
      return true;
    }
    auto b = static_cast<Builtin>(fn.builtin);
    const Arity& ar = kArity[fn.builtin];
    if (ar.variadic && given < static_cast<size_t>(ar.min))
      return Failf(pos, end, "wrong number of args for %s: want at least %d got %d", fn.name, ar.min, given);
    if (!ar.variadic && given != static_cast<size_t>(ar.min))
      return Failf(pos, end, "wrong number of args for %s: want %d got %d", fn.name, ar.min, given);
    if (b == Builtin::And || b == Builtin::Or) {
      // Short-circuit: the first argument that decides, else the last one.
      Value v;
      for (const Operand& a : args) {
        if (!EvalArg(dot, a, v)) return false;
        // The or function stops at the first true value and the and function at the first false
        // one; arguments after it are not evaluated. A piped value was computed before the call
        // and is used just when no written argument decides.
        if (v.Truth() == (b == Builtin::Or)) {
          out = std::move(v);
          return true;
        }
      }
      out = final ? *final : std::move(v);
      return true;
    }
    std::vector<Value> vals(args.size());
    for (size_t k = 0; k < args.size(); ++k)
      if (!EvalArg(dot, args[k], vals[k])) return false;
    if (final) vals.push_back(*final);
    Result<Value> r = CallBuiltin(b, vals);
    if (!r) return FailWrap(r.error(), pos, end, "error calling %s: %s", fn.name, r.error().Text());
    // Texts built by functions count against the output limit too, so that
    // a variable doubled in a loop cannot take all memory.
    if (r->kind() == K::Text && r->AsText().size() > opts_.max_output)
      return Failf(pos, end, "result of %s exceeds the limit of %d bytes", fn.name, opts_.max_output);
    out = std::move(*r);
    return true;
  }

  // Evaluates a parenthesized or similar base first and then follows the fields on the result. A
  // literal nil base is refused up front for a clearer message.
  bool EvalChain(const Value& dot, const Operand& op, std::span<const Operand> args, const Value* final,
                 Value& out) {
    if (op.base->kind == Operand::Kind::Nil)
      return Failf(op.pos, op.end, "indirection through explicit nil in %s",
                   std::string_view(prog_.source).substr(op.pos, op.end - op.pos));
    Value base;
    if (!EvalArg(dot, *op.base, base)) return false;
    return EvalFields(base, op, op.fields, args, final, out);
  }

  bool EvalVariable(const Value& dot, const Operand& op, std::span<const Operand> args, const Value* final,
                    Value& out) {
    (void)dot;
    const Value* v = Var(op.name);
    if (!v) return Failf(op.pos, op.end, "undefined variable: %s", op.name);
    if (op.fields.empty()) {
      if (!args.empty() || final)
        return Failf(op.pos, op.end, "can't give argument to non-function %s", op.name);
      out = *v;
      return true;
    }
    // The variable's value is copied at the start of EvalFields, so the pointer into vars_ is not
    // needed beyond that.
    return EvalFields(*v, op, op.fields, args, final, out);
  }

  bool EvalFieldChain(const Value& dot, const Operand& op, const std::vector<std::string>& fields,
                      std::span<const Operand> args, const Value* final, Value& out) {
    return EvalFields(dot, op, fields, args, final, out);
  }

  bool EvalFields(const Value& receiver, const Operand& op, const std::vector<std::string>& fields,
                  std::span<const Operand> args, const Value* final, Value& out) {
    Value cur = receiver;
    for (size_t k = 0; k < fields.size(); ++k) {
      // Arguments belong to the last field. In .a.b 1 the lookup of a is plain and the one of b is
      // told about the argument. The arguments are never evaluated, because fields cannot be
      // called; their presence matters only for the error.
      bool has_args = k + 1 == fields.size() && (!args.empty() || final != nullptr);
      Value next;
      if (!EvalField(fields[k], op, has_args, cur, next)) return false;
      cur = std::move(next);
    }
    out = std::move(cur);
    return true;
  }

  // Looks up one field. Missing passes through further lookups unless missing_key is Error, while
  // Null always fails. So if a is absent, .a.b yields Missing under Default but fails under Zero,
  // where .a has become Null.
  bool EvalField(const std::string& name, const Operand& op, bool has_args, const Value& recv, Value& out) {
    switch (recv.kind()) {
      case K::Missing:
        if (opts_.missing_key == MissingKey::Error)
          return Failf(op.pos, op.end, "nil data; no entry for key %q", name);
        out = Value::Missing();
        return true;
      case K::Null:
        return Failf(op.pos, op.end, "nil pointer evaluating interface {}.%s", name);
      case K::Map: {
        if (has_args) return Failf(op.pos, op.end, "%s is not a method but has arguments", name);
        const Map& m = recv.AsMap();
        auto it = m.find(name);
        if (it != m.end()) {
          out = it->second;
          return true;
        }
        switch (opts_.missing_key) {
          case MissingKey::Default:
            out = Value::Missing();
            return true;
          case MissingKey::Zero:
            out = Value();
            return true;
          case MissingKey::Error:
            break;
        }
        return Failf(op.pos, op.end, "map has no entry for key %q", name);
      }
      case K::Record: {
        // Field runs code of the record's own type, so an exception is turned into a template
        // error, and an empty optional means that there is no such field.
        std::optional<Value> f;
        try {
          f = recv.AsObject()->Field(name);
        } catch (...) {
          return Failf(op.pos, op.end, "reading field %s of %s threw an exception", name, recv.TypeName());
        }
        if (!f) return Failf(op.pos, op.end, "can't evaluate field %s in type %s", name, recv.TypeName());
        if (has_args)
          return Failf(op.pos, op.end, "%s has arguments but cannot be invoked as function", name);
        out = std::move(*f);
        return true;
      }
      default:
        return Failf(op.pos, op.end, "can't evaluate field %s in type %s", name, recv.TypeName());
    }
  }

  const Program& prog_;
  const Options& opts_;
  std::string& out_;
  // The tree being walked, used to name the template in errors.
  const Tree* tree_ = nullptr;
  // Innermost variables are at the back. The names are views, so the strings in the program must
  // stay alive and unchanged during the run.
  std::vector<std::pair<std::string_view, Value>> vars_;
  int depth_ = 0;
  uint64_t steps_ = 0;
  Error err_;
};

}  // namespace

}  // namespace quorel::tmpl::detail

namespace quorel::tmpl {

namespace {
// Name returns a reference, so the empty name needs storage that outlives the call.
const std::string kNoName;
}

Template::Template() = default;

const std::string& Template::Name() const { return prog_ ? prog_->name : kNoName; }

bool Template::Has(std::string_view name) const { return prog_ && prog_->trees.contains(name); }

// A template without a program yields empty text here, whereas ExecuteTemplate reports an error
// for it because a name was asked for.
Result<std::string> Template::Execute(const Value& data) const {
  if (!prog_) return std::string();
  return ExecuteTemplate(prog_->name, data);
}

// Each call makes its own Exec and output string, so no variables, counters or errors carry over
// between executions.
Result<std::string> Template::ExecuteTemplate(std::string_view name, const Value& data) const {
  if (!prog_) return Fail(Errorf("template: no template %q associated with template %q", name, ""));
  auto it = prog_->trees.find(name);
  if (it == prog_->trees.end())
    return Fail(Errorf("template: no template %q associated with template %q", name, prog_->name));
  std::string out;
  detail::Exec ex(*prog_, out);
  if (Error e = ex.Run(it->second, data)) return Fail(std::move(e));
  return out;
}

}  // namespace quorel::tmpl
