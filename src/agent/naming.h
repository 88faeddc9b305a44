// The names of everything the agent loads into the cache server or writes
// for certificates, and the generated compile-test scripts and health-check
// include. The names are a contract: statistics parse group ids and program
// names back out of them, reconciliation recognises programs by them and
// the start-up command file repeats them.
//
//   QCLName(nullptr, &deploy)   -> "qg12_<main digest>_40"
//   QCLName(&include, &deploy)  -> "qg12_<include digest>_40"
//   LabelName(&deploy)          -> "label-12"
//   RootQCLName(rootFile)       -> "root_<digest>_3"
//
// Every function may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "agent/templates.h"
#include "core/error.h"
#include "ds/deploy.h"

namespace quorel::agent {

// Prefixes of certificate hash ids: only ids with one of them are ever
// discarded from the cache server.
inline constexpr std::string_view kDomainCertificateQGPrefix = "domain_certificate_qg";
inline constexpr std::string_view kBaseURLCertificatePrefix = "base_url_certificate_";
// Prefixes of written certificate and key file names (CreateTLSFilename),
// and the directories they are written to: kBaseURLCertificateDir under the
// base directory, kGroupCertificatesDir in a group directory.
inline constexpr std::string_view kCertificateFilePrefix = "certificate";
inline constexpr std::string_view kKeyFilePrefix = "key";
inline constexpr std::string_view kBaseURLCertificateDir = "base_url_certificate";
inline constexpr std::string_view kGroupCertificatesDir = "certificates";

// The loaded name of a group's main program (include null) or of one of its
// includes: "qg" + group id + "_" + digest + "_" + reload id, the digest
// being the include's SHA or the record's effective main digest.
Result<std::string> QCLName(const ds::FileVersion* include, const ds::QCLDeploy* record);
inline Result<std::string> QCLName(const ds::QCLDeploy& record) { return QCLName(nullptr, &record); }
inline Result<std::string> QCLName(const ds::FileVersion& include, const ds::QCLDeploy& record) {
  return QCLName(&include, &record);
}
// QCLName(record), or the record's main digest when no name can be built;
// the failure is logged as a warning at the caller: prefix + "failed to get
// QCLName for " + what + " with QCLGroup ID: ...".
std::string QCLNameOrMainSHA(const ds::QCLDeploy& record, std::string_view prefix, std::string_view what,
                             std::source_location at = std::source_location::current());

// "label-" + group id: the label through which the root program reaches a
// regular group.
Result<std::string> LabelName(const ds::QCLDeploy* record);
inline Result<std::string> LabelName(const ds::QCLDeploy& record) { return LabelName(&record); }

// "root_" + SHA + "_" + Version of the root program's file version.
Result<std::string> RootQCLName(const ds::FileVersion& root);

// "domain_certificate_qg" + group id + "_".
Result<std::string> CertificateDomainQGPrefix(int64_t groupID);

// prefix + "_" + id + "_" + name.
Result<std::string> CreateTLSFilename(std::string_view prefix, int64_t id, std::string_view name);

// The health-check include for the base directory and the health-check
// file name.
Result<std::string> HealthCheckQCL(std::string_view baseDir, std::string_view fileName);

// The compile-test scripts: of a root group (labelled includes loaded and
// labelled first), of a regular group, and of the custom-template check.
// Paths, names and labels that would not stay one argument of their command
// line, and certificate loads that hold a control character or a double
// quote, are refused.
Result<std::string> RootDeploymentQTC(const QTC& data);
Result<std::string> SharedDeploymentQTC(const QTC& data);
Result<std::string> templateValidationQTC(const QTC& data);

}  // namespace quorel::agent
