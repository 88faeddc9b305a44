#include "file/testutil_test.h"

namespace quorel::file::testing {
namespace {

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
    EXPECT_EQ(Mode(P(d)), 02770u) << d;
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

}  // namespace
}  // namespace quorel::file::testing
