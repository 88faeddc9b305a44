/*
 * Tests how counter JSON is sorted into global, program and accounting entries, and how the tool
 * that prints it is run. The parsing tests build their input with C and Obj, pass it to ParseStat
 * and compare Dump of the result with Lines of the expected entries; both sides are sorted, so
 * storage order plays no part. The fetching tests write a shell script that stands in for the tool
 * into a temporary directory, then check the arguments it received, the parsed data and the error
 * texts. The filters are shared by the whole process, so the parsing tests call Init before they
 * install their own, and the fixture does so in SetUp.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/textform.h"
#include "quorelstat/internal.h"
#include "quorelstat/hungtool_test.h"
#include "quorelstat/quorelstat.h"

namespace quorel::quorelstat {
namespace {

// One counter member: "name":{"description":..,"flag":..,"format":"i","value":raw}.
std::string C(const std::string& name, const std::string& flag, const std::string& raw,
              const std::string& descr = "d") {
  // raw goes in verbatim, so a case can pass a number, null, an object or a quoted text. Nothing
  // is escaped, so a quote in name or descr would break the JSON.
  return "\"" + name + "\":{\"description\":\"" + descr + "\",\"flag\":\"" + flag +
         "\",\"format\":\"i\",\"value\":" + raw + "}";
}

// Keeps the members in the order given, repeated names included. The merging cases need that, as a
// map would lose the second "M.c".
std::string Obj(const std::vector<std::string>& members) {
  std::string s = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) s += ",";
    s += members[i];
  }
  return s + "}";
}

// A StatData as sorted lines: "G name=v", "Q prog" / "Q prog name=v",
// "A group domain" / "A group domain name=v".
std::string Dump(const StatData& d) {
  std::vector<std::string> lines;
  auto line = [](const std::string& head, const Counter& c) {
    return head + std::string(c.Name) + "=" + text::FormatFloatV(c.Value);
  };
  for (const Counter c : d.Global()) lines.push_back(line("G ", c));
  for (size_t i = 0; i < d.ProgramCount(); ++i) {
    const ProgramCounters p = d.Program(i);
    const std::string head = "Q " + std::string(p.Name);
    // The bare head is listed even without counters, so that an entry which exists but had its
    // counters filtered out shows up, as "Q prog1" does in the first sorting case.
    lines.push_back(head);
    for (const Counter c : p.Counters) lines.push_back(line(head + " ", c));
  }
  for (size_t i = 0; i < d.AccountingCount(); ++i) {
    const DomainCounters dom = d.Accounting(i);
    const std::string head = "A " + std::to_string(dom.Group) + " " + std::to_string(dom.Domain);
    lines.push_back(head);
    for (const Counter c : dom.Counters) lines.push_back(line(head + " ", c));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Brings expected lines into the form Dump returns, so a table can list them in input order. The
// argument is a copy because it is sorted in place.
std::string Lines(std::vector<std::string> l) {
  std::sort(l.begin(), l.end());
  std::string out;
  for (const auto& s : l) out += s + "\n";
  return out;
}

// One row of the sorting table: filters and domainStats go to AddFilters, json to ParseStat, and
// want holds lines as Dump writes them, in whatever order reads best. The text in what labels a
// failure.
struct SortCase {
  std::string what;
  std::vector<std::string> filters;
  bool domainStats;
  std::string json;
  std::vector<std::string> want;
};

TEST(ParseStat, SortingTable) {
  // Shared by four rows, so that the filters and the domain switch alone make the difference.
  // Group 3 and its domain 7 get their entries even where no counter of theirs passes.
  const std::string accg = Obj({
      C("ACCG.qg_3.total.client_req_count", "c", "10"),
      C("ACCG.qg_3.dom_7.client_req_count", "c", "4"),
      C("ACCG.qg_3.web.hits", "c", "2"),
  });
  // In the merging rows the flag decides what two values under one cleaned name become: 5 and 7
  // give the sum 12 for "c", 4 and 8 give the mean 6 for "g" and the later value 8 for "d", while
  // 0 and 3 give 1 for "q". A program keeps its full name, but its counter is stored and filtered
  // under the reduced one: VBE.qg12_abc_3.hits becomes VBE.qg12.hits below qg12_abc_3.
  const std::vector<SortCase> cases = {
      {"no filter: only the empty entries",
       {}, false,
       Obj({C("MAIN.a", "c", "1"), C("QBE.prog1.x", "c", "2"), C("VBE.qg12_abc_3.hits", "c", "5")}),
       {"Q prog1"}},
      {"no filter, accounting entries exist", {}, true, accg, {"A 3 0", "A 3 7"}},
      {"star lets everything through",
       {"*"}, false,
       Obj({C("MAIN.a", "c", "1"), C("QBE.prog1.x.y", "c", "2"), C("ACCG.qg_1.total.n", "c", "3"),
            C("VBE.qg12_abc_3.hits", "c", "5")}),
       {"G MAIN.a=1", "Q prog1", "Q prog1 x.y=2", "A 1 0", "A 1 0 n=3", "Q qg12_abc_3",
        "Q qg12_abc_3 VBE.qg12.hits=5"}},
      {"exact filter in any case; MAIN.* does not match XMAIN",
       {"MAIN.cache_hit", "MAIN.*"}, false,
       Obj({C("main.CACHE_HIT", "c", "1"), C("XMAIN.a", "c", "2"), C("MAIN.b", "c", "3")}),
       {"G main.CACHE_HIT=1", "G MAIN.b=3"}},
      {"only ASCII letters fold, in every eight bytes and the tail",
       {"MAIN.a\u00dabcdefghij", "MAIN.\u00c1bcdefgh"}, false,
       Obj({C("MAIN.A\u00daBCDEFGHIJ", "c", "1"), C("MAIN.a\u00fabcdefghij", "c", "2"),
            C("MAIN.\u00e1bcdefgh", "c", "3"), C("MAIN.\u00c1BCDEFGH", "c", "4")}),
       {"G MAIN.A\u00daBCDEFGHIJ=1", "G MAIN.\u00c1BCDEFGH=4"}},
      {"domain stats on: the domain counter is stored", {"ACCG.*.total.client_req_count"}, true, accg,
       {"A 3 0", "A 3 0 client_req_count=10", "A 3 7", "A 3 7 client_req_count=4"}},
      {"domain stats off: only the total", {"ACCG.*.total.client_req_count"}, false, accg,
       {"A 3 0", "A 3 0 client_req_count=10", "A 3 7"}},
      {"another accounting key goes to domain 0 with its key", {"ACCG.*.web.*"}, false, accg,
       {"A 3 0", "A 3 0 web.hits=2", "A 3 7"}},
      {"accounting keys and malformed names",
       {"*"}, false,
       Obj({C("ACCG.qg_5.dom_abc.n", "c", "1"), C("ACCG.qg_5.dom_0.n", "c", "2"),
            C("ACCG.qg_5.dom_.n", "c", "3"), C("ACCG.qg_5.dom_12.n", "c", "4"),
            C("ACCG.qg5.total.n", "c", "9"), C("ACCG.qg_x.total.n", "c", "9"),
            C("ACCG.qg_5.total.n.more", "c", "9"), C("ACCG.qg_5.total", "c", "9"),
            C("ACCG.ns_a_6.total.n", "c", "9")}),
       {"A 5 0", "A 5 0 dom_abc.n=1", "A 5 0 dom_0.n=2", "A 5 0 dom_.n=3", "A 5 12",
        "A 5 12 n=4"}},
      {"merging by flag after cleaning",
       {"*"}, false,
       Obj({C("s3.A.(B).c", "c", "5"), C("s3.A.(C).c", "c", "7"),
            C("s3.A.(B).g", "g", "4"), C("s3.A.(C).g", "g", "8"),
            C("s3.A.(B).q0", "q", "0"), C("s3.A.(C).q0", "q", "0"),
            C("s3.A.(B).q1", "q", "0"), C("s3.A.(C).q1", "q", "3"),
            C("s3.A.(B).o", "d", "4"), C("s3.A.(C).o", "d", "8"),
            C("mixkit.D.(x).y", "c", "1"), C("mixkit.D.(z).y", "c", "2"),
            C("MAIN.odd(1)", "c", "6")}),
       {"G s3.A.c=12", "G s3.A.g=6", "G s3.A.q0=0", "G s3.A.q1=1", "G s3.A.o=8",
        "G mixkit.D.y=3", "G MAIN.odd(1)=6"}},
      {"merging inside programs and accounting",
       {"*"}, false,
       Obj({C("VBE.qg4_aa_1.n", "c", "1"), C("VBE.qg4_aa_1.n", "c", "2"),
            C("X.qg1_a_1.qg2_b_2.n", "g", "4"), C("ACCG.qg_1.total.n", "c", "1"),
            C("ACCG.qg_1.total.n", "c", "5"), C("QBE.p.n", "g", "2"), C("QBE.p.n", "g", "4")}),
       {"Q qg4_aa_1", "Q qg4_aa_1 VBE.qg4.n=3", "Q qg2_b_2", "Q qg2_b_2 X.qg1.qg2.n=4", "A 1 0",
        "A 1 0 n=6", "Q p", "Q p n=3"}},
      {"program names are reduced before the filter",
       {"VBE.qg4.n"}, false, Obj({C("VBE.qg4_aa_1.n", "c", "1"), C("VBE.qg4_bb_2.m", "c", "1")}),
       {"Q qg4_aa_1", "Q qg4_aa_1 VBE.qg4.n=1"}},
      {"bitmaps, skipped counters and scalars",
       {"*"}, false,
       "{\"timestamp\":\"2024-05-01T10:00:00\",\"list\":[1,2]," +
           C("MAIN.bits", "b", "255") + "," + C("", "c", "1") + "," +
           C("VBE.hopkit.be1.(10.0.0.1).req", "c", "1") + "," + C("QBE.short", "c", "1") + "," +
           C("MAIN.n", "c", "1") + "}",
       {"G MAIN.n=1"}},
      {"values",
       {"*"}, false,
       Obj({C("V.str", "c", R"("42.5")"), C("V.null", "c", "null"), C("V.nan", "c", R"("NaN")"),
            C("V.inf", "c", R"("-Inf")"), C("V.big", "c", "1e999"), C("V.true", "c", "true"),
            C("V.obj", "c", R"({"a":1})"), C("V.arr", "c", "[1]"), C("V.blank", "c", R"(" 7 ")"),
            C("V.empty", "c", R"("")"), C("V.neg", "c", "-3.5e2"), C("V.huge", "c", "12345678901234567890"),
            C("V.esc", "c", R"("\u0034\u0032")"),
            "\"V.none\":{\"flag\":\"c\"}"}),
       {"G V.str=42.5", "G V.null=0", "G V.nan=0", "G V.inf=0", "G V.big=0", "G V.true=0",
        "G V.obj=0", "G V.arr=0", "G V.blank=0", "G V.empty=0", "G V.neg=-350",
        "G V.huge=1.2345678901234567e+19", "G V.esc=42", "G V.none=0"}},
      {"sums that overflow are stored as 0",
       {"*"}, false, Obj({C("M.c", "c", "1.7e308"), C("M.c", "c", "1.7e308")}), {"G M.c=0"}},
      {"member names in any case; unknown members skipped",
       {"*"}, false,
       R"({"MAIN.m":{"Description":"x","FLAG":"c","Format":"i","VALUE":5,"extra":{"n":[1]}},)"
       R"("MAIN.m":{"VaLuE":"2","flag":"c"}})",
       {"G MAIN.m=7"}},
  };
  for (const auto& c : cases) {
    // Filters add up over calls of AddFilters, so without this the "*" of one row would let
    // everything through in the rows after it.
    Init();
    AddFilters(c.domainStats, c.filters);
    auto r = ParseStat(c.json, false);
    // A failed parse ends the test, since there is no Data to look at; a wrong result is reported
    // and the next row still runs.
    ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
    EXPECT_EQ(Dump(r->Data), Lines(c.want)) << c.what;
  }
  Init();
}

TEST(ParseStat, Descriptions) {
  Init();
  const std::string json = Obj({
      C("MAIN.bits", "b", "1", "bitmap"),
      C("MAIN.uptime", "c", "1", "first"),
      C("QBE.p.uptime", "g", "1", "second"),
      C("s3.A.(B).hits", "c", "1", "cleaned"),
      C("VBE.hopkit.be.(x).gone", "c", "1", "skipped"),
      C("plain", "c", "1", "no dot"),
      R"("MAIN.nulls":{"description":null,"flag":"c","format":null,"value":1})",
  });
  auto r = ParseStat(json, false);
  ASSERT_TRUE(r) << r.error().Text();
  // Each row is the name after the last dot, then description, flag and format. MAIN.uptime and
  // QBE.p.uptime share the name "uptime", and the first one seen stays. The bitmap keeps its
  // description although sorting skips its value, and a null text reads as empty.
  Descriptions want = {
      {"bits", "bitmap", "b", "i"},
      {"uptime", "first", "c", "i"},
      {"hits", "cleaned", "c", "i"},
      {"plain", "no dot", "c", "i"},
      {"nulls", "", "c", ""},
  };
  EXPECT_EQ(r->Descr, want);
  // Nothing passes the empty filter, but the descriptions are there.
  EXPECT_TRUE(r->Data.Global().empty());
}

TEST(ParseStat, GlobalOnly) {
  Init();  // no filter: global-only ignores it
  const std::string json = Obj({
      C("MAIN.bits", "b", "3"), C("QBE.p.n", "c", "1"), C("ACCG.qg_1.total.n", "c", "2"),
      C("s3.A.(B).c", "c", "5"), C("s3.A.(C).c", "c", "7"), C("VBE.hopkit.be.(x).r", "c", "1"),
      C("V.nan", "c", R"("nan")"),
  });
  auto r = ParseStat(json, true);
  ASSERT_TRUE(r) << r.error().Text();
  // Full names stay, with no split into programs or accounting, and the bitmap is kept here. Names
  // are still cleaned, but values are not merged: of 5 and 7 for s3.A.c the later 7 remains, where
  // the sorting table gets 12.
  EXPECT_EQ(Dump(r->Data), Lines({"G MAIN.bits=3", "G QBE.p.n=1", "G ACCG.qg_1.total.n=2",
                                  "G s3.A.c=7", "G V.nan=0"}));
  EXPECT_TRUE(r->Descr.empty());
}

TEST(ParseStat, MalformedOutputFailsWhole) {
  struct Case {
    std::string json, err;
  };
  // err is a piece of the expected message, not all of it. The cut at 30 bytes falls just behind
  // the opening quote of "flag", so the input ends inside a member name. The row with FLAG shows
  // that the message repeats the member name as the input spells it.
  const std::vector<Case> cases = {
      {"", "unexpected EOF"},
      {"[]", "looking for beginning of object"},
      {Obj({C("MAIN.a", "c", "1")}).substr(0, 30), "unexpected EOF"},
      {"{" + C("MAIN.a", "c", "1") + ",}", "looking for beginning of object key string"},
      {R"({"MAIN.a":{"description":5,"value":1}})", "counter \"MAIN.a\": description is not a text"},
      {R"({"MAIN.a":{"FLAG":true,"value":1}})", "counter \"MAIN.a\": FLAG is not a text"},
      {R"({"MAIN.a":{"format":["x"],"value":1}})", "format is not a text"},
      {R"({"MAIN.a":{"value":1,}})", "looking for beginning of object key string"},
      {"warning: stale shm\n{}", "invalid character 'w' looking for beginning of object"},
  };
  Init();
  AddFilters(false, {"*"});
  for (const auto& c : cases) {
    auto r = ParseStat(c.json, false);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << c.json << " -> " << r.error().Text();
  }
  Init();
}

TEST(Helpers, CleanAndKeys) {
  struct Clean {
    std::string in, want;
  };
  // A parenthesised part goes together with the dot before it, so "mixkit.D.(x)" leaves no dot at
  // the end. A name that begins otherwise, as in the last row, keeps its parentheses.
  const std::vector<Clean> cleans = {
      {"MAIN.plain", "MAIN.plain"},
      {"s3.A.(B).C", "s3.A.C"},
      {"s3.A.(B).(C).D", "s3.A.(B).D"},  // greedy: the last parenthesised part goes
      {"mixkit.D.(x)", "mixkit.D"},
      {"mixkit.D.(x).y", "mixkit.D.y"},
      {"other.(x).y", "other.(x).y"},
  };
  for (const auto& c : cleans) EXPECT_EQ(detail::cleanCounterName(c.in), c.want) << c.in;

  auto a = detail::parseAccountingKey("ACCG.qg_12.dom_5.client_req_count");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->group, 12);
  // The key stays text at this point; the sorting table shows "dom_12" becoming domain 12, while
  // "dom_0" and "dom_abc" stay keys under domain 0.
  EXPECT_EQ(a->key, "dom_5");
  EXPECT_EQ(a->counter, "client_req_count");
  // Refused in turn: no counter after the key, a dot inside the counter, no underscore after "qg",
  // and a group that is not decimal. ParseStat leaves such names out of the result and does not
  // fail.
  EXPECT_FALSE(detail::parseAccountingKey("ACCG.qg_12.total"));
  EXPECT_FALSE(detail::parseAccountingKey("ACCG.qg_12.total.a.b"));
  EXPECT_FALSE(detail::parseAccountingKey("ACCG.qg12.total.a"));
  EXPECT_FALSE(detail::parseAccountingKey("ACCG.qg_0x1.total.a"));

  auto q = detail::parseQCLGroupKey("QBE.prog.a.b");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->program, "prog");
  // The name is split at the first dot after the program, so the counter may hold dots itself.
  // With nothing after the program there is no key, which is why QBE.short yields no entry.
  EXPECT_EQ(q->rest, "a.b");
  EXPECT_FALSE(detail::parseQCLGroupKey("QBE.prog"));
}

// A directory holding a fake "quorelstat" script; removed afterwards.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string fifo = testing::HungToolFifo(); !fifo.empty()) {
      // The starter of HungToolEndsWithTheAgent is killed before its
      // TearDown runs: it works in the directory of the test that started
      // it, which that test removes.
      dir_ = fifo.substr(0, fifo.rfind('/'));
      // Tells TearDown to leave the directory alone, as the test that made it is still using it.
      ownsDir_ = false;
    } else {
      // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/quorelstat-test-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    }
    Init();
    AddFilters(false, {"*"});
  }
  void TearDown() override {
    Init();
    // With an error code remove_all reports a failure there and does not throw out of TearDown.
    std::error_code ec;
    if (ownsDir_) std::filesystem::remove_all(dir_, ec);
  }
  // Writes the script body (after "#!/bin/sh") as dir/quorelstat.
  std::string Script(const std::string& body) {
    std::string path = dir_ + "/quorelstat";
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    // Linux refuses to execute a file that is still open for writing, so a named stream would have
    // to be closed before the script is run. A second call in one test replaces the script.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Fixture(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  // A file that does not exist reads as "", so a script that never ran fails the comparison of its
  // arguments.
  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Sets the program and leaves the other fields at their defaults; tests of the limits change
  // those afterwards.
  Tool At(const std::string& program) {
    Tool t;
    t.program = program;
    return t;
  }
  std::string dir_;
  bool ownsDir_ = true;
};

TEST_F(FetchTest, RunsTheToolAndSortsItsOutput) {
  std::string fx = Fixture("out.json", Obj({C("MAIN.a", "c", "1"), C("QBE.p.x", "g", "2")}));
  std::string args = dir_ + "/args";
  // printf repeats its format for each argument, so the "|" marks where one ends and "two words"
  // is seen to arrive unsplit. The ">" empties the file on each run, so a later check sees the
  // latest arguments alone.
  Script("printf '%s|' \"$@\" > " + args + "\ncat " + fx);

  auto r = FetchStat(At(dir_ + "/quorelstat"), "inst1", {"-x", "two words"}, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Read(args), "-j|-n|inst1|-x|two words|");
  EXPECT_EQ(Dump(r->Data), Lines({"G MAIN.a=1", "Q p", "Q p x=2"}));

  // No instance: no "-n".
  ASSERT_TRUE(FetchStat(At(dir_ + "/quorelstat"), "", {}, true));
  EXPECT_EQ(Read(args), "-j|");

  // Found on the PATH of the given environment.
  Tool t;
  // The search has to go on past a directory that does not exist. The system directories are there
  // for the script itself, which calls cat.
  t.env = {"PATH=/nonexistent:" + dir_ + ":/usr/bin:/bin"};
  r = FetchStat(t, "i", {}, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data.Global().Find("MAIN.a"), 1);
}

TEST_F(FetchTest, Failures) {
  // Non-zero exit: the combined output on one line, the cause wrapped.
  Script("echo 'Cannot open shared memory'\necho 'for instance x' >&2\nexit 3");
  auto r = FetchStat(At(dir_ + "/quorelstat"), "x", {}, false);
  ASSERT_FALSE(r);
  // The line break between the two lines is dropped without a space, hence "memoryfor". Standard
  // error is part of the text as well as standard output.
  EXPECT_EQ(r.error().Text(),
            "quorelstat failed(quorel instance: x), error: Cannot open shared memoryfor instance "
            "x(exit status 3))");
  EXPECT_EQ(r.error().Unwrap().Text(), "exit status 3");

  // A tool that is not there.
  r = FetchStat(At(dir_ + "/missing"), "x", {}, false);
  ASSERT_FALSE(r);
  // With no output to quote, the message goes straight to the cause in parentheses. The wording of
  // the cause is left open and the test asks just for its presence.
  EXPECT_TRUE(r.error().Text().starts_with("quorelstat failed(quorel instance: x), error: ("))
      << r.error().Text();
  EXPECT_TRUE(r.error().Unwrap());

  // A broken stream: exit 0, output cut in the middle.
  Script("printf '%s' '{\"MAIN.a\":{\"flag\":\"c\",\"value\":1},\"MAIN.b\":{\"fl'");
  r = FetchStat(At(dir_ + "/quorelstat"), "x", {}, false);
  ASSERT_FALSE(r);
  // MAIN.a was complete before the cut, yet the call fails as a whole instead of returning the
  // part it could read.
  EXPECT_NE(r.error().Text().find("unexpected EOF"), std::string::npos) << r.error().Text();

  // More output than accepted.
  Script("head -c 5000 /dev/zero");
  Tool small = At(dir_ + "/quorelstat");
  // The script writes 5000 bytes against a limit of 1000. The message must name the limit, not the
  // parse error that zero bytes would cause.
  small.max_output = 1000;
  r = FetchStat(small, "x", {}, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("exceeds 1000 bytes"), std::string::npos) << r.error().Text();
}

TEST_F(FetchTest, TimeLimitKillsTheTool) {
  // The tool and a child of its own keep running; both are ended at the limit.
  Script("echo started\nsleep 30 &\nsleep 30");
  Tool t = At(dir_ + "/quorelstat");
  t.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = FetchStat(t, "x", {}, false);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // What the tool printed before the limit is still quoted, followed by the limit as the cause.
  EXPECT_EQ(r.error().Text(),
            "quorelstat failed(quorel instance: x), error: started(timed out after 200ms))");
  // Far above the 200 ms limit, to allow for a slow machine, and far below the 30 seconds of the
  // sleeps.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The starter of HungToolEndsWithTheAgent: a reading of a tool that hangs.
TEST_F(FetchTest, HungToolStarter) {
  if (testing::HungToolFifo().empty()) GTEST_SKIP() << "runs as the starter of FetchTest.HungToolEndsWithTheAgent";
  // Script writes its own "#!/bin/sh" line, so the one at the start of the shared text is cut off
  // by its length; that text must begin with exactly this line.
  Script(std::string(testing::kHungToolScript.substr(std::string_view("#!/bin/sh\n").size())));
  (void)FetchStat(At(dir_ + "/quorelstat"), "x", {}, false);
}

// A hung tool ends when the process reading it ends, killed or not.
TEST_F(FetchTest, HungToolEndsWithTheAgent) {
  // The string has to match the full name of the test above, so the two are renamed together.
  EXPECT_TRUE(testing::HelperEndsWithItsStarter(dir_, "FetchTest.HungToolStarter", {}));
}

}  // namespace
}  // namespace quorel::quorelstat
