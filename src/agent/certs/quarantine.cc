// The quarantine of certificates the cache server rejected: a rejected
// certificate is left out of the following attempts until three times
// status-rate have passed, so that one bad certificate does not block the
// others.
#include <mutex>
#include <shared_mutex>

#include "agent/agent/agent.h"
#include "agent/certs/reconcile.h"
#include "args/accessors.h"
#include "log/log.h"

namespace quorel::agent {

namespace certs {

Duration quarantineTTL() { return 3 * args::GetStatusRate(); }

}  // namespace certs

void Agent::quarantineCert(const TLSLoadFailure& failure) {
  {
    std::unique_lock<RWMutex> l(tlsQuarantineMutex);
    tlsQuarantine.insert_or_assign(failure.HashID, tlsQuarantineEntry{health.Now(), failure.Err.Text(), failure.QCLGroupID});
  }
  log::Warning("quarantined cert %s for QCLGroup %d (status %d): %v", failure.HashID, failure.QCLGroupID,
               failure.StatusCode, failure.Err);
}

std::optional<tlsQuarantineEntry> Agent::quarantineLookup(std::string_view hashID) {
  const Duration ttl = certs::quarantineTTL();
  const auto t = health.Now();
  {
    std::shared_lock<RWMutex> l(tlsQuarantineMutex);
    auto it = tlsQuarantine.find(hashID);
    if (it == tlsQuarantine.end()) return std::nullopt;
    if (t - it->second.since <= ttl) return it->second;
  }
  bool released = false;
  {
    std::unique_lock<RWMutex> l(tlsQuarantineMutex);
    auto it = tlsQuarantine.find(hashID);
    if (it != tlsQuarantine.end() && t - it->second.since > ttl) {
      tlsQuarantine.erase(it);
      released = true;
    }
  }
  if (released) log::Debug("released cert %s from quarantine (TTL expired, will retry)", hashID);
  return std::nullopt;
}

std::pair<std::string, int64_t> Agent::quarantineSummaryLine() const {
  constexpr size_t kShown = 5;
  std::shared_lock<RWMutex> l(tlsQuarantineMutex);
  if (tlsQuarantine.empty()) return {"", 0};
  std::string items;
  size_t n = 0;
  for (const auto& [id, e] : tlsQuarantine) {
    if (n++ == kShown) break;
    if (!items.empty()) items += ", ";
    items += Sprintf("%s(qg=%d)", id, e.qgID);
  }
  std::string tail;
  if (tlsQuarantine.size() > kShown) tail = Sprintf(" +%d more", tlsQuarantine.size() - kShown);
  const auto count = static_cast<int64_t>(tlsQuarantine.size());
  return {Sprintf("TLS quarantine holding %d cert(s): %s%s", count, items, tail), count};
}

void Agent::logQuarantineSummary() const {
  auto [line, count] = quarantineSummaryLine();
  if (count > 0) log::Debug("%s", line);
}

}  // namespace quorel::agent
