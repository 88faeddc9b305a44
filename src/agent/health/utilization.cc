// Outgoing utilisation of the selected interfaces, sampled every second into
// a ring whose mean goes into the health-check file.
#include <mutex>
#include <shared_mutex>

#include "agent/agent/agent.h"
#include "agent/health/healthcheck.h"
#include "args/accessors.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace quorel::agent {

void Agent::UtilizationSample() {
  {
    std::unique_lock<RWMutex> l(utilMutex);
    const int64_t n = args::GetAgentUtilSamples();
    if (n > 0) {
      const size_t size = static_cast<size_t>(n);
      if (size != utilSamples.size()) {
        if (size < utilSamples.size()) {
          utilSamples.erase(utilSamples.begin(), utilSamples.end() - static_cast<std::ptrdiff_t>(size));
          utilSamplePos = 0;
        } else {
          utilSamplePos = static_cast<int64_t>(utilSamples.size());
          utilSamples.resize(size, 0.0);
        }
      }
      const auto t = now();
      const auto elapsed = t - utilCheckTS;
      metrics::Host& host = hostFigures ? *hostFigures : metrics::DefaultHost();
      auto net = host.GetNet(true);
      if (!net) {
        log::Error("%v", net.error());
      } else {
        uint64_t total = 0;
        {
          std::shared_lock<RWMutex> nl(nicRegexpMutex);
          if (net->NetInterfaces) {
            for (const auto& nif : *net->NetInterfaces) {
              for (const auto& re : nicRegexp) {
                if (re.MatchString(nif.Name)) total += nif.TxBytes;
              }
            }
          }
        }
        if (utilPrevBytes != 0 && utilPrevBytes < total) {
          int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
          if (ms <= 0) ms = 1;
          const double sample =
              8.0 * static_cast<double>(total - utilPrevBytes) / static_cast<double>(ms) / 1000 / 1000 * 1000;
          utilSamples[static_cast<size_t>(utilSamplePos)] = sample;
          utilSamplePos = (utilSamplePos + 1) % n;
        }
        utilPrevBytes = total;
        utilCheckTS = t;
      }
    }
  }
  // Released first: the rewrite reads the ring through GetUtilization.
  if (healthCheck) {
    if (Error e = healthCheck->UpdateMetrics()) log::Error("failed to update health check metrics: %v", e);
  }
}

double Agent::GetUtilization() const {
  std::shared_lock<RWMutex> l(utilMutex);
  if (utilSamples.empty()) return 0;
  double sum = 0;
  for (double v : utilSamples) sum += v;
  return sum / static_cast<double>(utilSamples.size());
}

}  // namespace quorel::agent
