#include "file/stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "file/testutil_test.h"

namespace quorel::file::testing {
namespace {

using Clock = std::chrono::system_clock;

// A time at which every file made by the test has settled.
Clock::time_point Later() { return Clock::now() + std::chrono::hours(1); }

// Sets the file's modification time back to what it was, as a hand edit
// that hides itself would.
void RestoreMtime(const std::string& p, const struct timespec& mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class DigestCacheTest : public FileTest {};

TEST_F(DigestCacheTest, ChangesThatKeepSizeAndMtimeAreStillSeen) {
  struct Case {
    const char* what;
    std::function<void(const std::string& p)> change;
    std::optional<std::string> want;  // none: the read fails
  };
  const std::vector<Case> cases = {
      {"edited in place", [](const std::string& p) { Write(p, "bbbb"); }, SHABuf("bbbb")},
      {"replaced by another file", [](const std::string& p) {
         Write(p + ".new", "cccc");
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       }, SHABuf("cccc")},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, std::nullopt},
      {"a directory in its place", [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
       }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = P(std::string("f-") + std::to_string(&c - cases.data()));
    Write(p, "aaaa");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    DigestCache cache;
    ASSERT_EQ(cache.SHA(p, Later()).value_or(""), SHABuf("aaaa"));
    ASSERT_EQ(cache.Size(), 1u);
    // Looked up again unchanged: the kept digest.
    ASSERT_EQ(cache.SHA(p, Later()).value_or(""), SHABuf("aaaa"));

    c.change(p);
    if (::access(p.c_str(), F_OK) == 0) RestoreMtime(p, st.st_mtim);
    auto got = cache.SHA(p, Later());
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(cache.Size(), 1u);
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(cache.Size(), 0u);
    }
  }
}

TEST_F(DigestCacheTest, OnlySettledFilesAreKeptAndPruneDropsTheUnvisited) {
  Write(P("fresh"), "x");
  Write(P("old"), "y");
  DigestCache cache;
  // Changed just now: read, right, but not kept.
  EXPECT_EQ(cache.SHA(P("fresh"), Clock::now()).value_or(""), SHABuf("x"));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.SHA(P("fresh"), Later()).value_or(""), SHABuf("x"));
  EXPECT_EQ(cache.SHA(P("old"), Later()).value_or(""), SHABuf("y"));
  EXPECT_EQ(cache.Size(), 2u);

  cache.Prune();  // both looked up since the start
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.SHA(P("old"), Later()).value_or(""), SHABuf("y"));
  cache.Prune();  // "fresh" not looked up since the previous prune
  EXPECT_EQ(cache.Size(), 1u);
  cache.Forget(P("old"));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(StampOf(P("missing")));
  EXPECT_FALSE(StampOf("."));
}

}  // namespace
}  // namespace quorel::file::testing
