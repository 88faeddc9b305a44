// Clock, the wall clock as the agent reads it.
//
// The utilisation samples, the health-check file's time of record, the
// maintenance log, the certificate quarantine, the backup stamps and the
// settling of the file digests that reconciliation keeps all read the time
// through one Clock, so that a test can hold it still or move it on.
// SystemClock is the host's own; tests give theirs (clock_test.h).
//
//   const health::Clock& clock = health::SystemClock();
//   const auto t = clock.Now();
#pragma once

#include <chrono>

namespace quorel::agent::health {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time; may be called from any thread.
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// std::chrono::system_clock; lives as long as the process.
const Clock& SystemClock();

}  // namespace quorel::agent::health
