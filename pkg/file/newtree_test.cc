// Trees written once: the modes and groups of the copy routines, an
// existing tree written over, and one flush per file and per directory.
#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "file/testutil_test.h"

// The flushes of this test program, by kind, and how many were in flight
// at once (the package is linked statically, so its calls land here
// first). With holdFirst set, the next flush waits (a bounded time) for a
// second one to start before it goes on.
namespace {
std::atomic<int> fileSyncs{0}, dirSyncs{0};
std::mutex flightMu;
std::condition_variable flightCv;
int inFlight = 0, mostInFlight = 0;
bool holdFirst = false;
}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0) (S_ISDIR(st.st_mode) ? dirSyncs : fileSyncs).fetch_add(1);
  {
    std::unique_lock<std::mutex> l(flightMu);
    mostInFlight = std::max(mostInFlight, ++inFlight);
    flightCv.notify_all();
    if (std::exchange(holdFirst, false)) {
      flightCv.wait_for(l, std::chrono::seconds(30), [] { return inFlight >= 2; });
    }
  }
  const int rc = real(fd);
  std::lock_guard<std::mutex> l(flightMu);
  --inFlight;
  return rc;
}

namespace quorel::file::testing {
namespace {

class NewTreeTest : public FileTest {
 protected:
  void ResetSyncs() {
    fileSyncs = 0;
    dirSyncs = 0;
  }
  // A group directory of three files in two directories, and a file.
  void MakeSources() {
    ASSERT_EQ(::mkdir(P("7").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("7/inc").c_str(), 0700), 0);
    Write(P("7/main.qcl"), "main", 0600);
    Write(P("7/inc/a.qcl"), "a", 0600);
    Write(P("7/inc/b.qcl"), "b", 0600);
    Write(P("temp_root"), "default", 0600);
  }
  // The tree as a backup makes it.
  Error MakeBackup(const std::string& dir) {
    auto t = NewTree::Make(dir);
    if (!t) return t.error();
    if (Error e = t->CopyDir(P("7"), "7")) return e;
    if (Error e = t->CopyFile(P("temp_root"), "temp_root")) return e;
    if (Error e = t->Create("cmds.cli", "commands\n")) return e;
    if (Error e = t->Create("restore.sh", "#!/bin/sh\n")) return e;
    if (Error e = t->Chmod("restore.sh", 0755)) return e;
    return t->Close();
  }
};

TEST_F(NewTreeTest, ModesAsTheCopyRoutinesGiveThem) {
  MakeSources();
  ::umask(077);
  // Legacy mode: copies 0644 less the read bits their source lacks (these
  // sources are owner-only) in directories 0755 less the umask, created
  // files 0644 less the umask; as CopyDir and Create give them.
  ASSERT_FALSE(MakeBackup(P("backup/1")));
  ASSERT_FALSE(CopyDir(P("7"), P("copy/7")));
  ASSERT_FALSE(Create(P("copy/cmds.cli"), "commands\n"));
  for (const char* f : {"7/main.qcl", "7/inc/a.qcl", "7", "7/inc", "cmds.cli"}) {
    EXPECT_EQ(Mode(P("backup/1/") + f), Mode(P("copy/") + f)) << f;
  }
  EXPECT_EQ(Mode(P("backup/1/7/main.qcl")), 0600u);
  EXPECT_EQ(Mode(P("backup/1/temp_root")), 0600u);
  EXPECT_EQ(Mode(P("backup/1/cmds.cli")), 0600u);
  EXPECT_EQ(Mode(P("backup/1/restore.sh")), 0755u);
  EXPECT_EQ(Mode(P("backup/1")), 0700u) << "as CreateDir makes it";
  EXPECT_EQ(Read(P("backup/1/7/inc/b.qcl")), "b");

  const gid_t grp = OtherGroup();
  if (grp == static_cast<gid_t>(-1) || ::geteuid() != 0) GTEST_SKIP() << "needs root and a nogroup group";
  SetSecureCreateGroup(grp);
  SetSecureCreatePerms(true);
  ASSERT_FALSE(MakeBackup(P("backup/2")));
  for (const char* f : {"7/main.qcl", "7/inc/a.qcl", "temp_root", "cmds.cli"}) {
    EXPECT_EQ(Mode(P("backup/2/") + f), 0640u) << f;
    EXPECT_EQ(Gid(P("backup/2/") + f), grp) << f;
  }
  for (const char* d : {"", "/7", "/7/inc"}) {
    EXPECT_EQ(Mode(P("backup/2") + d), 03770u) << d;
    EXPECT_EQ(Gid(P("backup/2") + d), grp) << d;
  }
  // Secrets stay the owner's in both modes.
  auto t = NewTree::Make(P("backup/3"));
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->CopyDir(P("7"), "7", kSecret));
  ASSERT_FALSE(t->Close());
  EXPECT_EQ(Mode(P("backup/3/7/inc/a.qcl")), 0600u);
}

TEST_F(NewTreeTest, OneFlushPerFileAndDirectory) {
  MakeSources();
  ResetSyncs();
  ASSERT_FALSE(MakeBackup(P("backup/1")));
  // Six files; the directories 7/inc, 7, the tree and the one holding it.
  EXPECT_EQ(fileSyncs.load(), 6);
  EXPECT_EQ(dirSyncs.load(), 4);

  // The atomic replacement flushes the directory after every file; the
  // health-check file's option leaves that out.
  ResetSyncs();
  ASSERT_FALSE(Create(P("health.json"), "{}"));
  EXPECT_EQ(fileSyncs.load(), 1);
  EXPECT_EQ(dirSyncs.load(), 1);
  ResetSyncs();
  const ino_t before = Inode(P("health.json"));
  ASSERT_FALSE(Create(P("health.json"), "{\"a\":1}", {.NoDirSync = true}));
  EXPECT_EQ(fileSyncs.load(), 1);
  EXPECT_EQ(dirSyncs.load(), 0);
  EXPECT_NE(Inode(P("health.json")), before) << "still replaced whole";
  EXPECT_EQ(Read(P("health.json")), "{\"a\":1}");
}

TEST_F(NewTreeTest, TheFlushesOfATreeAreInFlightTogether) {
  MakeSources();
  {
    std::lock_guard<std::mutex> l(flightMu);
    mostInFlight = 0;
    holdFirst = true;
  }
  ASSERT_FALSE(MakeBackup(P("backup/1")));
  std::lock_guard<std::mutex> l(flightMu);
  holdFirst = false;
  // Issued one after the other, the first flush would wait out its bound
  // alone.
  EXPECT_GE(mostInFlight, 2);
  EXPECT_EQ(inFlight, 0);
}

TEST_F(NewTreeTest, ATreeMadeAgainIsWrittenOver) {
  MakeSources();
  ASSERT_FALSE(MakeBackup(P("backup/1")));
  Write(P("7/main.qcl"), "changed", 0600);
  // Whatever stands in the way of a file is removed, never written through.
  Write(P("victim"), "untouched");
  ASSERT_TRUE(std::filesystem::remove(P("backup/1/cmds.cli")));
  ASSERT_EQ(::symlink("../../victim", P("backup/1/cmds.cli").c_str()), 0);
  ASSERT_FALSE(MakeBackup(P("backup/1")));
  EXPECT_EQ(Read(P("backup/1/7/main.qcl")), "changed");
  EXPECT_EQ(Read(P("backup/1/cmds.cli")), "commands\n");
  EXPECT_EQ(Read(P("victim")), "untouched");

  // A link in place of a directory of the tree is not entered.
  std::filesystem::remove_all(P("backup/1/7"));
  ASSERT_EQ(::mkdir(P("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("../../elsewhere", P("backup/1/7").c_str()), 0);
  Error e = MakeBackup(P("backup/1"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "mkdir " + P("backup/1/7") + ": not a directory");
  EXPECT_TRUE(Names(P("elsewhere")).empty());
}

// A tree is written only into directories of this process's user: another
// user's in the way, or holding the tree, is refused and nothing is written
// into it.
TEST_F(NewTreeTest, AnotherUsersDirectoryInTheWayIsRefused) {
  const auto nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  MakeSources();
  auto plant = [&](const std::string& d) {
    ASSERT_EQ(::mkdir(d.c_str(), 0777), 0) << d;
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0) << d;
    ASSERT_EQ(::chown(d.c_str(), nobody->uid, nobody->gid), 0) << d;
  };
  const std::string inTheWay = ": a directory of uid " + std::to_string(nobody->uid) + " is in the way";
  ASSERT_EQ(::mkdir(P("backup").c_str(), 0700), 0);
  plant(P("backup/1"));
  Error e = MakeBackup(P("backup/1"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "mkdir " + P("backup/1") + inTheWay);
  EXPECT_TRUE(Names(P("backup/1")).empty());

  // Below a tree of its own, made again.
  ASSERT_FALSE(MakeBackup(P("backup/2")));
  std::filesystem::remove_all(P("backup/2/7"));
  plant(P("backup/2/7"));
  e = MakeBackup(P("backup/2"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "mkdir " + P("backup/2/7") + inTheWay);
  EXPECT_TRUE(Names(P("backup/2/7")).empty());

  // The directory that holds the tree.
  plant(P("taken"));
  e = MakeBackup(P("taken/1"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "mkdir " + P("taken") + inTheWay);
  EXPECT_TRUE(Names(P("taken")).empty());
}

}  // namespace
}  // namespace quorel::file::testing
