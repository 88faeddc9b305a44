// Group files on disk checked against their records.
#include <chrono>
#include <string>

#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/root/root.h"
#include "args/accessors.h"
#include "core/format.h"
#include "core/path.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent {

void Agent::VerifyFilesOnDisk(const std::string& dir, const ds::QCLDeploy& record) {
  // CreateDir uses an existing directory as it is, so one that stat shows
  // is left alone without walking its path again.
  if (!file::DirExists(dir)) {
    if (Error e = file::CreateDir(dir)) log::Error("failed to create dir %s %v", dir, e);
  }
  if (Error e = VerifyFile(dir, true, record.MainQCL)) log::Error("failed to verify main qcl %v", e);
  if (!record.Includes) return;
  for (const ds::FileVersion& inc : *record.Includes) {
    if (Error e = VerifyFile(dir, false, inc)) log::Error("failed to verify included file %s %v", inc.Name, e);
  }
}

Error Agent::VerifyFile(std::string_view dir, bool main, const ds::FileVersion& f) {
  if (args::GetAgentReadOnly()) return {};
  // A path that would leave dir is never read nor written; CreateFile
  // refuses it with the same error.
  auto rel = f.CheckedFilePath();
  if (!rel) return Errorf("failed to verify qcl, %w", rel.error());
  const std::string target = path::Join(dir, *rel);
  // Read again only when the file changed since its digest was taken.
  auto onDisk = deps.fileDigests.SHA(target, health.Now());

  std::string expected = f.SHA;
  if (main && customQCLTemplate) {
    if (auto [sha, ok] = EffectiveSHA(f.Source, f.SHA); ok) expected = std::move(sha);
  }
  if (onDisk && *onDisk == expected) return {};

  log::Debug("updating file on disk: %s", f.Name);
  deps.fileDigests.Forget(target);
  // rootQCL is written only under depMutex, which every caller holds.
  if (f.SHA == RootQCLUnderDeps().SHA && f.Name == root::kRootQCLFile) {
    if (Error e = file::Create(target, f.Source)) return Errorf("failed to create root qcl, %w", e);
    return {};
  }
  if (Error e = CreateFile(dir, main, f)) return Errorf("failed to verify qcl, %w", e);
  return {};
}

}  // namespace quorel::agent
