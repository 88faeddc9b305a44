// The sticky bit given to directories made without it: where the walk goes,
// what it leaves alone, and that it is paid once.
#include <regex>

#include "file/testutil_test.h"

namespace quorel::file::testing {
namespace {

class StickyTest : public FileTest {
 protected:
  static void MakeDir(const std::string& p, unsigned mode) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
  static std::vector<std::string> Texts(const StickyMend& m) {
    std::vector<std::string> out;
    for (const Error& e : m.Failed) out.push_back(e.Text());
    return out;
  }
};

TEST_F(StickyTest, TreeGetsTheBitWhereOthersMayWriteAndIsWalkedOnce) {
  const auto nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  MakeDir(P("t"), 0755);
  MakeDir(P("t/group"), 02770);             // an earlier version's secure mode
  MakeDir(P("t/closed"), 0755);             // nobody else may write: left as it is
  MakeDir(P("t/private"), 0700);            // entered all the same
  MakeDir(P("t/private/open"), 0777);
  MakeDir(P("t/done"), 03770);
  MakeDir(P("outside"), 0777);
  ASSERT_EQ(::symlink("../outside", P("t/link").c_str()), 0);
  MakeDir(P("t/foreign"), 0777);            // another user's: not changed, not entered
  MakeDir(P("t/foreign/inner"), 0777);
  ASSERT_EQ(::chown(P("t/foreign").c_str(), nobody->uid, nobody->gid), 0);
  Write(P("t/group/file"), "x", 0664);
  // As deep as the walk goes, and one level more: t/group is level 1.
  std::string deep = P("t/group");
  for (size_t i = 1; i < kMaxStickyDepth; ++i) {
    deep += "/d";
    MakeDir(deep, 0775);
  }
  MakeDir(deep + "/below", 0775);

  const StickyMend m = MendStickyTree(P("t"));
  EXPECT_TRUE(m.Walked);
  EXPECT_EQ(m.Mended, kMaxStickyDepth + 1);
  EXPECT_EQ(Texts(m), std::vector<std::string>({"chmod " + P("t/foreign") + ": a directory of uid " +
                                                    std::to_string(nobody->uid) + ", not of this process's user",
                                                "chmod " + deep + "/*: more than 128 levels below t, not walked"}));
  EXPECT_EQ(m.FailedCount, 2u);
  EXPECT_EQ(Mode(P("t/group")), 03770u);
  EXPECT_EQ(Mode(deep), 01775u);
  EXPECT_EQ(Mode(deep + "/below"), 0775u);
  EXPECT_EQ(Mode(P("t/private")), 0700u);
  EXPECT_EQ(Mode(P("t/private/open")), 01777u);
  EXPECT_EQ(Mode(P("t/closed")), 0755u);
  EXPECT_EQ(Mode(P("t/done")), 03770u);
  EXPECT_EQ(Mode(P("t/group/file")), 0664u);
  EXPECT_EQ(Mode(P("outside")), 0777u) << "a link is not followed";
  EXPECT_EQ(Mode(P("t/foreign")), 0777u);
  EXPECT_EQ(Mode(P("t/foreign/inner")), 0777u);
  // The root last, though no one else may write it: the mark of a tree
  // walked.
  EXPECT_EQ(Mode(P("t")), 01755u);

  // The next call sees the mark and walks no more.
  ASSERT_EQ(::chmod(P("t/group").c_str(), 02770), 0);
  const StickyMend again = MendStickyTree(P("t"));
  EXPECT_FALSE(again.Walked);
  EXPECT_EQ(again.Mended, 0u);
  EXPECT_EQ(Mode(P("t/group")), 02770u);

  // A root that others may write is mended as well.
  MakeDir(P("u"), 0777);
  const StickyMend shared = MendStickyTree(P("u"));
  EXPECT_EQ(shared.Mended, 1u);
  EXPECT_EQ(Mode(P("u")), 01777u);
}

// What cannot be mended is reported, a bounded number by name, and a root
// that does not get the mark is walked again the next time.
TEST_F(StickyTest, WhatCannotBeMendedIsReported) {
  const auto nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  MakeDir(P("t"), 0777);
  for (size_t i = 0; i < kMaxStickyFailures + 5; ++i) {
    const std::string d = P("t/f" + std::to_string(100 + i));
    MakeDir(d, 0770);
    ASSERT_EQ(::chown(d.c_str(), nobody->uid, nobody->gid), 0);
  }
  MakeDir(P("t/sticky"), 01777);
  ASSERT_EQ(::chown(P("t/sticky").c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_EQ(::chown(P("t").c_str(), nobody->uid, nobody->gid), 0);
  MakeDir(P("t/own"), 02770);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const StickyMend m = MendStickyTree(P("t"));
    EXPECT_TRUE(m.Walked);
    ASSERT_EQ(m.Failed.size(), kMaxStickyFailures);
    EXPECT_EQ(m.FailedCount, kMaxStickyFailures + 6);  // the root among them
    for (const Error& e : m.Failed) {
      EXPECT_TRUE(std::regex_match(e.Text(), std::regex("chmod t(/f1[0-9][0-9])?: a directory of uid " +
                                                        std::to_string(nobody->uid) +
                                                        ", not of this process's user")))
          << e.Text();
    }
    EXPECT_EQ(Mode(P("t")), 0777u);
    EXPECT_EQ(Mode(P("t/own")), 03770u) << "its own directories below it are mended all the same";
  }

  struct Case {
    const char* dir;
    unsigned mode;
    bool foreign;
    unsigned want;
    bool fails;
  };
  const Case cases[] = {
      {"d-own-shared", 02770, false, 03770, false},
      {"d-own-closed", 0750, false, 0750, false},
      {"d-foreign-shared", 0775, true, 0775, true},
      {"d-foreign-sticky", 01777, true, 01777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    MakeDir(P(c.dir), c.mode);
    if (c.foreign) {
      ASSERT_EQ(::chown(P(c.dir).c_str(), nobody->uid, nobody->gid), 0);
    }
    Error e = MendStickyDir(P(c.dir));
    EXPECT_EQ(static_cast<bool>(e), c.fails) << e.Text();
    EXPECT_EQ(Mode(P(c.dir)), c.want);
  }
  EXPECT_TRUE(MendStickyDir(P("missing")).Is(ErrNotExist));
}

}  // namespace
}  // namespace quorel::file::testing
