// The heartbeat: the agent's periodic signed status record for the
// controller. Most ticks read only fresh in-memory values; the two digests
// are recomputed after their change flag was set, and the cache server's
// status is asked for at most once per status-rate (status.cc).
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/health/healthcheck.h"
#include "agent/version.h"
#include "args/accessors.h"
#include "args/override.h"
#include "ds/status.h"
#include "file/file.h"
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

// REQUIRES: hbMutex held.
static void RefreshDeploymentSHA(Agent& a) {
  if (a.shaInvalid.load() == 0) return;
  // Never wait for a group operation: it holds the lock or waits for it,
  // and the writer-preferring lock refuses readers meanwhile.
  if (!a.depMutex.try_lock_shared()) {
    log::Debug("deployment in progress, sending heartbeat with cached SHA");
    return;
  }
  std::vector<ds::QCLDeploy> pairs;
  {
    ReadLock l(a.depMutex, std::adopt_lock);
    // Cleared while the map cannot change: a deploy that changes it later
    // sets the flag again.
    a.shaInvalid.store(0);
    pairs.reserve(a.deployments.size());
    for (const auto& [id, d] : a.deployments) {
      ds::QCLDeploy p;
      p.QCLGroupID = id;
      p.SHA = d.SHA;
      pairs.push_back(std::move(p));
    }
  }
  a.cachedDepSHA = pairs.empty() ? std::string() : ds::QCLDeploysSHASimple(pairs);
}

// REQUIRES: hbMutex held.
static void RefreshConfigSHA(Agent& a) {
  if (a.getNeedConfigSync()) {
    a.cachedConfigSHA.clear();
    a.configSHAInvalid.store(0);
    return;
  }
  if (a.configSHAInvalid.exchange(0) == 0) return;
  const std::string path = a.baseDir + "/" + std::string(args::kOverrideFile);
  if (!file::Exists(path)) {
    a.cachedConfigSHA.clear();
    return;
  }
  auto sha = args::SHAForFileConfig(path, "agent");
  if (!sha) {
    log::Debug("failed to generate SHA for config in heartbeat: %v", sha.error());
    return;
  }
  a.cachedConfigSHA = std::move(*sha);
}

void Agent::SendHeartbeat() {
  std::lock_guard<std::mutex> hb(hbMutex);
  if (!GetCorehubVerified()) return;
  if (GetState() == ds::NodeState::Locked) releaseLockIfUIDFileGone();

  ds::Heartbeat rec;
  rec.Score = health.ReadScore();
  rec.State = GetState();
  rec.UID = GetUID();
  rec.Mbps = health.GetUtilization();
  rec.Version = std::string(kAgentVersion);
  rec.UptimeSeconds = uptime ? uptime->GetUptimeAndStarted().uptimeSec : 0;

  RefreshDeploymentSHA(*this);
  rec.SHA = cachedDepSHA;
  RefreshConfigSHA(*this);
  rec.ConfigSHA = cachedConfigSHA;

  const auto now = std::chrono::steady_clock::now();
  if (firstStatusUpdate.load() != 0 || now - lastStatusCollect >= args::GetStatusRate()) {
    // A collection deferred by a program load is tried again next beat.
    if (collectStatus()) lastStatusCollect = now;
  }
  // The status fields move into the record; they go back when the
  // heartbeat is not sent, so the next one carries them.
  auto giveBack = [&] {
    if (!statusDirty) return;
    statusFields.QuorelState = std::move(rec.QuorelState);
    statusFields.QuorelVersion = std::move(rec.QuorelVersion);
    statusFields.StaticTags = std::move(rec.StaticTags);
    statusFields.LoadedQCLs = std::move(rec.LoadedQCLs);
    statusFields.BaseURLCertificateSHA = std::move(rec.BaseURLCertificateSHA);
  };
  if (statusDirty) {
    rec.QuorelState = std::move(statusFields.QuorelState);
    rec.QuorelVersion = std::move(statusFields.QuorelVersion);
    rec.StaticTags = std::move(statusFields.StaticTags);
    rec.LoadedQCLs = std::move(statusFields.LoadedQCLs);
    rec.BaseURLCertificateSHA = std::move(statusFields.BaseURLCertificateSHA);
  }

  // Only a key of the right length signs; a heartbeat that cannot be signed
  // is not sent, and its status fields wait for the next one.
  const std::vector<uint8_t> seed = GetPrivateKey();
  if (seed.size() != tokens::kSeedSize) {
    log::Error("heartbeat not sent: the signing key has %d bytes, not %d", seed.size(), tokens::kSeedSize);
    giveBack();
    return;
  }
  const std::string_view seedText(reinterpret_cast<const char*>(seed.data()), seed.size());
  if (hbSigningKey.empty() || hbSigningKey.Seed() != seedText) {
    auto key = tokens::PrivateKey::FromSeed(seedText);
    if (!key) {
      log::Error("heartbeat not sent: %v", key.error());
      giveBack();
      return;
    }
    hbSigningKey = std::move(*key);
  }
  rec.Signature = tokens::SignMessage(hbSigningKey, GetPrivateTokenID(), ds::ToBytes(rec));
  if (rec.Signature.empty()) {
    log::Error("heartbeat not sent: it could not be signed");
    giveBack();
    return;
  }

  auto nc = bus.Connection();
  auto sgen = bus.SubjectBuilder();
  if (!nc || !sgen) {
    log::Debug("heartbeat not sent: no bus connection");
    giveBack();
    return;
  }
  statusDirty = false;
  if (Error err = nc->Publish(sgen->AgentHeartbeatUpdate(), rec)) {
    HandleNatsError(err, {"heartbeat"});
    return;
  }
  log::Debug("sending HB State: %s", NodeStateName(GetState()));
}

}  // namespace quorel::agent
