// Monitor, the agent's record of its host's health and utilisation.
//
// It keeps what the traffic router reads in the health-check file and what
// the controller is told about the host: the utilisation ring (the Mbps the
// interfaces selected by the util-nics patterns sent, sampled every second)
// with the previous sample, those interface patterns, the host names of the
// deployed groups (the set basic invalidations are checked against) and the
// health-check file's handler (healthcheck.h). It also holds the two seams
// of the host that the other concerns read too: the wall clock (clock.h)
// and where host figures are read (metrics::Figures).
//
// Locks: utilMutex guards the ring and the previous sample, nicRegexpMutex
// the interface patterns, deployedDomainsMutex the host names; the handler
// has a lock of its own (the health-check lock). The seams and the handler
// are set up before any other thread exists and read without a lock.
//
// Lock order (outer first), as agent/agent.h lists it:
//   depMutex -> deployedDomainsMutex, health-check lock
//   health-check lock -> utilMutex (read)     (the rewrite reads the ring)
//   utilMutex -> nicRegexpMutex (read)        (a sample reads the patterns)
// deployedDomainsMutex is released before the health-check lock is taken
// (SetDeployedDomains), and UtilizationSample releases utilMutex before it
// rewrites the file; both are checked: the writes EXCLUDE the lock.
//
//   health::Monitor m;
//   m.UseClock(clock);                          // tests; the system clock else
//   if (Error e = m.StartHealthCheck()) return e;
//   m.SetNicRegexp({helpers::Regexp::MustCompile("^eth0$")});
//   m.UtilizationSample();                      // every second
//   if (m.hasDeployedDomain("a.example.com")) ...;
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/health/clock.h"
#include "core/error.h"
#include "core/sync.h"
#include "helpers/regexp.h"

namespace quorel::metrics {
class Figures;
}

namespace quorel::agent::health {

class HealthCheck;

// The host names of the deployed groups, each mapped to true.
using DomainSet = std::map<std::string, bool, std::less<>>;

class Monitor {
 public:
  // The system clock and the host's own /proc and /sys; no handler yet.
  Monitor();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // ---- seams (set-up; each outlives the record) ----

  void UseClock(const Clock& clock) { clock_ = &clock; }
  void UseHostFigures(metrics::Figures& figures) { figures_ = &figures; }
  const Clock& WallClock() const { return *clock_; }
  std::chrono::system_clock::time_point Now() const { return clock_->Now(); }
  metrics::Figures& HostFigures() const { return *figures_; }

  // ---- the health-check file ----

  // Makes the handler with this record's clock, host figures and ring, and
  // the file when it is missing (set-up). Fails when the base directory
  // does not exist; no handler then.
  Error StartHealthCheck();
  // The score file's number; 0 without a handler.
  double ReadScore() const;
  // The controller's switch of the maintenance marker file; an error
  // without a handler.
  Error SetMaintenance(bool on);
  // Whether the marker's existence changed since the last check or switch,
  // and whether it exists now; never changed without a handler.
  std::pair<bool, bool> CheckMaintenanceChanged();
  // Reads the nic-max-mbps option into the handler (the configuration
  // reload); without a handler the option is not read.
  void ReloadNicMaxMbps();
  // The handler; null before StartHealthCheck.
  HealthCheck* HealthCheckForTest() const { return healthCheck.get(); }

  // ---- utilisation ----

  // One utilisation sample, then a rewrite of the health-check file (every
  // second).
  void UtilizationSample() EXCLUDES(utilMutex, nicRegexpMutex);
  // The mean of the utilisation ring in Mbps.
  double GetUtilization() const EXCLUDES(utilMutex);
  // Replaces the ring with the given samples, the next slot the first.
  void SetUtilizationForTest(std::vector<double> samples) EXCLUDES(utilMutex);
  // The ring and its next slot to write.
  struct Ring {
    std::vector<double> samples;
    int64_t next = 0;
  };
  Ring RingForTest() const EXCLUDES(utilMutex);
  // The interfaces counted for utilisation.
  void SetNicRegexp(std::vector<helpers::Regexp> patterns) EXCLUDES(nicRegexpMutex);
  std::vector<helpers::Regexp> GetNicRegexp() const EXCLUDES(nicRegexpMutex);

  // ---- deployed host names ----

  // The host or its wildcard candidate is a deployed host name.
  bool hasDeployedDomain(std::string_view host) const EXCLUDES(deployedDomainsMutex);
  // Replaces the deployed host names and writes them into the health-check
  // file. The caller holds the deployment lock that the set was read under.
  void SetDeployedDomains(DomainSet set) EXCLUDES(deployedDomainsMutex);

 private:
  // The rewrites of the health-check file; the handler takes its lock,
  // which comes before utilMutex and after deployedDomainsMutex is let go.
  void rewriteMetrics() EXCLUDES(utilMutex);
  void writeDomains(std::vector<std::string> list) EXCLUDES(deployedDomainsMutex);

  const Clock* clock_;
  metrics::Figures* figures_;

  std::shared_ptr<HealthCheck> healthCheck;  // set-up

  // The utilisation ring in Mbps and the previous sample.
  mutable RWMutex utilMutex;
  std::vector<double> utilSamples GUARDED_BY(utilMutex);
  int64_t utilSamplePos GUARDED_BY(utilMutex) = 0;  // next slot to write
  std::chrono::system_clock::time_point utilCheckTS GUARDED_BY(utilMutex);
  uint64_t utilPrevBytes GUARDED_BY(utilMutex) = 0;

  mutable RWMutex nicRegexpMutex;
  std::vector<helpers::Regexp> nicRegexp GUARDED_BY(nicRegexpMutex);  // interfaces counted for utilisation

  mutable RWMutex deployedDomainsMutex;
  DomainSet deployedDomains GUARDED_BY(deployedDomainsMutex);  // host names of the deployments
};

}  // namespace quorel::agent::health
