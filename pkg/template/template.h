// Text templates in the double-brace syntax that names, scripts, the root
// routing program and the operators' own templates are written in.
//
//   auto t = tmpl::Template::Parse("qcl", "qg{{.QCLGroupID}}_{{.SHA}}_{{.Reloads}}");
//   if (!t) return Fail(t.error());
//   Result<std::string> name = t->Execute(tmpl::Record("QCLLoad", {...}));
//
// The language: text and actions {{ }}; {{/* comments */}}; "{{- " and " -}}"
// trim the white space before or after the action; fields .A.B on the data
// ("." is the current value, "$" the whole data); variables $x := pipeline
// and $x = pipeline; pipelines "a | b" (the value of a becomes the last
// argument of b) and parenthesised pipelines as arguments; text, raw text,
// character, number, true/false and nil literals; {{if}} {{else if}} {{else}}
// {{end}}, {{with}} {{else with}} {{else}} {{end}}, {{range}} (over lists,
// maps in key order, and integers n as 0..n-1) with up to two variables,
// {{else}}, {{break}} and {{continue}}; {{define "name"}}, {{template "name"
// pipeline}} and {{block "name" pipeline}}.
// Functions: and, or (both short-circuit), not, len, index, slice, print,
// println, printf (the project's Go-style formatter), eq (several right
// operands), ne, lt, le, gt, ge, html, urlquery, and those of Options::funcs.
//
// Null stands for absent lists and maps too: it ranges as empty and its len
// is 0 (a lookup of a field on it is an error).
//
// A parsed Template never changes: it may be copied (cheaply) and executed
// from any number of threads at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "template/value.h"

namespace quorel::tmpl {

// A function that templates may call; it must be safe to call from several
// threads at once. Missing values reach it as null.
using Func = std::function<Result<Value>(std::span<const Value> args)>;

// What a lookup of an absent map key gives.
enum class MissingKey : uint8_t {
  Default,  // a missing value, printed "<no value>"
  Zero,     // null, printed "<nil>"
  Error,    // an execution error
};

struct Options {
  // Extra functions by name; they take precedence over the built-in ones.
  std::map<std::string, Func, std::less<>> funcs;
  MissingKey missing_key = MissingKey::Default;
  // Nesting of blocks and parentheses that a text may have.
  int max_parse_depth = 100;
  // Nesting while executing: blocks, pipelines and template calls together.
  int max_exec_depth = 300;
  // Actions and commands one execution may evaluate, and bytes it may write:
  // a template calling itself cannot run (or grow) without bound.
  uint64_t max_steps = 50'000'000;
  size_t max_output = size_t{256} << 20;
};

namespace detail {
struct Program;
}

class Template {
 public:
  // An empty template named "": executes to the empty text.
  Template();

  // Parses text under name (used in messages and by ExecuteTemplate).
  // Errors read "template: NAME:LINE:COLUMN: message".
  static Result<Template> Parse(std::string_view name, std::string_view text, Options options = {});

  const std::string& Name() const;
  // true when the text defines (or is) a template of that name.
  bool Has(std::string_view name) const;

  // Executes the template with data as "." and "$". Errors read
  // "template: NAME:LINE:COLUMN: executing "TEMPLATE" at <action>: message".
  Result<std::string> Execute(const Value& data) const;
  // Executes the template of that name defined in the text.
  Result<std::string> ExecuteTemplate(std::string_view name, const Value& data) const;

 private:
  explicit Template(std::shared_ptr<const detail::Program> p) : prog_(std::move(p)) {}
  std::shared_ptr<const detail::Program> prog_;
};

}  // namespace quorel::tmpl
