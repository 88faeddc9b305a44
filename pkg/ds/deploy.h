// Deployment records: a QCL group's deployment with its files and domains,
// the validation request, and the cache server's loaded-program entries.
//
// Identifiers, order and kinds are wire format: deploy, reload and undeploy
// results are signed over their canonical bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "ds/certificate.h"
#include "ds/codec.h"
#include "ds/values.h"

namespace quorel::ds {

// One version of a QCL source file.
struct FileVersion {
  int64_t FileID = 0;
  std::string Name;
  std::string Description;
  std::string Label;
  int64_t Version = 0;
  std::string Source;  // packed: Base64 of gzip of Base64 of the bytes
  std::string SHA;     // SHA-256 of the bytes, lower-case hex
  std::string Dir;     // relative to the group directory; may start with "/"
  std::string GitSHA;
  std::optional<Time> CreatedAt;

  // The path relative to the group directory: Name when Dir is empty,
  // otherwise Dir without one leading "/" joined with Name and cleaned.
  // Checks nothing.
  std::string FilePath() const;
  // FilePath cleaned, refused when it would leave the group directory
  // (absolute, "..", or ".." elements that climb out, as in
  // "x/../../etc/y"), names the directory itself or holds a NUL byte:
  // "file %q (dir %q) leaves the group directory".
  Result<std::string> CheckedFilePath() const;
};
QUOREL_DS_RECORD(FileVersion);

// A host name routed to a group.
struct Domain {
  int64_t ID = 0;
  std::string FQDN;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  CertificateTLS Certificate;  // ID 0: the domain has none

  // FQDN is a wildcard host name ("*." and a host name).
  bool IsWildcard() const;
};
QUOREL_DS_RECORD(Domain);

// List of Domain; an absent list is written as [].
using DomainInvalidation = EmptyWhenAbsent<std::vector<Domain>>;

// One QCL group's deployment: the deploy, undeploy and reload payload, the
// deployment map's value and the signed result. Keys are the identifiers.
struct QCLDeploy {
  std::string TraceID;
  FileVersion MainQCL;
  List<FileVersion> Includes;
  List<Domain> Domains;
  int64_t Reloads = 0;
  bool Root = false;
  bool Deployed = false;
  int64_t QCLGroupID = 0;
  std::string QCLGroupName;
  std::string Error;
  std::string Status;
  quorel::Duration CompileTimeout{};  // plain nanoseconds
  std::string UID;
  std::string Signature;
  std::string SHA;

  // In memory only (never written or signed): the main program's digest as
  // the custom QCL template renders it.
  std::string effectiveMainSHA;

  // The effective main SHA when set, else MainQCL.SHA.
  std::string MainSHA() const;
  void SetMainEffectiveSHA(std::string sha) { effectiveMainSHA = std::move(sha); }
  // Some domain has a certificate with a non-zero id.
  bool HasCertificates() const;
};
QUOREL_DS_RECORD(QCLDeploy);

// The validation request.
struct QCLGroupTrace {
  std::string TraceID;
  ds::QCLDeploy QCLDeploy;
};
QUOREL_DS_RECORD(QCLGroupTrace);

// One entry of the cache server's loaded-program list.
struct LoadedQCL {
  int64_t AgentID = 0;
  std::string Name;
  bool Label = false;
  std::string QCLName;
  std::string Temp;
  std::string Status;
  std::string State;
  double Busy = 0;
};
QUOREL_DS_RECORD(LoadedQCL);

// The heartbeat's deployment-set hash: sorts list by QCLGroupID (in place)
// and hashes the SHA and decimal group id of each, run together, with 64-bit
// FNV-1a; lower-case hex without leading zeros. Only SHA and QCLGroupID
// take part. An empty list gives "cbf29ce484222325".
std::string QCLDeploysSHASimple(std::vector<QCLDeploy>& list);

// SHA-256 in lower-case hex of Name, Label ("true"/"false"), QCLName, Temp,
// Status, State and Busy (shortest general form: 1e+06, 0.25), run
// together; AgentID takes no part.
std::string HashCode(const LoadedQCL& l);

}  // namespace quorel::ds
