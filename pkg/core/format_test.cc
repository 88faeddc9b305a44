/*
 * Checks the formatter by comparing rendered text with exact expected strings, mostly through
 * Sprintf, which turns its arguments into FmtArg values before rendering. Two cases build FmtArg
 * by hand and call VSprintf, because they test what copying and moving an argument does. The last
 * groups cover the error side: which verb links a cause, and how empty errors behave when wrapped
 * or joined.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"

namespace quorel {
namespace {

// The String() member selects the branch of MakeFmtArg that stores the rendered text in the
// argument itself.
struct Named {
  std::string String() const { return "named"; }
};
// No ToText exists for it, so its signed underlying value is what gets printed.
enum class Color { Red = 2 };

TEST(Sprintf, Verbs) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Sprintf("%v %s %d", "a", std::string("b"), 42), "a b 42");
  EXPECT_EQ(Sprintf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(Sprintf("%x %X %x", 255, 255, std::string("\x01\xab")), "ff FF 01ab");
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  EXPECT_EQ(Sprintf("%v", 1e6), "1e+06");
  EXPECT_EQ(Sprintf("%v %v %v", 0.25, 123456.0, 1e-5), "0.25 123456 1e-05");
  // The tie 2.5 rounds to the even neighbour, hence 2 and not 3.
  EXPECT_EQ(Sprintf("%f %.2f %.0f", 1.5, 3.14159, 2.5), "1.500000 3.14 2");
  EXPECT_EQ(Sprintf("%e", 1234.5678), "1.234568e+03");
  EXPECT_EQ(Sprintf("%v %v", 90s, 1500us), "1m30s 1.5ms");
  // %d shows the raw nanosecond count, where %v would give a text with units.
  EXPECT_EQ(Sprintf("%d", Duration(1500)), "1500");
  EXPECT_EQ(Sprintf("%v", Named{}), "named");
  EXPECT_EQ(Sprintf("%v", Color::Red), "2");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  EXPECT_EQ(Sprintf("%x", std::vector<uint8_t>{0xde, 0xad}), "dead");
  EXPECT_EQ(Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]");
  EXPECT_EQ(Sprintf("%v", std::optional<int>()), "<nil>");
  EXPECT_EQ(Sprintf("%v", std::optional<int>(7)), "7");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  EXPECT_EQ(Sprintf("%v", Error::New("boom")), "boom");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%T %T %T", 1, std::string(), 1.5), "int string float64");
}

// A rendered text travels inside its argument: a copied or moved argument
// (an optional's value, a returned one) shows its own text, never the
// storage of the argument it came from.
TEST(Sprintf, RenderedTextsLiveInTheirArgument) {
  EXPECT_EQ(Sprintf("%q %v", std::optional<Named>(Named{}), std::optional<Color>(Color::Red)), "\"named\" 2");
  FmtArg copy;
  {
    FmtArg a = MakeFmtArg(Named{});
    // The copied view s still refers to the text inside a, which is overwritten and then
    // destroyed. Only copy.owned remains valid, so rendering must read that.
    copy = a;
    a.owned.assign("XXXXX");
  }
  EXPECT_EQ(VSprintf("%v", std::span<const FmtArg>(&copy, 1)), "named");
  FmtArg moved = MakeFmtArg(std::vector<std::string>{"a", "b"});
  FmtArg target = std::move(moved);
  moved.owned.assign("XXXXX");
  EXPECT_EQ(VSprintf("%v", std::span<const FmtArg>(&target, 1)), "[a b]");
}

TEST(Sprintf, WidthAndPrecision) {
  EXPECT_EQ(Sprintf("[%5d]", 42), "[   42]");
  EXPECT_EQ(Sprintf("[%-5d]", 42), "[42   ]");
  // Zero padding goes between the sign and the digits, and the sign counts towards the width of
  // five.
  EXPECT_EQ(Sprintf("[%05d]", -42), "[-0042]");
  EXPECT_EQ(Sprintf("[%6.2f]", 3.14159), "[  3.14]");
  EXPECT_EQ(Sprintf("[%.3s]", "abcdef"), "[abc]");
  EXPECT_EQ(Sprintf("[%8s]", "ab"), "[      ab]");
  EXPECT_EQ(Sprintf("[%02d:%02d]", 5, 7), "[05:07]");
  EXPECT_EQ(Sprintf("[%+d]", 5), "[+5]");
}

TEST(Sprintf, MistakesNeverThrow) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf("%s", nullptr), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("[%*d]", 4, 7), "[   7]");
  // A negative width taken from an argument means left alignment in its absolute value.
  EXPECT_EQ(Sprintf("[%*d]", -3, 7), "[7  ]");
  // The absolute value of this width does not fit a 32-bit int, so the width is dropped and the
  // number still printed.
  EXPECT_EQ(Sprintf("%*d", int64_t{-2147483648}, 1), "%!(BADWIDTH)1");
  EXPECT_EQ(Sprintf("%.*f", int64_t{1} << 40, 1.0), "%!(BADPREC)1.000000");
}

TEST(Errorf, WrapsCause) {
  Error cause = Error::New("permission denied");
  Error e = Errorf("failed to drop privileges, %w", cause);
  EXPECT_EQ(e.Text(), "failed to drop privileges, permission denied");
  EXPECT_TRUE(e.Is(cause));
  EXPECT_EQ(e.Unwrap(), cause);
  Error outer = Errorf("start: %w", e);
  EXPECT_TRUE(outer.Is(cause));
  // %v prints the same text but records no cause, so Is finds nothing.
  EXPECT_FALSE(Errorf("plain %v", cause).Is(cause));
  EXPECT_FALSE(Errorf("x").Unwrap());
  // An empty Error leaves the cause in Errorf unset, so the result is a plain new error.
  Error none = Errorf("cli_limit failed: %w", Error());
  EXPECT_EQ(none.Text(), "cli_limit failed: ");
  EXPECT_FALSE(none.Unwrap());
}

TEST(Error, JoinAndEmpty) {
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "");
  EXPECT_FALSE(JoinErrors({Error(), Error()}));
  // The empty entry is skipped and leaves no stray separator.
  EXPECT_EQ(JoinErrors({Error::New("a"), Error(), Error::New("b")}).Text(), "a; b");
  Result<int> r = Fail(Error::New("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nope");
}

}  // namespace
}  // namespace quorel
