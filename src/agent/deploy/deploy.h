// The deployment's files on disk: the base directory's fixed structure, the
// QCL files of a group, the health-check include, temporary directories for
// compile tests, the switch between secure and legacy file permissions and
// the ACME HTTP-01 answer files.
//
// Layout below the base directory (<base-dir>/<agent-name>):
//
//   acme/.well-known/acme-challenge/<token>   ACME answers (this folder)
//   common/traffic_router_health.qcl          health-check include (this folder)
//   traffic_router_health.json                health-check file (health/)
//   <group id>/<Dir>/<Name>                   group files (CreateFile, staging)
//   <group id>_prev/                          roll-back copy during a redeploy
//   <group id>/certificates/, base_url_certificate/   certificate files
//   tmp/qclvalidation*/, tmp/tmplvalidation*/ compile tests (makeTempDir)
//   root.qcl, temp_root, agent.uid, override.json
//   dep_manifest.json, root_manifest.json, base_url_manifest.json
//   cmds-current.cli, cmds.cli (link), backup/<timestamp>/
//
// Every file is written through file::Create, which replaces it atomically
// with the current creation mode; no writer here truncates a file in place.
// Nothing here keeps state beyond the agent's fields (baseDir, commonDir,
// customQCLTemplate, the health-check include flag of reports) and the
// creation mode of pkg/file.
//
//   deploy::applySecureCreatePerms();                 // start and every config reload
//   a.GenerateHealthCheckQCL();
//   if (Error e = a.CreateFile(groupDir, true, deploy.MainQCL)) return e;
//   auto tmp = deploy::makeTempDir(a.baseDir + "/tmp", "qclvalidation");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ds/deploy.h"
#include "ds/request.h"

namespace quorel::agent::deploy {

// The operator's custom QCL template, applied to the main file of every
// group. The agent holds one when the option custom-qcl-template is set.
class CustomTemplate {
 public:
  virtual ~CustomTemplate() = default;
  // The main file's bytes run through the template.
  virtual Result<std::string> TemplateToQCL(std::string_view source) = 0;
};

// The bytes of a file version from its packed source (Base64 of gzip of
// Base64), inflating at most zip::kMaxUnpackedSize bytes. Errors: "failed
// to unpack source for %q, %w", "failed to decode source for file %q, %w"
// with the file's Name. CreateFile and the custom template's digest both
// read sources through it.
Result<std::string> UnpackSource(const ds::FileVersion& file);

// A group's directory: the base directory joined with the decimal group id;
// its roll-back copy has kPrevSuffix appended.
std::string GroupDir(std::string_view baseDir, int64_t groupID);
inline constexpr std::string_view kPrevSuffix = "_prev";

// The directory of ACME answers below the base directory.
inline constexpr std::string_view kAcmeChallengeDir = "acme/.well-known/acme-challenge";

// Writes one ACME answer: <baseDir>/acme/.well-known/acme-challenge/<Name>
// with the answer text, replacing an older one. A token that is not 21 or
// more letters, digits, "-" or "_" is refused with "invalid ACME token" and
// nothing is written.
Error acmeDeploySolution(const ds::ACMEChallengeSolution& solution, std::string_view baseDir);
// Removes one ACME answer; one that does not exist counts as removed.
Error acmeUndeploySolution(const ds::ACMEChallengeSolution& solution, std::string_view baseDir);

// A new directory under parent named pattern followed by a random text.
// Compile tests keep private keys in it while they run, so it is never
// readable by others: secure mode gives it the secure directory mode and
// group, legacy mode 0750. A directory whose mode cannot be set is removed.
Result<std::string> makeTempDir(std::string_view parent, std::string_view pattern);

// Sets the creation mode of pkg/file from the options secure-create-fs-perms
// and secure-create-fs-group. A group that cannot be resolved, or that the
// agent is not a member of, falls back to legacy permissions with a warning;
// the reason (empty on success) becomes the error text of the group option.
void applySecureCreatePerms();

// At start, before anything in the base directory is used: the sticky bit
// on the directories that others may write (file.h), for those that an
// earlier version made without it. The directories of this process's user
// below baseDir are walked only while baseDir itself lacks the bit, which
// it gets last (file::MendStickyTree); the directory that holds baseDir
// (the base-dir option) is mended at every start when it is the agent's. A
// directory that needs the bit and cannot get it is named in a warning: its
// entries (the base directory itself, for the one that holds it) could be
// removed or renamed by others.
void mendStickyDirs(std::string_view baseDir);

// Whether this process can act as a member of the group: as root, as its
// effective group, when its supplementary groups cannot be read, or as one
// of them.
bool inGroup(int64_t gid);

// What inGroup looks at: the effective user and group, and the
// supplementary groups (none when they cannot be read).
struct ProcessIDs {
  uint32_t euid = 0;
  uint32_t egid = 0;
  std::optional<std::vector<uint32_t>> groups;
};
// Replaces how inGroup learns the process's ids (tests; an empty function
// restores the real one). No other thread may call inGroup meanwhile.
void SetProcessIDsForTest(std::function<ProcessIDs()> ids);

}  // namespace quorel::agent::deploy
