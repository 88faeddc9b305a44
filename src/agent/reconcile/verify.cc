// The reconciliation pass and its checks of the root and default programs.
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/deploy/loaded.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "agent/reconcile/reconcile.h"
#include "agent/root/root.h"
#include "args/accessors.h"
#include "core/format.h"
#include "core/path.h"
#include "core/textform.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent {

namespace {

// Marks the driver busy for a load, so that supervision and status
// collection stay away.
class Deploying {
 public:
  explicit Deploying(qadm::qAdm& q) : q_(q) { q_.SetDeploying(true); }
  ~Deploying() { q_.SetDeploying(false); }
  Deploying(const Deploying&) = delete;
  Deploying& operator=(const Deploying&) = delete;

 private:
  qadm::qAdm& q_;
};

bool IsActive(const ds::LoadedQCL* e) { return e && text::EqualFoldASCII(e->Status, "active"); }

// A root group is in place when each labelled include has its label and
// program, and its main program is the active one.
bool RootGroupInPlace(const ds::QCLDeploy& d, const deploy::LoadedSplit& split) {
  if (d.Includes) {
    for (const ds::FileVersion& inc : *d.Includes) {
      if (inc.Label.empty()) continue;
      auto [label, program] = deploy::LabelAndQCL(&inc, d, split);
      if (!label || !program) return false;
    }
  }
  return IsActive(deploy::LabelAndQCL(nullptr, d, split).program);
}

}  // namespace

void Agent::VerifyDeployments(bool backup) {
  if (args::GetAgentReadOnly()) return;
  ensureBaseStructure();
  if (deps.opsWaitingForDepMutex.load() > 0) {
    log::Debug("waiting to verify deployments, more changes to be applied first.");
    return;
  }

  std::vector<ds::LoadedQCL> list;
  bool listed = false;
  if (auto r = qadm->QCLList(); r.Err) {
    log::Error("could not get QCLs: %v", r.Err);
  } else {
    list = std::move(r.QCLs);
    listed = true;
  }
  // Without a list, root generation reads one itself and changes nothing
  // when it cannot.
  bool rootChanged = GenerateRootQCL(listed ? &list : nullptr);
  auto relist = [&] {
    list.clear();
    if (auto r = qadm->QCLList(); r.Err) {
      log::Error("could not get QCLs: %v", r.Err);
    } else {
      list = std::move(r.QCLs);
    }
  };
  if (rootChanged) relist();

  log::Debug("Verify deployments");
  // A later failure replaces an earlier one.
  std::string failure;

  // While discards are held, resolveTLS loads but discards nothing.
  if (Error e = resolveTLS(deps.deployments, nullptr)) failure = Sprintf(reconcile::kTLSFailed, e);

  bool rootSeen = false;
  // Groups loaded below were left out of the root program made above.
  bool loadedAfterRoot = false;
  {
    // It points into list, which stays as it is while the split lives.
    const deploy::LoadedSplit split = deploy::SplitLoaded(list);
    // Each record is changed in place: the stored record is the one the
    // manifests and the heartbeat read.
    for (auto& [id, d] : deps.deployments) {
      populateEffectiveSHA(d);
      VerifyFilesOnDisk(deploy::GroupDir(baseDir, id), d);
      if (d.Root) {
        rootSeen = true;
        if (RootGroupInPlace(d, split)) {
          d.Status = deploy::LabelAndQCL(nullptr, d, split).program->Status;
          continue;
        }
        d.Deployed = true;
        d.Error.clear();
        Deploying busy(*qadm);
        if (Error e = LoadRootDeployment(d)) {
          failure = e.Text();
          d.Error = e.Text();
          d.Deployed = false;
        }
        continue;
      }
      auto [label, program] = deploy::LabelAndQCL(nullptr, d, split);
      if (program && label && deploy::ValidLoadedQCLStatus(*program) && label->QCLName == program->Name) {
        d.Deployed = true;
        d.Error.clear();
        d.Status = program->Status;
        continue;
      }
      log::Debug("expected qcl to be loaded, trying to load it: %s", d.MainSHA());
      d.Deployed = true;
      d.Error.clear();
      Deploying busy(*qadm);
      if (Error e = LoadRegularDeployment(d)) {
        d.Error = e.Text();
        d.Deployed = false;
      } else {
        loadedAfterRoot = true;
      }
    }
  }

  // The start-up file must not name a root program that leaves out a group
  // now loaded: the root is made again before anything is written.
  if (loadedAfterRoot) {
    if (deps.opsWaitingForDepMutex.load() > 0) {
      log::Debug("waiting to verify deployments, more changes to be applied first.");
      return;
    }
    if (GenerateRootQCL(nullptr)) {
      rootChanged = true;
      relist();
    }
  }

  // Digests of files that no group holds any more are let go.
  deps.fileDigests.Prune();
  DiscardUnused();

  if (!rootSeen && !RootQCLUnderDeps().SHA.empty()) {
    if (Error e = VerifyRootQCL(list, RootQCLUnderDeps())) failure = Sprintf(reconcile::kRootFailed, e);
  }
  if (deps.deployments.empty()) {
    if (Error e = VerifyTempQCL(list)) failure = Sprintf(reconcile::kTempFailed, e);
    const auto [validVersion, tlsEnabled] = certs.ReloadableTLS();
    if (validVersion && tlsEnabled) {
      if (Error e = resolveTLS(deps.deployments, nullptr)) failure = Sprintf(reconcile::kClearTLSFailed, e);
    }
  }

  if (!failure.empty()) {
    log::Warning("failed to verify files, will not generate new manifest or backup files, %s", failure);
    return;
  }
  // A backup copies what the manifests and the start-up file describe, so
  // it follows only a write without failure. A pass that changed the active
  // root takes one whatever its caller asked, as the start-up link would
  // otherwise keep naming the previous root.
  if (!GenerateManifest()) return;
  if (backup || rootChanged) {
    if (Error e = CreateBackup()) log::Error("deployment backup failed: %v", e);
  }
}

Error Agent::VerifyRootQCL(const std::vector<ds::LoadedQCL>& list, ds::FileVersion root) {
  if (args::GetAgentReadOnly()) return {};
  if (root.Name.empty()) return Error::New("no root qcl exists");
  const std::string loadedName = root.Name;
  {
    ds::FileVersion onDisk = root;
    onDisk.Name = std::string(root::kRootQCLFile);
    if (Error e = VerifyFile(baseDir, false, onDisk)) {
      log::Error("failed to verify root qcl %v", e);
      return e;
    }
  }
  auto name = RootQCLName(root);
  if (!name) log::Error("failed to get root QCL name");
  const std::string want = name ? *name : std::string();
  bool found = false;
  for (const ds::LoadedQCL& e : list) {
    if (e.Label || e.Name != want) continue;
    found = true;
    if (e.Status != "active") {
      const std::string rootPath = path::Join(baseDir, root::kRootQCLFile);
      if (Error err = qadm->LoadRootQCL(commonDir, rootPath, loadedName, settings.GetCompileTimeout())) return err;
    }
  }
  if (!found) return Error::New("root qcl not found");
  return {};
}

Error Agent::VerifyTempQCL(const std::vector<ds::LoadedQCL>& list) {
  if (args::GetAgentReadOnly()) return {};
  const std::string want = std::string(qadm::kTempRootPrefix) + qadm->DefaultQCLSHA();
  for (const ds::LoadedQCL& e : list)
    if (e.Name == want) return {};
  return Error::New("temp QCL not loaded");
}

}  // namespace quorel::agent
