// The writer's short cuts (texts that need no escaping, integral floats)
// against the general forms: the bytes written must be the same.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ds/codec.h"
#include "core/textform.h"
#include "ds/textforms.h"

namespace quorel::ds {
namespace writertest {

struct Pair {
  std::string Key;
  std::string Value;
  double F = 0;
  float G = 0;
};

}  // namespace writertest

QUOREL_DS_RECORD(writertest::Pair);
QUOREL_DS_TABLE(writertest::Pair) {
  static const RecordDesc d("Pair", {
      Field<&writertest::Pair::Key>("Key", "key"),
      Field<&writertest::Pair::Value>("Value", "value"),
      Field<&writertest::Pair::F>("F", "f"),
      Field<&writertest::Pair::G>("G", "g"),
  });
  return d;
}

namespace {

std::string JSONString(std::string_view s) {
  std::string out;
  JsonWriter(out).String(s);
  return out;
}

std::string JSONFloat(double v, bool f32) {
  std::string out;
  Error e = JsonWriter(out).Float(v, f32);
  return e ? "error: " + e.Text() : out;
}

// The general forms, which the writer must match byte for byte.
std::string WantJSON(double v, bool f32) {
  if (!std::isfinite(v)) return "error: json: unsupported value: " + text::FormatFloatV(v);
  return text::FormatFloatJSON(v, f32);
}

std::vector<double> FloatCases() {
  const double p53 = 9007199254740992.0;
  std::vector<double> v = {0.0, -0.0, 1, -1, 2, 3, 7, 0.5, -0.5, 0.97, 1234.5, 1e-6, 1e-7, 0.000001, 1e20, 1e21,
                           -1e21, 1e22, p53 - 1, p53, p53 + 2, -p53, -(p53 - 1), 16777215, 16777216, 16777217,
                           16777218, 4294967296.0, 9.223372036854775807e18, -9.223372036854775808e18, 1.5e300,
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 3000; ++i) {
    v.push_back(std::bit_cast<double>(rng()));                           // any bit pattern
    v.push_back(static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64)));  // integers of every size
    v.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 4);
    v.push_back(std::ldexp(static_cast<double>(rng() % 1024), static_cast<int>(rng() % 80)));  // near 2^53, 2^24
    v.push_back(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(rng()))));
  }
  return v;
}

TEST(WriterShortCuts, FloatsMatchTheGeneralForms) {
  for (double v : FloatCases()) {
    SCOPED_TRACE(text::FormatFloat(v, 'g', 17));
    EXPECT_EQ(JSONFloat(v, false), WantJSON(v, false));
    EXPECT_EQ(ToBytes(v), text::FormatFloatCanonical(v));
    const float f = static_cast<float>(v);
    EXPECT_EQ(JSONFloat(static_cast<double>(f), true), WantJSON(static_cast<double>(f), true));
    EXPECT_EQ(ToBytes(f), text::FormatFloatCanonical(static_cast<double>(f)));
    if (std::isfinite(v) && std::isfinite(f)) {
      writertest::Pair p{"k", "v", v, f};
      EXPECT_EQ(*ToJSON(p), R"({"key":"k","value":"v","f":)" + WantJSON(v, false) + R"(,"g":)" +
                                WantJSON(static_cast<double>(f), true) + "}");
    }
  }
}

// Texts made of pieces whose JSON forms simply run together: printable and
// special ASCII, whole UTF-8 sequences (U+2028 and U+2029 among them) and
// bytes that are never UTF-8. The whole text must be written as its pieces
// are one by one, wherever the pieces fall in the writer's eight-byte steps.
TEST(WriterShortCuts, TextsMatchTheirPiecesWrittenOneByOne) {
  const std::vector<std::string> special = {
      "\"", "\\", "<", ">", "&", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
      "\xc3\xa9", "\xe2\x82\xac", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "\xff", "\xc0", "\xe2\x80"};
  std::mt19937 rng(7);
  auto inner = [](std::string_view s) {
    const std::string q = JSONString(s);
    return q.substr(1, q.size() - 2);
  };
  for (int round = 0; round < 4000; ++round) {
    const int n = static_cast<int>(rng() % 40);
    std::string text, want;
    for (int i = 0; i < n; ++i) {
      std::string piece;
      if (rng() % 6 == 0) {
        piece = special[rng() % special.size()];
      } else {
        piece = std::string(1, static_cast<char>(0x20 + rng() % 0x5f));
      }
      text += piece;
      want += inner(piece);
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(JSONString(text), "\"" + want + "\"");
    // as a member's key and value, and in the canonical bytes
    writertest::Pair p{text, text, 1, 2};
    ASSERT_EQ(*ToJSON(p), R"({"key":")" + want + R"(","value":")" + want + R"(","f":1,"g":2})");
    ASSERT_EQ(ToBytes(p), "Key" + text + "Value" + text + "F1G2");
  }
}

// A text that is part of the output itself, while the output grows.
TEST(WriterShortCuts, TextTakenFromTheOutput) {
  std::string out = "abc";
  out.shrink_to_fit();
  JsonWriter w(out);
  for (int i = 0; i < 6; ++i) w.String(std::string_view(out).substr(0, 3));
  EXPECT_EQ(out, R"(abc"abc""abc""abc""abc""abc""abc")");
}

}  // namespace
}  // namespace quorel::ds
