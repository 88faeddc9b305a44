// Reports, the state that the agent's reports to the controller keep
// between one report and the next: the heartbeat's status fields and
// digests, and the count of statistics reports. The key that signs a report
// is the signing token's (agent/identity.h), read once per report.
//
// A heartbeat (Agent::SendHeartbeat, heartbeat.cc) holds hbMutex for the
// whole beat, and everything it keeps lives under that lock: the cache
// server's status as last collected and the part of it still waiting to be
// sent, when it was last collected, and the deployment and configuration
// digests it sends.
// Other concerns never take hbMutex; they say what changed through four
// atomic flags that the next beat reads (DeploymentsChanged,
// ConfigurationChanged, ForceStatusUpdate) or the next root program
// (HealthCheckIncludeChanged). Two try-flags keep a status collection and a
// statistics report each from running twice at once; the report count is
// an atomic that the debug record reads without a lock.
//
// Lock order (outer first), as agent/agent/agent.h gives it:
//   hbMutex -> depMutex (read, tried only), baseTLSMutex, single-field locks
// A beat never waits for a group operation: depMutex is only tried, and the
// status is not collected while a program load runs or group operations
// wait for depMutex.
//
//   reports.DeploymentsChanged();               // a group was deployed
//   MutexLock hb(reports.HeartbeatMutex());    // one beat
//   if (reports.StatusDue(now, args::GetStatusRate())) ...;
//   reports.TakeStatus(rec);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "core/sync.h"
#include "ds/codec.h"
#include "ds/deploy.h"

namespace quorel::ds {
struct Heartbeat;
}

namespace quorel::agent::report {

// The cache server's status as the heartbeat reports it. The two hash
// texts render the lists whole, for change detection only.
struct statusSnapshot {
  std::string QuorelState;
  std::string QuorelVersion;
  ds::List<std::string> StaticTags;
  ds::List<ds::LoadedQCL> LoadedQCLs;
  std::string BaseURLCertificateSHA;
  std::string loadedQCLsHash;
  std::string staticTagsHash;
};

class Reports {
 public:
  Reports() = default;
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // ---- what changed (any thread, no lock) ----

  // The deployments changed: the next heartbeat recomputes their digest.
  void DeploymentsChanged() { shaInvalid_.store(1); }
  // The stored configuration changed: the next heartbeat recomputes its
  // digest.
  void ConfigurationChanged() { configSHAInvalid_.store(1); }
  // The next heartbeat collects the status and sends it even when nothing
  // changed.
  void ForceStatusUpdate() { firstStatusUpdate_.store(1); }
  // The health-check include's text changed: the next root program is
  // generated under a new version, which compiles it in, and then marks
  // it loaded.
  void HealthCheckIncludeChanged() { hcIncludeDirty_.store(1); }
  bool HealthCheckIncludeDirty() const { return hcIncludeDirty_.load() != 0; }
  void HealthCheckIncludeLoaded() { hcIncludeDirty_.store(0); }

  // ---- the heartbeat (under hbMutex) ----

  // Held for one whole heartbeat; serialises heartbeats.
  Mutex& HeartbeatMutex() RETURN_CAPABILITY(hbMutex_) { return hbMutex_; }

  // The deployment digest's flag: set by DeploymentsChanged, cleared by the
  // beat that recomputes the digest, while the deployments cannot change.
  bool DeploymentSHAStale() const { return shaInvalid_.load() != 0; }
  void ClearDeploymentsChanged() { shaInvalid_.store(0); }
  // The deployment digest the heartbeat sends; empty at start.
  const std::string& DeploymentSHA() const REQUIRES(hbMutex_) { return cachedDepSHA_; }
  void SetDeploymentSHA(std::string sha) REQUIRES(hbMutex_) { cachedDepSHA_ = std::move(sha); }

  // Recomputes the configuration digest from the override file in baseDir
  // when ConfigurationChanged was called since; while the agent waits for
  // its first configuration push (needConfigSync) the digest is empty. A
  // file that cannot be read keeps the last digest.
  void RefreshConfigSHA(bool needConfigSync, std::string_view baseDir) REQUIRES(hbMutex_);
  // The configuration digest the heartbeat sends; empty at start.
  const std::string& ConfigSHA() const REQUIRES(hbMutex_) { return cachedConfigSHA_; }

  // The status is collected on a beat when a collection is forced or
  // status-rate passed since the last one; StatusCollectedAt records one
  // that was not deferred.
  bool StatusDue(std::chrono::steady_clock::time_point now, Duration rate) const REQUIRES(hbMutex_);
  void StatusCollectedAt(std::chrono::steady_clock::time_point now) REQUIRES(hbMutex_) {
    lastStatusCollect_ = now;
  }
  // The status as last collected (empty before the first collection).
  const statusSnapshot& LastCollected() const REQUIRES(hbMutex_) { return prevStatus_; }
  // A new collection counts when a collection is forced or it differs from
  // the last one in any field.
  bool StatusChanged(const statusSnapshot& s) const REQUIRES(hbMutex_);
  // Stores a collection that counts: it waits to be sent, it is what the
  // next one is compared with, and a forced collection is done.
  void StatusCollected(statusSnapshot s) REQUIRES(hbMutex_);
  // The next collection counts as a change (after a recovery, whose beat
  // carried the full status).
  void ForgetCollectedStatus() EXCLUDES(hbMutex_);

  // The status fields waiting to be sent move into the record, and back
  // when it is not sent, so that the next beat carries them; StatusSent
  // after the record went to the bus.
  void TakeStatus(ds::Heartbeat& rec) REQUIRES(hbMutex_);
  void GiveBackStatus(ds::Heartbeat& rec) REQUIRES(hbMutex_);
  void StatusSent() REQUIRES(hbMutex_) { statusDirty_ = false; }

  // ---- status collection and statistics (try-flags) ----

  // Held by a status collection of a running agent while it reads what it
  // sends; a second one returns at once.
  TryFlag& CollectingStatus() { return collectingStatus_; }
  // Held by a statistics report while it is made; a second one returns at
  // once.
  TryFlag& MakingStats() { return makingStats_; }
  // The statistics reports assembled since start (a stale value will do).
  void CountStatsReport() { statCount_.fetch_add(1, std::memory_order_relaxed); }
  int64_t StatCount() const { return statCount_.load(std::memory_order_relaxed); }

  // ---- tests ----

  // Reads and clears the configuration digest's flag.
  bool TakeConfigurationChangedForTest() { return configSHAInvalid_.exchange(0) != 0; }
  bool StatusUpdateForcedForTest() const { return firstStatusUpdate_.load() != 0; }
  statusSnapshot LastCollectedForTest() EXCLUDES(hbMutex_);
  // What a collection that counts leaves: the status last collected waits
  // to be sent.
  void StatusPendingForTest() EXCLUDES(hbMutex_);

 private:
  // Recompute the deployment digest; recompute the configuration digest;
  // health-check include changed; force a status collection.
  std::atomic<uint32_t> shaInvalid_{0}, configSHAInvalid_{0}, hcIncludeDirty_{0}, firstStatusUpdate_{0};

  TryFlag collectingStatus_, makingStats_;
  std::atomic<int64_t> statCount_{0};

  Mutex hbMutex_;
  // The digests the heartbeat sends, recomputed only after their flag
  // above was set.
  std::string cachedDepSHA_ GUARDED_BY(hbMutex_);
  std::string cachedConfigSHA_ GUARDED_BY(hbMutex_);
  // Status collection: when it last ran, whether statusFields_ still waits
  // to be sent, what to send and what was last collected.
  std::chrono::steady_clock::time_point lastStatusCollect_ GUARDED_BY(hbMutex_);
  bool statusDirty_ GUARDED_BY(hbMutex_) = false;
  statusSnapshot statusFields_ GUARDED_BY(hbMutex_);
  statusSnapshot prevStatus_ GUARDED_BY(hbMutex_);
};

}  // namespace quorel::agent::report
