/*
 * Holds the agent's built-in templates as constants and turns plain records into values those
 * templates can read. Builtins builds and parses the table of texts on first use, Find looks a
 * name up in it, and ExecuteBuiltin runs the parsed form on the caller's data. The field tables
 * pair the names used inside templates with getters, and the exported Value functions bind a
 * record to its table. Nested records go through the same functions, so a path such as .QG.MainQCL
 * passes from one table to the next.
 */
#include "agent/templates.h"

#include <array>
#include <utility>

#include "core/format.h"
#include "template/template.h"

namespace quorel::agent {

namespace {

// Every compile-test command line: a CLI command of the test instance that
// must succeed.
#define QTC_CLI "quorel v1 -cliok "

// The include loads and labels of a root group: each labelled include under
// the program name qcl<its index in the whole list>, loaded by its path in
// the group directory as the deployment writes it.
constexpr std::string_view kQTCIncludes =
    "{{range $index, $element := .QG.Includes}}{{if ne $element.Label \"\"}}"
    QTC_CLI "\"qcl.load_files -p {{$.QCLPath}} qcl{{$index}} {{$element.FilePath}}\"\n"
    QTC_CLI "\"qcl.label {{$element.Label}} qcl{{$index}}\"\n"
    "{{end}}{{end}}";

// The test instance: with certificates it starts first (with TLS and a
// minimal program) so that the certificates can be loaded after the
// programs; without, it starts once the programs are loaded.
constexpr std::string_view kQTCHead =
    "\n"
    "quoreltest \"QCL Compile Test\"\n"
    "{{if .TLS.Active}}\n"
    "feature tls\n"
    "feature tls_client\n"
    "\n"
    "file f1 -write {\n"
    "    frontend {\n"
    "        port = \"0\"\n"
    "        name = \"tls0\"\n"
    "    }\n"
    "}\n"
    "\n"
    "quorel v1 -arg \"-a :0 -A ${f1_path}\" -qcl+backend {\n"
    "    backend be none;\n"
    "} -start\n"
    "{{end}}\n";

// The main program comes after the includes, whose labels are set by then. With TLS active, one
// load and Commit set, the script goes on with tls.cert.load and tls.cert.commit against the
// instance that kQTCHead started; otherwise its last line starts the instance. Commit is read only
// inside the TLS branch, so without Active it has no effect.
constexpr std::string_view kQTCTail =
    QTC_CLI "\"qcl.load_files -p {{.QCLPath}} main {{.MainQCLPath}}\"\n"
    QTC_CLI "\"qcl.use main\"\n"
    "{{if .TLS.Active}}"
    "{{range $element := .TLS.Loads}}" QTC_CLI "\"tls.cert.load {{ $element.Command }}\"\n{{end}}"
    "{{if .TLS.Commit}}" QTC_CLI "\"tls.cert.commit\"\n{{end}}"
    "{{else}}"
    "quorel v1 -start\n"
    "{{end}}";

// Reads only QCLPath and MainQCLPath, so the data needs neither a group nor TLS. There is no
// certificate to load, hence the single start after the programs.
constexpr std::string_view kQTCTmplValidation =
    "\n"
    "quoreltest \"custom QCL template validation\"\n"
    "\n"
    QTC_CLI "\"qcl.load_files -p {{.QCLPath}} main {{.MainQCLPath}}\"\n"
    QTC_CLI "\"qcl.use main\"\n"
    "quorel v1 -start\n";

#undef QTC_CLI

// The request must match both the media type and the User-Agent. qcl_recv then marks it with
// tr-hc-req, and qcl_backend_response tests that same header on the backend request to set the
// content type and prevent caching, so the two names must stay equal. There is no qcl version line
// because kTmpRootQCL includes this text below its own. That include uses the literal file name,
// which must agree with kHealthCheckQCLFile.
constexpr std::string_view kHealthCheckQCL =
    "import file;\n"
    "\n"
    "sub qcl_init {\n"
    "\tnew controller_base_dir = file.init(\"{{.BaseDir}}\");\n"
    "\tcontroller_base_dir.allow(\"{{.HealthCheckFileName}}\", \"r\");\n"
    "}\n"
    "\n"
    "sub qcl_recv {\n"
    "\tif (req.http.Accept == \"{{.MediaType}}\" && req.http.User-Agent ~ \"Quorel Request Router\") {\n"
    "\t\tset req.http.tr-hc-req = \"true\";\n"
    "\t\tset req.url = \"/{{.HealthCheckFileName}}\";\n"
    "\t\tset req.backend_hint = controller_base_dir.backend();\n"
    "\t\treturn (pass);\n"
    "\t}\n"
    "}\n"
    "\n"
    "sub qcl_backend_response {\n"
    "\tif (bereq.http.tr-hc-req) {\n"
    "\t\tset beresp.do_gzip = true;\n"
    "\t\tset beresp.http.Content-Type = \"{{.MediaType}}; charset=utf-8\";\n"
    "\t\tset beresp.http.Cache-Control = \"no-cache, no-store, must-revalidate\";\n"
    "\t\tset beresp.ttl = 0.1s;\n"
    "\t\tset beresp.uncacheable = true;\n"
    "\t\treturn (deliver);\n"
    "\t}\n"
    "}\n";

// The default program: ACME challenge answers from the agent's ACME
// directory, the traffic router's health check, 404 for everything else.
constexpr std::string_view kTmpRootQCL =
    "\n"
    "qcl 4.1;\n"
    "\n"
    "import file;\n"
    "\n"
    "include \"traffic_router_health.qcl\";\n"
    "\n"
    "backend fake {\n"
    "\t.host = \"0:0\";\n"
    "}\n"
    "\n"
    "sub qcl_init {\n"
    "\tnew acme = file.init(\"{{.AcmeDir}}\");\n"
    "}\n"
    "\n"
    "sub qcl_recv {\n"
    "\tif (req.url ~ \"^/.well-known/acme-challenge/\") {\n"
    "\t\tset req.backend_hint = acme.backend();\n"
    "\t\treturn (pass);\n"
    "\t}\n"
    "\treturn (synth(404));\n"
    "}\n"
    "\n"
    "sub qcl_synth {\n"
    "\tunset resp.http.Server;\n"
    "\tunset resp.http.X-Quorel;\n"
    "\treturn (deliver);\n"
    "}\n";

// The text is an owned string because some entries are joined from several constants. The parsed
// member holds either the template or its parse error, so a faulty text shows up when that
// template is executed and does not affect the others.
struct Builtin {
  std::string_view name;
  std::string text;
  Result<tmpl::Template> parsed = tmpl::Template();
};

// Parsed once, on first use (the initialisation is thread-safe), and
// read-only afterwards.
const std::array<Builtin, 12>& Builtins() {
  // The array size is fixed: a further template needs a higher count here and in the return type,
  // and a count above the number of entries would leave slots with an empty name.
  static const std::array<Builtin, 12> all = [] {
    // The program name is spelled out in three entries and must be the same in each, since loading
    // and labelling refer to one program. Group 12 with SHA ab and 3 reloads gives qg12_ab_3 from
    // kTmplQCL, the same name followed by the file path from kTmplLoadQCL, and "label-12
    // qg12_ab_3" from kTmplLabelQCL. The root and shared compile scripts differ only in the
    // include block.
    std::array<Builtin, 12> b = {{
        {kTmplLabel, "label-{{.QCLGroupID}}"},
        {kTmplQCL, "qg{{.QCLGroupID}}_{{.SHA}}_{{.Reloads}}"},
        {kTmplLoadQCL, "qg{{.QCLGroupID}}_{{.SHA}}_{{.Reloads}} {{.Path}}/{{.FilePath}}"},
        {kTmplLabelQCL, "label-{{.QCLGroupID}} qg{{.QCLGroupID}}_{{.SHA}}_{{.Reloads}}"},
        {kTmplRoot, "root_{{.SHA}}_{{.Version}}"},
        {kTmplDomainQGPrefix, "{{.Prefix}}{{.QCLGroupID}}_"},
        {kTmplTLSFilename, "{{.Prefix}}_{{.ID}}_{{.Name}}"},
        {kTmplCompileTmplValidation, std::string(kQTCTmplValidation)},
        {kTmplCompileRoot, std::string(kQTCHead) + std::string(kQTCIncludes) + std::string(kQTCTail)},
        {kTmplCompileShared, std::string(kQTCHead) + std::string(kQTCTail)},
        {kTmplHealthCheckQCL, std::string(kHealthCheckQCL)},
        {kTmplTmpRootQCL, std::string(kTmpRootQCL)},
    }};
    // Runs by reference over the finished entries and stores each result, good or bad, so one
    // failure does not stop the rest from being parsed.
    for (auto& t : b) t.parsed = tmpl::Template::Parse(t.name, t.text);
    return b;
  }();
  return all;
}

// The pointer leads into the static table and stays valid after the call. An unknown name gives
// null, which both callers check.
const Builtin* Find(std::string_view name) {
  for (const auto& b : Builtins())
    if (b.name == name) return &b;
  return nullptr;
}

// ---- field tables -----------------------------------------------------------

using tmpl::FieldDef;
using tmpl::Value;

// The strings are the names the templates write after the dot. They are matched at run time, so
// renaming one means changing the template texts as well; the compiler will not notice a mismatch.
const FieldDef<QCLLoad> kQCLLoadFields[] = {
    {"QCLGroupID", [](const QCLLoad& l) -> Value { return l.QCLGroupID; }},
    {"Reloads", [](const QCLLoad& l) -> Value { return l.Reloads; }},
    {"SHA", [](const QCLLoad& l) -> Value { return l.SHA; }},
    {"Path", [](const QCLLoad& l) -> Value { return l.Path; }},
    {"FilePath", [](const QCLLoad& l) -> Value { return l.FilePath; }},
};

// FilePath is the one entry computed by a method call rather than read from a member; kQTCIncludes
// uses it for the path of each labelled include.
const FieldDef<ds::FileVersion> kFileVersionFields[] = {
    {"FileID", [](const ds::FileVersion& f) -> Value { return f.FileID; }},
    {"Name", [](const ds::FileVersion& f) -> Value { return f.Name; }},
    {"Description", [](const ds::FileVersion& f) -> Value { return f.Description; }},
    {"Label", [](const ds::FileVersion& f) -> Value { return f.Label; }},
    {"Version", [](const ds::FileVersion& f) -> Value { return f.Version; }},
    {"Source", [](const ds::FileVersion& f) -> Value { return f.Source; }},
    {"SHA", [](const ds::FileVersion& f) -> Value { return f.SHA; }},
    {"Dir", [](const ds::FileVersion& f) -> Value { return f.Dir; }},
    {"GitSHA", [](const ds::FileVersion& f) -> Value { return f.GitSHA; }},
    {"FilePath", [](const ds::FileVersion& f) -> Value { return f.FilePath(); }},
};

const FieldDef<ds::Domain> kDomainFields[] = {
    {"ID", [](const ds::Domain& d) -> Value { return d.ID; }},
    {"FQDN", [](const ds::Domain& d) -> Value { return d.FQDN; }},
};

// An absent list reads as an empty one, so that range and len work on it.
template <class T, size_t N>
Value ListValue(const ds::List<T>& list, std::string_view type, const FieldDef<T> (&fields)[N]) {
  // Each element is bound where it lies in the list, not through a local copy, so the list must
  // not be changed or freed while the value is in use.
  tmpl::List out;
  if (list) {
    out.reserve(list->size());
    for (const T& e : *list) out.push_back(tmpl::BindRef(e, type, fields));
  }
  return Value(std::move(out));
}

// MainQCL, Includes and Domains lead on to the tables above, while the other entries are plain
// values. CompileTimeout is handed over as a bare tick count, so a template sees a number without
// its unit.
const FieldDef<ds::QCLDeploy> kQCLDeployFields[] = {
    {"TraceID", [](const ds::QCLDeploy& d) -> Value { return d.TraceID; }},
    {"MainQCL", [](const ds::QCLDeploy& d) -> Value { return FileVersionValue(d.MainQCL); }},
    {"Includes",
     [](const ds::QCLDeploy& d) -> Value { return ListValue(d.Includes, "FileVersion", kFileVersionFields); }},
    {"Domains", [](const ds::QCLDeploy& d) -> Value { return ListValue(d.Domains, "Domain", kDomainFields); }},
    {"Reloads", [](const ds::QCLDeploy& d) -> Value { return d.Reloads; }},
    {"Root", [](const ds::QCLDeploy& d) -> Value { return d.Root; }},
    {"Deployed", [](const ds::QCLDeploy& d) -> Value { return d.Deployed; }},
    {"QCLGroupID", [](const ds::QCLDeploy& d) -> Value { return d.QCLGroupID; }},
    {"QCLGroupName", [](const ds::QCLDeploy& d) -> Value { return d.QCLGroupName; }},
    {"Error", [](const ds::QCLDeploy& d) -> Value { return d.Error; }},
    {"Status", [](const ds::QCLDeploy& d) -> Value { return d.Status; }},
    {"CompileTimeout", [](const ds::QCLDeploy& d) -> Value { return d.CompileTimeout.count(); }},
    {"UID", [](const ds::QCLDeploy& d) -> Value { return d.UID; }},
    {"Signature", [](const ds::QCLDeploy& d) -> Value { return d.Signature; }},
    {"SHA", [](const ds::QCLDeploy& d) -> Value { return d.SHA; }},
};

const FieldDef<TLSLoadCommand> kTLSLoadFields[] = {
    {"QCLGroupID", [](const TLSLoadCommand& l) -> Value { return l.QCLGroupID; }},
    {"HashID", [](const TLSLoadCommand& l) -> Value { return l.HashID; }},
    {"Command", [](const TLSLoadCommand& l) -> Value { return l.Command; }},
};

const FieldDef<TLS> kTLSFields[] = {
    {"Active", [](const TLS& t) -> Value { return t.Active; }},
    {"Loads",
     [](const TLS& t) -> Value {
       // Loads are records and need a table of their own so that a template can read .Command of
       // each; Discards below needs no getter and is passed on as it is.
       return tmpl::ListOf(t.Loads, [](const TLSLoadCommand& l) { return tmpl::BindRef(l, "TLSLoadCommand", kTLSLoadFields); });
     }},
    {"Discards", [](const TLS& t) -> Value { return tmpl::ListOf(t.Discards); }},
    {"Rollback", [](const TLS& t) -> Value { return t.Rollback; }},
    {"Commit", [](const TLS& t) -> Value { return t.Commit; }},
};

// This is the root record of the compile scripts. In kQTCIncludes, .QG.Includes goes through
// QCLDeployValue to a list of file versions; inside that range the dot no longer means this
// record, so the include path is reached as $.QCLPath.
const FieldDef<QTC> kQTCFields[] = {
    {"QG", [](const QTC& q) -> Value { return QCLDeployValue(q.QG); }},
    {"TLS", [](const QTC& q) -> Value { return TLSValue(q.TLS); }},
    {"MainQCLPath", [](const QTC& q) -> Value { return q.MainQCLPath; }},
    {"QCLPath", [](const QTC& q) -> Value { return q.QCLPath; }},
};

}  // namespace

// Gives the unexecuted source, with joined scripts in their full form, even for a text that failed
// to parse. The view points into the static table, so it does not expire.
std::string_view TemplateText(std::string_view name) {
  const Builtin* b = Find(name);
  return b ? std::string_view(b->text) : std::string_view();
}

// Parsing is not repeated here: a stored parse error comes back on every call for that name, ahead
// of any error from the data.
Result<std::string> ExecuteBuiltin(std::string_view name, const tmpl::Value& data) {
  const Builtin* b = Find(name);
  if (!b) return Fail(Errorf("template: no template %q", name));
  if (!b->parsed) return Fail(b->parsed.error());
  return b->parsed->Execute(data);
}

// A template reaches a record only through its table, so a new struct member stays invisible to it
// until an entry is added there.
tmpl::Value QCLLoadValue(const QCLLoad& l) { return tmpl::BindRef(l, "QCLLoad", kQCLLoadFields); }
tmpl::Value FileVersionValue(const ds::FileVersion& f) { return tmpl::BindRef(f, "FileVersion", kFileVersionFields); }
tmpl::Value QCLDeployValue(const ds::QCLDeploy& d) { return tmpl::BindRef(d, "QCLDeploy", kQCLDeployFields); }
tmpl::Value TLSValue(const agent::TLS& t) { return tmpl::BindRef(t, "TLS", kTLSFields); }
tmpl::Value QTCValue(const QTC& q) { return tmpl::BindRef(q, "QTC", kQTCFields); }

// AcmeDir is the only placeholder in the default program. With /var/acme the program's qcl_init
// reads new acme = file.init("/var/acme");.
Result<std::string> RenderTmpRootQCL(std::string_view acmeDir) {
  return ExecuteBuiltin(kTmplTmpRootQCL, tmpl::Record("tmpRootQCL", {{"AcmeDir", acmeDir}}));
}

}  // namespace quorel::agent
