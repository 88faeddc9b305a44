// The reports' own state: the heartbeat's digests, status fields and
// signing key.
#include "agent/report/reports.h"

#include <utility>

#include "args/override.h"
#include "ds/status.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent::report {

void Reports::RefreshConfigSHA(bool needConfigSync, std::string_view baseDir) {
  if (needConfigSync) {
    // The pending flag is dropped together with the digest, so once the sync is over the digest
    // stays empty until ConfigurationChanged is called again.
    cachedConfigSHA_.clear();
    configSHAInvalid_.store(0);
    return;
  }
  // Reading and clearing the flag in one step, before the file is read, means a change that
  // arrives during the read sets it again and the next beat recomputes.
  if (configSHAInvalid_.exchange(0) == 0) return;
  const std::string path = std::string(baseDir) + "/" + std::string(args::kOverrideFile);
  if (!file::Exists(path)) {
    cachedConfigSHA_.clear();
    return;
  }
  auto sha = args::SHAForFileConfig(path, "agent");
  if (!sha) {
    log::Debug("failed to generate SHA for config in heartbeat: %v", sha.error());
    return;
  }
  cachedConfigSHA_ = std::move(*sha);
}

bool Reports::StatusDue(std::chrono::steady_clock::time_point now, Duration rate) const {
  // A rate of 0 makes every beat due, since the elapsed time is never negative.
  return firstStatusUpdate_.load() != 0 || now - lastStatusCollect_ >= rate;
}

bool Reports::StatusChanged(const statusSnapshot& s) const {
  return firstStatusUpdate_.load() != 0 || s.QuorelState != prevStatus_.QuorelState ||
         s.QuorelVersion != prevStatus_.QuorelVersion ||
         s.BaseURLCertificateSHA != prevStatus_.BaseURLCertificateSHA ||
         s.loadedQCLsHash != prevStatus_.loadedQCLsHash || s.staticTagsHash != prevStatus_.staticTagsHash;
}

void Reports::StatusCollected(statusSnapshot s) {
  statusDirty_ = true;
  statusFields_ = s;
  // The copy into statusFields_ has to come first, because this move empties s.
  prevStatus_ = std::move(s);
  firstStatusUpdate_.store(0);
}

void Reports::ForgetCollectedStatus() {
  MutexLock l(hbMutex_);
  // Only the comparison base is reset; fields still waiting in statusFields_ stay there and are
  // sent as before.
  prevStatus_ = statusSnapshot{};
}

namespace {

// The status fields the heartbeat carries, moved between the waiting
// snapshot and the record (both name them alike).
template <typename From, typename To>
void MoveStatusFields(From& from, To& to) {
  to.QuorelState = std::move(from.QuorelState);
  to.QuorelVersion = std::move(from.QuorelVersion);
  to.StaticTags = std::move(from.StaticTags);
  to.LoadedQCLs = std::move(from.LoadedQCLs);
  to.BaseURLCertificateSHA = std::move(from.BaseURLCertificateSHA);
}

}  // namespace

void Reports::TakeStatus(ds::Heartbeat& rec) {
  // statusDirty_ stays set although the fields have left statusFields_: GiveBackStatus relies on
  // it to put them back from the same record, and only StatusSent clears it.
  if (statusDirty_) MoveStatusFields(statusFields_, rec);
}

void Reports::GiveBackStatus(ds::Heartbeat& rec) {
  if (statusDirty_) MoveStatusFields(rec, statusFields_);
}

statusSnapshot Reports::LastCollectedForTest() {
  MutexLock l(hbMutex_);
  return prevStatus_;
}

void Reports::StatusPendingForTest() {
  MutexLock l(hbMutex_);
  statusDirty_ = true;
  statusFields_ = prevStatus_;
}

}  // namespace quorel::agent::report
