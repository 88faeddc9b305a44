/*
 * Pins the exact text of the generated names, scripts and includes, so that a change to a built-in
 * template or to an error message shows up here as a failed comparison. The tests work on strings
 * alone and need neither a cache server nor files. The script tests start from the data of
 * TwoIncludes and alter it, comparing the whole output or the whole error. The last test exercises
 * the CLI argument checks directly, which the script functions rely on to refuse values.
 */
#include "agent/naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cliarg.h"
#include "agent/templates.h"

namespace quorel::agent {
namespace {

// Fills just the fields that QCLName reads. The digest goes into the main file's SHA, which
// MainSHA() returns as long as no effective digest has been set.
ds::QCLDeploy Deploy(int64_t id, int64_t reloads, std::string mainSHA) {
  ds::QCLDeploy d;
  d.QCLGroupID = id;
  d.Reloads = reloads;
  d.MainQCL.SHA = std::move(mainSHA);
  return d;
}

// The steps share one record: once the effective digest is set on d it stays set, so the order of
// the expectations matters.
TEST(Naming, Names) {
  ds::QCLDeploy d = Deploy(12, 40, "d");
  ds::FileVersion inc;
  inc.SHA = "e";
  EXPECT_EQ(QCLName(d).value(), "qg12_d_40");
  EXPECT_EQ(QCLName(inc, d).value(), "qg12_e_40");
  // The effective digest set by the custom template wins over the file's.
  d.SetMainEffectiveSHA("x");
  EXPECT_EQ(QCLName(d).value(), "qg12_x_40");
  // The effective digest replaces the main file's only; an include keeps the name built from its
  // own SHA.
  EXPECT_EQ(QCLName(inc, d).value(), "qg12_e_40");
  // The label holds the group id but not the reload id (40 here), so it stays the same from one
  // reload to the next.
  EXPECT_EQ(LabelName(d).value(), "label-12");

  ds::FileVersion root;
  // A default file version has an empty SHA and version 0, which leaves two underscores side by
  // side: "root_" + "" + "_" + "0".
  EXPECT_EQ(RootQCLName(root).value(), "root__0");
  root.SHA = "d";
  root.Version = 3;
  EXPECT_EQ(RootQCLName(root).value(), "root_d_3");

  EXPECT_EQ(CertificateDomainQGPrefix(7).value(), "domain_certificate_qg7_");
  EXPECT_EQ(CreateTLSFilename("p", 42, "n").value(), "p_42_n");
  EXPECT_EQ(CreateTLSFilename(kKeyFilePrefix, 1, "www").value(), "key_1_www");

  // The name templates as the program commands and the start-up file use them.
  QCLLoad l{.QCLGroupID = 3, .Reloads = 9, .SHA = "abc", .Path = "/base/3", .FilePath = "sub/main.qcl"};
  // The program name, a blank, then Path and FilePath joined by a slash. The name part has the
  // same form as QCLName's result, and the two must stay equal for a loaded program to be found by
  // its name.
  EXPECT_EQ(ExecuteBuiltin(kTmplLoadQCL, QCLLoadValue(l)).value(), "qg3_abc_9 /base/3/sub/main.qcl");
  // The label comes first and the program it points to second.
  EXPECT_EQ(ExecuteBuiltin(kTmplLabelQCL, QCLLoadValue(l)).value(), "label-3 qg3_abc_9");
}

TEST(Naming, MissingRecord) {
  // With two null pointers only the pointer overload fits; the reference overloads cannot be
  // called without a record.
  auto q = QCLName(nullptr, nullptr);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "given deployment is nil");
  auto l = LabelName(nullptr);
  ASSERT_FALSE(l);
  // Only the start is compared, because the rest of the message is worded by the template engine.
  EXPECT_TRUE(l.error().Text().starts_with("failed to execute template for load qcl, template: label:"))
      << l.error().Text();
  // The cause must stay reachable as an error of its own, not just as text in the message.
  EXPECT_TRUE(l.error().Unwrap());
}

// A template added to the header belongs in this list too, since nothing here finds new names by
// itself.
TEST(Naming, AllTemplatesParse) {
  for (auto name : {kTmplLabel, kTmplQCL, kTmplLoadQCL, kTmplLabelQCL, kTmplRoot, kTmplDomainQGPrefix,
                    kTmplTLSFilename, kTmplCompileTmplValidation, kTmplCompileRoot, kTmplCompileShared,
                    kTmplHealthCheckQCL, kTmplTmpRootQCL}) {
    EXPECT_FALSE(TemplateText(name).empty()) << name;
    // A record without the fields fails the execution, never the parse.
    auto r = ExecuteBuiltin(name, tmpl::Record("none", {}));
    // Success is accepted as well: a template that tolerates the absent fields may render. If it
    // fails, the message must begin with the template's own name.
    if (!r) {
      EXPECT_EQ(r.error().Text().find("template: " + std::string(name) + ":"), 0u) << r.error().Text();
    }
  }
  // An unknown template name is reported as an error.
  EXPECT_FALSE(ExecuteBuiltin("nope", tmpl::Value()));
}

// ---- compile-test scripts -----------------------------------------------------

constexpr std::string_view kTLSSetup =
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
    "\n";

// One include without a label and one with, so that a single record covers both the skipped and
// the written case. The search path holds two directories joined by a colon, which remain one
// argument.
QTC TwoIncludes() {
  QTC q;
  q.QG = Deploy(5, 1, "m");
  ds::FileVersion a, b;
  a.Name = "a.qcl";
  b.Name = "b.qcl";
  b.Label = "lb";
  q.QG.Includes = std::vector<ds::FileVersion>{a, b};
  q.MainQCLPath = "main.qcl";
  q.QCLPath = "/tmp/qtc1:/base/common";
  return q;
}

TEST(CompileScripts, RootWithoutCertificates) {
  // Only the second include has a label: it is loaded as qcl1, its index in
  // the whole list, and the script ends with the start line.
  auto s = RootDeploymentQTC(TwoIncludes());
  ASSERT_TRUE(s) << s.error().Text();
  // Order is part of the expectation: qcl1 must be loaded before it can be labelled, and main must
  // be loaded before it can be used.
  EXPECT_EQ(*s,
            "\n"
            "quoreltest \"QCL Compile Test\"\n"
            "\n"
            "quorel v1 -cliok \"qcl.load_files -p /tmp/qtc1:/base/common qcl1 b.qcl\"\n"
            "quorel v1 -cliok \"qcl.label lb qcl1\"\n"
            "quorel v1 -cliok \"qcl.load_files -p /tmp/qtc1:/base/common main main.qcl\"\n"
            "quorel v1 -cliok \"qcl.use main\"\n"
            "quorel v1 -start\n");
}

// Covers both script kinds with one set of certificates; they should differ only in the lines for
// the labelled include.
TEST(CompileScripts, RootAndSharedWithCertificates) {
  QTC q = TwoIncludes();
  q.TLS.Active = true;
  q.TLS.Commit = true;
  // One load without a key option and one with it; the third value is the command text that
  // appears in the script after "tls.cert.load".
  q.TLS.Loads = {{1, "h1", "h1 /c1 -i a.example"}, {2, "h2", "h2 /c2 -i b.example -k /k2"}};
  // No closing start line here, unlike the scripts without certificates: the TLS setup block in
  // the head already starts v1.
  const std::string loads =
      "quorel v1 -cliok \"qcl.load_files -p /tmp/qtc1:/base/common main main.qcl\"\n"
      "quorel v1 -cliok \"qcl.use main\"\n"
      "quorel v1 -cliok \"tls.cert.load h1 /c1 -i a.example\"\n"
      "quorel v1 -cliok \"tls.cert.load h2 /c2 -i b.example -k /k2\"\n"
      "quorel v1 -cliok \"tls.cert.commit\"\n";
  const std::string head = "\nquoreltest \"QCL Compile Test\"\n\n" + std::string(kTLSSetup);

  auto root = RootDeploymentQTC(q);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(*root, head +
                       "quorel v1 -cliok \"qcl.load_files -p /tmp/qtc1:/base/common qcl1 b.qcl\"\n"
                       "quorel v1 -cliok \"qcl.label lb qcl1\"\n" +
                       loads);

  auto shared = SharedDeploymentQTC(q);
  ASSERT_TRUE(shared) << shared.error().Text();
  // The labelled b.qcl is still in the data, so this equality also proves that the shared script
  // leaves includes out.
  EXPECT_EQ(*shared, head + loads);

  // Without Commit the loads stay but the commit line goes.
  q.TLS.Commit = false;
  shared = SharedDeploymentQTC(q);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->find("tls.cert.commit"), std::string::npos);
  // Finding the second load shows that only the commit line went, not the whole certificate part.
  EXPECT_NE(shared->find("tls.cert.load h2"), std::string::npos);
}

TEST(CompileScripts, SharedWithoutCertificatesAndTemplateValidation) {
  QTC q = TwoIncludes();
  q.QG.Includes.reset();  // an absent list is no include
  auto shared = SharedDeploymentQTC(q);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared,
            "\n"
            "quoreltest \"QCL Compile Test\"\n"
            "\n"
            "quorel v1 -cliok \"qcl.load_files -p /tmp/qtc1:/base/common main main.qcl\"\n"
            "quorel v1 -cliok \"qcl.use main\"\n"
            "quorel v1 -start\n");
  // With neither includes nor certificates, the root and the shared script are the same text.
  EXPECT_EQ(RootDeploymentQTC(q).value(), *shared);

  // Only the two paths are set, which is all this script takes from its data; apart from them it
  // differs from the shared script in its title.
  QTC v;
  v.MainQCLPath = "template-validation.qcl";
  v.QCLPath = "/base/tmp/tmplvalidation1:/base/common";
  EXPECT_EQ(templateValidationQTC(v).value(),
            "\n"
            "quoreltest \"custom QCL template validation\"\n"
            "\n"
            "quorel v1 -cliok \"qcl.load_files -p /base/tmp/tmplvalidation1:/base/common main "
            "template-validation.qcl\"\n"
            "quorel v1 -cliok \"qcl.use main\"\n"
            "quorel v1 -start\n");
}

// Each case spoils one value of an otherwise valid script and expects the full error: the script
// kind, the kind of value, the value in escaped form and the reason.
TEST(CompileScripts, RefusesValuesThatBreakTheScript) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(QTC&);
    const char* fn;  // "root", "shared"
    const char* want;
  };
  const Case cases[] = {
      {"label with a line break", [](QTC& q) { (*q.QG.Includes)[1].Label = "lb\nshell \"id\""; }, "root",
       "failed to execute template for root QTC, refusing include label \"lb\\nshell \\\"id\\\"\" for the cache "
       "server's admin CLI: it holds a line break"},
      {"include name with a blank", [](QTC& q) { (*q.QG.Includes)[1].Name = "b.qcl x"; }, "root",
       "failed to execute template for root QTC, refusing include name \"b.qcl x\" for the cache server's admin "
       "CLI: it holds a blank"},
      {"main path with a quote", [](QTC& q) { q.MainQCLPath = "m\".qcl"; }, "shared",
       "failed to execute template for shared QTC, refusing main QCL path \"m\\\".qcl\" for the cache server's "
       "admin CLI: it holds a double quote"},
      {"certificate load with a quote",
       [](QTC& q) {
         q.TLS.Active = true;
         // Written into the script unchecked, the first quote would close the -cliok string after
         // "TLSv1.2", and -arg "x" would become a further option of the quorel command.
         q.TLS.Loads = {{1, "h", "h /c -p TLSv1.2\" -arg \"x"}};
       },
       "shared",
       "failed to execute template for shared QTC, refusing certificate load \"h /c -p TLSv1.2\\\" -arg \\\"x\" for "
       "the cache server's admin CLI: it holds a double quote"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one change does not leak into the next.
    QTC q = TwoIncludes();
    c.change(q);
    // Converted to std::string because comparing two const char* would compare addresses. Any
    // value other than "root" selects the shared script.
    auto r = std::string(c.fn) == "root" ? RootDeploymentQTC(q) : SharedDeploymentQTC(q);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.want) << c.what;
  }
  // An unlabelled include is not in the script, so its name is not looked at;
  // certificate loads are not in a script without TLS.
  QTC q = TwoIncludes();
  (*q.QG.Includes)[0].Name = "not in the script";
  q.TLS.Loads = {{1, "h", "bad\nload"}};
  EXPECT_TRUE(RootDeploymentQTC(q));
}

// ---- health-check include and default program ------------------------------------

TEST(Includes, HealthCheckQCL) {
  // Both arguments have to appear in the output: the base directory in file.init, the file name in
  // the allow call and again, behind a slash, in the rewritten URL. The media type shows up twice
  // too, in the Accept test and in the Content-Type.
  auto t = HealthCheckQCL("/var/lib/agent/a1", kHealthCheckFileName);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
            "import file;\n"
            "\n"
            "sub qcl_init {\n"
            "\tnew controller_base_dir = file.init(\"/var/lib/agent/a1\");\n"
            "\tcontroller_base_dir.allow(\"traffic_router_health.json\", \"r\");\n"
            "}\n"
            "\n"
            "sub qcl_recv {\n"
            "\tif (req.http.Accept == \"application/vnd.router.healthcheck+json\" && req.http.User-Agent ~ "
            "\"Quorel Request Router\") {\n"
            "\t\tset req.http.tr-hc-req = \"true\";\n"
            "\t\tset req.url = \"/traffic_router_health.json\";\n"
            "\t\tset req.backend_hint = controller_base_dir.backend();\n"
            "\t\treturn (pass);\n"
            "\t}\n"
            "}\n"
            "\n"
            "sub qcl_backend_response {\n"
            "\tif (bereq.http.tr-hc-req) {\n"
            "\t\tset beresp.do_gzip = true;\n"
            "\t\tset beresp.http.Content-Type = \"application/vnd.router.healthcheck+json; charset=utf-8\";\n"
            "\t\tset beresp.http.Cache-Control = \"no-cache, no-store, must-revalidate\";\n"
            "\t\tset beresp.ttl = 0.1s;\n"
            "\t\tset beresp.uncacheable = true;\n"
            "\t\treturn (deliver);\n"
            "\t}\n"
            "}\n");
}

TEST(Includes, DefaultProgram) {
  // The size of the raw template, before the directory is filled in. An edit to the template, even
  // of white space, must update this number along with the text below.
  EXPECT_EQ(TemplateText(kTmplTmpRootQCL).size(), 394u);
  // The argument lands in file.init only. The program sends ACME challenge requests to that
  // directory and answers other requests with a 404.
  auto t = RenderTmpRootQCL("/base/a1/acme");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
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
            "\tnew acme = file.init(\"/base/a1/acme\");\n"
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
            "}\n");
}

// ---- admin CLI argument checks -------------------------------------------------

TEST(CLIArgs, Checks) {
  struct Case {
    // A std::string and not a const char*, so that the row with a NUL can carry all three of its
    // bytes; a C string would end at "a".
    std::string value;
    // The word check is the stricter one: in this table an empty value, a blank and a double quote
    // fail as a word but pass as text, while control characters and line breaks fail both.
    bool word, text;  // accepted as one argument, as the rest of a line
    // The reason given by the word check; left empty where the word is accepted, as it is not
    // looked at then.
    const char* reason;
  };
  const Case cases[] = {
      {"label-1", true, true, ""},
      {"/base/12/sub/main.qcl", true, true, ""},
      {"", false, true, "it is empty"},
      {"a b", false, true, "it holds a blank"},
      {"a\tb", false, false, "it holds a control character"},
      {"a\nqcl.use x", false, false, "it holds a line break"},
      {"a\rb", false, false, "it holds a line break"},
      {std::string("a\0b", 3), false, false, "it holds a NUL character"},
      {"a\x7f", false, false, "it holds a control character"},
      {"\"a", false, true, "it holds a double quote"},
      {"\xc3\xa9t\xc3\xa9", true, true, ""},  // UTF-8 is fine
  };
  for (const Case& c : cases) {
    Error w = CheckCLIWord("include label", c.value);
    // An Error tests true when it holds a failure, so !w means the value was accepted.
    EXPECT_EQ(!w, c.word) << c.value;
    EXPECT_EQ(!CheckCLIText("command", c.value), c.text) << c.value;
    if (w) {
      EXPECT_NE(w.Text().find(c.reason), std::string::npos) << w.Text();
    }
  }
  // The line break is shown escaped as \n, which keeps the message itself on one line.
  EXPECT_EQ(CheckCLIWord("include label", "x\ny").Text(),
            "refusing include label \"x\\ny\" for the cache server's admin CLI: it holds a line break");
  // For an empty value the message leaves out the quoted value and gives just what was checked and
  // why.
  EXPECT_EQ(CheckCLIWord("include label", "").Text(),
            "refusing include label for the cache server's admin CLI: it is empty");
}

}  // namespace
}  // namespace quorel::agent
