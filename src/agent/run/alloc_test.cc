// The bound on the C library's allocator arenas, seen from a probe program
// whose 32 threads allocate at once: without the bound each gets an arena
// of its own; with it they share run::kMallocArenas; the operator's
// MALLOC_ARENA_MAX wins over it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/run/run.h"
#include "core/run.h"

namespace quorel::agent::run {
namespace {

int Arenas(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& probe = QUOREL_ALLOC_PROBE,
           bool asNobody = false) {
  proc::Options o;
  o.args = {probe};
  if (asNobody) o.credentials = proc::Credentials{65534, 65534, {65534}};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = env;
  o.timeout = std::chrono::seconds(60);
  auto r = proc::Run(o);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return -1;
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return std::stoi(r->out.empty() ? "-1" : r->out);
}

TEST(BoundAllocator, ThreadsShareTheBoundedArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
#endif
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    int least, most;
  };
  const Case cases[] = {
      // Eight arenas per processor at least, so 32 threads make more than
      // the bound on any machine: the probe sees what the bound prevents.
      {"unbounded", {}, {}, kMallocArenas + 1, 33},
      {"bounded", {"bound"}, {}, 1, kMallocArenas},
      {"operator's setting", {"bound"}, {"MALLOC_ARENA_MAX=5"}, kMallocArenas + 1, 5},
      {"operator's tunable", {"bound"}, {"GLIBC_TUNABLES=glibc.malloc.arena_max=4"}, kMallocArenas + 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = Arenas(c.args, c.env);
    EXPECT_GE(n, c.least);
    EXPECT_LE(n, c.most);
  }

  // A start in the kernel's secure mode, as the child of the privilege drop
  // runs: a set-group-id copy of the probe started by nobody. The C library
  // ignores the operator's setting there, so the bound applies it.
  if (::getuid() != 0) return;
  char tmpl[] = "/tmp/alloc-secure-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, probe = dir + "/alloc_probe";
  ::chmod(dir.c_str(), 0755);
  std::filesystem::copy_file(QUOREL_ALLOC_PROBE, probe);
  ASSERT_EQ(::chown(probe.c_str(), 0, 1), 0);
  ASSERT_EQ(::chmod(probe.c_str(), 02755), 0);
  const Case secure[] = {
      {"secure start", {"bound"}, {}, 1, kMallocArenas},
      {"secure start, operator's setting", {"bound"}, {"MALLOC_ARENA_MAX=5"}, kMallocArenas + 1, 5},
      {"secure start, operator's tunable", {"bound"}, {"GLIBC_TUNABLES=glibc.malloc.arena_max=4"}, kMallocArenas + 1, 4},
  };
  for (const Case& c : secure) {
    SCOPED_TRACE(c.name);
    const int n = Arenas(c.args, c.env, probe, true);
    EXPECT_GE(n, c.least);
    EXPECT_LE(n, c.most);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorel::agent::run
