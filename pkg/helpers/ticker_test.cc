/*
 * Runs Ticker against the real steady clock and checks when its jobs run and when they must not.
 * Some tests use a job that logs its start and end under a mutex, then poll the log and compare
 * times; others count runs with atomics. Checks on run times are lower bounds, so a slow machine
 * does not break them. The log or counters are declared before the ticker, so its runner has ended
 * before they are destroyed.
 */
#include "helpers/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quorel::helpers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each run started and ended.
struct Runs {
  std::mutex m;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
  // Set before Start, because the job reads it without the lock.
  Duration work{0};

  std::function<void()> Job() {
    return [this] {
      auto start = Clock::now();
      if (work > Duration::zero()) std::this_thread::sleep_for(work);
      // Locked only after the sleep, so Count does not block while a job is at work.
      std::lock_guard<std::mutex> l(m);
      runs.emplace_back(start, Clock::now());
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return runs.size();
  }
  // Waits until there are n runs; false after the time limit.
  bool WaitFor(size_t n, Duration limit = 3s) {
    auto until = Clock::now() + limit;
    while (Count() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  Clock::time_point Start(size_t i) {
    std::lock_guard<std::mutex> l(m);
    return runs.at(i).first;
  }
};

TEST(Ticker, NextRunComesOnePeriodAfterTheEndOfThePrevious) {
  Runs r;
  r.work = 60ms;  // longer than the period
  Ticker t(r.Job(), 30ms);
  auto started = Clock::now();
  t.Start();
  ASSERT_TRUE(r.WaitFor(3));
  t.Stop();
  // Count and Start would lock m a second time, so runs is read directly here.
  std::lock_guard<std::mutex> l(r.m);
  EXPECT_GE(r.runs[0].first - started, 30ms);
  for (size_t i = 1; i < r.runs.size(); ++i) {
    EXPECT_GE(r.runs[i].first - r.runs[i - 1].second, 30ms) << i;
    // 60 ms of work plus the 30 ms period: starts lie at least 90 ms apart.
    EXPECT_GE(r.runs[i].first - r.runs[i - 1].first, 90ms) << i;
  }
}

TEST(Ticker, StopDuringAJobWaitsForItAndNoRunFollows) {
  std::atomic<bool> inJob{false}, finished{false};
  std::atomic<int> runs{0};
  Ticker t(
      [&] {
        ++runs;
        inJob = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
      },
      10ms);
  t.Start();
  while (!inJob) std::this_thread::sleep_for(1ms);
  t.Stop();
  EXPECT_TRUE(finished);
  std::this_thread::sleep_for(50ms);
  // Five periods have passed since Stop without another run.
  EXPECT_EQ(runs, 1);
  t.Stop();  // a second Stop is harmless
}

TEST(Ticker, ResetTickRateOnARunningTickerRestartsTheTimer) {
  Runs r;
  Ticker t(r.Job(), 1h);
  t.Start();
  std::this_thread::sleep_for(20ms);
  // Taken before the call, so the 40 ms bound holds however long the call takes.
  auto reset = Clock::now();
  t.ResetTickRate(40ms);
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_GE(r.Start(0) - reset, 40ms);
  ASSERT_TRUE(r.WaitFor(2));
  t.Stop();
}

TEST(Ticker, ZeroPeriodStopsAndALaterPeriodStartsAgain) {
  Runs r;
  Ticker t(r.Job(), 10ms);
  t.Start();
  ASSERT_TRUE(r.WaitFor(1));
  t.ResetTickRate(0s);
  // Final once the ticker has stopped, and so also the index of the first run after the restart.
  size_t n = r.Count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.Count(), n);
  auto restart = Clock::now();
  t.ResetTickRate(40ms);
  ASSERT_TRUE(r.WaitFor(n + 1));
  EXPECT_GE(r.Start(n) - restart, 40ms);
}

TEST(Ticker, StartedWithZeroPeriodRunsOnceGivenAPeriod) {
  Runs r;
  Ticker t(r.Job(), 0s);
  t.Start();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.Count(), 0u);
  t.ResetTickRate(10ms);
  EXPECT_TRUE(r.WaitFor(2));
}

TEST(Ticker, NeverStartedStaysUnstarted) {
  Runs r;
  Ticker t(r.Job(), 10ms);
  t.ResetTickRate(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.Count(), 0u);
  t.Start();
  EXPECT_TRUE(r.WaitFor(1));
}

TEST(Ticker, ConcurrentStartsMakeOneRunner) {
  std::atomic<int> inside{0}, most{0}, runs{0};
  Ticker t(
      [&] {
        int now = ++inside;
        int seen = most.load();
        // Raises most to now. A failed exchange reloads seen, so the loop also ends when another
        // thread has stored as much.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++runs;
        std::this_thread::sleep_for(2ms);
        --inside;
      },
      1ms);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { t.Start(); });
  for (auto& th : ts) th.join();
  while (runs < 10) std::this_thread::sleep_for(1ms);
  t.Stop();
  EXPECT_EQ(most, 1);
}

TEST(Ticker, QuickStopStartLeavesOneRunnerThatStops) {
  std::atomic<int> runs{0};
  Ticker t([&] { ++runs; }, 1ms);
  t.Start();
  for (int i = 0; i < 200; ++i) {
    t.Stop();
    t.Start();
  }
  t.Stop();
  int n = runs;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs, n);
}

TEST(Ticker, AJobMayStopItsOwnTicker) {
  std::atomic<int> runs{0};
  std::unique_ptr<Ticker> t;
  // Only the second run stops the ticker; the third, after the restart, leaves it running. t is
  // assigned before Start, so the job finds it set.
  t = NewTicker([&] { if (++runs == 2) t->Stop(); }, 5ms);
  t->Start();
  auto until = Clock::now() + 3s;
  while (runs < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(runs, 2);
  t->Start();  // and it can be started again
  until = Clock::now() + 3s;
  while (runs < 3 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_GE(runs, 3);
  t.reset();
}

}  // namespace
}  // namespace quorel::helpers
