/*
 * Drives the ini reader through its public calls and compares results and error texts exactly. A
 * table of file texts goes through Parse, each row with its own Reader, so no row depends on
 * another. Separate tests then cover the spelling of names, the lookup errors and Load with real
 * paths under /tmp, where one Reader is reused on purpose.
 */
#include "ini/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace quorel::ini {
namespace {

// One lookup: section and key are passed to GetItem as spelled here, so a row can ask for "AGENT"
// where its text says "[Agent]".
struct Want {
  std::string section, key, value;
};

// A row that expects an error must leave items empty, since lookups after a rejected parse find
// nothing.
struct Case {
  std::string name;
  std::string text;
  std::string err;          // expected parse error, empty for success
  std::vector<Want> items;  // items that must be found
};

TEST(Reader, Grammar) {
  const std::vector<Case> cases = {
      {"empty file", "", "", {}},
      {"only comments", "# a\n; b\n\n   # c\n", "", {}},
      {"items before a header go to global",
       "hb-rate = 5s\n[agent]\nlog = debug\n",
       "",
       {{"global", "hb-rate", "5s"}, {"agent", "log", "debug"}}},
      {"case-insensitive keys and sections", "[Agent]\nHB-RATE = 4s\n", "", {{"agent", "hb-rate", "4s"}, {"AGENT", "Hb-Rate", "4s"}}},
      {"white space and CRLF trimmed, value kept as written",
       "  [ agent ]  \r\n  key  =  a = \"b\" \\n  \r\n",
       "",
       {{"agent", "key", "a = \"b\" \\n"}}},
      {"an overlong encoding is no white space", "[agent]\nk = v\xC0\xA0\n", "", {{"agent", "k", "v\xC0\xA0"}}},
      {"no comment stripping at the end of a value", "[agent]\nlog = debug # comment\n", "", {{"agent", "log", "debug # comment"}}},
      {"empty value and empty key", "[agent]\nk =\n= v\n", "", {{"agent", "k", ""}, {"agent", "", "v"}}},
      {"valid name with . - _", "[a.b-c_d]\nk=v\n", "", {{"a.b-c_d", "k", "v"}}},
      {"last line without newline", "[agent]\nk=v", "", {{"agent", "k", "v"}}},
      {"implicit global then header global", "k=v\n[global]\n", "Duplicate section names not allowed: [global]", {}},
      {"duplicate sections differing in case", "[Agent]\n[agent]\n", "Duplicate section names not allowed: [agent]", {}},
      {"blank inside a section name", "[my agent]\n", "Invalid section name [my agent]. Only alphanumerics are allowed", {}},
      {"name starting with a dash", "[-agent]\n", "Invalid section name [-agent]. Only alphanumerics are allowed", {}},
      {"name ending with a dash", "[agent-]\n", "Invalid section name [agent-]. Only alphanumerics are allowed", {}},
      {"empty section name", "[ ]\n", "Invalid section name []. Only alphanumerics are allowed", {}},
      {"upper-case name reported lower-cased", "[AG ENT]\n", "Invalid section name [ag ent]. Only alphanumerics are allowed", {}},
      {"single word after valid sections", "[agent]\nk=v\n[global]\nx=y\n  word  \n",
       "No valid key-value separator found here: word", {}},
      {"unclosed header", "[agent\n", "No valid key-value separator found here: [agent", {}},
      {"duplicate item", "[Agent]\nLog=a\nlog=b\n", "Duplicate item log in section [agent]", {}},
      {"duplicate item in implicit global", "a=1\nA=2\n", "Duplicate item a in section [global]", {}},
  };
  for (const auto& c : cases) {
    // All rows share the same checks, so a failure needs the row's name to be traced.
    SCOPED_TRACE(c.name);
    Reader r = New();
    Error err = r.Parse(c.text);
    EXPECT_EQ(err.Text(), c.err);
    for (const auto& w : c.items) {
      auto item = r.GetItem(w.section, w.key);
      // Must stop the test here, because item is dereferenced next.
      ASSERT_TRUE(item.has_value()) << item.error().Text();
      EXPECT_EQ(item->Value, w.value);
    }
    if (!c.err.empty()) {
      // A rejected file leaves nothing behind, not even what came before the error.
      EXPECT_FALSE(r.Get("agent").has_value());
      // Matters most for "single word after valid sections": both sections are complete before
      // "word" fails, so partial results would show up here.
      EXPECT_FALSE(r.Get("global").has_value());
    }
  }
}

TEST(Reader, NamesAsWrittenAndLookupErrors) {
  Reader r = New();
  ASSERT_FALSE(r.Parse("x = 1\n[Agent]\n HB-Rate = 3s\n"));
  auto g = r.Get("GLOBAL");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Name, "global");
  auto a = r.Get("agent");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Name, "Agent");
  ASSERT_EQ(a->Content.size(), 1u);
  EXPECT_EQ(a->Content.at("hb-rate").Name, "HB-Rate");

  EXPECT_EQ(r.Get("Router").error().Text(), "Section router not found");
  // With section and key both missing, the section is the one reported.
  EXPECT_EQ(r.GetItem("Router", "X").error().Text(), "Section router not found");
  EXPECT_EQ(r.GetItem("Agent", "Log").error().Text(), "Item log not found in section agent");
}

TEST(Reader, Load) {
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char dir[] = "/tmp/ini_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/agent.conf";
  {
    // The inner block closes the stream, which flushes the text to disk before Load reads it.
    std::ofstream f(path);
    f << "[agent]\nlog = info\n";
  }
  Reader r = New();
  ASSERT_FALSE(r.Load(path));
  EXPECT_EQ(r.GetItem("agent", "log")->Value, "info");

  // The reader still holds the file loaded above, so the next check proves that a failed Load
  // drops earlier content.
  EXPECT_EQ(r.Load(std::string(dir) + "/missing").Text(), std::string("open ") + dir + "/missing: no such file or directory");
  EXPECT_FALSE(r.Get("agent").has_value());
  // A directory can be opened for reading and fails only at the read, hence "read" instead of
  // "open".
  EXPECT_EQ(r.Load(dir).Text(), std::string("read ") + dir + ": is a directory");
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace quorel::ini
