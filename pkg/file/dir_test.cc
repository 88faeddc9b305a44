#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "file/testutil_test.h"

namespace quorel::file::testing {
namespace {

class DirTest : public FileTest {};

// A member of the secure group may swap a directory the agent has just made
// in a group-writable parent for a link to one of the agent's files; the
// mode and group meant for the directory must never reach that file.
TEST_F(DirTest, SwappingAFreshDirectoryForALinkNeverChangesTheLinkedFile) {
  const gid_t other = OtherGroup();
  const bool root = ::geteuid() == 0 && other != static_cast<gid_t>(-1);
  if (root) SetSecureCreateGroup(other);
  SetSecureCreatePerms(true);
  Write(P("secret"), "private", 0600);
  const gid_t secretGroup = Gid(P("secret"));
  ASSERT_FALSE(CreateDir(P("parent")));

  // Attempt i makes parent/d<i>; the other thread keeps exchanging that
  // name with parent/l<i>, a link to the secret, in one atomic step.
  std::atomic<int> current{-1};
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_acquire)) {
      const int i = current.load(std::memory_order_acquire);
      if (i < 0) continue;
      const std::string d = "parent/d" + std::to_string(i);
      const std::string l = "parent/l" + std::to_string(i);
      if (::renameat2(AT_FDCWD, l.c_str(), AT_FDCWD, d.c_str(), RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  // Bounded by attempts; a swapped directory makes CreateDir fail, which
  // is the point.
  for (int i = 0; i < 3000 && Mode(P("secret")) == 0600u && Gid(P("secret")) == secretGroup; ++i) {
    const std::string l = "parent/l" + std::to_string(i);
    ASSERT_EQ(::symlink("../secret", l.c_str()), 0);
    current.store(i, std::memory_order_release);
    (void)CreateDir("parent/d" + std::to_string(i) + "/below");
  }
  stop.store(true, std::memory_order_release);
  swapper.join();
  EXPECT_EQ(Mode(P("secret")), 0600u) << "after " << swaps.load() << " swaps";
  EXPECT_EQ(Gid(P("secret")), secretGroup);
  EXPECT_EQ(Read(P("secret")), "private");
}

// In a directory of this process's user that the group may add to, a
// member can make an entry where the agent will want a directory: the
// member's directory, link or file is swapped for a fresh directory of the
// agent's own and kept, untouched, under a hidden name. Entries of the
// agent's own (or root's) stay as they are, links followed.
TEST_F(DirTest, AnotherUsersEntryInTheWayIsSwappedForADirectoryOfTheAgent) {
  auto nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  SetSecureCreatePerms(true);
  ASSERT_FALSE(CreateDir(P("base")));
  ASSERT_FALSE(CreateDir(P("elsewhere")));
  ASSERT_EQ(::mkdir(P("base/dir").c_str(), 0777), 0);
  Write(P("base/dir/planted.qcl"), "planted");
  ASSERT_EQ(::symlink("../elsewhere", P("base/link").c_str()), 0);
  Write(P("base/file"), "planted");
  for (const char* e : {"base/dir", "base/dir/planted.qcl", "base/link", "base/file"}) {
    ASSERT_EQ(::lchown(P(e).c_str(), nobody->uid, nobody->gid), 0) << e;
  }
  ASSERT_EQ(::symlink("../elsewhere", P("base/own-link").c_str()), 0);

  for (const char* d : {"base/dir/inc", "base/link", "base/file"}) ASSERT_FALSE(CreateDir(P(d))) << d;
  ASSERT_FALSE(CreateDir(P("base/own-link/x")));
  for (const char* d : {"base/dir", "base/dir/inc", "base/link", "base/file"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(P(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_uid, ::geteuid()) << d;
    EXPECT_EQ(st.st_mode & 07777, 03770u) << d;
  }
  EXPECT_EQ(Names(P("base/dir")), std::vector<std::string>{"inc"});
  // What the member made is kept beside, as it was; nothing went through
  // its link.
  std::vector<std::string> kept;
  for (const std::string& n : Names(P("base"))) {
    if (n.find(".foreign-") != std::string::npos) kept.push_back(n.substr(0, n.find(".foreign-")));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{".dir", ".file", ".link"}));
  EXPECT_EQ(Names(P("elsewhere")), std::vector<std::string>{"x"});
}

TEST_F(DirTest, ApplyDirPermsRefusesALink) {
  SetSecureCreatePerms(true);
  Write(P("secret"), "private", 0600);
  ASSERT_EQ(::mkdir(P("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("secret", P("to-file").c_str()), 0);
  ASSERT_EQ(::symlink("real", P("to-dir").c_str()), 0);
  for (const char* link : {"to-file", "to-dir"}) {
    Error err = ApplyDirPerms(P(link));
    ASSERT_TRUE(err) << link;
    EXPECT_TRUE(err.Text().starts_with("chmod " + P(link) + ": ")) << err.Text();
  }
  EXPECT_EQ(Mode(P("secret")), 0600u);
  EXPECT_EQ(Mode(P("real")), 0700u);
  ASSERT_FALSE(ApplyDirPerms(P("real")));
  EXPECT_EQ(Mode(P("real")), 03770u);
}

}  // namespace
}  // namespace quorel::file::testing
