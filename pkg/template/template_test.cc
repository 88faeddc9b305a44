/*
 * Exercises the template engine from text to result: a text is parsed, executed against a Value,
 * and the output or error message is compared with an expected one. Three tables hold the language
 * cases, for outputs, execution errors and parse errors; the first two run through Render against
 * the values built by Data, the third stops after parsing. The later tests build their own data
 * and cover records bound to structs, extra functions, missing keys, named templates, the limits,
 * parallel execution and Value itself. Message texts and columns are compared literally, so a
 * reworded error in the engine has to be changed here too.
 */
#include "template/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorel::tmpl {
namespace {

// Supplies the values that the case tables look up by name. Nil is present and null while no entry
// is called Nope, which is how the cases tell "<nil>" from "<no value>". M is listed out of key
// order so that "map[a:1 b:2 c:3]" proves sorting. Rec is a Record, where an unknown field is an
// error instead of a missing value. A new entry must not take a name that the cases rely on being
// absent.
Value Data() {
  return Map{
      {"Name", "qg"},
      {"N", 3},
      {"U", uint64_t{7}},
      {"F", 1.5},
      {"Big", 1e21},
      {"T", true},
      {"Fl", false},
      {"Empty", ""},
      {"Zero", 0},
      {"Nil", nullptr},
      {"List", List{"a", "b", "c"}},
      {"Ints", List{1, 2, 3}},
      {"EmptyList", List{}},
      {"M", Map{{"b", 2}, {"a", 1}, {"c", 3}}},
      {"Rec", Record("Rec", {{"A", 1}, {"B", Record("Inner", {{"C", "deep"}})}})},
  };
}

// Parses and executes in one go, handing back an error of either phase through the same Result.
// The template is called "t", and the tables depend on it: messages must start with "template:
// t:", and some cases define a template of that very name.
Result<std::string> Render(std::string_view text, const Value& data, Options opts = {}) {
  auto t = Template::Parse("t", text, std::move(opts));
  // The parse error sits in a Result of another type, so it is wrapped anew to fit the text Result
  // returned here.
  if (!t) return Fail(t.error());
  return t->Execute(data);
}

struct OutCase {
  const char* text;
  const char* want;
};

// Checks the exact output of texts that must both parse and execute. A piped value becomes the
// last argument, so {{.N | printf "%d-%d" 1}} calls printf with 1 and then 3 and gives "1-3". A
// declaration prints nothing, but in parentheses it is a value: {{($x := 5)}}{{$x}} gives "55".
TEST(Template, Outputs) {
  // Some results are easy to misread. print puts a space only between neighbours that are both not
  // text, so 1 2 "a" "b" 3 gives "1 2ab3". index on a text gives a byte as a number, 113 for the q
  // of "qg". The recursive template "L" prints the first element and calls itself with the rest,
  // from [a b c] down to the empty list, which is false and ends it.
  const OutCase cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      // fields and printing
      {"{{.Name}}", "qg"},
      {"{{.N}} {{.U}} {{.F}} {{.T}} {{.Fl}} {{.Big}}", "3 7 1.5 true false 1e+21"},
      {"{{.Nil}}|{{.Nope}}", "<nil>|<no value>"},
      {"{{.List}} {{.Ints}} {{.M}}", "[a b c] [1 2 3] map[a:1 b:2 c:3]"},
      {"{{.Rec}} {{.Rec.B.C}} {{.Nope.Deeper}}", "{1 {deep}} deep <no value>"},
      {"{{(.Rec).B.C}} {{(index .List 1)}}", "deep b"},
      // literals
      {"{{1.5}} {{1e3}} {{0x1F}} {{-5}} {{+5}} {{'a'}} {{'\\n'}} {{1_000}} {{0b101}} {{0o17}} {{017}}",
       "1.5 1000 31 -5 5 97 10 1000 5 15 15"},
      {"{{\"a\\tb\"}}{{`raw\\n`}}{{true}}{{print nil}}", "a\tbraw\\ntrue<nil>"},
      // variables
      {"{{$x := .N}}{{$x}}", "3"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{$s := 0}}{{range .Ints}}{{$s = .}}{{end}}{{$s}}", "3"},
      {"{{($x := 5)}}{{$x}}", "55"},
      {"{{range .List}}{{$.Name}}{{.}}{{end}}", "qgaqgbqgc"},
      // range
      {"{{range $i, $e := .List}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
      {"{{range $e := .List}}{{$e}}{{end}}", "abc"},
      {"{{range .EmptyList}}x{{else}}empty{{end}}", "empty"},
      {"{{range .Nil}}x{{else}}none{{end}}{{range .Nope}}x{{else}}none{{end}}", "nonenone"},
      {"{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a1b2c3"},
      {"{{range .M}}{{.}}{{end}}", "123"},
      {"{{range $i := 3}}{{$i}}{{end}}{{range 0}}x{{else}}-{{end}}", "012-"},
      {"{{range .Ints}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"{{range .Ints}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"{{$i := 9}}{{$e := 9}}{{range $i, $e = .List}}{{end}}{{$i}}{{$e}}", "2c"},
      {"{{range $x := .List}}{{end}}{{range $x := .Ints}}{{$x}}{{end}}", "123"},
      // if, with
      {"{{if .T}}y{{else}}n{{end}}", "y"},
      {"{{if .Empty}}e{{else if .Zero}}z{{else if .N}}n{{else}}-{{end}}", "n"},
      {"{{if .Empty}}e{{else if .Zero}}z{{else}}-{{end}}", "-"},
      {"{{if .Nope}}y{{else}}n{{end}}{{if .EmptyList}}y{{else}}n{{end}}{{if .Rec}}y{{end}}", "nny"},
      {"{{if $x := .N}}{{$x}}{{else}}{{$x}}{{end}}", "3"},
      {"{{with .Rec.B}}{{.C}}{{end}}", "deep"},
      {"{{with .Empty}}x{{else}}none{{end}}", "none"},
      {"{{with $x := .N}}{{$x}}{{.}}{{end}}", "33"},
      {"{{with .Empty}}a{{else with .Name}}{{.}}{{end}}", "qg"},
      // comparisons
      {"{{eq .N 3}} {{eq .N 1 2 3}} {{eq .Name \"x\" \"qg\"}} {{ne .N 3}}", "true true true false"},
      {"{{lt 1 2}}{{le 2 2}}{{gt 1 2}}{{ge 2 3}}", "truetruefalsefalse"},
      {"{{lt \"a\" \"b\"}} {{eq .U 7}} {{lt .U 8}} {{lt -1 .U}} {{lt .F 2.0}}", "true true true true true"},
      {"{{eq .Nil nil}} {{eq .Nope \"x\"}} {{ne .Nil 1}}", "true false true"},
      {"{{eq true true}} {{ne \"a\" \"b\"}}", "true true"},
      // and, or, not
      {"{{and 1 0 2}}|{{and 1 2}}|{{or 0 \"\" \"x\"}}|{{or 0 \"\"}}|{{not .T}}", "0|2|x||false"},
      {"{{and .Fl (index .List 10)}} {{or .T (index .List 10)}}", "false true"},
      {"{{.T | and 1}} {{.Fl | or 0}}", "true false"},
      // len, index, slice
      {"{{len .List}} {{len .Name}} {{len .M}} {{len .Nil}}", "3 2 3 0"},
      {"{{index .List 1}} {{index .M \"b\"}} {{index .M \"zz\"}} {{index .Name 0}}", "b 2 <nil> 113"},
      {"{{index .Rec.B.C 0}} {{index . \"List\" 2}}", "100 c"},
      {"{{slice .Name 1}} {{slice .List 1 2}} {{slice .List}} {{slice .List 1 2 3}}", "g [b] [a b c] [b]"},
      // print, printf, println
      {"{{print 1 2 \"a\" \"b\" 3}}", "1 2ab3"},
      {"{{println 1 \"a\"}}", "1 a\n"},
      {"{{printf \"%s-%d\" .Name .N}}", "qg-3"},
      {"{{printf \"%v %v %v %v\" .F .T .List .Nope}}", "1.5 true [a b c] <nil>"},
      {"{{printf \"%q %05d %x %t\" .Name 42 255 .T}}", "\"qg\" 00042 ff true"},
      {"{{printf \"%d\" .Name}}", "%!d(string=qg)"},
      // pipelines
      {"{{.Name | printf \"%s!\"}}", "qg!"},
      {"{{.N | printf \"%d-%d\" 1}}", "1-3"},
      {"{{\"a\" | printf \"%s%s\" \"b\" | printf \"<%s>\"}}", "<ba>"},
      {"{{printf \"%d\" (len .List)}} {{len (slice .List (len (slice .List 1)))}}", "3 1"},
      // html, urlquery
      {"{{html \"<a href='x'>&\"}} {{urlquery \"a b&c/é\"}}", "&lt;a href=&#39;x&#39;&gt;&amp; a+b%26c%2F%C3%A9"},
      // comments and trimming
      {"a{{/* c */}}b", "ab"},
      {"a {{- /* c */ -}} b", "ab"},
      {"a  {{- .N -}}  b", "a3b"},
      {"a\n\t{{- .N}}\n", "a3\n"},
      {"{{.N -}}\n\n x", "3x"},
      {"{{- .N}}", "3"},
      {"{{-3}} {{3 -}} x", "-3 3x"},
      {"{{if\n.T\n}}y{{end}}", "y"},
      {"{{range .List -}}\n  {{.}}\n{{- end}}", "abc"},
      // define, template, block
      {"{{define \"T\"}}[{{.}}]{{end}}{{template \"T\" .N}}{{template \"T\" \"x\"}}", "[3][x]"},
      {"{{block \"B\" .Name}}<{{.}}>{{end}}", "<qg>"},
      {"{{define \"E\"}}{{.}}{{end}}{{template \"E\"}}", "<no value>"},
      {"{{define \"D\"}}{{$}}{{end}}{{$x := 1}}{{template \"D\" 5}}", "5"},
      {"{{define \"t\"}}main{{end}}  ", "main"},
      {"{{define \"L\"}}{{if .}}{{index . 0}}{{template \"L\" slice . 1}}{{end}}{{end}}{{template \"L\" .List}}",
       "abc"},
  };
  // One value serves the whole table; Execute takes it as const, so the order of the cases does
  // not matter.
  const Value data = Data();
  for (const auto& c : cases) {
    auto out = Render(c.text, data);
    // Must come before the dereference below, since a failed Result holds no text. It ends the
    // whole test at the first failing case, and the template text is printed because a line number
    // alone would not tell which row it was.
    ASSERT_TRUE(out.has_value()) << c.text << "\n" << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.text;
  }
}

// Shared by both error tables. How want is compared depends on its beginning: with "template: " in
// front it must equal the message, otherwise it need only occur in it.
struct ErrCase {
  const char* text;
  const char* want;  // the whole message, or a part of it
};

// Checks the messages for lookups, calls and comparisons that cannot be carried out. Signed and
// unsigned integers compare with each other, as {{eq .U 7}} among the outputs shows, but an
// integer and a float do not, so {{eq .N 1.0}} is an error.
TEST(Template, ExecutionErrors) {
  // Columns count from 1 and point at the failing term, not at the braces: in "x\n  {{index .List
  // 5}}" two spaces and two braces come first, hence 2:5. The case of the template calling itself
  // names 300 levels, the default of Options::max_exec_depth, so changing that default changes the
  // expected text.
  const ErrCase cases[] = {
      {"{{.Rec.Nope}}", "template: t:1:3: executing \"t\" at <.Rec.Nope>: can't evaluate field Nope in type Rec"},
      {"x\n  {{index .List 5}}",
       "template: t:2:5: executing \"t\" at <index .List 5>: error calling index: index out of range: 5"},
      {"{{.N.X}}", "can't evaluate field X in type int"},
      {"{{.Nil.X}}", "nil pointer evaluating interface {}.X"},
      {"{{index .List -1}}", "index out of range: -1"},
      {"{{index .M 1}}", "value has type int; should be string"},
      {"{{index .Nil 1}}", "index of untyped nil"},
      {"{{index .N 1}}", "can't index item of type int"},
      {"{{lt .Name 1}}", "error calling lt: incompatible types for comparison"},
      {"{{eq .N 1.0}}", "error calling eq: incompatible types for comparison"},
      {"{{eq .List .List}}", "non-comparable types []interface {} and []interface {}"},
      {"{{lt true false}}", "invalid type for comparison"},
      {"{{lt .Nil 1}}", "invalid type for comparison"},
      {"{{eq .N}}", "missing argument for comparison"},
      {"{{ne 1}}", "wrong number of args for ne: want 2 got 1"},
      {"{{not}}", "wrong number of args for not: want 1 got 0"},
      {"{{printf}}", "wrong number of args for printf: want at least 1 got 0"},
      {"{{printf 1}}", "wrong type for value; expected string; got int"},
      {"{{len 3}}", "len of type int"},
      {"{{len .Rec}}", "len of type Rec"},
      {"{{range .Name}}{{end}}", "range can't iterate over qg"},
      {"{{range $i, $e := 3}}{{end}}", "can't use 3 to iterate over more than one variable"},
      {"{{template \"nope\"}}", "no such template \"nope\""},
      {"{{nil}}", "nil is not a command"},
      {"{{.Name 1}}", "Name is not a method but has arguments"},
      {"{{.Rec.A 1}}", "A has arguments but cannot be invoked as function"},
      {"{{1 2}}", "can't give argument to non-function 1"},
      {"{{. 2}}", "can't give argument to non-function ."},
      {"{{18446744073709551615}}", "18446744073709551615 overflows int"},
      {"{{slice .Name 2 1}}", "invalid slice index: 2 > 1"},
      {"{{slice .Name 0 5}}", "index out of range: 5"},
      {"{{slice .Name 0 1 2}}", "cannot 3-index slice a string"},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", "exceeded maximum template depth (300)"},
      {"{{(nil).X}}", "nil is not a command"},
  };
  const Value data = Data();
  for (const auto& c : cases) {
    auto out = Render(c.text, data);
    ASSERT_FALSE(out.has_value()) << c.text << " gave " << *out;
    const std::string& msg = out.error().Text();
    // The full form also pins the position and the quoted action; the partial form leaves these
    // open and checks the reason alone.
    if (std::string_view(c.want).starts_with("template: "))
      EXPECT_EQ(msg, c.want) << c.text;
    else
      EXPECT_NE(msg.find(c.want), std::string::npos) << c.text << "\n" << msg;
    // Applies to partial cases too, so an error that lost its template name or position prefix is
    // caught whichever form the row uses.
    EXPECT_TRUE(msg.starts_with("template: t:")) << msg;
  }
}

// Checks what is refused before there is any data. Variables are resolved while parsing: a name
// becomes visible after its own pipeline, so {{$x := $x}} fails, and it ends with its branch, so
// one declared under {{if}} is unknown in {{else}}. The {{else}} part of a range is not inside the
// loop, which makes {{continue}} there an error.
TEST(Template, ParseErrors) {
  // Text beside {{define "t"}} clashes with it, because the whole text is itself the template "t";
  // with nothing but white space around it the definition stands, as the "main" row among the
  // outputs shows. Positions differ by error: an unknown function is reported at its name, 2:5 for
  // "a\nb {{foo}}", but a stray {{end}} at its opening braces, 1:2 for "x{{end}}".
  const ErrCase cases[] = {
      {"{{.X", "template: t:1:5: unclosed action"},
      {"a\nb {{foo}}", "template: t:2:5: function \"foo\" not defined"},
      {"{{if .T}}x", "unexpected EOF"},
      {"x{{end}}", "template: t:1:2: unexpected {{end}}"},
      {"{{else}}", "unexpected {{else}}"},
      {"{{$x}}", "undefined variable \"$x\""},
      {"{{$x = 1}}", "undefined variable \"$x\""},
      {"{{$x := $x}}", "undefined variable \"$x\""},
      {"{{if .T}}{{$x := 1}}{{end}}{{$x}}", "undefined variable \"$x\""},
      {"{{if .T}}{{$x := 1}}{{else}}{{$x}}{{end}}", "undefined variable \"$x\""},
      {"{{range .L}}{{$e := 1}}{{end}}{{$e}}", "undefined variable \"$e\""},
      {"{{define \"d\"}}{{$y}}{{end}}{{$y := 1}}", "undefined variable \"$y\""},
      {"{{break}}", "{{break}} outside {{range}}"},
      {"{{range .L}}{{else}}{{continue}}{{end}}", "{{continue}} outside {{range}}"},
      {"{{range .L}}{{break 1}}{{end}}", "unexpected \"1\" in {{break}}"},
      {"{{.X | 3}}", "non executable command in pipeline stage 2"},
      {"{{}}", "missing value for command"},
      {"{{.X |}}", "missing command after | in command"},
      {"{{.X | | print}}", "unexpected \"|\" in command"},
      {"{{if}}{{end}}", "missing value for if"},
      {"{{3.x}}", "bad number syntax: \"3.x\""},
      {"{{1i}}", "complex numbers are not supported: 1i"},
      {"{{1+2i}}", "complex numbers are not supported: 1+2i"},
      {"{{99999999999999999999}}", "integer overflow: \"99999999999999999999\""},
      {"{{-}}", "illegal number syntax: \"-\""},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{`abc}}", "unterminated raw quoted string"},
      {"{{'a}}", "unterminated character constant"},
      {"{{'ab'}}", "malformed character constant: 'ab'"},
      {"{{\"\\q\"}}", "invalid string literal \"\\q\""},
      {"{{/* x }}", "unclosed comment"},
      {"{{/* x */ }}", "comment ends before closing delimiter"},
      {"{{(1}}", "unclosed left paren"},
      {"{{1)}}", "unexpected right paren"},
      {"{{.X#}}", "bad character U+0023 '#'"},
      {"{{\xC3\xA9}}", "unrecognized character in action: U+00E9 '\xC3\xA9'"},
      {"{{\x01}}", "unrecognized character in action: U+0001"},
      {"{{@}}", "unexpected \"@\" in command"},
      {"{{.X:1}}", "expected :="},
      {"{{$x, $y := .}}", "too many declarations in command"},
      {"{{range $x, 1 := .}}{{end}}", "range can only initialize variables"},
      {"{{range $x, $y .}}{{end}}", "unexpected \".\" in range declaration"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "multiple definition of template \"a\""},
      {"x{{define \"t\"}}y{{end}}", "multiple definition of template \"t\""},
      {"{{if .T}}{{define \"a\"}}{{end}}{{end}}", "unexpected <define> in command"},
      {"{{template .X}}", "unexpected \".X\" in template clause"},
      {"{{block \"b\"}}{{end}}", "missing value for block clause"},
      {"{{define \"a\"}}{{else}}{{end}}", "unexpected {{else}} in define clause"},
      {"{{if .T}}{{else}}{{else}}{{end}}", "expected end; found {{else}}"},
      {"{{range .L}}{{else if .T}}{{end}}", "unexpected <if> after {{else}} in range"},
      {"{{if .T}}{{else with .T}}{{end}}", "unexpected <with> after {{else}} in if"},
      {"{{true.X}}", "unexpected . after term \"true\""},
      {"{{.X 1 = 2}}", "unexpected \"=\" in operand"},
      {"{{ \"a very long text literal\" 1 | 2 }}", "non executable command"},
      {"{{end 1}}", "unexpected \"1\" in end"},
  };
  for (const auto& c : cases) {
    // Parsed with default Options, so a function name outside the built-in ones, such as foo, is
    // an error here already.
    auto t = Template::Parse("t", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    const std::string& msg = t.error().Text();
    if (std::string_view(c.want).starts_with("template: "))
      EXPECT_EQ(msg, c.want) << c.text;
    else
      EXPECT_NE(msg.find(c.want), std::string::npos) << c.text << "\n" << msg;
    EXPECT_TRUE(msg.starts_with("template: t:")) << msg;
  }
}

// The system's own name and script templates.
TEST(Template, SystemTemplates) {
  // Returns the text, so it cannot use ASSERT_TRUE, which needs a function returning void. A
  // failed execution is recorded by the EXPECT and then yields an empty text.
  auto exec = [](std::string_view text, const Value& v) {
    auto t = Template::Parse("name", text);
    EXPECT_TRUE(t.has_value()) << text;
    auto out = t->Execute(v);
    EXPECT_TRUE(out.has_value()) << out.error().Text();
    return out.value_or("");
  };
  Value load = Record("QCLLoad", {{"QCLGroupID", int64_t{12}},
                                  {"Reloads", 40},
                                  {"SHA", "d"},
                                  {"Path", "/base/12"},
                                  {"FilePath", "main.qcl"}});
  // The fields are joined to the text around them without separators of their own: "qg", 12, "_",
  // "d", "_", 40 give "qg12_d_40".
  EXPECT_EQ(exec("qg{{.QCLGroupID}}_{{.SHA}}_{{.Reloads}}", load), "qg12_d_40");
  EXPECT_EQ(exec("qg{{.QCLGroupID}}_{{.SHA}}_{{.Reloads}} {{.Path}}/{{.FilePath}}", load),
            "qg12_d_40 /base/12/main.qcl");
  EXPECT_EQ(exec("label-{{.QCLGroupID}} qg{{.QCLGroupID}}_{{.SHA}}_{{.Reloads}}", load), "label-12 qg12_d_40");
  EXPECT_EQ(exec("root_{{.SHA}}_{{.Version}}", Record("FileVersion", {{"SHA", ""}, {"Version", 0}})), "root__0");
  EXPECT_EQ(exec("{{.Prefix}}{{.QCLGroupID}}_",
                 Record("prefix", {{"Prefix", "domain_certificate_qg"}, {"QCLGroupID", 7}})),
            "domain_certificate_qg7_");
  EXPECT_EQ(exec("{{.Prefix}}_{{.ID}}_{{.Name}}", Record("file", {{"Prefix", "p"}, {"ID", 42}, {"Name", "n"}})),
            "p_42_n");

  // Labelled includes keep their index in the whole list; the start line
  // depends on TLS.Active.
  const char* script = R"(
quoreltest "QCL Compile Test"
{{range $index, $element := .QG.Includes}}{{if ne $element.Label ""}}
quorel v1 -cliok "qcl.load_files -p {{$.QCLPath}} qcl{{$index}} {{$element.Name}}"
quorel v1 -cliok "qcl.label {{$element.Label}} qcl{{$index}}"
{{- end}}{{end}}
quorel v1 -cliok "qcl.load_files -p {{.QCLPath}} main {{.MainQCLPath}}"
{{- if .TLS.Active}}
{{- range $element := .TLS.Loads}}
quorel v1 -cliok "tls.cert.load {{ $element.Command }}"
{{- end}}
{{- else}}
quorel v1 -start
{{- end}}
)";
  // Builds one include of the list below; Label decides whether the script prints its two lines.
  auto inc = [](const char* label, const char* name) { return Record("Inc", {{"Label", label}, {"Name", name}}); };
  // The first include has an empty label and the second has "l1", so the loop prints only for the
  // second, yet still with index 1. Inside the loop "." is the include, which is why the script
  // reaches the path through $.QCLPath. Loads may be null because Active is false and the range
  // over it is not reached.
  Value qtc = Record("QTC", {{"QG", Record("QCLDeploy", {{"Includes", List{inc("", "a.qcl"), inc("l1", "b.qcl")}}})},
                             {"TLS", Record("TLS", {{"Active", false}, {"Loads", nullptr}})},
                             {"MainQCLPath", "main.qcl"},
                             {"QCLPath", "/tmp/x"}});
  // The blank line comes from two newlines: the one ending the title line and the one opening the
  // loop body. "{{- end}}" removes the newline before it, so the following command starts right on
  // the next line. Moving a trim marker in the script changes this text.
  EXPECT_EQ(exec(script, qtc),
            "\nquoreltest \"QCL Compile Test\"\n\n"
            "quorel v1 -cliok \"qcl.load_files -p /tmp/x qcl1 b.qcl\"\n"
            "quorel v1 -cliok \"qcl.label l1 qcl1\"\n"
            "quorel v1 -cliok \"qcl.load_files -p /tmp/x main main.qcl\"\n"
            "quorel v1 -start\n");
}

// A plain struct that knows nothing of templates; the table below is what makes it readable from
// them.
struct Host {
  std::string name;
  int64_t id = 0;
  std::vector<std::string> tags;
};

// Maps field names to getters that turn a member into a Value. The order here is also the print
// order: {{.}} on the host gives "{web 5 [x y]}". A member left out of the table cannot be seen by
// templates.
const FieldDef<Host> kHostFields[] = {
    {"Name", [](const Host& h) -> Value { return h.name; }},
    {"ID", [](const Host& h) -> Value { return h.id; }},
    {"Tags", [](const Host& h) -> Value { return ListOf(h.tags); }},
};

// Checks records whose fields are read through code: structs with a field table, then a lookup
// function called by name.
TEST(Template, BoundAndLazyRecords) {
  Host h{"web", 5, {"x", "y"}};
  auto t = Template::Parse("t", "{{.Name}}#{{.ID}}{{range .Tags}} {{.}}{{end}} {{.}}");
  ASSERT_TRUE(t.has_value());
  // Bound straight from the local h, without a shared pointer. The final {{.}} prints the whole
  // record, so this one text covers both single lookups and the printing of all fields.
  EXPECT_EQ(t->Execute(BindRef(h, "Host", kHostFields)).value(), "web#5 x y {web 5 [x y]}");
  auto shared = std::make_shared<const Host>(h);
  Value bound = Bind(shared, "Host", kHostFields);
  shared.reset();  // the Value keeps the struct alive
  EXPECT_EQ(t->Execute(bound).value(), "web#5 x y {web 5 [x y]}");

  // A bound struct has a fixed set of fields, so an unknown name is an error even under the
  // default options, which let a missing map key pass. The parsed template is a temporary that
  // lives to the end of this statement, long enough for Execute to return its own Result.
  auto missing = Template::Parse("t", "{{.Nope}}")->Execute(bound);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("can't evaluate field Nope in type Host"), std::string::npos);

  // Only the fields a template uses are computed.
  std::atomic<int> calls{0};
  // The lookup function holds calls by reference, so the counter has to outlive the Value.
  // Returning nullopt says that there is no such field, which differs from a field that is null.
  Value lazy = Lazy("L", [&calls](std::string_view name) -> std::optional<Value> {
    ++calls;
    if (name == "A") return Value("a");
    if (name == "B") return Value("b");
    return std::nullopt;
  });
  // The {{if false}} branch is parsed but not executed, so B is not asked for, and the counter
  // stands at 1 for the single lookup of A.
  EXPECT_EQ(Template::Parse("t", "{{.A}}{{if false}}{{.B}}{{end}}")->Execute(lazy).value(), "a");
  EXPECT_EQ(calls.load(), 1);
}

// Checks what Options change: extra functions, their failures, and the three ways to treat an
// absent key.
TEST(Template, OptionsFuncsAndMissingKeys) {
  Options opts;
  opts.funcs["quotemeta"] = [](std::span<const Value> args) -> Result<Value> {
    // The engine passes on whatever the template wrote, so the function checks count and kind
    // itself. The kind test cannot be replaced by looking at AsText, which gives an empty text for
    // other kinds too.
    if (args.size() != 1 || args[0].kind() != Value::Kind::Text) return Fail(Error::New("want one text"));
    std::string out;
    // Going byte by byte is fine for UTF-8: the characters to escape are ASCII, and the bytes of
    // longer sequences are never equal to them. "a.b" becomes "a\.b".
    for (char c : args[0].AsText()) {
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return Value(out);
  };
  // The functions have to be given to Parse, not to Execute, because names are resolved while
  // parsing. The regular expression around the actions is plain text and comes out as written, and
  // both call forms, with an argument and through a pipe, must give the same result.
  auto t = Template::Parse("t", "^[^.]+\\.{{quotemeta .S}}$ {{.S | quotemeta}}", opts);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Execute(Map{{"S", "a.b"}}).value(), "^[^.]+\\.a\\.b$ a\\.b");
  // Parses, since argument kinds are not known to the parser, and fails on execution; the
  // function's own message follows "error calling quotemeta: ".
  auto bad = Template::Parse("t", "{{quotemeta 1}}", opts)->Execute(Value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("error calling quotemeta: want one text"), std::string::npos);
  EXPECT_FALSE(Template::Parse("t", "{{quotemeta 1}}").has_value());  // unknown without the option
  Options throws;
  // An exception must not leave Execute; it has to come back as an ordinary error naming the
  // function.
  throws.funcs["boom"] = [](std::span<const Value>) -> Result<Value> { throw std::runtime_error("x"); };
  auto thrown = Template::Parse("t", "{{boom}}", throws)->Execute(Value());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().Text().find("error calling boom: the function threw an exception"), std::string::npos);

  // The same lookup on an empty map under the two settings that are not the default: Zero gives a
  // null that prints "<nil>", Error stops the execution and names the key.
  Options zero;
  zero.missing_key = MissingKey::Zero;
  EXPECT_EQ(Render("{{.Nope}}", Map{}, zero).value(), "<nil>");
  Options strict;
  strict.missing_key = MissingKey::Error;
  auto e = Render("{{.Nope}}", Map{}, strict);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().Text().find("map has no entry for key \"Nope\""), std::string::npos);
}

// Definitions print nothing where they stand, so executing the main template gives just "M".
// ExecuteTemplate with "b" and 2 prints "B" and then passes its data on to "a", giving "BA2".
TEST(Template, NamedTemplates) {
  auto t = Template::Parse("main", "{{define \"a\"}}A{{.}}{{end}}{{define \"b\"}}B{{template \"a\" .}}{{end}}M");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Name(), "main");
  EXPECT_TRUE(t->Has("a"));
  EXPECT_FALSE(t->Has("c"));
  EXPECT_EQ(t->Execute(1).value(), "M");
  EXPECT_EQ(t->ExecuteTemplate("b", 2).value(), "BA2");
  auto none = t->ExecuteTemplate("c", 2);
  ASSERT_FALSE(none.has_value());
  // This message has no line or column, because the unknown name came from the caller and not from
  // a place in the text.
  EXPECT_EQ(none.error().Text(), "template: no template \"c\" associated with template \"main\"");
  EXPECT_EQ(Template().Execute(1).value(), "");
}

// Hostile texts end with an error, never with a crash or an endless run.
TEST(Template, Limits) {
  // 500 nested parentheses against the default max_parse_depth of 100. The limit has to stop the
  // parser before its nesting can exhaust the stack.
  std::string parens = "{{" + std::string(500, '(') + "1" + std::string(500, ')') + "}}";
  auto p = Template::Parse("t", parens);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Text().find("nesting deeper than 100 levels"), std::string::npos);

  std::string ifs;
  // Blocks count towards the same limit as parentheses: 150 open ifs are too many although each is
  // closed properly.
  for (int i = 0; i < 150; ++i) ifs += "{{if 1}}";
  for (int i = 0; i < 150; ++i) ifs += "{{end}}";
  EXPECT_FALSE(Template::Parse("t", ifs).has_value());

  // A long else-if chain is not nesting.
  std::string chain = "{{if eq . 0}}0";
  // Adds 499 further branches, well above both depth limits. Parsing and executing must therefore
  // handle an else-if as a continuation of the same block, not as a block within the last one.
  for (int i = 1; i < 500; ++i) chain += "{{else if eq . " + std::to_string(i) + "}}" + std::to_string(i);
  chain += "{{end}}";
  auto c = Template::Parse("t", chain);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // 499 matches only the last branch, so the execution walks through all 500 comparisons to reach
  // it.
  EXPECT_EQ(c->Execute(499).value(), "499");

  // Exponential recursion within the depth limit runs into the step limit.
  Options steps;
  steps.max_steps = 100000;
  // Parentheses matter: they make 60 elements of value 1, where braces would make a list of the
  // two values 60 and 1.
  List l(60, Value(1));
  // Each call makes two more on the list shortened by one, so 60 elements would mean about 2^61
  // calls while the nesting stays shallow. The depth limit does not help here; the count of steps
  // does, lowered to 100000 to keep the test quick.
  auto r = Render("{{define \"r\"}}{{if .}}{{template \"r\" slice . 1}}{{template \"r\" slice . 1}}{{end}}{{end}}"
               "{{template \"r\" .}}",
               Value(l), steps);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("execution exceeded the limit of 100000 steps"), std::string::npos);

  // An empty loop body still counts.
  auto spin = Render("{{range 1000000000000}}{{end}}", Value(), steps);
  ASSERT_FALSE(spin.has_value());
  EXPECT_NE(spin.error().Text().find("execution exceeded the limit"), std::string::npos);

  // A width taken from an argument stays within +-100000.
  auto star = Render("{{printf \"%*d|%.*f\" -2147483648 1 -4294967296 1.5}}", Value());
  ASSERT_TRUE(star.has_value()) << star.error().Text();
  EXPECT_EQ(star->size(), 100000u + 9u);
  EXPECT_EQ(star->substr(0, 2), "1 ");
  EXPECT_TRUE(star->ends_with(" |1.500000"));
  EXPECT_EQ(Render("{{printf \"%*d\" 3 7}}", Value()).value(), "  7");

  Options out;
  out.max_output = 100;
  // Texts grown by functions are bounded as the output is.
  auto doubled = Render("{{$x := \"ab\"}}{{range 40}}{{$x = printf \"%s%s\" $x $x}}{{end}}", Value(), out);
  ASSERT_FALSE(doubled.has_value());
  EXPECT_NE(doubled.error().Text().find("result of printf exceeds the limit of 100 bytes"), std::string::npos);

  // Here the pieces are small and their sum is what counts: 1000 rounds of 10 bytes against a
  // limit of 100.
  auto big = Render("{{range 1000}}0123456789{{end}}", Value(), out);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Text().find("output exceeds the limit of 100 bytes"), std::string::npos);
}

// Runs one parsed template on one shared value from 8 threads, 500 times each. State kept in the
// template during an execution, such as variables or loop positions, would mix up the outputs.
TEST(Template, ConcurrentExecution) {
  auto t = Template::Parse("t", "{{range $i, $e := .List}}{{$i}}{{$e}}{{end}}{{printf \"%05d\" .N}}");
  ASSERT_TRUE(t.has_value());
  const Value data = Data();
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto out = t->Execute(data);
        // The test for failure comes first so that a failed Result is not dereferenced. The
        // expected text is the pairs 0a, 1b, 2c followed by 3 padded to five digits.
        if (!out || *out != "0a1b2c00003") ++bad;
      }
    });
  // The threads refer to t, data and bad on this stack frame, so they must have ended before the
  // counter is read and before the function returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Checks how C++ values map to kinds. Signed integers become Int and unsigned ones Uint whatever
// their width, and null pointers and empty optionals become Null, so callers need not test for
// them first.
TEST(Value, KindsTruthAndText) {
  EXPECT_EQ(Value().kind(), Value::Kind::Null);
  EXPECT_EQ(Value(int8_t{-1}).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(uint16_t{1}).kind(), Value::Kind::Uint);
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)).kind(), Value::Kind::Null);
  EXPECT_EQ(Value(std::optional<int>()).kind(), Value::Kind::Null);
  EXPECT_EQ(Value(std::optional<int>(4)).AsInt(), 4);
  EXPECT_EQ(Value(std::shared_ptr<const Object>()).kind(), Value::Kind::Null);
  EXPECT_FALSE(Value(0.0).Truth());
  // A record is true even without fields, unlike a map, which is false when empty; {{if}} and
  // {{with}} on a record therefore take the first branch.
  EXPECT_TRUE(Value(Record("R", {})).Truth());
  EXPECT_FALSE(Value(Map{}).Truth());
  EXPECT_EQ(Value(1e-5).String(), "1e-05");
  EXPECT_EQ(Value(List{1, "a", nullptr, List{true}, Map{{"k", 2.5}}}).String(), "[1 a <nil> [true] map[k:2.5]]");
  // AsText does not convert: a number gives an empty text. String is the call that formats other
  // kinds.
  EXPECT_EQ(Value(5).AsText(), "");
}

}  // namespace
}  // namespace quorel::tmpl
