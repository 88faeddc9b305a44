#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <map>

#include "file/internal.h"
#include "file/testutil_test.h"

namespace quorel::file::testing {
namespace {

class CreateTest : public FileTest {};

TEST_F(CreateTest, ModesWithSecureModeOffFollowTheUmask) {
  struct Case {
    mode_t umask;
    unsigned file, dir, copy;
  };
  // A directory that the umask leaves writable by the group or others gets
  // the sticky bit too.
  for (const Case& c : {Case{022, 0644, 0755, 0644}, Case{077, 0600, 0700, 0644}, Case{027, 0640, 0750, 0644},
                        Case{002, 0644, 01775, 0644}, Case{0, 0644, 01777, 0644}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    ::umask(c.umask);
    const std::string sub = P("u" + std::to_string(c.umask));
    ASSERT_FALSE(CreateDir(sub + "/a/b"));
    EXPECT_EQ(Mode(sub), c.dir);
    EXPECT_EQ(Mode(sub + "/a"), c.dir);
    EXPECT_EQ(Mode(sub + "/a/b"), c.dir);

    ASSERT_FALSE(Create(sub + "/f", "data"));
    EXPECT_EQ(Mode(sub + "/f"), c.file);
    EXPECT_EQ(Read(sub + "/f"), "data");

    // A copied file gets exactly 0644 whatever the umask, less the read
    // bits its source lacks: a copy is never readable by more users than
    // its source (a private key stays the owner's).
    for (unsigned source : {0644u, 0755u, 0640u, 0600u, 0400u}) {
      SCOPED_TRACE(::testing::Message() << "source " << std::oct << source);
      ::chmod((sub + "/f").c_str(), source);
      ASSERT_FALSE(CopyFile(sub + "/f", sub + "/copy"));
      EXPECT_EQ(Mode(sub + "/copy"), c.copy & (0600 | (source & 0044)));
      EXPECT_EQ(Read(sub + "/copy"), "data");
    }
  }
}

TEST_F(CreateTest, PrivateKeysAreNeverReadableByOthers) {
  ::umask(022);
  ASSERT_FALSE(Create(P("key"), "k", CreateOptions{.PrivateKey = true}));
  EXPECT_EQ(Mode(P("key")), 0600u);
  ASSERT_FALSE(CopyFile(P("key"), P("key-copy")));
  EXPECT_EQ(Mode(P("key-copy")), 0600u) << "the copy is the owner's too";
  ::umask(0);
  Write(P("key"), "open", 0666);
  ASSERT_FALSE(Create(P("key"), "k2", CreateOptions{.PrivateKey = true}));
  EXPECT_EQ(Mode(P("key")), 0600u) << "a replaced file does not keep a wider mode";

  const gid_t grp = OtherGroup();
  if (grp == static_cast<gid_t>(-1) || ::geteuid() != 0) GTEST_SKIP() << "needs root and a nogroup group";
  SetSecureCreateGroup(grp);
  SetSecureCreatePerms(true);
  ASSERT_FALSE(Create(P("secure-key"), "k", CreateOptions{.PrivateKey = true}));
  EXPECT_EQ(Mode(P("secure-key")), 0640u) << "the cache server reads it through the group";
  EXPECT_EQ(Gid(P("secure-key")), grp);
}

TEST_F(CreateTest, SecureModeGivesFixedModesAndTheGroup) {
  const gid_t grp = OtherGroup();
  if (grp == static_cast<gid_t>(-1)) GTEST_SKIP() << "no nogroup/nobody group";
  if (::geteuid() != 0) GTEST_SKIP() << "changing to a foreign group needs root";
  ASSERT_NE(grp, ::getegid());

  SetSecureCreateGroup(grp);
  SetSecureCreatePerms(true);
  EXPECT_TRUE(IsSecureCreatePerms());
  EXPECT_EQ(SecureCreateGroup(), static_cast<int64_t>(grp));

  for (mode_t um : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << um);
    ::umask(um);
    const std::string f = P("f" + std::to_string(um));
    ASSERT_FALSE(Create(f, "x"));
    EXPECT_EQ(Mode(f), 0640u);
    EXPECT_EQ(Gid(f), grp);
    const std::string c = P("c" + std::to_string(um));
    ASSERT_FALSE(CopyFile(f, c));
    EXPECT_EQ(Mode(c), 0640u);
    EXPECT_EQ(Gid(c), grp);
  }

  // CreateDir leaves existing parents alone and gives new directories
  // 0770 with set-group-id and sticky, and the group.
  ::umask(077);
  ASSERT_EQ(::mkdir(P("old").c_str(), 0711), 0);
  ::chmod(P("old").c_str(), 0711);
  ASSERT_FALSE(CreateDir(P("old/new/deeper")));
  EXPECT_EQ(Mode(P("old")), 0711u);
  EXPECT_EQ(Gid(P("old")), ::getegid());
  for (const char* d : {"old/new", "old/new/deeper"}) {
    EXPECT_EQ(Mode(P(d)), 03770u) << d;
    EXPECT_EQ(Gid(P(d)), grp) << d;
  }
  // Existing segments, the last one included, keep mode and group.
  ::chmod(P("old/new").c_str(), 0700);
  ASSERT_FALSE(CreateDir(P("old/new")));
  EXPECT_EQ(Mode(P("old/new")), 0700u);

  // ApplyDirPerms fixes a directory made by other means.
  ASSERT_EQ(::mkdir(P("made").c_str(), 0700), 0);
  ASSERT_FALSE(ApplyDirPerms(P("made")));
  EXPECT_EQ(Mode(P("made")), 03770u);
  EXPECT_EQ(Gid(P("made")), grp);

  // Without a group, nothing is chowned.
  SetSecureCreateGroup(-7);
  EXPECT_EQ(SecureCreateGroup(), -1);
  ASSERT_FALSE(Create(P("nogrp"), "x"));
  EXPECT_EQ(Mode(P("nogrp")), 0640u);
  EXPECT_EQ(Gid(P("nogrp")), ::getegid());
  ASSERT_FALSE(CreateDir(P("nogrpdir")));
  EXPECT_EQ(Mode(P("nogrpdir")), 03770u);
  EXPECT_EQ(Gid(P("nogrpdir")), ::getegid());

  // Switching off again restores the umask-based modes.
  SetSecureCreatePerms(false);
  EXPECT_FALSE(IsSecureCreatePerms());
  ::umask(022);
  ASSERT_FALSE(Create(P("plain"), "x"));
  EXPECT_EQ(Mode(P("plain")), 0644u);
  ASSERT_EQ(::mkdir(P("untouched").c_str(), 0700), 0);
  ASSERT_FALSE(ApplyDirPerms(P("untouched")));
  EXPECT_EQ(Mode(P("untouched")), 0700u);
}

TEST_F(CreateTest, SecretsAreOwnerOnlyInEveryMode) {
  const gid_t grp = OtherGroup();
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure" : "legacy");
    SetSecureCreatePerms(secure);
    if (grp != static_cast<gid_t>(-1)) SetSecureCreateGroup(grp);
    ::umask(0);  // the umask must not widen or narrow it
    const std::string f = P(secure ? "s1" : "s0");
    ASSERT_FALSE(Create(f, "private-token", kSecret));
    EXPECT_EQ(Mode(f), 0600u);
    EXPECT_EQ(Gid(f), ::getegid());
    // Replacing an existing, wider file narrows it.
    ::chmod(f.c_str(), 0666);
    ASSERT_FALSE(Create(f, "rotated", kSecret));
    EXPECT_EQ(Mode(f), 0600u);
    EXPECT_EQ(Read(f), "rotated");
    const std::string c = f + ".copy";
    ASSERT_FALSE(CopyFile(f, c, kSecret));
    EXPECT_EQ(Mode(c), 0600u);
  }
}

// A source that hands out some bytes and then fails.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(size_t okBytes) : left_(okBytes) {}
  Result<size_t> Read(char* buf, size_t size) override {
    if (left_ == 0) return Fail(Error::New("source broke"));
    const size_t n = std::min(size, left_);
    std::memset(buf, 'n', n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

TEST_F(CreateTest, FailedCreationKeepsThePreviousFile) {
  const std::string f = P("manifest.json");
  Write(f, "previous", 0640);

  FailingReader r(100 * 1024);  // fails after several buffers were written
  Error err = CreateFrom(f, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "source broke");
  EXPECT_EQ(Read(f), "previous");
  EXPECT_EQ(Mode(f), 0640u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"manifest.json"});

  // No file before: none after.
  FailingReader r2(10);
  ASSERT_TRUE(CreateFrom(P("new"), r2));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"manifest.json"});
}

TEST_F(CreateTest, FailingWriteKeepsThePreviousFile) {
  // A file-size limit makes write(2) itself fail part-way; run it in a child
  // so the limit does not touch the test process.
  const std::string f = P("root.qcl");
  Write(f, "previous");
  const std::string got = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {40000, 40000};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    Error e = Create(f, std::string(200000, 'z'));
    return e ? e.Text() : std::string("no error");
  });
  EXPECT_TRUE(got.starts_with("write " + f + ": ")) << got;
  EXPECT_EQ(Read(f), "previous");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"root.qcl"});
}

TEST_F(CreateTest, ReplacesAtomically) {
  const std::string f = P("agent.uid");
  Write(f, "a much longer previous content", 0600);
  ASSERT_FALSE(Create(f, "short"));
  EXPECT_EQ(Read(f), "short");
  EXPECT_EQ(Mode(f), 0600u) << "a replaced file keeps its mode";
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"agent.uid"});

  // Empty content makes an empty file.
  ASSERT_FALSE(Create(f, ""));
  EXPECT_EQ(Read(f), "");

  // A link at the target is replaced; what it pointed to is left alone.
  Write(P("elsewhere"), "keep");
  ASSERT_EQ(::symlink("elsewhere", P("link").c_str()), 0);
  ASSERT_FALSE(Create(P("link"), "new"));
  struct stat st {};
  ASSERT_EQ(::lstat(P("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Read(P("link")), "new");
  EXPECT_EQ(Read(P("elsewhere")), "keep");
}

TEST_F(CreateTest, ReplacementKeepsModeAndGroupTheCreationModeDoesNotSet) {
  const gid_t other = OtherGroup();
  const bool root = ::geteuid() == 0 && other != static_cast<gid_t>(-1);
  // Without root only the process's own group can be given; the mode rules
  // are checked all the same.
  const gid_t oldGroup = root ? other : ::getegid();
  gid_t secureGroup = ::getegid();
  if (root) {
    if (group* g = ::getgrnam("daemon")) secureGroup = g->gr_gid;
  }
  enum Op { kCreate, kCopy, kSecret };
  struct Case {
    const char* name;
    bool secure;
    int64_t group;  // the secure group
    Op op;
    unsigned oldMode;
    unsigned wantMode;
    gid_t wantGroup;
  } cases[] = {
      {"plain", false, -1, kCreate, 0604, 0604, oldGroup},
      {"set-id bits dropped", false, -1, kCreate, 04755, 0755, oldGroup},
      {"copy sets 0644, keeps the group", false, -1, kCopy, 0600, 0644, oldGroup},
      {"secret", false, -1, kSecret, 0644, 0600, oldGroup},
      {"secure with a group", true, secureGroup, kCreate, 0604, 0640, secureGroup},
      {"secure copy with a group", true, secureGroup, kCopy, 0604, 0640, secureGroup},
      {"secure without a group", true, -1, kCreate, 0604, 0640, oldGroup},
  };
  Write(P("source"), "copied");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSecureCreateGroup(c.group);
    SetSecureCreatePerms(c.secure);
    ::umask(077);
    const std::string f = P("target");
    Write(f, "old");
    ASSERT_EQ(::chown(f.c_str(), static_cast<uid_t>(-1), oldGroup), 0);
    ASSERT_EQ(::chmod(f.c_str(), c.oldMode), 0);
    const ino_t before = Inode(f);
    Error err = c.op == kCopy ? CopyFile(P("source"), f) : Create(f, "new", CreateOptions{.Secret = c.op == kSecret});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Read(f), c.op == kCopy ? "copied" : "new");
    EXPECT_NE(Inode(f), before) << "replaced atomically";
    EXPECT_EQ(Mode(f), c.wantMode);
    EXPECT_EQ(Gid(f), c.wantGroup);
  }
}

TEST_F(CreateTest, ReplacementInPlaceWhereTheDirectoryRefusesTheTemporaryFile) {
  const auto nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  // locked/ is root's; the files in it are nobody's. open/ is nobody's.
  ASSERT_EQ(::mkdir(P("locked").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(P("open").c_str(), 0755), 0);
  ASSERT_EQ(::chown(P("open").c_str(), nobody->uid, nobody->gid), 0);
  struct Case {
    const char* path;
    unsigned mode;
    gid_t group;
    std::string content;  // what the child writes; "FAIL" makes its source break
    std::string err;
    std::string after;
    bool sameInode;
  } cases[] = {
      // Written in place: inode, mode and group stay.
      {"locked/writable", 0640, 0, "new content", "", "new content", true},
      // nobody may not give a file root's group: in place too.
      {"open/foreign-group", 0640, 0, "new content", "", "new content", true},
      // nobody's own group goes the atomic way.
      {"open/own-group", 0604, nobody->gid, "new content", "", "new content", false},
      // Neither the directory nor the file can be written.
      {"locked/readonly", 0444, 0, "new content", "open locked/readonly: permission denied", "old", true},
      {"locked/missing", 0, 0, "new content", "open locked/missing: permission denied", "", false},
      // A failure part-way cannot remove the file: it is left empty, never
      // holding part of the new content.
      {"locked/broken", 0640, 0, "FAIL", "source broke", "", true},
  };
  std::map<std::string, ino_t> inodes;
  for (const Case& c : cases) {
    if (c.mode == 0) continue;
    Write(P(c.path), "old", c.mode);
    ASSERT_EQ(::chown(P(c.path).c_str(), nobody->uid, c.group), 0);
    ASSERT_EQ(::chmod(P(c.path).c_str(), c.mode), 0);
    inodes[c.path] = Inode(P(c.path));
  }
  const std::string got = RunAs(*nobody, [&] {
    std::string out;
    for (const Case& c : cases) {
      Error e;
      if (c.content == "FAIL") {
        FailingReader r(100 * 1024);
        e = CreateFrom(P(c.path), r);
      } else {
        e = Create(P(c.path), c.content);
      }
      out += (e ? e.Text() : "") + "\n";
    }
    return out;
  });
  std::string want;
  for (const Case& c : cases) want += c.err + "\n";
  EXPECT_EQ(got, want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.mode == 0) {
      EXPECT_FALSE(Exists(P(c.path)));
      continue;
    }
    EXPECT_EQ(Read(P(c.path)), c.after);
    EXPECT_EQ(Inode(P(c.path)) == inodes[c.path], c.sameInode);
    EXPECT_EQ(Mode(P(c.path)), c.mode);
    EXPECT_EQ(Gid(P(c.path)), c.group);
  }
  EXPECT_EQ(Names(P("locked")), (std::vector<std::string>{"broken", "readonly", "writable"}));
  EXPECT_EQ(Names(P("open")), (std::vector<std::string>{"foreign-group", "own-group"}));
}

TEST_F(CreateTest, Errors) {
  // A missing directory: nothing to remove, the open error names the target.
  Error err = Create(P("missing/f"), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + P("missing/f") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));

  // A directory at the target stays, and no temporary file is left.
  ASSERT_FALSE(CreateDir(P("d")));
  Write(P("d/inner"), "i");
  err = Create(P("d"), "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("rename " + P("d") + ": ")) << err.Text();
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"d"});
  EXPECT_EQ(Read(P("d/inner")), "i");

  // A file in the way of a directory is an error in both modes.
  Write(P("file"), "f");
  for (bool secure : {false, true}) {
    SetSecureCreatePerms(secure);
    err = CreateDir(P("file"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "mkdir " + P("file") + ": not a directory");
    err = CreateDir(P("file/sub"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("mkdir " + P("file")));
  }

  // ApplyDirPerms of a missing directory in secure mode.
  err = ApplyDirPerms(P("nothere"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "chmod " + P("nothere") + ": no such file or directory");
}

TEST(DirSegments, TopDownWithoutDotAndRoot) {
  using internal::dirSegments;
  using V = std::vector<std::string>;
  EXPECT_EQ(dirSegments("/a/b"), (V{"/a", "/a/b"}));
  EXPECT_EQ(dirSegments("a/b"), (V{"a", "a/b"}));
  EXPECT_EQ(dirSegments("./a//b/"), (V{"a", "a/b"}));
  EXPECT_EQ(dirSegments("/a/../c"), (V{"/c"}));
  EXPECT_EQ(dirSegments("/"), V{});
  EXPECT_EQ(dirSegments("."), V{});
  EXPECT_EQ(dirSegments("../x"), (V{"..", "../x"}));
}

}  // namespace
}  // namespace quorel::file::testing
