// Locks shared by every package.
#pragma once

#include <pthread.h>

#include <atomic>

namespace quorel {

// A writer-preferring read/write lock: while a writer waits, new readers
// block and try_lock_shared fails. Works with std::unique_lock and
// std::shared_lock.
class RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// A flag for work that must not run twice at once: a second caller returns
// at once instead of waiting.
//
//   TryGuard g(flag_);
//   if (!g) return;   // someone else is at it
class TryFlag {
 public:
  bool TryAcquire() {
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void Release() { busy_.store(false, std::memory_order_release); }
  bool Busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> busy_{false};
};

class TryGuard {
 public:
  explicit TryGuard(TryFlag& f) : flag_(f), held_(f.TryAcquire()) {}
  ~TryGuard() {
    if (held_) flag_.Release();
  }
  TryGuard(const TryGuard&) = delete;
  TryGuard& operator=(const TryGuard&) = delete;
  explicit operator bool() const { return held_; }

 private:
  TryFlag& flag_;
  bool held_;
};

}  // namespace quorel
