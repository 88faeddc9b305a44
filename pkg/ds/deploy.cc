/*
 * Describes the deployment records to the codec and derives the values that depend on their
 * fields. Each table binds struct members to the names they go by in text, in an order that is
 * itself part of the wire format. A file's path is first joined without checks and then vetted in
 * a second method that builds on the first. The two hash functions reduce records to hex strings:
 * one covers a whole deployment list, the other a single loaded program.
 */
#include "ds/deploy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "core/path.h"
#include "core/textform.h"
#include "helpers/validate.h"

namespace quorel::ds {

QUOREL_DS_TABLE(FileVersion) {
  using F = FileVersion;
  // Built on the first call and kept from then on; C++ initialises a local static once even when
  // threads race to get here.
  static const RecordDesc d("FileVersion", {
      Field<&F::FileID>("FileID", "fileId"),
      Field<&F::Name>("Name", "name"),
      Field<&F::Description>("Description", "description"),
      Field<&F::Label>("Label", "label"),
      Field<&F::Version>("Version", "version"),
      Field<&F::Source>("Source", "source"),
      Field<&F::SHA>("SHA", "sha"),
      Field<&F::Dir>("Dir", "dir"),
      Field<&F::GitSHA>("GitSHA", "gitSHA"),
      Field<&F::CreatedAt>("CreatedAt", "createdAt"),
  });
  return d;
}

QUOREL_DS_TABLE(Domain) {
  static const RecordDesc d("Domain", {
      Field<&Domain::ID>("ID", "id"),
      Field<&Domain::FQDN>("FQDN", "fqdn", kOmitEmpty),
      Field<&Domain::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&Domain::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
      Field<&Domain::Certificate>("Certificate", "certificate"),
  });
  return d;
}

QUOREL_DS_TABLE(QCLDeploy) {
  using Q = QCLDeploy;
  // effectiveMainSHA has no entry here, which is what keeps it out of the written and signed
  // bytes. A new member stays local in the same way until it is listed.
  static const RecordDesc d("QCLDeploy", {
      Field<&Q::TraceID>("TraceID"),
      Field<&Q::MainQCL>("MainQCL"),
      Field<&Q::Includes>("Includes"),
      Field<&Q::Domains>("Domains"),
      Field<&Q::Reloads>("Reloads"),
      Field<&Q::Root>("Root"),
      Field<&Q::Deployed>("Deployed"),
      Field<&Q::QCLGroupID>("QCLGroupID"),
      Field<&Q::QCLGroupName>("QCLGroupName"),
      Field<&Q::Error>("Error"),
      Field<&Q::Status>("Status"),
      Field<&Q::CompileTimeout>("CompileTimeout"),
      Field<&Q::UID>("UID"),
      Field<&Q::Signature>("Signature"),
      Field<&Q::SHA>("SHA"),
  });
  return d;
}

QUOREL_DS_TABLE(QCLGroupTrace) {
  static const RecordDesc d("QCLGroupTrace", {
      Field<&QCLGroupTrace::TraceID>("TraceID"),
      Field<&QCLGroupTrace::QCLDeploy>("QCLDeploy"),
  });
  return d;
}

QUOREL_DS_TABLE(LoadedQCL) {
  static const RecordDesc d("LoadedQCL", {
      Field<&LoadedQCL::AgentID>("AgentID", "agentId"),
      Field<&LoadedQCL::Name>("Name", "name"),
      Field<&LoadedQCL::Label>("Label", "label"),
      Field<&LoadedQCL::QCLName>("QCLName", "qclName"),
      Field<&LoadedQCL::Temp>("Temp", "temp"),
      Field<&LoadedQCL::Status>("Status", "status"),
      Field<&LoadedQCL::State>("State", "state"),
      Field<&LoadedQCL::Busy>("Busy", "busy"),
  });
  return d;
}

std::string FileVersion::FilePath() const {
  if (Dir.empty()) return Name;
  std::string_view dir = Dir;
  // Only one slash goes: "/conf" with "a.qcl" gives "conf/a.qcl", while "//conf" keeps a leading
  // slash.
  if (dir.starts_with('/')) dir.remove_prefix(1);
  return path::Join(dir, std::string_view(Name));
}

Result<std::string> FileVersion::CheckedFilePath() const {
  const std::string p = FilePath();
  // The joined path must name something strictly inside the group
  // directory once cleaned: no absolute path, no ".." that climbs out at any
  // point of the cleaned form, not the directory itself. A NUL byte is
  // refused too: the system calls would end the path there, and "..\0x"
  // would then name the parent directory.
  const std::string c = path::Clean(p);
  if (p.empty() || p.find('\0') != std::string::npos || !path::IsLocal(p) || c == ".") {
    return Fail(Errorf("file %q (dir %q) leaves the group directory", Name, Dir));
  }
  // Returns the cleaned form because FilePath hands back Name untouched when Dir is empty:
  // "a/./b.qcl" comes out as "a/b.qcl".
  return c;
}

bool Domain::IsWildcard() const { return helpers::IsWildcardFQDN(FQDN); }

std::string QCLDeploy::MainSHA() const { return effectiveMainSHA.empty() ? MainQCL.SHA : effectiveMainSHA; }

bool QCLDeploy::HasCertificates() const {
  // An absent list counts as having no certificates and must not be dereferenced.
  if (!Domains) return false;
  return std::any_of(Domains->begin(), Domains->end(), [](const Domain& d) { return d.Certificate.ID != 0; });
}

std::string QCLDeploysSHASimple(std::vector<QCLDeploy>& list) {
  // With distinct group ids, sorting makes the hash independent of the order the caller collected
  // the deployments in.
  std::sort(list.begin(), list.end(),
            [](const QCLDeploy& a, const QCLDeploy& b) { return a.QCLGroupID < b.QCLGroupID; });
  std::string text;
  for (const QCLDeploy& d : list) {
    // Groups 10 (SHA "cd") and 2 (SHA "ab") give the text "ab2cd10".
    text += d.SHA;
    text += std::to_string(d.QCLGroupID);
  }
  uint64_t h = 0xcbf29ce484222325ULL;
  // The unsigned type matters: a byte above 0x7f held in a signed char would sign-extend and flip
  // the upper bits of h.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Sixteen hex digits of a 64-bit value and the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string HashCode(const LoadedQCL& l) {
  std::string data = l.Name;
  data += l.Label ? "true" : "false";
  data += l.QCLName;
  data += l.Temp;
  data += l.Status;
  data += l.State;
  data += text::FormatFloatV(l.Busy);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return text::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace quorel::ds
