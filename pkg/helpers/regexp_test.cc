#include "helpers/regexp.h"

#include <gtest/gtest.h>

#include "helpers/patterns.h"

namespace quorel::helpers {
namespace {

using Groups = std::vector<std::string>;

TEST(Regexp, CompileErrorsReadLikeThePeers) {
  auto r = Regexp::Compile("(qg[0-9]*");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "error parsing regexp: missing closing ): `(qg[0-9]*`");
  r = Regexp::Compile("a**");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "error parsing regexp: invalid nested repetition operator: `**`");
  Regexp empty;
  EXPECT_FALSE(empty.MatchString(""));
  EXPECT_EQ(empty.ReplaceAllString("abc", "x"), "abc");
}

TEST(RegexpDeathTest, MustCompileEndsTheProcess) {
  EXPECT_EXIT(Regexp::MustCompile("(qg"), testing::ExitedWithCode(2), "regexp: Compile\\(\"\\(qg\"\\): error parsing regexp");
}

TEST(Regexp, FindAllSkipsAnEmptyMatchRightAfterAMatch) {
  Regexp re = Regexp::MustCompile("a*");
  std::vector<Groups> want = {{""}, {"aaa"}, {""}};
  EXPECT_EQ(re.FindAllStringSubmatch("baaac"), want);
  EXPECT_EQ(re.FindAllStringSubmatch("baaac", 2).size(), 2u);
  EXPECT_TRUE(re.FindAllStringSubmatch("baaac", 0).empty());
  EXPECT_EQ(re.ReplaceAllString("baaac", "X"), "XbXcX");
}

TEST(Regexp, LaterSearchesKeepTheTextBeforeThemAsContext) {
  // "^" must not match where a later search starts, only at the text's
  // start (or after a line feed with (?m)).
  EXPECT_EQ(Regexp::MustCompile("^a").FindAllStringSubmatch("aa").size(), 1u);
  EXPECT_EQ(Regexp::MustCompile("(?m)^a").FindAllStringSubmatch("a\na\nba").size(), 2u);
  EXPECT_EQ(Regexp::MustCompile(R"(\bx)").ReplaceAllString("x xx", "y"), "y yx");
}

TEST(Regexp, InvalidUTF8BytesAreCharacters) {
  // Each byte outside a valid sequence reads as one U+FFFD: "." and negated
  // classes match it, and what a match returns holds the original bytes.
  const std::string bad = "a\xff\xc3" "b";  // a stray byte, a cut-off sequence
  EXPECT_TRUE(Regexp::MustCompile("^a..b$").MatchString(bad));
  EXPECT_FALSE(Regexp::MustCompile("^a.b$").MatchString(bad));
  EXPECT_EQ(Regexp::MustCompile("a([^x]+)b").FindStringSubmatch(bad), (Groups{bad, "\xff\xc3"}));
  EXPECT_EQ(SharedPatterns().NameCleanup.ReplaceAllString("x\xfe y\xe9", "-"), "x-y-");
  EXPECT_EQ(Regexp::MustCompile(".").FindAllStringSubmatch("\xffé\x80").size(), 3u);
  EXPECT_EQ(Regexp::MustCompile("é").FindString("\xff\xc3\xa9"), "é");
  EXPECT_EQ(SharedPatterns().QTCCompiler.FindStringSubmatch("QCC-compiler:\nfile \xe9" "t\xe9\nRunning QCC").at(1),
            "\nfile \xe9" "t\xe9\n");
  // A stray byte after a run of ASCII, wherever it falls in the run.
  for (size_t at : {7, 8, 9, 15, 16, 23}) {
    const std::string s = std::string(at, 'a') + "\xff" + "b";
    EXPECT_TRUE(Regexp::MustCompile("^a*.b$").MatchString(s)) << at;
    EXPECT_FALSE(Regexp::MustCompile("^a*b$").MatchString(s)) << at;
  }
  // Later searches start where the previous match ended, also after a mapped byte.
  EXPECT_EQ(Regexp::MustCompile("b").ReplaceAllString("\xff" "b\xff" "b", "c"), "\xff" "c\xff" "c");
}

TEST(Regexp, ReplacementTemplates) {
  Regexp re = Regexp::MustCompile(R"((?P<k>\w+)=(\w+))");
  struct Case {
    const char* repl;
    const char* want;
  } cases[] = {
      {"$2=$1", "b=a c"},     {"${k}!", "a! c"},  {"$k!", "a! c"},
      {"$1x", " c"},          // "$1x" names a group "1x", which does not exist
      {"${1}x", "ax c"},      {"$$1", "$1 c"},    {"cost $", "cost $ c"},
      {"${1", "${1 c"},       {"$9", " c"},       {"", " c"},
  };
  for (const auto& c : cases) EXPECT_EQ(re.ReplaceAllString("a=b c", c.repl), c.want) << c.repl;
  EXPECT_EQ(re.SubexpIndex("k"), 1);
  EXPECT_EQ(re.SubexpIndex("nope"), -1);
  EXPECT_EQ(re.NumSubexp(), 2);
  // A group that took no part gives "".
  Regexp alt = Regexp::MustCompile("(a)|(b)");
  EXPECT_EQ(alt.FindStringSubmatch("b"), (Groups{"b", "", "b"}));
  EXPECT_EQ(alt.ReplaceAllString("ab", "[$1$2]"), "[a][b]");
}

TEST(SharedPatterns, MatchWhatTheirUsersRelyOn) {
  const Patterns& p = SharedPatterns();
  struct Case {
    const Regexp& re;
    std::string text;
    bool match;
  } cases[] = {
      {p.FQDN, "a.b-c.d", true},         {p.FQDN, "a", true},
      {p.FQDN, "-a.b", false},           {p.FQDN, "a..b", false},
      {p.FQDN, "a_b.c", false},          {p.FQDN, "a.b.", false},
      {p.FQDN, "a.b\n", false},          {p.SNILabel, "_acme", true},
      {p.SNILabel, "a-", false},         {p.SNILabel, std::string(63, 'a'), true},
      {p.SNILabel, std::string(64, 'a'), false},
      {p.AbsPath, "/etc/quorel/secret", true},
      {p.AbsPath, "/a/b.c-d_e/", true},  {p.AbsPath, "a/b", false},
      {p.AbsPath, "/", false},           {p.AbsPath, "/a b", false},
      {p.TagName, "edge_1-x", true},     {p.TagName, "_x", false},
      {p.TagName, "é", false},           {p.INISection, "a-_.b", true},
      {p.INISection, "a", true},         {p.INISection, "a-", false},
      {p.PlainName, "node-1", true},     {p.PlainName, "node_1", false},
      {p.DynamicBackendCounter, "QBE.xhopkit.d1.(10.0.0.1).req", true},
      {p.DynamicBackendCounter, "QBE.d1.(x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.re.MatchString(c.text), c.match) << c.re.String() << " " << c.text;
}

TEST(SharedPatterns, GroupsAndReplacements) {
  const Patterns& p = SharedPatterns();
  struct Case {
    const Regexp& re;
    std::string text;
    std::string group1;
  } cases[] = {
      {p.QTCCompiler, "x QCC-compiler:\nbad thing\nline 3\nRunning QCC y", "\nbad thing\nline 3\n"},
      {p.QTCMessage, "head\nMessage:\nfirst\nsecond\n\ntail", "first\nsecond"},
      {p.QTCUnreadableFile, "Unable to read file '/tmp/q/main.qcl' (x)", "/tmp/q/main.qcl"},
      {p.QTCCLI106, "prev\n**   v1    0.123 CLI    106 <Message from QCC>", "Message from QCC"},
      {p.QTCCLI300, "**  v1 0.5 CLI 300 <bad>", "bad"},
      {p.ModuleFile, "/usr/lib/quorel/libqmod_std.so.1", "std.so"},
      {p.VersionSuffix, "quoreld (quorel-plus-7.2.1r3 revision abc)", "7.2.1r3"},
      {p.ChildState, "Child in state running", "running"},
      {p.S3Counter, "s3.store.(a.b).req", "s3.store."},
      {p.DirectorCounter, "mixkit.dir.(1.2.3.4).req", "mixkit.dir"},
  };
  for (const auto& c : cases) {
    auto m = c.re.FindStringSubmatch(c.text);
    ASSERT_GE(m.size(), 2u) << c.re.String();
    EXPECT_EQ(m[1], c.group1) << c.re.String();
  }
  EXPECT_EQ(p.DirectorCounter.FindStringSubmatch("mixkit.dir.(1.2.3.4).req")[2], ".(1.2.3.4)");
  EXPECT_TRUE(p.ChildState.FindStringSubmatch("Child in state running\n").empty());

  // The last banner line that matches gives the version.
  auto all = p.VersionBanner.FindAllStringSubmatch("banner\nquorel-plus-v7.2.1 r1\r\nquorel-6.0.0\nother\n");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0][1], "plus-v7.2.1 r1\r");
  EXPECT_EQ(all[1][1], "6.0.0");

  EXPECT_EQ(p.QTCCLIReceive.ReplaceAllString("**** v1 0.2 CLI RX|line one\n** CLI RX|two", ""), "line one\ntwo");
  EXPECT_EQ(p.GroupProgramParts.ReplaceAllString("qcl.qg12_abc_3.x.qg4_d_5.req", "$1"), "qcl.qg12.x.qg4.req");
  EXPECT_EQ(p.GroupProgramInText.ReplaceAllString("qcl.qg12_abc_3.x.qg4_d_5.req", "$1"), "qg4_d_5");
  EXPECT_EQ(p.BusURLPassword.ReplaceAllString("nats://user:secret@host:4222", "${1}${2}[hidden]${4}"),
            "nats://user:[hidden]@host:4222");
  EXPECT_EQ(p.BusURLPassword.ReplaceAllString("tls://u:p@h", "${1}${2}[hidden]${4}"), "tls:[hidden]@h");
  EXPECT_EQ(p.BusURLPassword.ReplaceAllString("nats://host:4222", "${1}${2}[hidden]${4}"), "nats://host:4222");
  EXPECT_EQ(p.NameCleanup.ReplaceAllString("my app__1!", "-"), "my-app-1-");
}

}  // namespace
}  // namespace quorel::helpers
