// Lock contracts that clang checks at compile time (-Wthread-safety). A
// field names the lock that guards it, a function the locks it needs held
// or must not hold; clang then refuses an access without the lock, and
// other compilers see nothing.
//
//   mutable RWMutex mu_;
//   int64_t count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_);
//
//   void Bump() {
//     WriteLock l(mu_);
//     bumpLocked();
//   }
//
// Code that runs under a lock the analysis cannot follow (a lambda called
// by a library while the caller holds the lock) states it with
// mu_.AssertHeld() or mu_.AssertReaderHeld().
#pragma once

#if defined(__clang__)
#define QUOREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUOREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUOREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUOREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUOREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUOREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUOREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUOREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUOREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUOREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUOREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUOREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUOREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUOREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUOREL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUOREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUOREL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUOREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUOREL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) QUOREL_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) QUOREL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUOREL_THREAD_ANNOTATION(no_thread_safety_analysis)
