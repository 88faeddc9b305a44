// Heap use of reading wide hostile bodies: the allocation functions of this
// test program count the bytes in use and the peak.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ds/ds.h"
#include "ds/request.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Counted(void* p) {
  if (!p) throw std::bad_alloc();
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Release(void* p) {
  if (!p) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

// Bytes allocated at the peak of fn beyond what was in use before it.
template <class F>
int64_t PeakOf(F&& fn) {
  const int64_t before = g_live.load();
  g_peak.store(before);
  fn();
  return g_peak.load() - before;
}

}  // namespace

void* operator new(size_t n) { return Counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n) { return Counted(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace quorel::ds {
namespace {

TEST(ReaderMemory, WideHostileBodiesAreRefusedWithoutATree) {
  // 64 MiB of [0,0,0,...]
  std::string wide;
  wide.reserve((64u << 20) + 2);
  wide += "[0";
  while (wide.size() < (64u << 20)) wide += ",0";
  wide += "]";

  struct Case {
    const char* prefix;
    const char* suffix;
    bool refused;
  } cases[] = {
      {"", "", true},                      // a list where a record is expected
      {R"({"Includes":)", "}", true},      // numbers where records are expected
      {R"({"Unknown":)", R"(,"SHA":"s"})", false},  // a member no field reads
  };
  for (const auto& c : cases) {
    const std::string body = c.prefix + wide + c.suffix;
    QCLDeploy d;
    Error e;
    const int64_t used = PeakOf([&] { e = FromJSON(body, d); });
    EXPECT_EQ(static_cast<bool>(e), c.refused) << c.prefix << (e ? e.Text() : "");
    EXPECT_LT(used, 1 << 20) << c.prefix;
  }
  EXPECT_EQ(Decode<QCLDeploy>(wide).error().Text(), "json: cannot unmarshal array into value of type QCLDeploy");

  // where a duration is expected: the value shown in the error is cut short
  const std::string body = R"({"executeTTL":)" + wide + "}";
  Invalidation inv;
  Error e;
  const int64_t used = PeakOf([&] { e = FromJSON(body, inv); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("invalid duration [0 0 0")) << e.Text();
  EXPECT_LT(used, 1 << 20);
}

}  // namespace
}  // namespace quorel::ds
