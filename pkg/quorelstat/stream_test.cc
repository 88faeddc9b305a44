#include "quorelstat/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quorel::quorelstat::detail {
namespace {

// Walks a whole value the way the reader does: objects through
// BeginObject/NextMember, everything else through ReadRaw.
bool Walk(JsonStream& js, std::vector<std::string>& names, int depth = 0) {
  if (js.Peek() == JsonStream::Kind::Object && depth < 3) {
    if (!js.BeginObject()) return false;
    bool first = true;
    std::string name;
    while (js.NextMember(first, name)) {
      names.push_back(name);
      if (!Walk(js, names, depth + 1)) return false;
    }
    return !js.Err();
  }
  std::string_view raw;
  return js.ReadRaw(raw);
}

// Accepts exactly one value followed by white space only, like a strict
// document parser.
bool Accepts(std::string_view text, std::vector<std::string>* names = nullptr) {
  JsonStream js(text);
  std::vector<std::string> n;
  if (!Walk(js, n)) return false;
  if (js.Peek() != JsonStream::Kind::End) return false;
  if (names) *names = n;
  return true;
}

TEST(JsonStream, SyntaxTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string err;  // part of the error text
  };
  const std::vector<Case> cases = {
      {R"({})", true, ""},
      {R"( { "a" : 1 , "b" : [1, 2.5e-3, -0, "x", true, false, null, {}] } )", true, ""},
      {R"({"a":{"b":{"c":[[[]]]}}})", true, ""},
      {R"({"a":1e999})", true, ""},  // a token of any size; its conversion is the caller's
      {"{\"a\":\"\xff\"}", true, ""},
      {"", false, "unexpected EOF"},
      {R"({"a":1)", false, "unexpected EOF"},
      {R"({"a":"abc)", false, "unexpected EOF"},
      {R"({"a")", false, "unexpected EOF"},
      {R"({"a":1,})", false, "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", false, "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", false, "invalid character '\"' after object key:value pair"},
      {R"({"a":[1 2]})", false, "invalid character '2' after array element"},
      {R"({"a":[1,]})", false, "invalid character ']' looking for beginning of value"},
      {R"({"a":01})", false, "invalid character '1' after object key:value pair"},
      {R"({"a":-})", false, "invalid character '}' in numeric literal"},
      {R"({"a":1.})", false, "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e})", false, "invalid character '}' in exponent of numeric literal"},
      {R"({"a":+1})", false, "invalid character '+' looking for beginning of value"},
      {R"({"a":tru})", false, "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":nul})", false, "in literal null (expecting 'l')"},
      {R"({"a":"\x"})", false, "invalid character 'x' in string escape code"},
      {R"({"a":"\u12g4"})", false, "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":\"x\ny\"}", false, "invalid character '\\n' in string literal"},
      {R"({'a':1})", false, "invalid character '\\'' looking for beginning of object key string"},
      {R"([1])", true, "invalid character '[' looking for beginning of object"},
      {R"({"a":1}})", false, ""},  // trailing text (refused by Accepts only)
      {std::string(2000, '[') + std::string(2000, ']'), false, ""},
  };
  for (const auto& c : cases) {
    bool ok = Accepts(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!c.err.empty()) {
      JsonStream js2(c.text);
      if (js2.BeginObject()) {
        bool first = true;
        std::string name;
        while (js2.NextMember(first, name) && js2.Skip()) {
        }
      }
      ASSERT_TRUE(js2.Err()) << c.text;
      EXPECT_NE(js2.Err().Text().find(c.err), std::string::npos)
          << c.text << " -> " << js2.Err().Text();
    }
  }
  // Deep nesting is refused with its own error, not by running out of stack.
  const std::string nested(5000, '[');
  JsonStream deep(nested);
  EXPECT_FALSE(deep.Skip());
  EXPECT_EQ(deep.Err().Text(), "exceeded max depth");
}

TEST(JsonStream, StringDecoding) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      // Lone or mismatched surrogates become U+FFFD; the next escape stands alone.
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      // Invalid UTF-8: one U+FFFD per bad byte; valid sequences pass.
      {"\"a\xff\xfe" "b\"", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"\"\xC3\xA9\xE2\x82\"", "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(JsonStream::UnquoteRaw(c.raw, out)) << c.raw;
    EXPECT_EQ(out, c.want) << c.raw;
  }
  std::string out;
  EXPECT_FALSE(JsonStream::UnquoteRaw(R"("a" )", out));
  EXPECT_FALSE(JsonStream::UnquoteRaw("12", out));
}

// Strings of every length one after another, from every offset: their
// ends and escapes are found wherever they fall in the reader's scan.
TEST(JsonStream, StringsAtEveryOffset) {
  for (size_t pad = 0; pad < 64; ++pad) {
    std::string text = std::string(pad, ' ') + "{";
    std::vector<std::string> want;
    for (size_t len = 0; len < 140; ++len) {
      std::string raw(len, 'a'), plain(len, 'a');
      for (size_t i = 0; i < len; ++i) raw[i] = plain[i] = static_cast<char>('a' + (i + len) % 26);
      if (len % 3 == 1) {
        raw.insert(len / 2, "\\n");
        plain.insert(len / 2, "\n");
      } else if (len % 3 == 2) {
        raw.insert(len / 3, "\xC3\xA9");
        plain.insert(len / 3, "\xC3\xA9");
      }
      text += (len ? "," : "") + std::string("\"k\":\"") + raw + "\"";
      want.push_back(plain);
    }
    text += "}";
    JsonStream js(text);
    ASSERT_TRUE(js.BeginObject());
    bool first = true;
    std::string_view name, value;
    std::string nameBuf, valueBuf;
    size_t i = 0;
    while (js.NextMember(first, name, nameBuf)) {
      ASSERT_TRUE(js.ReadString(value, valueBuf)) << js.Err().Text();
      ASSERT_LT(i, want.size());
      EXPECT_EQ(name, "k");
      EXPECT_EQ(value, want[i]) << "pad " << pad << " string " << i;
      ++i;
    }
    EXPECT_FALSE(js.Err()) << js.Err().Text();
    EXPECT_EQ(i, want.size());
  }
  // A control byte is refused at its own offset, wherever it falls.
  for (size_t at = 60; at < 140; ++at) {
    std::string text = "[\"" + std::string(200, 'x') + "\"]";
    text[at] = '\t';
    JsonStream js(text);
    EXPECT_FALSE(js.Skip());
    EXPECT_EQ(js.Err().Text(), "invalid character '\\t' in string literal (offset " + std::to_string(at) + ")");
  }
}

// The reader must agree with a strict JSON parser on which texts are JSON,
// and decode names the same, except where it is deliberately lenient:
// numbers that overflow a double, invalid UTF-8 and lone surrogates.
TEST(JsonStream, AgreesWithStrictParser) {
  const std::vector<std::string> seeds = {
      R"({"MAIN.uptime":{"description":"Child process uptime","flag":"c","format":"d","value":12},"ts":"2024-01-01T00:00:00"})",
      R"({"a\u00e9\n":[1,-2.5E+3,0.0,{"x":null,"y":[true,false]}],"b":"\"q\\"})",
      R"({ "k" : { "value" : "42.5" , "flag" : "g" } , "l" : [ ] , "m" : { } })",
  };
  const std::string alphabet = "{}[]:,\"\\/0123456789.-+eEtrufalsn xu\t\n";
  // An exponent of three digits or more may overflow a double.
  auto bigExp = [](const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != 'e' && s[i] != 'E') continue;
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      size_t k = j;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      if (k - j >= 3) return true;
    }
    return false;
  };
  std::mt19937 rng(12345);
  int compared = 0;
  for (int iter = 0; iter < 8000; ++iter) {
    std::string s = seeds[iter % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        default: if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    if (bigExp(s) || s.find("\\ud") != std::string::npos ||
        s.find("\\uD") != std::string::npos) {
      continue;
    }
    std::vector<std::string> names;
    bool mine = Accepts(s, &names);
    auto doc = nlohmann::json::parse(s, nullptr, false);
    bool theirs = !doc.is_discarded();
    ASSERT_EQ(mine, theirs) << s;
    ++compared;
    if (mine && doc.is_object()) {
      for (const auto& [k, v] : doc.items()) {
        EXPECT_NE(std::find(names.begin(), names.end(), k), names.end()) << s << " key " << k;
      }
    }
  }
  EXPECT_GT(compared, 4000);
}

}  // namespace
}  // namespace quorel::quorelstat::detail
