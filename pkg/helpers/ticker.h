// A job run again and again on a thread of its own: the first run one period
// after Start, each further run one period after the previous run ended, so
// runs never overlap and a slow job delays the next run. The ticker can be
// stopped, started again and given a new period while it runs.
//
//   auto t = NewTicker([] { SendHeartbeat(); }, 5s);
//   t->Start();
//   t->ResetTickRate(10s);   // next run 10s from now
//   t->ResetTickRate(0s);    // stops it; a later non-zero period restarts it
//
// Start, Stop and ResetTickRate may be called from any thread. A job that
// stops its own ticker does not wait for itself: the runner ends once the
// job returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/format.h"

namespace quorel::helpers {

class Ticker {
 public:
  // A ticker for job (may be empty) with that period; not started.
  Ticker(std::function<void()> job, Duration period);
  // Stops the ticker and waits for its runner.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Starts the runner unless it runs. With a period of 0 the ticker only
  // counts as started, so that a later ResetTickRate with a period starts it.
  void Start();
  // Ends the runner and waits until it has ended (a running job finishes
  // first; no run follows).
  void Stop();
  // Stores the period and applies it: 0 stops the ticker; on a running
  // ticker the timer restarts with the new period from now; a ticker that
  // was started before (and is stopped) starts again; one that was never
  // started stays so.
  void ResetTickRate(Duration period);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Ticker> NewTicker(std::function<void()> job, Duration period);

}  // namespace quorel::helpers
