// Group staging: a group's files in its directory, with a roll-back copy,
// then loaded (load.cc). The record passed the intake (check.cc) before.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/deploy/loaded.h"
#include "core/format.h"
#include "core/path.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent {

namespace deploy {

std::string GroupDir(std::string_view baseDir, int64_t groupID) {
  return path::Join(baseDir, std::to_string(groupID));
}

}  // namespace deploy

namespace {

// Removes the tree; a tree that is not there is no error.
Error RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error::New(Sprintf("remove %s: %s", dir, ec.message()));
  return {};
}

// A copy that fails only because the source is missing is no failure.
Error CopyTree(const std::string& from, const std::string& to) {
  Error e = file::CopyDir(from, to);
  if (e && IsNotExist(e) && !file::DirExists(from)) return {};
  return e;
}

bool HasLabel(const ds::FileVersion& f) { return !f.Label.empty(); }

// The key by which the includes of a stored and a new record are matched:
// FileID and Version.
using includeKey = std::pair<int64_t, int64_t>;
includeKey KeyOf(const ds::FileVersion& f) { return {f.FileID, f.Version}; }

// Whether record differs from stored in what reaches the disk or the
// cache server.
bool Changed(const ds::QCLDeploy& stored, const ds::QCLDeploy& record) {
  if (stored.MainQCL.SHA != record.MainQCL.SHA || stored.MainQCL.Dir != record.MainQCL.Dir) return true;
  const size_t nStored = stored.Includes ? stored.Includes->size() : 0;
  const size_t nNew = record.Includes ? record.Includes->size() : 0;
  if (nStored != nNew) return true;
  if (stored.Root != record.Root) return true;
  if (nNew == 0) return false;

  std::map<includeKey, const ds::FileVersion*> byKey;
  bool unkeyed = false;  // a stored include without FileID and Version
  for (const ds::FileVersion& inc : *stored.Includes) {
    byKey[KeyOf(inc)] = &inc;
    if (inc.FileID == 0 && inc.Version == 0) unkeyed = true;
  }
  for (const ds::FileVersion& inc : *record.Includes) {
    auto it = byKey.find(KeyOf(inc));
    if (it == byKey.end()) {
      if (unkeyed) continue;
      return true;
    }
    const ds::FileVersion& old = *it->second;
    if (old.SHA != inc.SHA || old.Name != inc.Name || old.Dir != inc.Dir) return true;
  }
  return false;
}

}  // namespace

Error Agent::DeployNew(const std::string& dir, ds::QCLDeploy& record) {
  const int64_t id = record.QCLGroupID;
  const std::string prev = dir + std::string(deploy::kPrevSuffix);
  // Without a whole roll-back copy the old files are not touched: a full
  // disk fails the deployment and leaves the group as it was.
  // Only a directory that exists is saved: copying makes its target, and
  // an empty copy would come back as an empty directory of a new group.
  const bool saving = file::DirExists(dir);
  if (Error e = saving ? CopyTree(dir, prev) : Error()) {
    log::Error("failed to copy previous deployment directory for QCLGroup %d (error: %v)", id, e);
    if (Error r = RemoveTree(prev)) {
      log::Warning("failed to remove deployment directory copy for QCLGroup %d (error: %v)", id, r);
    }
    return Errorf("failed to copy previous deployment directory for QCLGroup %d, %w", id, e);
  }
  bool staged = false;
  struct RollBack {
    std::function<void()> run;
    ~RollBack() { run(); }
  } rollBack{[&] {
    deps.depMutex.AssertHeld();
    if (!staged) {
      // Only the copy this operation saved goes back: a directory of that
      // name that it did not make (another user may add one to the base
      // directory) is no copy of the group.
      Error e = saving ? CopyTree(prev, dir) : Error();
      if (e) {
        // A file of the failed attempt can stand where the saved copy has a
        // directory: the copy then goes back into an emptied directory, so
        // that every file of the stored group is there again.
        if (Error r = RemoveTree(dir)) e = r;
        else e = CopyTree(prev, dir);
      }
      if (e) log::Error("failed to move back old deployment directory for QCLGroup %d (error: %v)", id, e);
      if (record.Root && record.Includes) {
        for (const ds::FileVersion& inc : *record.Includes) {
          if (!HasLabel(inc)) continue;
          if (auto it = deps.deployments.find(id); it != deps.deployments.end()) {
            if (Error e = LoadRootDeployment(it->second)) {
              log::Error("failed to load old root deployment (QG: %d): %v", id, e);
            }
          }
          break;
        }
      }
    }
    if (Error e = RemoveTree(prev)) {
      log::Warning("failed to remove deployment directory copy for QCLGroup %d (error: %v)", id, e);
    }
  }};

  if (Error e = RemoveTree(dir)) {
    log::Warning("failed to remove old deployment directory for QCLGroup %d (error: %v)", id, e);
  }

  if (Error e = CreateFile(dir, true, record.MainQCL)) return e;
  if (record.Includes) {
    for (const ds::FileVersion& inc : *record.Includes) {
      if (Error e = CreateFile(dir, false, inc)) return e;
    }
  }

  settings.IncrQCLReloads();
  record.Reloads = settings.GetQCLReloads();

  if (record.Root) {
    if (Error e = LoadRootDeployment(record)) return Errorf("failed to load root deployment (QG: %d), %w", id, e);
  } else {
    if (Error e = LoadRegularDeployment(record)) {
      return Errorf("failed to load regular deployment (QG: %d), %w", id, e);
    }
  }
  staged = true;
  return {};
}

Error Agent::DeployExisting(const std::string& dir, const ds::QCLDeploy& stored, ds::QCLDeploy& record) {
  if (Changed(stored, record)) {
    log::Debug("redeploy existing QCL.");
    return DeployNew(dir, record);
  }
  auto [entry, err] = GetLoadedQCL(record);
  if (err || !deploy::ValidLoadedQCLStatus(entry)) {
    log::Debug("QCL was not changed, but not loaded in quorel, mark for redeploy.");
    log::Debug("redeploy existing QCL.");
    return DeployNew(dir, record);
  }
  log::Debug("no changes to existing QCLGroup and it's already deployed, not re-deploying");
  return {};
}

}  // namespace quorel::agent
