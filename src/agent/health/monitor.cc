// The Monitor's set-up, its interface patterns and its handler's entries.
#include "agent/health/monitor.h"

#include "agent/health/healthcheck.h"
#include "metrics/metrics.h"

namespace quorel::agent::health {

Monitor::Monitor() : clock_(&SystemClock()), figures_(&metrics::DefaultHost()) {}

Monitor::~Monitor() = default;

Error Monitor::StartHealthCheck() {
  // The clock and figures pointers are copied now, so UseClock and UseHostFigures must come
  // earlier to reach the handler. The callback holds a bare `this` and runs under the handler's
  // lock.
  auto hc = SetupHealthCheck([this] { return GetUtilization(); }, figures_, clock_);
  if (!hc) return hc.error();
  healthCheck = *hc;
  return {};
}

// 0 is also the result for an unreadable score file, so callers can't tell the cases apart.
double Monitor::ReadScore() const { return healthCheck ? healthCheck->readScore() : 0; }

Error Monitor::SetMaintenance(bool on) {
  if (!healthCheck) return Error::New("no health-check handler");
  return healthCheck->SetMaintenance(on);
}

std::pair<bool, bool> Monitor::CheckMaintenanceChanged() {
  if (!healthCheck) return {false, false};
  return healthCheck->CheckMaintenanceChanged();
}

void Monitor::ReloadNicMaxMbps() {
  // An empty map makes calcMaxMbps fall back to max-mbps-hard.
  if (healthCheck) healthCheck->SetNicMaxMbps(getNicMaxMbps());
}

void Monitor::SetNicRegexp(std::vector<helpers::Regexp> patterns) {
  WriteLock l(nicRegexpMutex);
  nicRegexp = std::move(patterns);
}

std::vector<helpers::Regexp> Monitor::GetNicRegexp() const {
  ReadLock l(nicRegexpMutex);
  // Copied under the lock, so a later SetNicRegexp doesn't affect the caller's list.
  return nicRegexp;
}

}  // namespace quorel::agent::health
