/*
 * Turns records and plain values into names, scripts and includes by executing built-in templates
 * on them, keeping no state between calls. A failed execution comes back as an error whose prefix
 * tells what was being built. The compile-test scripts take one step more: RenderQTC has CheckQTC
 * look at the values bound for CLI command lines before it renders, so a refused value yields no
 * script at all. QCLNameOrMainSHA is the exception to returning errors: it logs the failure and
 * hands back a digest.
 */
#include "agent/naming.h"

#include "agent/cliarg.h"
#include "core/format.h"
#include "log/log.h"
#include "template/template.h"

namespace quorel::agent {

std::string QCLNameOrMainSHA(const ds::QCLDeploy& record, std::string_view prefix, std::string_view what,
                             std::source_location at) {
  auto name = QCLName(record);
  if (name) return std::move(*name);
  log::Warning(log::FormatAt("%sfailed to get QCLName for %s with QCLGroup ID: %d, error: %v", at), prefix, what,
               record.QCLGroupID, name.error());
  // The digest alone carries neither group id nor reload id, so code that parses names cannot
  // recover the group from this fallback.
  return record.MainSHA();
}

Result<std::string> QCLName(const ds::FileVersion* include, const ds::QCLDeploy* record) {
  // Needed even when an include is given: the group id and reload id come from the record alone.
  if (record == nullptr) return Fail(Error::New("given deployment is nil"));
  QCLLoad load;
  load.QCLGroupID = record->QCLGroupID;
  load.Reloads = record->Reloads;
  // An include is named by its own SHA; the main program goes through MainSHA(), which prefers a
  // digest set with SetMainEffectiveSHA.
  load.SHA = include ? include->SHA : record->MainSHA();
  auto name = ExecuteBuiltin(kTmplQCL, QCLLoadValue(load));
  if (!name) return Fail(Errorf("failed to execute template for load qcl, %w", name.error()));
  return name;
}

Result<std::string> LabelName(const ds::QCLDeploy* record) {
  // A missing record is executed as no value, which the template refuses.
  auto name = ExecuteBuiltin(kTmplLabel, record ? QCLDeployValue(*record) : tmpl::Value());
  if (!name) return Fail(Errorf("failed to execute template for load qcl, %w", name.error()));
  return name;
}

Result<std::string> RootQCLName(const ds::FileVersion& root) {
  auto name = ExecuteBuiltin(kTmplRoot, FileVersionValue(root));
  if (!name) return Fail(Errorf("failed to execute template for root qcl, %s", name.error().Text()));
  return name;
}

Result<std::string> CertificateDomainQGPrefix(int64_t groupID) {
  // The closing underscore matters for prefix matching: "domain_certificate_qg7_" does not match
  // an id of group 70.
  auto prefix = ExecuteBuiltin(kTmplDomainQGPrefix,
                               tmpl::Record("prefix", {{"Prefix", kDomainCertificateQGPrefix}, {"QCLGroupID", groupID}}));
  if (!prefix) return Fail(Errorf("failed to execute template for domain certificate prefix %w", prefix.error()));
  return prefix;
}

Result<std::string> CreateTLSFilename(std::string_view prefix, int64_t id, std::string_view name) {
  auto file =
      ExecuteBuiltin(kTmplTLSFilename, tmpl::Record("fileName", {{"Prefix", prefix}, {"ID", id}, {"Name", name}}));
  if (!file) return Fail(Errorf("failed to execute template for tls filename %w", file.error()));
  return file;
}

Result<std::string> HealthCheckQCL(std::string_view baseDir, std::string_view fileName) {
  auto text = ExecuteBuiltin(kTmplHealthCheckQCL, tmpl::Record("data", {{"BaseDir", baseDir},
                                                                        {"HealthCheckFileName", fileName},
                                                                        {"MediaType", kHealthCheckMediaType}}));
  if (!text) return Fail(Errorf("failed to execute template for health check QCL, %w", text.error()));
  return text;
}

namespace {

// The values a compile-test script writes into its CLI command lines.
Error CheckQTC(const QTC& q, bool includes, bool certificates) {
  // Both paths are checked whatever the flags say; the first refusal ends the check.
  if (Error e = CheckCLIWord("include path", q.QCLPath)) return e;
  if (Error e = CheckCLIWord("main QCL path", q.MainQCLPath)) return e;
  if (includes && q.QG.Includes) {
    for (const ds::FileVersion& inc : *q.QG.Includes) {
      if (inc.Label.empty()) continue;  // not in the script
      if (Error e = CheckCLIWord("include label", inc.Label)) return e;
      if (Error e = CheckCLIWord("include name", inc.FilePath())) return e;
    }
  }
  // A load is several arguments in one string, such as "h2 /c2 -i b.example -k /k2", so it gets
  // the quoted-text check, which lets blanks through, and not the one-word check.
  if (certificates && q.TLS.Active) {
    for (const TLSLoadCommand& l : q.TLS.Loads)
      if (Error e = CheckQuotedCLIText("certificate load", l.Command)) return e;
  }
  return {};
}

Result<std::string> RenderQTC(std::string_view name, const QTC& data, bool includes, bool certificates,
                              std::string_view failure) {
  // The failure text is a format used for both kinds of error, so it must hold exactly one verb
  // that takes an error.
  if (Error e = CheckQTC(data, includes, certificates)) return Fail(Errorf(failure, e));
  auto text = ExecuteBuiltin(name, QTCValue(data));
  if (!text) return Fail(Errorf(failure, text.error()));
  return text;
}

}  // namespace

Result<std::string> RootDeploymentQTC(const QTC& data) {
  // The two flags must agree with what the template writes: a template that gains includes or
  // certificate loads needs its flag set, or those values reach the script unchecked.
  return RenderQTC(kTmplCompileRoot, data, true, true, "failed to execute template for root QTC, %w");
}

Result<std::string> SharedDeploymentQTC(const QTC& data) {
  // Includes are not part of this script, so an unusable include label does not refuse it.
  return RenderQTC(kTmplCompileShared, data, false, true, "failed to execute template for shared QTC, %w");
}

Result<std::string> templateValidationQTC(const QTC& data) {
  return RenderQTC(kTmplCompileTmplValidation, data, false, false,
                   "failed to execute template for template validation QTC, %w");
}

}  // namespace quorel::agent
