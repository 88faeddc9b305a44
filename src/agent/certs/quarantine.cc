// The quarantine of certificates the cache server rejected: a rejected
// certificate is left out of the following attempts until three times
// status-rate have passed, so that one bad certificate does not block the
// others.
#include "agent/certs/reconcile.h"
#include "agent/certs/store.h"
#include "args/accessors.h"
#include "log/log.h"

namespace quorel::agent::certs {

// Entries store when they began and not when they end, so a changed status-rate also applies to
// certificates already held. A rate of 60 seconds gives 180.
Duration quarantineTTL() { return 3 * args::GetStatusRate(); }

void Store::quarantineCert(const TLSLoadFailure& failure, TimePoint now) {
  {
    WriteLock l(tlsQuarantineMutex_);
    // A repeated rejection overwrites the entry, and its waiting time starts again from now.
    tlsQuarantine_.insert_or_assign(failure.HashID, tlsQuarantineEntry{now, failure.Err.Text(), failure.QCLGroupID});
  }
  log::Warning("quarantined cert %s for QCLGroup %d (status %d): %v", failure.HashID, failure.QCLGroupID,
               failure.StatusCode, failure.Err);
}

std::optional<tlsQuarantineEntry> Store::quarantineLookup(std::string_view hashID, TimePoint t) {
  const Duration ttl = quarantineTTL();
  {
    ReadLock l(tlsQuarantineMutex_);
    auto it = tlsQuarantine_.find(hashID);
    if (it == tlsQuarantine_.end()) return std::nullopt;
    // The limit itself still counts as held: with a limit of 180 seconds, release needs more than
    // 180.
    if (t - it->second.since <= ttl) return it->second;
  }
  bool released = false;
  {
    WriteLock l(tlsQuarantineMutex_);
    // The read lock was given up before the write lock was taken, so another thread may have
    // removed or renewed the entry. Both the search and the age test are therefore repeated before
    // erasing.
    auto it = tlsQuarantine_.find(hashID);
    if (it != tlsQuarantine_.end() && t - it->second.since > ttl) {
      tlsQuarantine_.erase(it);
      released = true;
    }
  }
  if (released) log::Debug("released cert %s from quarantine (TTL expired, will retry)", hashID);
  return std::nullopt;
}

std::pair<std::string, int64_t> Store::quarantineSummaryLine() const {
  constexpr size_t kShown = 5;
  ReadLock l(tlsQuarantineMutex_);
  if (tlsQuarantine_.empty()) return {"", 0};
  std::string items;
  size_t n = 0;
  for (const auto& [id, e] : tlsQuarantine_) {
    // Stops before the sixth entry. With seven held, five are listed and the tail says " +2 more".
    if (n++ == kShown) break;
    if (!items.empty()) items += ", ";
    items += Sprintf("%s(qg=%d)", id, e.qgID);
  }
  std::string tail;
  if (tlsQuarantine_.size() > kShown) tail = Sprintf(" +%d more", tlsQuarantine_.size() - kShown);
  const auto count = static_cast<int64_t>(tlsQuarantine_.size());
  return {Sprintf("TLS quarantine holding %d cert(s): %s%s", count, items, tail), count};
}

void Store::logQuarantineSummary() const {
  auto [line, count] = quarantineSummaryLine();
  // Nothing is logged for an empty quarantine.
  if (count > 0) log::Debug("%s", line);
}

void Store::ClearQuarantine() {
  WriteLock l(tlsQuarantineMutex_);
  tlsQuarantine_.clear();
}

}  // namespace quorel::agent::certs
