// The heartbeat: the agent's periodic signed status record for the
// controller. Most ticks read only fresh in-memory values; the two digests
// are recomputed after their change flag was set, and the cache server's
// status is asked for at most once per status-rate (status.cc).
#include <memory>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/health/healthcheck.h"
#include "agent/version.h"
#include "args/accessors.h"
#include "ds/status.h"
#include "helpers/uptime.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "qnats/subject.h"
#include "tokens/tokens.h"

namespace quorel::agent {

namespace {

std::string_view NodeStateName(ds::NodeState s) {
  switch (s) {
    case ds::NodeState::Running:
      return "Running";
    case ds::NodeState::Failing:
      return "Failing";
    case ds::NodeState::Down:
      return "Down";
    case ds::NodeState::ReadOnly:
      return "ReadOnly";
    case ds::NodeState::Locked:
      return "Locked";
    default:
      return "Unknown";
  }
}

}  // namespace

static void RefreshDeploymentSHA(Agent& a) REQUIRES(a.reports.HeartbeatMutex()) {
  if (!a.reports.DeploymentSHAStale()) return;
  // Never wait for a group operation: it holds the lock or waits for it,
  // and the writer-preferring lock refuses readers meanwhile.
  if (!a.deps.depMutex.try_lock_shared()) {
    log::Debug("deployment in progress, sending heartbeat with cached SHA");
    return;
  }
  std::vector<ds::QCLDeploy> pairs;
  {
    ReadLock l(a.deps.depMutex, std::adopt_lock);
    // Cleared while the map cannot change: a deploy that changes it later
    // sets the flag again.
    a.reports.ClearDeploymentsChanged();
    pairs.reserve(a.deps.deployments.size());
    for (const auto& [id, d] : a.deps.deployments) {
      ds::QCLDeploy p;
      p.QCLGroupID = id;
      p.SHA = d.SHA;
      pairs.push_back(std::move(p));
    }
  }
  a.reports.SetDeploymentSHA(pairs.empty() ? std::string() : ds::QCLDeploysSHASimple(pairs));
}

void Agent::SendHeartbeat() {
  MutexLock hb(reports.HeartbeatMutex());
  if (!identity.GetCorehubVerified()) return;
  if (identity.GetState() == ds::NodeState::Locked) identity.ReleaseLockIfUIDFileGone(UIDFilePath(baseDir));

  ds::Heartbeat rec;
  rec.Score = health.ReadScore();
  rec.State = identity.GetState();
  rec.UID = identity.GetUID();
  rec.Mbps = health.GetUtilization();
  rec.Version = std::string(kAgentVersion);
  rec.UptimeSeconds = uptime ? uptime->GetUptimeAndStarted().uptimeSec : 0;

  RefreshDeploymentSHA(*this);
  rec.SHA = reports.DeploymentSHA();
  reports.RefreshConfigSHA(identity.GetNeedConfigSync(), baseDir);
  rec.ConfigSHA = reports.ConfigSHA();

  const auto now = std::chrono::steady_clock::now();
  if (reports.StatusDue(now, args::GetStatusRate())) {
    // A collection deferred by a program load is tried again next beat.
    if (collectStatus()) reports.StatusCollectedAt(now);
  }
  // The status fields move into the record; they go back when the
  // heartbeat is not sent, so the next one carries them.
  auto giveBack = [&] {
    reports.HeartbeatMutex().AssertHeld();
    reports.GiveBackStatus(rec);
  };
  reports.TakeStatus(rec);

  // One read of the signing token: the key that signs, the id that the
  // signature carries and the subject the heartbeat goes to are the same
  // token's, whatever token change runs meanwhile. Only a key of the right
  // length signs; a heartbeat that cannot be signed is not sent, and its
  // status fields wait for the next one.
  const std::shared_ptr<const SigningToken> token = identity.Token();
  if (token->seed.size() != tokens::kSeedSize) {
    log::Error("heartbeat not sent: the signing key has %d bytes, not %d", token->seed.size(), tokens::kSeedSize);
    giveBack();
    return;
  }
  rec.Signature = tokens::SignMessage(token->key, token->id, ds::ToBytes(rec));
  if (rec.Signature.empty()) {
    log::Error("heartbeat not sent: it could not be signed");
    giveBack();
    return;
  }

  auto nc = bus.Connection();
  if (!nc || !token->subjects) {
    log::Debug("heartbeat not sent: no bus connection");
    giveBack();
    return;
  }
  reports.StatusSent();
  if (Error err = nc->Publish(token->subjects->AgentHeartbeatUpdate(), rec)) {
    HandleNatsError(err, {"heartbeat"});
    return;
  }
  log::Debug("sending HB State: %s", NodeStateName(identity.GetState()));
}

}  // namespace quorel::agent
