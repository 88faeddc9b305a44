// The three group operations, each under the deployment lock, calling
// their steps in the order of ops.h, and the pass that ends them.
#include <string>
#include <tuple>
#include <utility>

#include "agent/agent/agent.h"
#include "agent/deploy/check.h"
#include "agent/deploy/deploy.h"
#include "agent/deploy/loaded.h"
#include "agent/naming.h"
#include "agent/ops/ops.h"
#include "agent/qadm/qadm.h"
#include "core/format.h"
#include "core/textform.h"
#include "log/log.h"

namespace quorel::agent {

namespace ops {

OpLock::OpLock(Agent& a) : mu_(a.deps.depMutex) {
  a.deps.opsWaitingForDepMutex.fetch_add(1);
  mu_.lock();
  a.deps.opsWaitingForDepMutex.fetch_sub(1);
}

OpLock::~OpLock() { mu_.unlock(); }

bool Reconcile(Agent& a, bool backup) {
  const bool withBackup = backup || a.deps.passOwedBackup;
  a.VerifyDeployments(withBackup);
  // The counter only grows while this lock is held: when it is 0 now, it
  // was 0 when the pass looked, so the pass ran.
  if (a.deps.opsWaitingForDepMutex.load() > 0) {
    a.deps.passOwed = true;
    a.deps.passOwedBackup = withBackup;
    return false;
  }
  a.deps.passOwed = false;
  a.deps.passOwedBackup = false;
  return true;
}

void ReconcileOwed(Agent& a) {
  if (!a.deps.passOwed) return;
  if (Reconcile(a, false)) SendResults(a);
}

}  // namespace ops

void Agent::doDeploy(ds::QCLDeploy record) {
  ops::OpLock lock(*this);
  SetCompileTimeout(record.CompileTimeout);
  const int64_t group = record.QCLGroupID;
  log::Info("%s deploy received for QG: %d", record.TraceID, group);
  const std::string dir = deploy::GroupDir(baseDir, group);

  // A record whose texts or digests cannot be used fails before anything
  // is staged.
  Error err = deploy::CheckDeployIntake(record);
  const bool refused = static_cast<bool>(err);
  if (!err) {
    // An undeploy of the group whose pass has not run yet leaves its
    // directory to this deploy.
    ops::RemoveGroupDir(*this, group);
    populateEffectiveSHA(record);
    qadm->SetDeploying(true);
    if (auto it = deps.deployments.find(group); it != deps.deployments.end()) {
      // The stored record keeps its group name until this deploy succeeds
      // and replaces it: a failed one must not rename the group in the
      // routing program.
      ds::QCLDeploy& stored = it->second;
      record.Reloads = stored.Reloads;
      log::Info("%s existing deployment", record.TraceID);
      err = DeployExisting(dir, stored, record);
    } else {
      log::Info("%s new deployment", record.TraceID);
      err = DeployNew(dir, record);
    }
    if (!err) err = resolveTLS(deps.deployments, &record);
    qadm->SetDeploying(false);
  }

  ds::LoadedQCL loaded;
  if (!err) std::tie(loaded, err) = GetVisibleDeployment(record);

  ds::QCLDeploy result;
  result.TraceID = record.TraceID;
  result.QCLGroupID = group;
  result.SHA = record.SHA;
  result.Status = loaded.Status;
  // The group's entry once this deploy stored it. The reconciliation pass
  // changes stored records in place; what it recorded about this deploy
  // counts only while the entry is still this very record.
  const ds::QCLDeploy* stored = nullptr;
  if (err || !deploy::ValidLoadedQCLStatus(loaded)) {
    result.Error = Sprintf("Deployment failed (state: %q, ErrorMsg: %s)", loaded.Status, err ? err.Text() : "");
    log::Error("failed to deploy QCLGroup: %s", result.Error);
    record.Deployed = false;
    result.Deployed = false;
  } else {
    record.Deployed = true;
    record.Status = loaded.Status;
    result.Deployed = true;
    ds::QCLDeploy& entry = deps.deployments[group];
    entry = std::move(record);
    stored = &entry;
    reports.DeploymentsChanged();
    settings.SetSendStatDescr(true);
  }

  // A refused record changed nothing: no pass of its own, no backup; only
  // a pass another operation left owed runs.
  const bool ran = refused ? (!deps.passOwed || ops::Reconcile(*this, false)) : ops::Reconcile(*this, true);

  if (auto it = deps.deployments.find(group); stored && it != deps.deployments.end() && &it->second == stored) {
    if (!stored->Error.empty()) result.Error = stored->Error;
    if (!stored->Status.empty()) result.Status = stored->Status;
    result.Deployed = stored->Deployed;
  }
  ops::QueueResult(*this, pendingKind::Deploy, std::move(result));
  if (ran) ops::SendResults(*this);
}

void Agent::doUndeploy(const ds::QCLDeploy& record) {
  ops::OpLock lock(*this);
  // Every way out updates the deployed host names, still under the lock.
  struct DomainsUpdate {
    Agent& a;
    ~DomainsUpdate() {
      a.deps.depMutex.AssertHeld();
      a.updateDeployedDomains();
    }
  } domains{*this};

  const int64_t group = record.QCLGroupID;
  log::Info("%s undeploy received for QG: %d", record.TraceID, group);
  if (!deps.deployments.contains(group)) {
    log::Debug("%s qg %d not deployed", record.TraceID, group);
    ops::ReconcileOwed(*this);
    return;
  }

  ds::QCLDeploy result;
  result.TraceID = record.TraceID;
  result.QCLGroupID = group;
  deps.deployments.erase(group);
  reports.DeploymentsChanged();
  if (Error e = resolveTLS(deps.deployments, nullptr)) result.Error = e.Text();
  GenerateRootQCL(nullptr);

  // The directory goes once a pass wrote the start-up file without the
  // group, and the programs and the label of the group go in that pass,
  // with what else nothing uses.
  ops::QueueResult(*this, pendingKind::Undeploy, std::move(result), deploy::GroupDir(baseDir, group));
  if (ops::Reconcile(*this, true)) ops::SendResults(*this);
}

void Agent::doReload(const ds::QCLDeploy& record) {
  ops::OpLock lock(*this);
  SetCompileTimeout(record.CompileTimeout);
  const int64_t group = record.QCLGroupID;
  auto it = deps.deployments.find(group);
  if (it == deps.deployments.end()) {
    log::Warning("%s cannot reload QCL, did not exists for QG: %d", record.TraceID, group);
    ops::ReconcileOwed(*this);
    return;
  }

  // The stored record is reloaded in place: it stays the group's entry
  // whatever the outcome, with its own compile timeout.
  ds::QCLDeploy& stored = it->second;
  settings.IncrQCLReloads();
  stored.TraceID = record.TraceID;
  const int64_t oldReloads = stored.Reloads;
  stored.Reloads = settings.GetQCLReloads();
  populateEffectiveSHA(stored);
  log::Debug("%s Reload QCLGroup: %d ReloadID: %d", stored.TraceID, group, stored.Reloads);
  const std::string dir = deploy::GroupDir(baseDir, group);
  VerifyFilesOnDisk(dir, stored);

  const std::string name = QCLNameOrMainSHA(stored, stored.TraceID + " ", "deployment");
  Error loadErr = stored.Root ? LoadRootDeployment(stored) : LoadRegularDeployment(stored);
  std::string errText = loadErr ? loadErr.Text() : std::string();
  if (loadErr) stored.Reloads = oldReloads;

  // A list that cannot be had leaves the entry empty: the reload failed.
  const ds::LoadedQCL entry = deploy::LoadedNamed(*qadm, name).first;
  if (!deploy::ValidLoadedQCLStatus(entry) || loadErr) {
    log::Error("%s failed to reload QCLGroup: %s %s", stored.TraceID, errText, entry.Status);
    errText = Sprintf("Reload failed (state: %q, ErrorMsg: %s)", entry.Status, errText);
    stored.Deployed = false;
  } else {
    stored.Deployed = true;
  }
  stored.Status = entry.Status;

  ds::QCLDeploy result;
  result.TraceID = stored.TraceID;
  result.QCLGroupID = group;
  result.Deployed = stored.Deployed;
  result.Error = std::move(errText);
  result.Status = entry.Status;
  ops::QueueResult(*this, pendingKind::Reload, std::move(result));
  if (ops::Reconcile(*this, false)) ops::SendResults(*this);
}

}  // namespace quorel::agent
