#include <malloc.h>
#include <sys/auxv.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "agent/run/run.h"

namespace quorel::agent::run {
namespace {

// The arena bound that the environment asks for: glibc.malloc.arena_max in
// GLIBC_TUNABLES, else MALLOC_ARENA_MAX; 0 for none or one that is no
// positive number. set tells whether either names one at all.
int OperatorArenas(bool* set) {
  auto number = [](std::string_view v) {
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : 0;
  };
  *set = false;
  if (const char* t = std::getenv("GLIBC_TUNABLES")) {
    constexpr std::string_view kName = "glibc.malloc.arena_max=";
    std::string_view list = t, found;
    while (!list.empty()) {
      const size_t colon = list.find(':');
      const std::string_view item = list.substr(0, colon);
      if (item.starts_with(kName)) found = item.substr(kName.size()), *set = true;
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    if (*set) return number(found);
  }
  if (const char* m = std::getenv("MALLOC_ARENA_MAX")) {
    *set = true;
    return number(m);
  }
  return 0;
}

}  // namespace

void BoundAllocator() {
  bool set = false;
  const int asked = OperatorArenas(&set);
  int arenas = kMallocArenas;
  if (set) {
    // The operator's own setting wins. The C library applied it already,
    // except in a start in the kernel's secure mode (the child of the
    // privilege drop), where it ignores the environment's settings.
    if (::getauxval(AT_SECURE) == 0 || asked == 0) return;
    arenas = asked;
  }
  // An allocator that replaced the C library's (a sanitizer's, a profiler's)
  // may refuse the setting; it bounds its own memory, or not, as it does.
  (void)::mallopt(M_ARENA_MAX, arenas);
}

}  // namespace quorel::agent::run
