// Supervision of the cache server: the pass that keeps the node state in
// step with it, and the repair of a failing root program.
//
// Every state change here goes through identity.ChangeState(StateChange::Supervision),
// which never overwrites Locked, so a foreign UID that arrives while a pass
// runs keeps the agent locked. The pass takes depMutex only for the
// re-verification after a recovery and releases it before the heartbeat
// takes hbMutex; the repair only tries depMutex, so neither queues behind a
// group operation.
#include <chrono>
#include <mutex>

#include "agent/agent/agent.h"
#include "agent/deploy/seams.h"
#include "agent/qadm/qadm.h"
#include "args/accessors.h"
#include "log/log.h"

namespace quorel::agent {

namespace {

// The ping of a failing agent: a dead admin CLI must not hold the pass for
// the driver's full command time-out.
constexpr Duration kFailingPingTimeout = std::chrono::seconds(2);

}  // namespace

void Agent::VerifyQuorel() {
  TryGuard running(verifyLock);
  if (!running) return;
  if (!qadm || qadm->IsDeploying()) return;

  if (identity.GetState() == ds::NodeState::Failing) {
    qadm->PingTimeout(kFailingPingTimeout);
  } else {
    qadm->Ping();
  }

  if (!qadm->IsConnected()) {
    // ChangeState keeps Locked as it is.
    if (!args::GetAgentReadOnly()) identity.ChangeState(StateChange::Supervision, ds::NodeState::Failing);
    return;
  }
  if (args::GetAgentReadOnly()) return;
  certs.RefreshReloadableTLS(qadm.get());

  const ds::NodeState previous = identity.GetState();
  if (previous == ds::NodeState::Locked) return;

  // A cache server that died and came back between two passes is stopped
  // and empty while this agent still reports running: it gets the start and
  // the re-verification of a recovery from failing.
  const bool restarted =
      previous == ds::NodeState::Running && !identity.GetRootFailing() && qadm->QuorelState() == "stopped";
  ds::NodeState next = ds::NodeState::Running;
  if (previous != ds::NodeState::Running || identity.GetRootFailing() || restarted) {
    if (Error e = qadm->Start(commonDir)) {
      log::Error("RootQCLFailing: %v, qadm.StartError: %v", identity.GetRootFailing(), e);
      next = ds::NodeState::Failing;
    } else if (identity.GetRootFailing()) {
      tryRecoverRootQCL();
      if (identity.GetRootFailing()) {
        log::Error("RootQCLFailing: %v, qadm.StartError: %v", true, Error());
        next = ds::NodeState::Failing;
      }
    }
  }

  if ((previous != ds::NodeState::Failing && !restarted) || next != ds::NodeState::Running) {
    identity.ChangeState(StateChange::Supervision, next);
    return;
  }

  // Healthy again after failing: the cache server may have lost or changed
  // programs meanwhile, so every deployment is checked before the agent
  // reports itself running, with its full status at once.
  {
    WriteLock l(deps.depMutex);
    if (reconciliation) {
      reconciliation->VerifyDeployments(false);
    } else {
      VerifyDeployments(false);
    }
  }
  identity.ChangeState(StateChange::Supervision, ds::NodeState::Running);
  reports.ForceStatusUpdate();
  SendHeartbeat();
  reports.ForgetCollectedStatus();
}

void Agent::tryRecoverRootQCL() {
  TryGuard repairing(rootRecoverLock);
  if (!repairing) return;
  if (!deps.depMutex.try_lock()) return;
  WriteLock l(deps.depMutex, std::adopt_lock);
  if ((qadm && qadm->IsDeploying()) || !identity.GetRootFailing()) return;
  if (reconciliation) {
    reconciliation->VerifyDeployments(false);
  } else {
    VerifyDeployments(false);
  }
}

}  // namespace quorel::agent
