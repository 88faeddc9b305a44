#include "helpers/ticker.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "core/sync.h"
#include "log/log.h"

namespace quorel::helpers {

namespace {

using Clock = std::chrono::steady_clock;

// The signals between one started runner and its ticker: `stop` is closed
// to end the runner; `reset` holds at most one pending signal; `wg` tells
// that the runner has ended. Every Start makes a fresh set.
struct RunQueues {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool reset = false;
  bool wg = false;
  std::thread::id runner;

  void Close() {
    {
      std::lock_guard<std::mutex> l(m);
      stop = true;
    }
    cv.notify_all();
  }
  // Sends a reset signal without waiting; a pending one is not doubled.
  void SignalReset() {
    {
      std::lock_guard<std::mutex> l(m);
      reset = true;
    }
    cv.notify_all();
  }
  void Done() {
    {
      std::lock_guard<std::mutex> l(m);
      wg = true;
    }
    cv.notify_all();
  }
  void WaitDone() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return wg; });
  }
};

}  // namespace

struct Ticker::Impl : std::enable_shared_from_this<Ticker::Impl> {
  Duration tickRate{0};                   // mTick; 0 means stopped
  std::function<void()> f;                // set once
  std::shared_ptr<RunQueues> queues;      // mRun; those of the current runner
  Clock::time_point lastTick{};           // mTick; when the last run ended
  bool running = false;                   // mRun
  bool everStarted = false;               // mRun
  RWMutex mTick;
  RWMutex mRun;

  Duration getTickRate() {
    std::shared_lock<RWMutex> l(mTick);
    return tickRate;
  }

  // What is left of the period since the last run ended; the full period
  // when nothing is left.
  Duration nextTick() {
    std::shared_lock<RWMutex> l(mTick);
    Duration left = tickRate - std::chrono::duration_cast<Duration>(Clock::now() - lastTick);
    return left <= Duration::zero() ? tickRate : left;
  }

  bool getEverStarted() {
    std::shared_lock<RWMutex> l(mRun);
    return everStarted;
  }

  // Clears running when q still belongs to the current runner; a Stop, or a
  // Start after it, may already have moved on to other queues.
  void setRunning(const std::shared_ptr<RunQueues>& q, bool on) {
    std::unique_lock<RWMutex> l(mRun);
    if (queues == q) {
      running = on;
      if (!on) queues.reset();
    }
  }

  void Start() {
    std::unique_lock<RWMutex> l(mRun);
    if (running) return;
    if (getTickRate() == Duration::zero()) {
      everStarted = true;
      return;
    }
    running = true;
    everStarted = true;
    auto q = std::make_shared<RunQueues>();
    queues = q;
    try {
      std::thread t([self = shared_from_this(), q] { self->run(q); });
      q->runner = t.get_id();
      t.detach();
    } catch (const std::exception& e) {
      running = false;
      queues.reset();
      log::Error("could not start the ticker's thread: %s", e.what());
    }
  }

  void Stop() {
    std::shared_ptr<RunQueues> q;
    {
      std::unique_lock<RWMutex> l(mRun);
      if (!running) return;
      q = std::move(queues);
      queues.reset();
      running = false;
    }
    q->Close();
    // A job that stops its own ticker must not wait for itself.
    if (q->runner != std::this_thread::get_id()) q->WaitDone();
  }

  void ResetTickRate(Duration period) {
    {
      std::unique_lock<RWMutex> l(mTick);
      tickRate = period;
    }
    if (period == Duration::zero()) {
      Stop();
      return;
    }
    {
      std::shared_lock<RWMutex> l(mRun);
      if (running) {
        queues->SignalReset();
        return;
      }
    }
    if (getEverStarted()) Start();
  }

  // The runner thread of one start.
  void run(const std::shared_ptr<RunQueues>& q) {
    // A period that is not above 0 arms no timer: the runner then only waits
    // for a reset or the stop.
    auto arm = [](Duration d) -> std::optional<Clock::time_point> {
      if (d <= Duration::zero()) return std::nullopt;
      return Clock::now() + d;
    };
    std::optional<Clock::time_point> deadline = arm(getTickRate());
    for (;;) {
      bool fire = false;
      {
        std::unique_lock<std::mutex> l(q->m);
        auto ready = [&] { return q->stop || q->reset; };
        if (deadline) {
          fire = !q->cv.wait_until(l, *deadline, ready);
        } else {
          q->cv.wait(l, ready);
        }
        if (q->stop) break;
        if (!fire) q->reset = false;
      }
      if (!fire) {
        deadline = arm(getTickRate());
        continue;
      }
      if (f) f();
      {
        std::unique_lock<RWMutex> l(mTick);
        lastTick = Clock::now();
      }
      deadline = arm(nextTick());
    }
    setRunning(q, false);
    q->Done();
  }
};

Ticker::Ticker(std::function<void()> job, Duration period) : impl_(std::make_shared<Impl>()) {
  impl_->f = std::move(job);
  impl_->tickRate = period;
}

Ticker::~Ticker() { impl_->Stop(); }

void Ticker::Start() { impl_->Start(); }
void Ticker::Stop() { impl_->Stop(); }
void Ticker::ResetTickRate(Duration period) { impl_->ResetTickRate(period); }

std::unique_ptr<Ticker> NewTicker(std::function<void()> job, Duration period) {
  return std::make_unique<Ticker>(std::move(job), period);
}

}  // namespace quorel::helpers
