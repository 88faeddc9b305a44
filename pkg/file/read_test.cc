#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/testutil_test.h"

namespace quorel::file::testing {
namespace {

class ReadFileTest : public FileTest {};

TEST_F(ReadFileTest, WholeContentOrTheFailingStep) {
  // Larger than one read, with every byte value.
  std::string big;
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>(i * 13 % 256));
  Write(P("big"), big);
  Write(P("empty"), "");
  ASSERT_EQ(::symlink("big", P("link").c_str()), 0);
  ASSERT_FALSE(CreateDir(P("d")));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);

  constexpr ReadOptions kGuarded{.RegularOnly = true, .NonBlock = true};
  struct Case {
    std::string path;
    ReadOptions opts;
    std::string content;  // when it reads
    std::string error;    // when it fails
    bool notRegular = false;
  };
  const Case cases[] = {
      {P("big"), {}, big, ""},
      {P("big"), kGuarded, big, ""},
      {P("link"), kGuarded, big, ""},
      {P("empty"), kGuarded, "", ""},
      {"/dev/null", {}, "", ""},
      {P("missing"), {}, "", "open missing: no such file or directory"},
      // A directory opens; plain reading fails at the read, the guard
      // refuses it before.
      {P("d"), {}, "", "read d: is a directory"},
      {P("d"), kGuarded, "", "read d: is a directory", true},
      {"/dev/zero", kGuarded, "", "read /dev/zero: invalid argument", true},
      // A FIFO without a writer neither hangs the open nor is read.
      {P("fifo"), kGuarded, "", "read fifo: invalid argument", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path, c.opts);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.content);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(got.error().Is(ErrNotRegular), c.notRegular);
  }
  EXPECT_TRUE(IsNotExist(ReadFile(P("missing")).error()));
}

// The agent's own state is read only from files of its user (or root's),
// never through a link: what another user made in its place is refused.
TEST_F(ReadFileTest, OwnFilesOnly) {
  auto nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  Write(P("mine"), "mine");
  Write(P("theirs"), "theirs");
  ASSERT_EQ(::chown(P("theirs").c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(::symlink("mine", P("link").c_str()), 0);
  struct Case {
    std::string path;
    std::string error;  // none: it reads
  };
  const Case cases[] = {
      {P("mine"), ""},
      {P("theirs"), "read theirs: a file of uid " + std::to_string(nobody->uid) + ", not of this process's user"},
      {P("link"), "open link: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path, kOwnFile);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "mine");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_TRUE(got.error().Is(ErrForeign));
    // Without the option both read.
    EXPECT_TRUE(ReadFile(c.path, kRegularFile));
  }
}

TEST_F(ReadFileTest, BoundedReads) {
  // A sparse file of 1 GiB takes no disk and is refused before a byte is
  // read; a file at the bound reads whole, one byte more does not.
  const int fd = ::open(P("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
  Write(P("at"), std::string(100, 'x'));
  Write(P("over"), std::string(101, 'x'));
  ReadOptions bounded = kRegularFile;
  bounded.MaxSize = 100;
  EXPECT_EQ(ReadFile(P("at"), bounded).value_or(""), std::string(100, 'x'));
  for (const char* p : {"over", "sparse"}) {
    auto got = ReadFile(P(p), bounded);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().Text(), "read " + P(p) + ": file too large");
    EXPECT_TRUE(got.error().Is(ErrTooLarge));
  }
  // Files whose size says nothing (those of /proc) are held to the bound
  // while they are read.
  bounded.RegularOnly = false;
  bounded.MaxSize = 10;
  auto got = ReadFile("/proc/self/status", bounded);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrTooLarge));
}

}  // namespace
}  // namespace quorel::file::testing
