/*
 * Compares the float and RFC 3339 text forms with tables of expected strings. The float tests only
 * write, while the time table also reads each string back and expects the same instant and offset.
 * A separate parse test covers cut fractions, offsets and refused input, including how the error
 * text begins.
 */
#include "ds/textforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorel::text {
namespace {

// The rows sit on both sides of the notation limits: 0.000001 and 1e20 stay fixed, 0.0000001 and
// 1e21 take an exponent. Negative zero keeps its sign. With f32 set, a widened 0.1f gives "0.1"
// instead of the longer digits of its 64-bit value.
TEST(FloatForms, JSON) {
  struct Case {
    double v;
    bool f32;
    const char* want;
  } cases[] = {
      {0, false, "0"},
      {-0.0, false, "-0"},
      {2, false, "2"},
      {0.25, false, "0.25"},
      {0.000001, false, "0.000001"},
      {0.0000001, false, "1e-7"},
      {1.5e-10, false, "1.5e-10"},
      {1e20, false, "100000000000000000000"},
      {1e21, false, "1e+21"},
      {-1.5e300, false, "-1.5e+300"},
      {5e-324, false, "5e-324"},
      {123456789.125, false, "123456789.125"},
      {0.1, false, "0.1"},
      // float32 values use their own shortest digits and thresholds
      {static_cast<double>(0.1f), true, "0.1"},
      {static_cast<double>(1e-7f), true, "1e-7"},
      {static_cast<double>(16777216.0f), true, "16777216"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatJSON(c.v, c.f32), c.want) << c.want;
}

// 1e-7 and 1e21 are written out here, where the JSON form uses an exponent. The widened 0.1f shows
// all its 64-bit digits, since this form has no float32 mode.
TEST(FloatForms, Canonical) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {2, "2"},
      {0.25, "0.25"},
      {0.000001, "0.000001"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {-3.5, "-3.5"},
      // a float32 0.1 widened to 64 bits
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatCanonical(c.v), c.want) << c.want;
}

TEST(RFC3339, Format) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000), "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {Time::FromUnix(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {Time::FromUnix(1700000000, 1000), "2023-11-14T22:13:20.000001Z"},
      {Time::FromUnix(1700000000, 0, 7200), "2023-11-15T00:13:20+02:00"},
      {Time::FromUnix(1700000000, 0, -(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30"},
      {Time::FromUnix(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto s = FormatRFC3339(c.t);
    ASSERT_TRUE(s) << c.want;
    EXPECT_EQ(*s, c.want);
    auto back = ParseRFC3339(*s);
    ASSERT_TRUE(back) << c.want;
    // Equality includes the offset, so the parser has to restore +02:00 as 7200 and not just reach
    // the same instant.
    EXPECT_EQ(*back, c.t) << c.want;
  }
  // years outside 0..9999 cannot be written
  auto big = FormatRFC3339(Time::FromUnix(253402300800));  // 10000-01-01
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "Time.MarshalJSON: year outside of range [0,9999]");
  // Year 0 counts as a leap year, so 366 days before the zero time is 0000-01-01T00:00:00. One
  // second earlier falls in the year before and must fail.
  EXPECT_FALSE(FormatRFC3339(Time::FromUnix(Time::kZeroUnix - 366 * 86400 - 1)));
  EXPECT_TRUE(FormatRFC3339(Time::FromUnix(Time::kZeroUnix - 366 * 86400)));  // 0000-01-01
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time::FromUnix(1700000000, 5, 3600).String(), "2023-11-14 23:13:20.000000005 +0100 +0100");
  EXPECT_EQ(Time::FromUnix(1700000000).String(), "2023-11-14 22:13:20 +0000 UTC");
}

TEST(RFC3339, Parse) {
  auto t = ParseRFC3339("2023-11-14T22:13:20.1234567891Z");  // digits past nine are cut
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Nanosecond(), 123456789);
  t = ParseRFC3339("2023-11-15T00:13:20+02:00");
  ASSERT_TRUE(t);
  // 00:13:20 on the 15th less the two-hour offset is 22:13:20 on the 14th, the same instant as in
  // the format table.
  EXPECT_EQ(t->Unix(), 1700000000);
  EXPECT_EQ(t->Offset(), 7200);
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z"));
  // The list covers missing parts, wrong separators, fields past their range, a leap day in a
  // common year, a fraction without digits and trailing text.
  for (const char* bad : {
           "", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14t22:13:20Z", "2023-11-14 22:13:20Z",
           "2023-02-29T00:00:00Z", "2023-13-01T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z",
           "2023-11-14T22:13:60Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20,5Z", "2023-11-14T22:13:20+24:00",
           "2023-11-14T22:13:20+02:60", "2023-11-14T22:13:20+0200", "2023-11-14T22:13:20Zjunk", "+023-11-14T22:13:20Z",
       }) {
    auto r = ParseRFC3339(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().Text().starts_with("parsing time ")) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace quorel::text
