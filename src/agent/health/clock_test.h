// ManualClock, a Clock that stands still until it is set or moved on.
//
//   health::ManualClock clock(start);
//   a.health.UseSeams(clock, host);
//   clock.Advance(std::chrono::seconds(1));
#pragma once

#include <atomic>
#include <chrono>

#include "agent/health/clock.h"

namespace quorel::agent::health {

class ManualClock final : public Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  explicit ManualClock(time_point t = {}) : t_(t) {}
  time_point Now() const override { return t_.load(); }
  void Set(time_point t) { t_.store(t); }
  void Advance(std::chrono::system_clock::duration d) { t_.store(t_.load() + d); }

 private:
  std::atomic<time_point> t_;
};

}  // namespace quorel::agent::health
