/*
 * Supplies the process-wide wall clock: one stateless object, built on first use and handed out by
 * const reference.
 */
#include "agent/health/clock.h"

namespace quorel::agent::health {

namespace {

class systemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const systemClock clock;
  return clock;
}

}  // namespace quorel::agent::health
