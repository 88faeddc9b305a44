/*
 * Pins the exact text that the conversion functions write and accept, error messages included,
 * along with the path functions. Most tests walk a table of inputs and expected results and name
 * the failing input in the message. A parser's result tests false on failure and then carries
 * error(), so the loops assert success before they dereference it. The tests share no state and
 * can run in any order.
 */
#include "core/textform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/path.h"

namespace quorel::text {
namespace {

using namespace std::chrono_literals;

// The expected text is the shortest that reads back as the same double. Plain notation holds from
// 0.0001 up to 999999; 0.00001 and 1e6 already take an exponent, which has at least two digits.
TEST(TextForm, FloatV) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},          {-2.5, "-2.5"},        {0.1, "0.1"},
      {1e6, "1e+06"},    {999999, "999999"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1e21, "1e+21"},      {1e100, "1e+100"},
      {5e-324, "5e-324"}, {std::nan(""), "NaN"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
      {0.30000000000000004, "0.30000000000000004"}, {-0.0, "-0"},
  };
  // Comparing text rather than numbers lets NaN be checked and tells -0 from 0.
  for (const auto& c : cases) EXPECT_EQ(FormatFloatV(c.v), c.want) << c.want;
  // Widened to double, 0.1f is about 0.100000001490116, so the digits must be chosen at float
  // precision to give 0.1.
  EXPECT_EQ(FormatFloat32V(0.1f), "0.1");
  // Precision -1 asks for as many digits as the value needs, and 'f' keeps plain notation at sizes
  // where FormatFloatV switches to an exponent.
  EXPECT_EQ(FormatFloat(1e21, 'f', -1), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(0.000125, 'f', -1), "0.000125");
  EXPECT_EQ(FormatFloat(1.5, 'e', -1), "1.5e+00");
}

// From a second up, every unit below the largest is written even when zero, so 24h is 24h0m0s,
// with no unit for days. Below a second one unit carries the fraction, as in 1.5ms.
TEST(TextForm, DurationText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {3s, "3s"},        {1min, "1m0s"},         {24h, "24h0m0s"},
      {1500ms, "1.5s"},    {1500us, "1.5ms"}, {2us, "2\u00b5s"},      {3ns, "3ns"},
      {90s, "1m30s"},      {-90s, "-1m30s"},  {1h + 1ns, "1h0m0.000000001s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The minimum duration is the edge case: its magnitude, 2^63 ns, does not fit in int64_t, so
  // simply negating it would overflow.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// A duration is a sum of number and unit pairs under one leading sign. Only "0" may go without a
// unit, and digits may be missing on one side of the point but not on both. Both code points for
// micro, U+00B5 and U+03BC, are read.
TEST(TextForm, DurationParse) {
  struct Case {
    const char* in;
    Duration want;
  } ok[] = {
      {"0", 0s},          {"1h30m", 90min},  {"300ms", 300ms}, {"2.5s", 2500ms}, {"-1.5h", -90min},
      {"+5s", 5s},        {"1us", 1us},      {"1\u00b5s", 1us}, {"1\u03bcs", 1us}, {".5s", 500ms},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns}, {"5.s", 5s},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // 9999999999h is well formed but about 3.6e22 ns, far beyond int64_t, and gets the same message
  // as a malformed text.
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"x", "time: invalid duration \"x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

// The prefix picks the base: 0x, 0b, 0o or a bare leading 0 for octal, so 017 is 15.
TEST(TextForm, Integers) {
  struct Case {
    const char* in;
    int64_t want;
  } ok[] = {{"0", 0}, {"42", 42}, {"-42", -42}, {"+5", 5}, {"0x1f", 31}, {"0X1F", 31}, {"0o17", 15},
            {"017", 15}, {"0b101", 5}, {"1_000", 1000}, {"9223372036854775807", INT64_MAX},
            {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : ok) {
    auto r = ParseInt(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // 08 fails because 8 is no octal digit, and an underscore must stand between two digits.
  for (const char* in : {"", "x", "1.5", "1e3", "08", "0x", "1__0", "_1", "1_", " 1", "--1"}) {
    auto r = ParseInt(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().Is(ErrSyntax)) << in;
  }
  // One above INT64_MAX is good syntax, so it must report ErrRange and not ErrSyntax.
  auto big = ParseInt("9223372036854775808");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_TRUE(big.error().Is(ErrRange));
  EXPECT_EQ(ParseInt("x").error().Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  // The second argument is the width in bits: 2^31 is one too many for 32 signed bits, while -2^31
  // just fits.
  EXPECT_FALSE(ParseInt("2147483648", 32));
  EXPECT_EQ(*ParseInt("-2147483648", 32), -2147483648LL);
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  // The unsigned parser takes no sign at all, not even a plus.
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_FALSE(ParseUint("+1"));
  // ParseDecimal ignores base prefixes: -017 is -17 here, where ParseInt would read octal.
  EXPECT_EQ(*ParseDecimal("-017"), -17);
  EXPECT_FALSE(ParseDecimal("0x10"));
  EXPECT_EQ(ParseDecimal("a").error().Text(), "strconv.Atoi: parsing \"a\": invalid syntax");
}

// Hex floats need a p exponent, a power of two: 0x1.8p1 is 1.5 * 2 = 3, and 0x1.8 alone is
// refused. Too small a value becomes 0 without an error, while too large a one is a range error.
TEST(TextForm, Floats) {
  struct Case {
    const char* in;
    double want;
  } ok[] = {{"1.5", 1.5}, {"+2", 2}, {"-0.25", -0.25}, {"1e3", 1000}, {"1E-2", 0.01}, {".5", 0.5},
            {"5.", 5}, {"0x1.8p1", 3}, {"0x10p-2", 4}, {"1_000.5", 1000.5}, {"1e-400", 0}};
  for (const auto& c : ok) {
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
  EXPECT_TRUE(std::isinf(*ParseFloat("-Infinity")));
  EXPECT_LT(*ParseFloat("-INF"), 0);
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
  for (const char* in : {"", "x", "1.2.3", "e5", "1e", "0x1.8", "1,5", " 1", "1_.5", "++1"}) {
    auto r = ParseFloat(in);
    EXPECT_FALSE(r) << in;
  }
  auto over = ParseFloat("1e400");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrRange));
  // 1e39 fits a double but exceeds the largest float, about 3.4e38.
  EXPECT_FALSE(ParseFloat("1e39", 32));
}

TEST(TextForm, Bools) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Only the listed spellings count; case is not folded, so tRUE fails.
  for (const char* b : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(b)) << b;
  EXPECT_EQ(ParseBool("yes").error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(TextForm, QuoteAndUTF8) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\tb\x01\x7f\\"), "\"a\\tb\\x01\\x7f\\\\\"");
  // Printable é stays as it is, but the line separator U+2028 is escaped.
  EXPECT_EQ(Quote("caf\u00e9 \u2028"), "\"caf\u00e9 \\u2028\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(QuoteJSON("a\"b\\c\n\x01\u00e9"), "\"a\\\"b\\\\c\\n\\u0001\u00e9\"");
  EXPECT_EQ(*Unquote("\"a\\n\\u00e9\\x41\""), "a\n\u00e9A");
  // Between backquotes a backslash is an ordinary character.
  EXPECT_EQ(*Unquote("`raw\\n`"), "raw\\n");
  EXPECT_FALSE(Unquote("\"open"));
  // \U escapes beyond the last character, however many bits they take.
  EXPECT_EQ(*Unquote("\"\\U0010ffff\""), "\U0010ffff");
  // The first value is one past U+10FFFF; the others have the top bit set and would be negative in
  // a signed 32-bit integer, slipping under a check of the upper bound alone.
  for (const char* bad : {"\"\\U00110000\"", "\"\\Udddddddd\"", "\"\\UFFFFFFFF\"", "\"\\U8000000a\""}) {
    EXPECT_FALSE(Unquote(bad)) << bad;
  }
  EXPECT_TRUE(ValidUTF8("caf\u00e9"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\uFFFDz");
  // These are the first two bytes of a three-byte sequence; each stray byte gets its own
  // replacement character.
  EXPECT_EQ(ToValidUTF8("\xe2\x82"), "\uFFFD\uFFFD");
  // The length is given because a plain literal would end at its leading zero byte.
  EXPECT_EQ(Hex(std::string_view("\x00\xff", 2)), "00ff");
}

TEST(TextForm, Base64) {
  struct Case {
    const char* plain;
    const char* enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.enc);
    EXPECT_EQ(*Base64Decode(c.enc), c.plain);
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
  // The h leaves non-zero bits after the last whole byte; the decoder drops them, so Zh== reads
  // like Zg==.
  EXPECT_EQ(*Base64Decode("Zh=="), "f");
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zm=v"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(TextForm, SpacesAndRunes) {
  EXPECT_EQ(TrimSpace(" \t a b \u00a0\u3000"), "a b");
  EXPECT_EQ(TrimSpace("\u00e9 "), "\u00e9");
  EXPECT_EQ(TrimSpace("   "), "");
  auto f = Fields("  a b\u2003c\n");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[2], "c");
  EXPECT_TRUE(Fields("").empty());
  EXPECT_EQ(DecodeRune("\u00e9x"), std::make_pair(int32_t{0xE9}, 2));
  // C0 80 is an overlong form of NUL. Bad input yields -1 with length 1, so a caller can step over
  // one byte and go on.
  EXPECT_EQ(DecodeRune("\xc0\x80"), std::make_pair(int32_t{-1}, 1));
  std::string s;
  AppendRune(s, 0x20AC);
  // A surrogate has no UTF-8 form, so U+FFFD is appended instead.
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\u20ac\ufffd");
  EXPECT_EQ(ToLowerASCII("AbC\u00c9"), "abc\u00c9");
  EXPECT_TRUE(EqualFoldASCII("Agent", "aGENT"));
}

TEST(TextForm, QuoteMetaEscapesOnlyTheMetaSet) {
  EXPECT_EQ(QuoteMeta("a.b+c*d?e(f)g|h[i]j{k}l^m$n\\o"),
            "a\\.b\\+c\\*d\\?e\\(f\\)g\\|h\\[i\\]j\\{k\\}l\\^m\\$n\\\\o");
  EXPECT_EQ(QuoteMeta("-_/ #&~"), "-_/ #&~");  // RE2's own quoting would escape these
}

// Cleaning works on the text: ".." removes the element before it, is dropped at the root, and
// stays at the front of a relative path, so a/../.. gives "..".
TEST(Path, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a/b/../c", "a/c"}, {"//a//b/", "/a/b"},
      {"./a/./b", "a/b"}, {"../a", "../a"},     {"/../a", "/a"},     {"a/../..", ".."},
      {"a/..", "."},      {"x/../../etc/y", "../etc/y"},           {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
  EXPECT_EQ(path::Join("a", "", "b/"), "a/b");
  // Empty elements are skipped, and with nothing left the result is empty, not the "." that Clean
  // gives.
  EXPECT_EQ(path::Join("", ""), "");
  // The joined path is cleaned as a whole, so ".." in a later element can cancel an earlier one.
  EXPECT_EQ(path::Join("/base", "../x"), "/x");
  EXPECT_EQ(path::Base("/a/b/"), "b");
  EXPECT_EQ(path::Base(""), ".");
  EXPECT_EQ(path::Base("///"), "/");
  EXPECT_EQ(path::Dir("/a/b"), "/a");
  EXPECT_EQ(path::Dir("b"), ".");
  for (const char* p : {"a", "a/b", "a/../b", "./a"}) EXPECT_TRUE(path::IsLocal(p)) << p;
  // A path is local when it never climbs above its start; the empty path does not count.
  for (const char* p : {"", "/a", "..", "../a", "a/../../b", "x/../../etc/y"})
    EXPECT_FALSE(path::IsLocal(p)) << p;
}

}  // namespace
}  // namespace quorel::text
