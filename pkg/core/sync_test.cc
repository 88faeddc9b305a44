#include "core/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace quorel {
namespace {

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
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "a waiting writer must make try_lock_shared fail";
  EXPECT_FALSE(writer_in);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in);
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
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
