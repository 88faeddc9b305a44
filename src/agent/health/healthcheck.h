// HealthCheck, the keeper of the health-check file the traffic router reads.
//
// The file "traffic_router_health.json" in the base directory holds the
// host's status ("healthy", or "maintenance" while the marker file exists),
// the time of the write, the deployed host names, the utilisation and the
// maximum bandwidth in Mbps and the operator's score. It is replaced whole
// and atomically at every write, so a reader never sees it empty or half
// written. The handler also owns the maintenance marker file: its existence
// alone means maintenance.
//
// `mu` serialises every read-modify-write of the file and guards the paths,
// the last record, nicMaxMbps, the utilisation source and the maintenance
// fields. readScore reads the score file without it. Lock order: the
// deployment lock, then mu, then the Monitor's utilMutex (read, through
// getMbps). The clock and the host figures are set before the handler is
// shared and read without a lock.
//
//   auto hc = health::SetupHealthCheck([&] { return monitor.GetUtilization(); });
//   if (!hc) return hc.error();                 // e.g. no base directory
//   (*hc)->UpdateMetrics();                    // every second
//   (*hc)->UpdateDomains({"a.example.com"});
//   auto [changed, on] = (*hc)->CheckMaintenanceChanged();
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/health/clock.h"
#include "core/error.h"
#include "core/sync.h"
#include "ds/status.h"

namespace quorel::metrics {
class Figures;
}

namespace quorel::agent::health {

inline constexpr std::string_view kHealthCheckFile = "traffic_router_health.json";
inline constexpr std::string_view kDefaultScoreFile = "score";
inline constexpr std::string_view kDefaultMaintenanceFile = "maintenance";

// The longest files read every second; a longer one counts as unreadable.
// A score is one number (with blanks around it). The health-check file holds
// every deployed host name: 8 MiB is 32768 names of the longest form (253
// characters and the JSON around them), some 200000 of ordinary length.
inline constexpr size_t kMaxScoreFileSize = 4 * 1024;
inline constexpr size_t kMaxHealthFileSize = 8 * 1024 * 1024;

class HealthCheck {
 public:
  using MbpsSource = std::function<double()>;

  HealthCheck();

  // Reads the paths from the options (base-dir and agent-name, score-file,
  // maintenance-file) and creates the file when it is missing. The options
  // are read again at every call, so a changed path counts from the next
  // update.
  Error ensureFileExists() EXCLUDES(mu);
  // Sets status and time of record, then replaces the file with it.
  Error writeToFile(ds::HealthCheckResponse& record) REQUIRES(mu);
  // Reads and decodes the file; the record becomes `last`.
  Result<ds::HealthCheckResponse> readFile() REQUIRES(mu);
  // The score file's number; 0 when it cannot be read or is not a finite
  // number.
  double readScore() const EXCLUDES(mu);
  // max-mbps-hard, or the sum of nicMaxMbps over the interfaces that are
  // operational now.
  double calcMaxMbps() const REQUIRES(mu);
  // Rewrites the file with fresh mbps, max_mbps and score.
  Error UpdateMetrics() EXCLUDES(mu);
  // Rewrites the file with the given deployed host names.
  Error UpdateDomains(std::vector<std::string> domains) EXCLUDES(mu);
  // Whether the marker file's existence changed since the last check or
  // switch, and whether it exists now; logs the maintenance lines.
  std::pair<bool, bool> CheckMaintenanceChanged() EXCLUDES(mu);
  // The controller's switch: creates or removes the marker file.
  Error SetMaintenance(bool on) EXCLUDES(mu);
  // Replaces the per-interface maxima (the configuration reload).
  void SetNicMaxMbps(std::map<std::string, double> m) EXCLUDES(mu);

  // Paths as last read from the options.
  std::string FilePath() const EXCLUDES(mu);
  std::string MaintenanceFilePath() const EXCLUDES(mu);

 private:
  friend Result<std::shared_ptr<HealthCheck>> SetupHealthCheck(MbpsSource getMbps, metrics::Figures* host,
                                                               const Clock* clock);
  bool maintenanceFileExists() const REQUIRES(mu);
  static double readScoreAt(const std::string& path);

  // Seams, set before the handler is shared: the time of record and the
  // maintenance log, and the interfaces' operational states (none: the
  // host's own).
  const Clock* clock = &SystemClock();
  metrics::Figures* hostFigures = nullptr;

  mutable Mutex mu;
  std::string filePath GUARDED_BY(mu);
  std::string scoreFilePath GUARDED_BY(mu);
  std::string maintenanceFilePath GUARDED_BY(mu);
  ds::HealthCheckResponse last GUARDED_BY(mu);
  std::map<std::string, double> nicMaxMbps GUARDED_BY(mu);
  MbpsSource getMbps GUARDED_BY(mu);
  bool lastMaintenance GUARDED_BY(mu) = false;
  // Zero: not in maintenance.
  std::chrono::system_clock::time_point lastMaintenanceLog GUARDED_BY(mu){};
};

// Makes the handler and the file when it is missing; fails when the base
// directory does not exist. host and clock are seams (null: the host's own
// /proc and /sys, the system clock); both outlive the handler.
Result<std::shared_ptr<HealthCheck>> SetupHealthCheck(HealthCheck::MbpsSource getMbps,
                                                      metrics::Figures* host = nullptr,
                                                      const Clock* clock = nullptr);

// The nic-max-mbps option as interface name -> maximum Mbps (a later entry
// of a name wins). A bad entry, or one that is not a finite number, is
// skipped and reported as the option's error; the last one remains.
std::map<std::string, double> getNicMaxMbps();

}  // namespace quorel::agent::health
