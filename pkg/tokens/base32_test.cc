/*
 * Checks the base32 encoder and decoder against fixed pairs, against each other, and on input that
 * must be refused. Success is asserted before a result is dereferenced, and the error cases
 * compare the full message text.
 */
#include "tokens/base32.h"

#include <gtest/gtest.h>

#include <string>

namespace quorel::tokens {
namespace {

TEST(Base32, Rfc4648Vectors) {
  // RFC 4648 section 10, without the padding characters.
  const struct {
    std::string plain, text;
  } cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(c.plain), c.text) << c.plain;
    auto back = Base32Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Text();
    EXPECT_EQ(*back, c.plain) << c.text;
  }
}

// Takes the last len bytes of the 256-byte string for len 0, 7, 14 up to 252. Since 7 leaves 2
// when divided by 5, the lengths pass through each remainder modulo 5; 7 bytes, for instance, need
// (56 + 4) / 5 = 12 characters.
TEST(Base32, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= all.size(); len += 7) {
    const std::string in = all.substr(256 - len);
    const std::string text = Base32Encode(in);
    EXPECT_EQ(text.size(), (in.size() * 8 + 4) / 5);
    auto back = Base32Decode(text);
    ASSERT_TRUE(back.has_value()) << len;
    EXPECT_EQ(*back, in) << len;
  }
}

// The breaks fall inside an 8-character group as well as at the end, and the 10 characters left
// decode to 6 bytes.
TEST(Base32, SkipsLineBreaks) {
  auto v = Base32Decode("MZX\r\nW6\nYTB\rOI\n");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(*v, "foobar");
}

// Length errors count characters without line breaks, so the six-byte input of the last case
// reports 3. A count of 9 is reported whole, not as its remainder 1.
TEST(Base32, Errors) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"MY======", "invalid base32 character at input byte 2"},  // padding is not accepted
      {"mzxw6", "invalid base32 character at input byte 0"},     // lower case
      {"MZ XW", "invalid base32 character at input byte 2"},
      {"MZX1", "invalid base32 character at input byte 3"},      // 1 is outside the alphabet
      {"\nMZ8", "invalid base32 character at input byte 3"},     // position in the input as given
      {"M", "invalid base32 length 1"},
      {"MZX", "invalid base32 length 3"},
      {"MZXW6Y", "invalid base32 length 6"},
      {"MZXW6YTBO", "invalid base32 length 9"},
      {"M\r\nZ\nX", "invalid base32 length 3"},
  };
  for (const auto& c : cases) {
    auto v = Base32Decode(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quorel::tokens
