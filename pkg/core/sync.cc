/*
 * Forwards each RWMutex operation to a single pthread read/write lock, which the constructor sets
 * up with a non-default preference.
 */
#include "core/sync.h"

#include <cstdlib>

namespace quorel {

RWMutex::RWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Readers queue behind a waiting writer under this kind, so a thread must not take the shared
  // lock again while holding it.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}
RWMutex::~RWMutex() { pthread_rwlock_destroy(&rw_); }
void RWMutex::lock() { pthread_rwlock_wrlock(&rw_); }
bool RWMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void RWMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void RWMutex::lock_shared() { pthread_rwlock_rdlock(&rw_); }
bool RWMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RWMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace quorel
