// The built-in text templates of the agent: program names, certificate file
// names, the compile-test scripts, the health-check include and the default
// program. They are parsed once from constants and never change; executing
// them is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/tlsplan.h"
#include "core/error.h"
#include "ds/deploy.h"
#include "template/value.h"

namespace quorel::agent {

// Data of the program-name templates "qcl", "loadqcl" and "labelqcl".
struct QCLLoad {
  int64_t QCLGroupID = 0;
  int64_t Reloads = 0;
  std::string SHA;
  std::string Path;
  std::string FilePath;
};

// Data of the compile-test scripts.
struct QTC {
  ds::QCLDeploy QG;
  agent::TLS TLS;
  std::string MainQCLPath;  // the main file, relative to the include path
  std::string QCLPath;      // the include path ("-p")
};

// The names of the built-in templates.
inline constexpr std::string_view kTmplLabel = "label";
inline constexpr std::string_view kTmplQCL = "qcl";
inline constexpr std::string_view kTmplLoadQCL = "loadqcl";
inline constexpr std::string_view kTmplLabelQCL = "labelqcl";
inline constexpr std::string_view kTmplRoot = "root";
inline constexpr std::string_view kTmplDomainQGPrefix = "domainqgprefix";
inline constexpr std::string_view kTmplTLSFilename = "tlsfilename";
inline constexpr std::string_view kTmplCompileTmplValidation = "compile_tmplvalidation";
inline constexpr std::string_view kTmplCompileRoot = "compile_root";
inline constexpr std::string_view kTmplCompileShared = "compile_shared";
inline constexpr std::string_view kTmplHealthCheckQCL = "healthcheckqcl";
inline constexpr std::string_view kTmplTmpRootQCL = "tmprootqcl";

// The file name of the health-check include in the common directory, and
// the media type the traffic router asks for.
inline constexpr std::string_view kHealthCheckQCLFile = "traffic_router_health.qcl";
inline constexpr std::string_view kHealthCheckFileName = "traffic_router_health.json";
inline constexpr std::string_view kHealthCheckMediaType = "application/vnd.router.healthcheck+json";

// The text of a built-in template by name; empty for an unknown name.
std::string_view TemplateText(std::string_view name);

// Executes the built-in template of that name with data. The error is the
// template engine's own (callers wrap it in their message).
Result<std::string> ExecuteBuiltin(std::string_view name, const tmpl::Value& data);

// Template values of the records the templates read. The records must stay
// alive and unchanged while the value is used.
tmpl::Value QCLLoadValue(const QCLLoad& l);
tmpl::Value FileVersionValue(const ds::FileVersion& f);
tmpl::Value QCLDeployValue(const ds::QCLDeploy& d);
tmpl::Value TLSValue(const agent::TLS& t);
tmpl::Value QTCValue(const QTC& q);

// The built-in default program rendered with the ACME directory.
Result<std::string> RenderTmpRootQCL(std::string_view acmeDir);

}  // namespace quorel::agent
