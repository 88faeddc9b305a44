#include "core/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorel {
namespace {

// Whether a read lock can be had at this moment; the lock is let go again.
// Tests probe a lock they already hold, which the analysis refuses.
bool CanRead(RWMutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  if (!mu.try_lock_shared()) return false;
  mu.unlock_shared();
  return true;
}

bool CanWrite(RWMutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  if (!mu.try_lock()) return false;
  mu.unlock();
  return true;
}

TEST(RWMutex, WaitingWriterBlocksNewReaders) {
  RWMutex mu;
  mu.lock_shared();
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock lk(mu);
    writer_in = true;
  });
  // Wait until the writer is queued behind our read lock.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    refused = !CanRead(mu);
  }
  EXPECT_TRUE(refused) << "a waiting writer must make try_lock_shared fail";
  EXPECT_FALSE(writer_in);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in);
  EXPECT_TRUE(CanRead(mu));
}

// The scoped guards hold for their scope only, and an adopted hold is let
// go by the guard that adopted it.
TEST(RWMutex, GuardsHoldForTheirScope) {
  RWMutex mu;
  {
    WriteLock w(mu);
    EXPECT_FALSE(CanRead(mu));
  }
  {
    ReadLock r(mu);
    EXPECT_TRUE(CanRead(mu));
    EXPECT_FALSE(CanWrite(mu));
  }
  if (!mu.try_lock()) FAIL() << "a free lock must be had at once";
  {
    WriteLock w(mu, std::adopt_lock);
    EXPECT_FALSE(CanRead(mu));
  }
  EXPECT_TRUE(CanWrite(mu));
}

TEST(Mutex, ConditionVariableWaitsOnTheGuard) {
  Mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread t([&] {
    MutexLock l(mu);
    ready = true;
    cv.notify_all();
  });
  {
    MutexLock l(mu);
    cv.wait(l, [&] { return ready; });
    EXPECT_TRUE(ready);
  }
  t.join();
  if (!mu.try_lock()) FAIL() << "the guards must have let the mutex go";
  mu.unlock();
}

TEST(Guarded, UpdatesFromManyThreadsAreNotLostAndTheLockIsTheValues) {
  Guarded<int64_t> n;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) n.Update([](int64_t& v) { ++v; });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(n.Get(), 4000);

  Guarded<std::string> s;
  {
    WriteLock l(s.Mutex());
    EXPECT_FALSE(CanRead(s.Mutex())) << "Mutex() is the lock Get takes";
    s.SetLocked("held");
    EXPECT_EQ(s.Locked(), "held");
  }
  EXPECT_EQ(s.Get(), "held");
}

TEST(TryFlag, SecondCallerReturnsAtOnce) {
  TryFlag f;
  {
    TryGuard g1(f);
    ASSERT_TRUE(g1);
    TryGuard g2(f);
    EXPECT_FALSE(g2);
    EXPECT_TRUE(f.Busy());
  }
  EXPECT_FALSE(f.Busy());
  TryGuard g3(f);
  EXPECT_TRUE(g3);
}

}  // namespace
}  // namespace quorel
