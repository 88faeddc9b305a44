#include "core/path.h"
#include "file/testutil_test.h"

namespace quorel::file::testing {
namespace {

class EntriesTest : public FileTest {};

TEST_F(EntriesTest, RemoveFileTakesTheLastElementOfTheName) {
  ASSERT_FALSE(CreateDir(P("g/sub")));
  struct Case {
    std::string dir, name, removed;
  };
  const std::vector<Case> cases = {
      {P("g"), "f1", "g/f1"},
      {P("g"), "sub/f2", "g/f2"},           // not g/sub/f2
      {P("g"), "/abs/path/f3", "g/f3"},
      {P("g"), "f4/", "g/f4"},             // trailing slashes dropped
      {"./g//./sub/..", "f5", "g/f5"},  // the directory is cleaned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = path::Base(c.removed);
    Write(P(c.removed), "x");
    Write(P("g/sub/" + base), "in sub");
    ASSERT_FALSE(RemoveFile(c.dir, c.name));
    EXPECT_FALSE(Exists(P(c.removed)));
    EXPECT_TRUE(Exists(P("g/sub/" + base)));
  }

  // Nothing there: the removal's error.
  Error err = RemoveFile(P("g"), "missing");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.Text(), "remove " + P("g/missing") + ": no such file or directory");

  // Names that would reach the directory itself or its parent are refused,
  // and nothing is removed.
  ASSERT_FALSE(CreateDir(P("empty/inner")));
  for (const char* bad : {"", ".", "..", "/", "x/..", "../"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(RemoveFile(P("empty/inner"), bad));
  }
  EXPECT_TRUE(DirExists(P("empty/inner")));

  // An empty directory named by the last element goes too.
  ASSERT_FALSE(RemoveFile(P("empty"), "inner"));
  EXPECT_FALSE(DirExists(P("empty/inner")));
}

TEST_F(EntriesTest, ExistsAndDirExists) {
  Write(P("f"), "x");
  ASSERT_FALSE(CreateDir(P("d")));
  ASSERT_EQ(::symlink("f", P("lf").c_str()), 0);
  ASSERT_EQ(::symlink("d", P("ld").c_str()), 0);
  ASSERT_EQ(::symlink("gone", P("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool exists, dirExists;
  };
  for (const Case& c : {Case{"f", true, false}, Case{"d", false, true}, Case{"lf", true, false},
                        Case{"ld", false, true}, Case{"dangling", false, false},
                        Case{"missing", false, false}, Case{"f/below", false, false}}) {
    EXPECT_EQ(Exists(P(c.name)), c.exists) << c.name;
    EXPECT_EQ(DirExists(P(c.name)), c.dirExists) << c.name;
  }
}

TEST_F(EntriesTest, ListFilesWalksDepthFirstInLexicalOrder) {
  ASSERT_FALSE(CreateDir(P("r/b")));
  ASSERT_FALSE(CreateDir(P("r/a/z")));
  ASSERT_FALSE(CreateDir(P("r/emptydir")));
  ASSERT_FALSE(CreateDir(P("other")));
  Write(P("r/c"), "");
  Write(P("r/B"), "");
  Write(P("r/a/z/same"), "");
  Write(P("r/a/same"), "");
  Write(P("r/b/same"), "");
  Write(P("other/hidden"), "");
  ASSERT_EQ(::symlink("../other", P("r/linkdir").c_str()), 0);

  FileList got = ListFiles(P("r"));
  EXPECT_FALSE(got.Err);
  // Upper case sorts first; names repeat; the linked directory is a name,
  // not walked into; directories contribute nothing.
  EXPECT_EQ(got.Names, (std::vector<std::string>{"B", "same", "same", "same", "c", "linkdir"}));

  got = ListFiles(P("missing"));
  EXPECT_TRUE(got.Names.empty());
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(IsNotExist(got.Err));

  // A file as root lists itself.
  got = ListFiles(P("r/c"));
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(got.Names, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace quorel::file::testing
