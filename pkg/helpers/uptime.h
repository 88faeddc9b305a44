// How long the process has run and since when, on the wall clock but
// immune to jumps of it: every 10 seconds (and on every reading) the uptime
// is brought forward by the wall-clock time elapsed since the last time;
// when that exceeds 60 seconds either way the clock is taken to have jumped,
// the uptime goes on from its last value and the start time moves instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/format.h"

namespace quorel::helpers {

class Uptime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;

  struct UptimeAndStarted {
    int64_t uptimeSec = 0;  // whole seconds
    TimePoint started;      // the time the process counts as its start (UTC)
  };

  // Ends the re-synchronisation thread.
  ~Uptime();
  Uptime(const Uptime&) = delete;
  Uptime& operator=(const Uptime&) = delete;

  // Re-synchronises, then returns the uptime and the start time.
  UptimeAndStarted GetUptimeAndStarted();

 private:
  struct Impl;
  explicit Uptime(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  friend std::unique_ptr<Uptime> NewUptimeWithClock(Clock now, Duration resync);
};

// An Uptime started now, re-synchronised every 10 seconds on its own thread.
std::unique_ptr<Uptime> NewUptime();
// The same with another clock and re-synchronisation period.
std::unique_ptr<Uptime> NewUptimeWithClock(Uptime::Clock now, Duration resync);

}  // namespace quorel::helpers
