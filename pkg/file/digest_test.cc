#include "file/testutil_test.h"

namespace quorel::file::testing {
namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Digest, KnownValuesAndConcatenation) {
  EXPECT_EQ(SHABuf(""), kEmpty);
  EXPECT_EQ(SHABuf("abc"), kAbc);
  EXPECT_EQ(SHABuf(std::string("a\0b", 3)), SHAStrings({"a", std::string_view("\0", 1), "b"}));
  EXPECT_EQ(SHAStrings({"ab", "c"}), kAbc);
  EXPECT_EQ(SHAStrings(std::vector<std::string>{"a", "", "bc"}), kAbc);
  EXPECT_EQ(SHAStrings(std::vector<std::string>{}), kEmpty);
  EXPECT_NE(SHAStrings({"ab", "c"}), SHAStrings({"ab", "d"}));

  // The running hash can be read and then written on.
  SHA256 h;
  h.Write("ab");
  EXPECT_EQ(h.HexSum(), SHABuf("ab"));
  h.Write("c");
  EXPECT_EQ(h.HexSum(), kAbc);
}

class DigestFileTest : public FileTest {};

TEST_F(DigestFileTest, FilesAreStreamedThroughTheHash) {
  // Larger than the read buffer, with every byte value.
  std::string big;
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 7 % 256));
  Write(P("big"), big);
  Write(P("empty"), "");

  auto got = SHAFile(P("big"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, SHABuf(big));
  EXPECT_EQ(SHAFile(P("empty")).value_or(""), kEmpty);

  SHA256 h;
  h.Write("prefix");
  ASSERT_FALSE(SHAFileContent(P("big"), h));
  EXPECT_EQ(h.HexSum(), SHAStrings({"prefix", big}));

  got = SHAFile(P("missing"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "open " + P("missing") + ": no such file or directory");

  // A directory opens but cannot be read.
  ASSERT_FALSE(CreateDir(P("d")));
  got = SHAFile(P("d"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read " + P("d") + ": is a directory");
}

}  // namespace
}  // namespace quorel::file::testing
