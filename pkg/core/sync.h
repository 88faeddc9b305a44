// Locks shared by every package, annotated so that clang checks who holds
// them (core/thread_annotations.h). Take them through the scoped guards
// below: std::unique_lock and std::shared_lock work too, but the analysis
// cannot see through them, so a field GUARDED_BY the lock would not pass.
//
//   WriteLock l(mu_);           // exclusive, until the end of the scope
//   ReadLock r(mu_);            // shared
//   MutexLock m(plainMu_);      // a Mutex
//
// A try-lock is a plain call followed by a guard that adopts the hold:
//
//   if (!mu_.try_lock()) return;
//   WriteLock l(mu_, std::adopt_lock);
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "core/thread_annotations.h"

namespace quorel {

// A writer-preferring read/write lock: while a writer waits, new readers
// block and try_lock_shared fails.
class CAPABILITY("mutex") RWMutex {
 public:
  RWMutex();
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() ACQUIRE();
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();
  void lock_shared() ACQUIRE_SHARED();
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true);
  void unlock_shared() RELEASE_SHARED();

  // Tell the analysis that the caller holds the lock (for writing, or at
  // least for reading) where it cannot follow the hold itself; checks
  // nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  pthread_rwlock_t rw_;
};

// A plain mutex the analysis knows; BasicLockable, so that
// std::condition_variable_any waits on a MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// Holds an RWMutex for writing for its scope.
class SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(RWMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  WriteLock(RWMutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~WriteLock() RELEASE() { mu_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWMutex& mu_;
};

// Holds an RWMutex for reading for its scope.
class SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(RWMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ReadLock(RWMutex& mu, std::adopt_lock_t) REQUIRES_SHARED(mu) : mu_(mu) {}
  ~ReadLock() RELEASE() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RWMutex& mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let a condition
// variable (std::condition_variable_any) wait on it; between them the
// analysis counts the lock as not held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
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

// One value under a read/write lock of its own, read and written whole:
// Get copies it out and Set replaces it, each holding the lock for the
// access only. A caller that must keep the value still across other work
// (a command that hands it on, say) holds Mutex() and reads or writes it
// through Locked/SetLocked.
//
//   Guarded<std::string> host_;
//   host_.Set("cdn.example.com");
//   std::string h = host_.Get();
//   int64_t n = count_.Update([](int64_t& v) { return ++v; });
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T Get() const EXCLUDES(mu_) {
    ReadLock l(mu_);
    return v_;
  }
  void Set(T v) EXCLUDES(mu_) {
    WriteLock l(mu_);
    v_ = std::move(v);
  }
  // Runs f on the value under the write lock; returns what f returns.
  template <typename F>
  auto Update(F&& f) EXCLUDES(mu_) {
    WriteLock l(mu_);
    return std::forward<F>(f)(v_);
  }

  RWMutex& Mutex() const RETURN_CAPABILITY(mu_) { return mu_; }
  const T& Locked() const REQUIRES_SHARED(mu_) { return v_; }
  void SetLocked(T v) REQUIRES(mu_) { v_ = std::move(v); }

 private:
  mutable RWMutex mu_;
  T v_ GUARDED_BY(mu_){};
};

}  // namespace quorel
