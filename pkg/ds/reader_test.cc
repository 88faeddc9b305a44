// The streaming reader: syntax errors wherever they are, hostile nesting on
// a small thread stack, and error texts that echo a value.
#include "ds/reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "ds/ds.h"
#include "ds/request.h"

namespace quorel::ds {
namespace readertest {

struct Small {
  std::string S;
  int64_t I64 = 0;
  double F64 = 0;
  std::vector<std::string> L;
};

}  // namespace readertest

QUOREL_DS_RECORD(readertest::Small);
QUOREL_DS_TABLE(readertest::Small) {
  using R = readertest::Small;
  static const RecordDesc d("Small", {
      Field<&R::S>("S"),
      Field<&R::I64>("I64"),
      Field<&R::F64>("F64"),
      Field<&R::L>("L"),
  });
  return d;
}

namespace {

using readertest::Small;

std::string Nest(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Runs fn on a thread whose stack has the given size: a walk that does not
// fit kills the test program.
void OnStackOf(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

#if defined(QUOREL_SANITIZED)
// unoptimised frames with the sanitizer's red zones are several times larger
// (clang's most)
constexpr size_t kSmallStack = 2 * 1024 * 1024;
#else
constexpr size_t kSmallStack = 256 * 1024;
#endif

TEST(Reader, DeepNestingRunsOnASmallStack) {
  OnStackOf(kSmallStack, [] {
    const size_t max = JsonReader::kMaxDepth;
    Invalidation inv;
    // deeper than the limit: refused by it, before anything formats the value
    Error e = FromJSON(R"({"executeTTL":)" + Nest(9999) + "}", inv);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "exceeded max depth");
    // the deepest accepted value where a duration is expected: refused, the
    // value shown cut short
    e = FromJSON(R"({"executeTTL":)" + Nest(max - 1) + "}", inv);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Text().starts_with("invalid duration [[[[")) << e.Text();
    EXPECT_LT(e.Text().size(), 300u);
    // passed over as an unknown member
    EXPECT_FALSE(FromJSON(R"({"other":)" + Nest(max - 1) + R"(,"id":7})", inv));
    EXPECT_EQ(inv.ID, 7);
    // kept as JSON: read, copied, written again
    ErrorMsg m;
    ASSERT_FALSE(FromJSON(R"({"data":{"x":)" + Nest(max - 2) + "}}", m));
    const ErrorMsg copy = m;
    EXPECT_EQ(copy.Data->at("x").json, Nest(max - 2));
    auto json = ToJSON(copy);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, R"({"data":{"x":)" + Nest(max - 2) + "}}");
    EXPECT_TRUE(FromJSON(R"({"data":{"x":)" + Nest(max - 1) + "}}", m));
    // as a tree: formatted, written, copied and destroyed
    std::string objects;
    for (size_t i = 0; i < max; ++i) objects += R"({"a":)";
    objects += "1" + std::string(max, '}');
    for (const std::string& text : {Nest(max), objects}) {
      auto tree = ParseJSON(text);
      ASSERT_TRUE(tree);
      const JsonValue copied = *tree;
      EXPECT_EQ(WriteJSONValue(copied), text);
      EXPECT_GT(copied.GoText().size(), max);
    }
    auto deeper = ParseJSON(Nest(max + 1));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().Text(), "exceeded max depth");
  });
}

TEST(Reader, SyntaxErrorsWinWhereverTheyAre) {
  struct Case {
    std::string json;
    const char* err;
  } cases[] = {
      {R"({"unknown":[1,}, "S":"x"})", "invalid character '}' looking for beginning of value"},
      // a value of the wrong kind before a syntax error further on
      {R"({"S":5,"x":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"L":[1,2)", "unexpected end of JSON input"},
      {R"({"S":"x"} {})", "invalid character '{' after top-level value"},
      {R"({"S" "x"})", "invalid character '\"' after object key"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"S":"x",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"S":"x" "I64":1})", "invalid character '\"' after object key:value pair"},
      {R"({"L":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"S":"a\x"})", "invalid character 'x' in string escape code"},
      {R"({"S":"\u12"})", "invalid character '\"' in \\u hexadecimal character escape"},
      {"{\"S\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {R"({"F64":01})", "invalid character '1' after object key:value pair"},
      {R"({"F64":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"F64":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"F64":-})", "invalid character '}' in numeric literal"},
      {R"({"F64":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"F64":1e400})", "number overflow parsing '1e400'"},
      {R"({"x":-1e400})", "number overflow parsing '-1e400'"},
      {"{\"x\":1" + std::string(400, '0') + "}", ""},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Small s;
    Error e = FromJSON(c.json, s);
    ASSERT_TRUE(e) << c.json;
    if (*c.err) { EXPECT_EQ(e.Text(), c.err) << c.json; }
    EXPECT_TRUE(ParseJSON(c.json).error()) << c.json;
  }
}

TEST(Reader, EdgesOfTheGrammar) {
  Small s;
  ASSERT_FALSE(FromJSON(" \r\n\t{ \"S\" : \"\\u0000\\/\\b\\f\\n\\r\\t\" , \"I64\" : -0 , \"F64\" : 1e-400 } \n", s));
  EXPECT_EQ(s.S, std::string("\0/\b\f\n\r\t", 7));
  EXPECT_EQ(s.I64, 0);
  EXPECT_EQ(s.F64, 0);
  // escapes of every kind in a long text, and in keys
  std::string want;
  std::string json = R"({"\u0053":")";
  for (int i = 0; i < 200; ++i) {
    json += "line \\\"" + std::to_string(i) + "\\\"\\n\\u00e9\xc3\xa9";
    want += "line \"" + std::to_string(i) + "\"\n\xc3\xa9\xc3\xa9";
  }
  json += R"("})";
  ASSERT_FALSE(FromJSON(json, s));
  EXPECT_EQ(s.S, want);
  // a bad byte in a key reads as U+FFFD, so the key matches nothing
  s.S = "kept";
  ASSERT_FALSE(FromJSON("{\"S\xff\":\"x\"}", s));
  EXPECT_EQ(s.S, "kept");
}

TEST(Reader, ErrorTextsCutLongValues) {
  const std::string big(1 << 20, 'x');
  std::string wide = "[0";
  for (int i = 0; i < 100000; ++i) wide += ",0";
  wide += "]";
  struct Case {
    std::string json;
    const char* starts;
  } cases[] = {
      {R"({"executeTTL":")" + big + R"("})", "time: invalid duration \"xxxx"},
      {R"({"executeTTL":)" + wide + "}", "invalid duration [0 0 0 0"},
      {R"({"executeTTL":{"a":")" + big + R"("}})", "invalid duration map[a:xxxx"},
      {R"({"createdAt":")" + big + R"("})", ""},
      {R"({"monitoringReasons":{")" + big + R"(":"r"}})", "json: cannot unmarshal map key \"xxxx"},
      {R"({"id":1.)" + std::string(100000, '0') + "5}", "json: cannot unmarshal number 1.000"},
  };
  for (const auto& c : cases) {
    Invalidation inv;
    Error e = FromJSON(c.json, inv);
    ASSERT_TRUE(e) << c.json.substr(0, 40);
    EXPECT_TRUE(e.Text().starts_with(c.starts)) << e.Text().substr(0, 100);
    EXPECT_LT(e.Text().size(), 1024u) << e.Text().substr(0, 100);
  }
}

}  // namespace
}  // namespace quorel::ds
