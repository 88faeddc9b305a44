#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "agent/run/run.h"

namespace quorel::agent::run {

void BoundAllocator() {
  // The operator's own setting wins.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "glibc.malloc.arena_max") != nullptr) {
    return;
  }
  // An allocator that replaced the C library's (a sanitizer's, a profiler's)
  // may refuse the setting; it bounds its own memory, or not, as it does.
  (void)::mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace quorel::agent::run
