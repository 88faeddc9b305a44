// Group staging: a group's files in its directory, with a roll-back copy,
// loaded and labelled in the cache server, and the checks that it shows.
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
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "core/format.h"
#include "core/path.h"
#include "core/textform.h"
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
  if (Error e = file::DirExists(dir) ? CopyTree(dir, prev) : Error()) {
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
    deps.mu.AssertHeld();
    if (!staged) {
      Error e = file::DirExists(prev) ? CopyTree(prev, dir) : Error();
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
          if (auto it = deps.groups.find(id); it != deps.groups.end()) {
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

Error Agent::LoadRootDeployment(const ds::QCLDeploy& record) {
  log::Debug("load root deployment");
  const std::string dir = deploy::GroupDir(baseDir, record.QCLGroupID);
  if (record.Includes) {
    for (const ds::FileVersion& inc : *record.Includes) {
      if (!HasLabel(inc)) continue;
      auto name = QCLName(inc, record);
      if (!name) {
        log::Error("%s failed to get name for QCL, %v", record.TraceID, name.error());
        return name.error();
      }
      if (Error e = qadm->LoadAndLabelIncludeQCL(commonDir, dir, *name, inc, record)) {
        log::Error("%s failed to load QCL %s, %v", record.TraceID, inc.Name, e);
        return e;
      }
    }
  }
  const std::string name = QCLNameOrMainSHA(record, "", "root deployment");
  if (Error e = qadm->LoadQCL(commonDir, dir, record)) {
    log::Error("%s failed to load QCL for QG %d: %v", record.TraceID, record.QCLGroupID, e);
    return e;
  }
  if (Error e = qadm->UseQCL(name)) {
    log::Error("%s failed to activate QCL %s: %v", record.TraceID, name, e);
    return e;
  }
  return {};
}

Error Agent::LoadRegularDeployment(const ds::QCLDeploy& record) {
  log::Debug("load regular deployment");
  if (Error e = qadm->LoadQCL(commonDir, deploy::GroupDir(baseDir, record.QCLGroupID), record)) {
    log::Error("%s failed to load QCL for QG %d %v", record.TraceID, record.QCLGroupID, e);
    return e;
  }
  if (Error e = qadm->LabelQCL(record)) {
    log::Error("%s failed to move label for qg %d %v", record.TraceID, record.QCLGroupID, e);
    return e;
  }
  return {};
}

std::pair<ds::LoadedQCL, Error> Agent::GetLoadedQCL(const ds::QCLDeploy& record) {
  return deploy::LoadedNamed(*qadm, QCLNameOrMainSHA(record, "", "deployment"));
}

std::pair<bool, ds::LoadedQCL> Agent::visibleDeployment(const ds::QCLDeploy& record,
                                                        const std::vector<ds::LoadedQCL>& list) const {
  const deploy::LoadedSplit split = deploy::SplitLoaded(list);
  if (record.Root) {
    if (record.Includes) {
      for (const ds::FileVersion& inc : *record.Includes) {
        if (!HasLabel(inc)) continue;
        auto [label, program] = deploy::LabelAndQCL(&inc, record, split);
        if (!label || !program || label->QCLName != program->Name) return {false, {}};
      }
    }
    auto main = deploy::LabelAndQCL(nullptr, record, split).program;
    if (main && text::EqualFoldASCII(main->Status, "active")) return {true, *main};
    return {false, {}};
  }
  auto [label, program] = deploy::LabelAndQCL(nullptr, record, split);
  if (label && program && label->QCLName == program->Name && deploy::ValidLoadedQCLStatus(*program)) {
    return {true, *program};
  }
  return {false, {}};
}

std::pair<ds::LoadedQCL, Error> Agent::GetVisibleDeployment(const ds::QCLDeploy& record) {
  // Only the entries that visibleDeployment looks up are kept from the
  // list, which holds every group's: each deploy reads the whole answer,
  // but copies and frees only its own few entries. A name that cannot be
  // built is left out here and reported by the check itself.
  std::vector<std::string> names;
  auto add = [&names](Result<std::string> n) {
    if (n) names.push_back(std::move(*n));
  };
  if (record.Root) {
    if (record.Includes) {
      for (const ds::FileVersion& inc : *record.Includes) {
        if (!HasLabel(inc)) continue;
        names.push_back(inc.Label);
        add(QCLName(inc, record));
      }
    }
  } else {
    add(LabelName(record));
  }
  add(QCLName(record));
  for (int round = 0; round < 2; ++round) {
    qadm::QCLListResult list = qadm->QCLList(names);
    if (list.Err) return {ds::LoadedQCL{}, list.Err};
    auto [visible, entry] = visibleDeployment(record, list.QCLs);
    if (visible) return {std::move(entry), Error{}};
  }
  return {ds::LoadedQCL{}, Errorf("deployment for QCLGroup %d not visible in qcl.list", record.QCLGroupID)};
}

}  // namespace quorel::agent
