#include "agent/health/healthcheck.h"

#include <cmath>

#include "args/accessors.h"
#include "core/path.h"
#include "core/textform.h"
#include "ds/codec.h"
#include "file/file.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace quorel::agent::health {

namespace {

// The whole content of a regular file of at most limit bytes. Anything else
// (a FIFO, a device, a longer file) is refused rather than read: the paths
// can come from the controller and the files lie where others may write, and
// a read that never ends, or of a large sparse file, would cost a second's
// update its time or the agent its memory.
Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  file::ReadOptions opts = file::kRegularFile;
  opts.MaxSize = limit;
  return file::ReadFile(path, opts);
}

std::string baseDirectory() { return path::Join(args::GetAgentBaseDir(), args::GetAgentName()); }

}  // namespace

HealthCheck::HealthCheck() = default;

Result<std::shared_ptr<HealthCheck>> SetupHealthCheck(HealthCheck::MbpsSource getMbps, metrics::Figures* host,
                                                      const Clock* clock) {
  auto hc = std::make_shared<HealthCheck>();
  if (host) hc->hostFigures = host;
  if (clock) hc->clock = clock;
  if (Error e = hc->ensureFileExists()) return Fail(e);
  MutexLock l(hc->mu);
  hc->getMbps = std::move(getMbps);
  return hc;
}

Error HealthCheck::ensureFileExists() {
  const std::string base = baseDirectory();
  if (!file::DirExists(base)) return Error::New("base directory does not exists");
  MutexLock l(mu);
  filePath = path::Join(base, kHealthCheckFile);
  const std::string score = args::GetAgentScoreFile();
  scoreFilePath = score.empty() ? path::Join(base, kDefaultScoreFile) : score;
  const std::string marker = args::GetAgentMaintenanceFile();
  maintenanceFilePath = marker.empty() ? path::Join(base, kDefaultMaintenanceFile) : marker;
  if (file::Exists(filePath)) return {};
  ds::HealthCheckResponse initial;
  initial.Version = 1;
  initial.Status = ds::HealthCheckStatus(std::string(ds::kHealthCheckHealthy));
  return writeToFile(initial);
}

bool HealthCheck::maintenanceFileExists() const { return file::Exists(maintenanceFilePath); }

Error HealthCheck::writeToFile(ds::HealthCheckResponse& record) {
  record.Status = ds::HealthCheckStatus(
      std::string(maintenanceFileExists() ? ds::kHealthCheckMaintenance : ds::kHealthCheckHealthy));
  record.UpdatedAt = ds::Time::FromSys(clock->Now());
  auto json = ds::ToJSON(record);
  if (!json) return Errorf("could not marshal json for health check file: %w", json.error());
  // The router reads the file every second: replace it whole, never
  // truncate it in place.
  // It is rewritten every second and either copy is valid after a crash,
  // so the directory is not flushed each time.
  if (Error e = file::Create(filePath, *json, {.NoDirSync = true})) {
    return Errorf("could not write to health check file '%s': %w", filePath, e);
  }
  return {};
}

Result<ds::HealthCheckResponse> HealthCheck::readFile() {
  auto text = readRegularFile(filePath, kMaxHealthFileSize);
  if (!text) return Fail(Errorf("failed to read the health check file '%s': %w", filePath, text.error()));
  ds::HealthCheckResponse r;
  if (Error e = ds::FromJSON(*text, r)) return Fail(Errorf("failed to unmarshal health check json: %w", e));
  last = r;
  return r;
}

double HealthCheck::readScore() const {
  std::string path;
  {
    MutexLock l(mu);
    path = scoreFilePath;
  }
  return readScoreAt(path);
}

double HealthCheck::readScoreAt(const std::string& path) {
  auto text = readRegularFile(path, kMaxScoreFileSize);
  if (!text) return 0;
  auto v = text::ParseFloat(text::TrimSpace(*text));
  // The reason only: the file's content stays out of the log history, which
  // leaves the host in the debug record.
  if (!v) {
    Error reason = v.error().Unwrap();
    log::Error("failed to parse score file '%s': %v", path, reason ? reason : Error::New("invalid syntax"));
    return 0;
  }
  if (!std::isfinite(*v)) {
    log::Error("failed to parse score file '%s': %v", path, Error::New("not a finite number"));
    return 0;
  }
  return *v;
}

double HealthCheck::calcMaxMbps() const {
  if (nicMaxMbps.empty()) {
    const double hard = args::GetAgentMaxMbpsHard();
    return std::isfinite(hard) ? hard : 0;
  }
  metrics::Figures& host = hostFigures ? *hostFigures : metrics::DefaultHost();
  double sum = 0;
  for (const auto& [name, mbps] : nicMaxMbps) {
    if (!std::isfinite(mbps)) continue;
    if (host.IsInterfaceOperational(name)) sum += mbps;
  }
  return std::isfinite(sum) ? sum : 0;
}

Error HealthCheck::UpdateMetrics() {
  if (Error e = ensureFileExists()) return e;
  MutexLock l(mu);
  auto r = readFile();
  if (!r) return r.error();
  r->Mbps = getMbps ? getMbps() : 0;
  r->MaxMbps = calcMaxMbps();
  r->Score = readScoreAt(scoreFilePath);
  return writeToFile(*r);
}

Error HealthCheck::UpdateDomains(std::vector<std::string> domains) {
  MutexLock l(mu);
  auto r = readFile();
  if (!r) return r.error();
  r->Domains = std::move(domains);
  return writeToFile(*r);
}

void HealthCheck::SetNicMaxMbps(std::map<std::string, double> m) {
  MutexLock l(mu);
  nicMaxMbps = std::move(m);
}

std::string HealthCheck::FilePath() const {
  MutexLock l(mu);
  return filePath;
}

std::string HealthCheck::MaintenanceFilePath() const {
  MutexLock l(mu);
  return maintenanceFilePath;
}

}  // namespace quorel::agent::health
