#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <future>

#include "file/testutil_test.h"
#include "log/log.h"

namespace quorel::file::testing {
namespace {

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// The warnings logged since the last call, without their times and places,
// sorted.
std::vector<std::string> TakeWarnings() {
  log::Saved h = log::GetHistory();
  std::vector<std::string> out;
  if (h.Warnings) {
    for (const auto& m : *h.Warnings) {
      const size_t end = m.Text.starts_with("[") ? m.Text.find("] ") : std::string::npos;
      std::string t = end == std::string::npos ? m.Text : m.Text.substr(end + 2);
      out.push_back(t.substr(0, t.rfind(" [")));
    }
  }
  std::sort(out.begin(), out.end());
  log::SetHistoryBuffer(500, 4000, log::kDebug);
  return out;
}

class CopyTest : public FileTest {
 protected:
  // src/ with a file, a nested directory, an empty directory and a link.
  void MakeTree() {
    ASSERT_EQ(::mkdir(P("src").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("src/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("src/sub/deep").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("src/empty").c_str(), 0700), 0);
    Write(P("src/main.qcl"), "main", 0640);
    Write(P("src/sub/inc.qcl"), "inc", 0444);
    Write(P("src/sub/deep/cert.pem"), "pem", 0600);
    Write(P("outside"), "linked content", 0604);
    ASSERT_EQ(::symlink("../outside", P("src/link").c_str()), 0);
  }
  void ExpectContent(const std::string& root) {
    EXPECT_EQ(Read(root + "/main.qcl"), "main");
    EXPECT_EQ(Read(root + "/sub/inc.qcl"), "inc");
    EXPECT_EQ(Read(root + "/sub/deep/cert.pem"), "pem");
    EXPECT_EQ(Read(root + "/link"), "linked content");
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link is copied as its target's content";
    EXPECT_TRUE(DirExists(root + "/empty"));
  }
};

TEST_F(CopyTest, TreeWithSecureModeOff) {
  MakeTree();
  for (mode_t um : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << um);
    ::umask(um);
    const std::string dst = P("dst" + std::to_string(um) + "/nested");
    ASSERT_FALSE(CopyDir(P("src"), dst));
    ExpectContent(dst);
    const unsigned dirMode = 0755 & ~um;
    for (const char* d : {"", "/sub", "/sub/deep", "/empty"}) EXPECT_EQ(Mode(dst + d), dirMode) << d;
    EXPECT_EQ(Mode(P("dst" + std::to_string(um))), dirMode) << "created parent";
    // Exactly 0644, less the read bits the source lacks: an owner-only
    // file gives an owner-only copy.
    EXPECT_EQ(Mode(dst + "/main.qcl"), 0640u);
    EXPECT_EQ(Mode(dst + "/sub/inc.qcl"), 0644u);
    EXPECT_EQ(Mode(dst + "/sub/deep/cert.pem"), 0600u);
    EXPECT_EQ(Mode(dst + "/link"), 0604u) << "the link's target decides";
  }
}

TEST_F(CopyTest, TreeWithSecureModeOn) {
  const gid_t grp = OtherGroup();
  if (grp == static_cast<gid_t>(-1) || ::geteuid() != 0) GTEST_SKIP() << "needs root and a nogroup group";
  MakeTree();
  SetSecureCreateGroup(grp);
  SetSecureCreatePerms(true);
  ::umask(077);
  ASSERT_FALSE(CopyDir(P("src"), P("dst")));
  ExpectContent(P("dst"));
  for (const char* d : {"dst", "dst/sub", "dst/sub/deep", "dst/empty"}) {
    EXPECT_EQ(Mode(P(d)), 03770u) << d;
    EXPECT_EQ(Gid(P(d)), grp) << d;
  }
  for (const char* f : {"dst/main.qcl", "dst/sub/inc.qcl", "dst/link"}) {
    EXPECT_EQ(Mode(P(f)), 0640u) << f;
    EXPECT_EQ(Gid(P(f)), grp) << f;
  }
}

TEST_F(CopyTest, IntoExistingTargetOverwritesAndKeepsOthers) {
  MakeTree();
  ASSERT_EQ(::mkdir(P("dst").c_str(), 0700), 0);
  Write(P("dst/main.qcl"), "old main");
  Write(P("dst/only-here"), "stays");
  ASSERT_FALSE(CopyDir(P("src"), P("dst")));
  EXPECT_EQ(Read(P("dst/main.qcl")), "main");
  EXPECT_EQ(Read(P("dst/only-here")), "stays");
  EXPECT_EQ(Mode(P("dst")), 0700u) << "an existing target keeps its mode";
}

TEST_F(CopyTest, Errors) {
  // A missing source: the error tells so; the target was made first.
  Error err = CopyDir(P("nosrc"), P("dst"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.Text(), "open " + P("nosrc") + ": no such file or directory");

  err = CopyFile(P("nofile"), P("dst/x"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_FALSE(Exists(P("dst/x")));

  // The first failure ends the copy: "a" is copied, "b" (a dangling link)
  // fails, "c" is never reached.
  ASSERT_EQ(::mkdir(P("src").c_str(), 0755), 0);
  Write(P("src/a"), "a");
  ASSERT_EQ(::symlink("gone", P("src/b").c_str()), 0);
  Write(P("src/c"), "c");
  err = CopyDir(P("src"), P("out"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + P("src/b") + ": no such file or directory");
  EXPECT_EQ(Names(P("out")), std::vector<std::string>{"a"});
}

// What a member of the secure group can plant in a group directory: links
// of its own (to a file only the agent may read, or through a second link),
// a FIFO, a link to a device, a link to a directory. Each is skipped with a
// warning that names it and the copy succeeds; links of the agent's own user
// (the tests run as root) are followed, in both ways of copying. A copy
// that would hang on the FIFO is released after a bound and fails; one that
// would copy /dev/zero stops at a file size limit.
TEST_F(CopyTest, PlantedEntriesAreSkipped) {
  const auto nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  log::InitNewLogger(std::make_shared<NullWriter>(), log::kDebug);
  TakeWarnings();
  Write(P("secret"), "private token", 0600);
  Write(P("outside"), "linked content", 0600);
  ASSERT_EQ(::mkdir(P("src").c_str(), 0770), 0);
  ASSERT_EQ(::mkdir(P("src/sub").c_str(), 0770), 0);
  Write(P("src/main.qcl"), "main");
  auto plantLink = [&](const char* target, const std::string& at) {
    ASSERT_EQ(::symlink(target, at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), nobody->uid, nobody->gid), 0) << at;
  };
  plantLink("../secret", P("src/environ"));
  ASSERT_EQ(::symlink("../../outside", P("src/sub/own").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", P("src/zero").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("src/hang").c_str(), 0660), 0);
  ASSERT_EQ(::symlink("sub", P("src/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("../environ", P("src/sub/chain").c_str()), 0);  // root's link onto it

  // A device copied for ever would fill the disk: writes past 1 MiB fail.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto oldXfsz = ::signal(SIGXFSZ, SIG_IGN);

  struct Way {
    const char* name;
    std::function<Error()> copy;
  };
  const Way ways[] = {
      {"CopyDir", [&] { return CopyDir(P("src"), P("out-copy")); }},
      {"NewTree", [&] {
         auto t = NewTree::Make(P("out-tree"));
         if (!t) return t.error();
         if (Error e = t->CopyDir(P("src"), "src")) return e;
         return t->Close();
       }},
  };
  const std::vector<std::string> wantWarnings = {
      "copy: skipped src/dirlink: a symbolic link to a directory",
      "copy: skipped src/environ: a symbolic link owned by uid " + std::to_string(nobody->uid),
      "copy: skipped src/hang: a FIFO",
      "copy: skipped src/sub/chain: a symbolic link owned by uid " + std::to_string(nobody->uid),
      "copy: skipped src/zero: a character device",
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    auto done = std::async(std::launch::async, w.copy);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Blocked opening the FIFO: a writer releases it.
      const int fd = ::open(P("src/hang").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the copy blocked on the FIFO";
    }
    Error err = done.get();
    EXPECT_FALSE(err) << err.Text();
    const std::string out = std::string(w.name) == "CopyDir" ? P("out-copy") : P("out-tree/src");
    EXPECT_EQ(Names(out), (std::vector<std::string>{"main.qcl", "sub"}));
    EXPECT_EQ(Names(out + "/sub"), std::vector<std::string>{"own"});
    EXPECT_EQ(Read(out + "/sub/own"), "linked content");
    EXPECT_EQ(TakeWarnings(), wantWarnings);
  }

  // A planted source at the top of a copy is skipped too; nothing is made.
  EXPECT_FALSE(CopyFile(P("src/environ"), P("top-copy")));
  EXPECT_FALSE(Exists(P("top-copy")));
  EXPECT_FALSE(CopyFile(P("src/hang"), P("top-copy")));
  EXPECT_FALSE(Exists(P("top-copy")));
  EXPECT_EQ(TakeWarnings(), (std::vector<std::string>{
                                "copy: skipped src/environ: a symbolic link owned by uid " + std::to_string(nobody->uid),
                                "copy: skipped src/hang: a FIFO"}));
  ::signal(SIGXFSZ, oldXfsz);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
}

}  // namespace
}  // namespace quorel::file::testing
