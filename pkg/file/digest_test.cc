#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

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

  // The files digested lie where others may write: a FIFO is refused, not
  // waited on (a digest that blocks is released after a bound and fails).
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [] { return SHAFile(P("fifo")); });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    const int fd = ::open(P("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the digest blocked on the FIFO";
  }
  got = done.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "read " + P("fifo") + ": invalid argument");
  EXPECT_TRUE(got.error().Is(ErrNotRegular));
}

}  // namespace
}  // namespace quorel::file::testing
