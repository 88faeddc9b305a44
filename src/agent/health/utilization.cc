// Outgoing utilisation of the selected interfaces, sampled every second into
// a ring whose mean goes into the health-check file.
#include "agent/health/healthcheck.h"
#include "agent/health/monitor.h"
#include "args/accessors.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace quorel::agent::health {

// Turns the growth of the matching interfaces' sent-byte counters into a rate, stores it in a ring
// sized by the option, then has the health-check metrics rewritten. The previous total and its
// time carry over between calls, so a rate needs two readings. The ring, its position and that
// baseline change under utilMutex; GetUtilization averages the ring under the same lock.
void Monitor::UtilizationSample() {
  {
    WriteLock l(utilMutex);
    const int64_t n = args::GetAgentUtilSamples();
    if (n > 0) {
      const size_t size = static_cast<size_t>(n);
      if (size != utilSamples.size()) {
        if (size < utilSamples.size()) {
          utilSamples.erase(utilSamples.begin(), utilSamples.end() - static_cast<std::ptrdiff_t>(size));
          utilSamplePos = 0;
        } else {
          // Writing goes on at the first added slot: growing from 3 to 5 sets position 3. The
          // added zeros count in the mean until overwritten.
          utilSamplePos = static_cast<int64_t>(utilSamples.size());
          utilSamples.resize(size, 0.0);
        }
      }
      const auto t = clock_->Now();
      const auto elapsed = t - utilCheckTS;
      metrics::Figures& host = *figures_;
      auto net = host.GetNet(true);
      if (!net) {
        log::Error("%v", net.error());
      } else {
        uint64_t total = 0;
        {
          ReadLock nl(nicRegexpMutex);
          if (net->NetInterfaces) {
            for (const auto& nif : *net->NetInterfaces) {
              for (const auto& re : nicRegexp) {
                if (re.MatchString(nif.Name)) total += nif.TxBytes;
              }
            }
          }
        }
        // A first reading only sets the baseline. A total that fell would wrap in the unsigned
        // subtraction below.
        if (utilPrevBytes != 0 && utilPrevBytes < total) {
          int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
          // Keeps the division below from dividing by zero.
          if (ms <= 0) ms = 1;
          // Megabits per second: 125,000,000 bytes in 1000 ms give 1000.
          const double sample =
              8.0 * static_cast<double>(total - utilPrevBytes) / static_cast<double>(ms) / 1000 / 1000 * 1000;
          utilSamples[static_cast<size_t>(utilSamplePos)] = sample;
          utilSamplePos = (utilSamplePos + 1) % n;
        }
        // Not reached when the read fails, so the next rate spans the longer gap.
        utilPrevBytes = total;
        utilCheckTS = t;
      }
    }
  }
  // Released first: the rewrite reads the ring through GetUtilization.
  rewriteMetrics();
}

void Monitor::rewriteMetrics() {
  if (healthCheck) {
    if (Error e = healthCheck->UpdateMetrics()) log::Error("failed to update health check metrics: %v", e);
  }
}

void Monitor::SetUtilizationForTest(std::vector<double> samples) {
  WriteLock l(utilMutex);
  utilSamples = std::move(samples);
  utilSamplePos = 0;
}

Monitor::Ring Monitor::RingForTest() const {
  ReadLock l(utilMutex);
  return {utilSamples, utilSamplePos};
}

// Mean over the whole ring, unfilled slots included: 100 and three zeros give 25.
double Monitor::GetUtilization() const {
  ReadLock l(utilMutex);
  if (utilSamples.empty()) return 0;
  double sum = 0;
  for (double v : utilSamples) sum += v;
  return sum / static_cast<double>(utilSamples.size());
}

}  // namespace quorel::agent::health
