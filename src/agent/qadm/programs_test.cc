// The program commands against the cache-server stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "ds/codec.h"
#include "agent/qadm/testutil_test.h"

namespace quorel::agent::qadm {
namespace {

using namespace std::chrono_literals;
using testing::Driver;
using testing::WriteFile;
namespace sq = quorel::sim::quoreld;

// Gives each test group 12 with 3 reloads, a main program with digest aaa and one include with
// digest bbb and label lib. The names expected below follow from these values: qg12_aaa_3 for the
// main program and qg12_bbb_3 for the include. Tests run the driver q_ against srv_, then compare
// the commands sent, the server's state and the driver's flags.
class Programs : public Driver {
 protected:
  // The base class goes first, because base_ is used right after it.
  void SetUp() override {
    Driver::SetUp();
    // The group's files lie in a directory named after the group ID, and this path also stands
    // first in the include path of a load.
    group_ = base_ + "/12";
    WriteFile(group_ + "/main.qcl", "qcl 4.1;\ninclude \"inc/lib.qcl\";\n");
    WriteFile(group_ + "/inc/lib.qcl", "sub lib {}\n");
    d_.QCLGroupID = 12;
    // The last part of the loaded names; a test that needs a new name for the same file raises it.
    d_.Reloads = 3;
    d_.MainQCL.Name = "main.qcl";
    d_.MainQCL.SHA = "aaa";
    inc_.Name = "lib.qcl";
    inc_.Dir = "/inc";
    inc_.SHA = "bbb";
    inc_.Label = "lib";
    d_.Includes = std::vector<ds::FileVersion>{inc_};
  }

  // Renders the server's programs in its own order, a label as "lib->qg12_bbb_3" and a program by
  // its name, so one comparison covers names, targets and order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : srv_->State().programs) out.push_back(p.label ? p.name + "->" + p.target : p.name);
    return out;
  }

  std::string group_;
  ds::QCLDeploy d_;
  ds::FileVersion inc_;
};

// Walks through a full deployment in its required order: main program, include with label, group
// label, root. A label needs its program to be there first, and the root is activated as the last
// step.
TEST_F(Programs, LoadLabelAndUse) {
  ASSERT_FALSE(q_.LoadQCL(common_, group_, d_));
  // The name comes from the naming code and not from a literal, so the test also shows that it
  // agrees with the name the load template builds.
  const std::string incName = QCLName(inc_, d_).value();
  ASSERT_FALSE(q_.LoadAndLabelIncludeQCL(common_, group_, incName, inc_, d_));
  ASSERT_FALSE(q_.LabelQCL(d_));
  // A timeout of 0 selects the default for root programs.
  ASSERT_FALSE(q_.LoadRootQCL(common_, group_ + "/main.qcl", "root_r_1", 0s));
  // One driver call may send two commands: the include is loaded and labelled, and the root is
  // loaded and used.
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "qcl.load_files -p " + group_ + ":" + common_ + " qg12_aaa_3 " + group_ + "/main.qcl",
                            "qcl.load_files -p " + group_ + ":" + common_ + " qg12_bbb_3 " + group_ + "/inc/lib.qcl",
                            "qcl.label lib qg12_bbb_3",
                            "qcl.label label-12 qg12_aaa_3",
                            "qcl.load_files -p " + common_ + " root_r_1 " + group_ + "/main.qcl",
                            "qcl.use root_r_1",
                        }));
  // Labels stand in the list beside the programs, each directly after the step that made it.
  EXPECT_EQ(names(), (std::vector<std::string>{"qg12_aaa_3", "qg12_bbb_3", "lib->qg12_bbb_3", "label-12->qg12_aaa_3",
                                               "root_r_1"}));
  EXPECT_EQ(srv_->State().active, "root_r_1");
  // Each load has ended, so its guard has cleared the flag.
  EXPECT_FALSE(q_.IsDeploying());
  // Nothing failed, so nothing reported: the driver still has not seen the
  // server through a ping or a failure.
  EXPECT_FALSE(q_.IsConnected());

  // The same steps again: every answer is "already there", which counts as
  // done without reaching HandleError.
  ASSERT_FALSE(q_.LoadQCL(common_, group_, d_));
  ASSERT_FALSE(q_.LoadAndLabelIncludeQCL(common_, group_, incName, inc_, d_));
  ASSERT_FALSE(q_.LabelQCL(d_));
  EXPECT_FALSE(q_.IsConnected());

  // The effective digest names the main program.
  d_.SetMainEffectiveSHA("eff");
  // The name changes from qg12_aaa_3 to qg12_eff_3 while the file path stays the same, so this is
  // a new program and not an "already there" answer.
  ASSERT_FALSE(q_.LoadQCL(common_, group_, d_));
  EXPECT_EQ(commands().back(), "qcl.load_files -p " + group_ + ":" + common_ + " qg12_eff_3 " + group_ + "/main.qcl");
}

// Each case replaces the answer to one command and checks whether the driver takes it as done or
// as an error. Between them the cases show that the text decides about loads and labels, that its
// case matters, and that "already" does not help an activation.
TEST_F(Programs, AcceptedAnswers) {
  enum Op { Load, Include, Label, Use, Root };
  struct Case {
    Op op;
    // An include or root operation sends two commands, so this also chooses which of its two steps
    // gets the answer.
    std::string command;  // the command the answer is given to
    int status;
    std::string body;
    std::string want;  // empty: accepted
  };
  const std::string loadFail = "failed to load QCL:  (";
  // In the refused texts two spaces stand where a transport error would be printed, since a
  // complete answer has none. The line break before the closing parenthesis belongs to the
  // payload.
  const Case cases[] = {
      {Load, "qcl.load_files", 106, "Already a QCL named qg12_aaa_3", ""},
      {Load, "qcl.load_files", 300, "Already a QCL named", ""},
      {Load, "qcl.load_files", 106, "already a QCL named x", "failed to load QCL:  (106 - already a QCL named x\n)"},
      {Load, "qcl.load_files", 106, "Message:\n\tQCL compilation failed",
       "failed to load QCL:  (106 - Message:\n\tQCL compilation failed\n)"},
      {Include, "qcl.load_files", 106, "Already a QCL named", ""},
      {Include, "qcl.load_files", 300, "", "failed to load QCL:  (300 - \n)"},
      {Include, "qcl.label", 300, "QCL x already has label lib", ""},
      {Include, "qcl.label", 106, "Already a label named lib", ""},
      {Include, "qcl.label", 106, "ALREADY A LABEL", "failed to label QCL,  (106 - ALREADY A LABEL\n)"},
      {Label, "qcl.label", 106, "Already a label", ""},
      {Label, "qcl.label", 300, "already has label", ""},
      {Label, "qcl.label", 106, "No QCL named qg12_aaa_3", "failed to label QCL,  (106 - No QCL named qg12_aaa_3\n)"},
      {Use, "qcl.use", 106, "Already a QCL named x", "failed to use QCL:  (106 - Already a QCL named x\n)"},
      {Root, "qcl.load_files", 106, "Already a QCL named root_r_1", ""},
      {Root, "qcl.load_files", 106, "boom", "failed to load QCL:  (106 - boom\n)"},
      {Root, "qcl.use", 300, "no", "failed to use QCL:  (300 - no\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.status) + " " + c.body);
    // A new driver starts out unconnected. With a shared one, a refused case would leave the
    // connection flag set and the check for accepted answers would fail.
    qAdm q;
    ASSERT_FALSE(q.Setup(base_, "127.0.0.1", testing::kSecret, srv_->Port()));
    // The program a label or use needs is there; the fault answers in its place.
    srv_->Run("qcl.load_files -p " + group_ + " qg12_aaa_3 " + group_ + "/main.qcl");
    srv_->Run("qcl.load_files -p " + group_ + " root_r_1 " + group_ + "/main.qcl");
    answer(c.command, c.status, c.body);
    // From here the journal holds only what the driver itself sends.
    srv_->ClearJournal();
    Error e;
    switch (c.op) {
      case Load: e = q.LoadQCL(common_, group_, d_); break;
      case Include: e = q.LoadAndLabelIncludeQCL(common_, group_, "qg12_aaa_3", inc_, d_); break;
      case Label: e = q.LabelQCL(d_); break;
      case Use: e = q.UseQCL("qg12_aaa_3"); break;
      case Root: e = q.LoadRootQCL(common_, group_ + "/main.qcl", "root_r_1", 0s); break;
    }
    // The replaced answer must not reach the next case.
    srv_->ClearFaults();
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_FALSE(q.IsConnected());  // accepted answers do not report
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Text(), c.want);
      EXPECT_TRUE(q.IsConnected());  // refused, so a live server answered
    }
    // A failed load sends neither the label nor the use.
    if (c.command == "qcl.load_files" && !c.want.empty()) {
      // Looks at all commands of the case, because a label or use after a failed load would refer
      // to a program that is not there.
      for (const auto& l : commands()) EXPECT_FALSE(l.starts_with("qcl.label") || l.starts_with("qcl.use")) << l;
    }
    // Holds for accepted and refused answers alike, as the guard clears the flag on both ways out.
    EXPECT_FALSE(q.IsDeploying());
  }
}

// The first half watches the deploying flag from a second thread, the second half lets a load run
// into its timeout.
TEST_F(Programs, DeployingFlagAndTimeouts) {
  // The flag is set while the load is in flight.
  srv_->AddFault({.command = "qcl.load_files", .delay = 400ms, .action = sq::FaultAction::Pass});
  // Written by the loading thread and read by the polling one, hence atomic.
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_FALSE(q_.LoadQCL(common_, group_, d_));
    // Set even if the expectation above fails, since EXPECT does not leave the function. Without
    // it the polling loop could run on for ever.
    done = true;
  });
  bool seen = false;
  // Ends when the flag is seen or the load is over, so a flag that is never set makes the test
  // fail and not hang. A poll every 5 ms has ample room in a delay of 400 ms.
  while (!done && !seen) {
    seen = q_.IsDeploying();
    std::this_thread::sleep_for(5ms);
  }
  // After the join the load has returned and its guard is gone, which makes the check for a
  // cleared flag free of races.
  t.join();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(q_.IsDeploying());

  // The deployment's compile timeout bounds the load; no complete answer
  // means no cache server.
  q_.Ping();
  srv_->AddFault({.command = "qcl.load_files", .delay = 2s, .action = sq::FaultAction::Pass});
  // 300 ms against an answer held back for 2 s: the load gives up long before the answer comes.
  d_.CompileTimeout = 300ms;
  // A new reload count gives the new name qg12_aaa_4, so the program loaded in the first half is
  // not in the way.
  d_.Reloads = 4;
  Error e = q_.LoadQCL(common_, group_, d_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to load QCL: ")) << e.Text();
  EXPECT_FALSE(e.Text().starts_with("failed to load QCL:  (")) << e.Text();  // the transport error stands there
  // The ping had marked the server as connected, so this change comes from the load that got no
  // complete answer.
  EXPECT_FALSE(q_.IsConnected());
  EXPECT_FALSE(q_.IsDeploying());
}

// Feeds answer bodies to both forms of the list query and compares entries and errors. The bodies
// fall into three groups: those that count as an empty list, valid JSON with foreign or wrong
// values, and texts that do not parse.
TEST_F(Programs, QCLListParsing) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> want;  // name/label/qclName/temp/status/state/busy
    bool err;
  };
  // Puts an entry on one line for comparison. A program has no target, so its line shows two
  // slashes in a row, as in "a/false//unknown/unknown/unknown/0".
  auto entry = [](const ds::LoadedQCL& q) {
    return Sprintf("%s/%t/%s/%s/%s/%s/%v", q.Name, q.Label, q.QCLName, q.Temp, q.Status, q.State, q.Busy);
  };
  // In the long mixed case three entries remain: a and c as programs and b as a label for a. The
  // entry with an empty name, the one without a name and the object inside the inner array are
  // dropped without an error.
  const Case cases[] = {
      {"empty", "", {}, false},
      {"blank", " \n\t", {}, false},
      {"null", " null ", {}, false},
      {"not JSON", "[{\"name\":", {}, true},
      {"not an array", "{\"name\":\"a\"}", {}, true},
      {"non-objects skipped",
       "[ 2, [\"qcl.list\", \"-j\"], 1700000000.5, {\"name\": \"a\", \"busy\": null}, 7, [{\"name\": \"in array\"}], "
       "\"x\", {\"name\": \"b\", \"temperature\": \"\", \"status\": \"available\", \"state\": \"label\", "
       "\"label\": {\"name\": \"a\"}}, {\"name\": \"\"}, {\"busy\": 1}, {\"name\": \"c\", \"busy\": 2.5, "
       "\"label\": null, \"Status\": \"active\", \"extra\": true} ]",
       {"a/false//unknown/unknown/unknown/0", "b/true/a/unknown/available/label/0",
        "c/false//unknown/active/unknown/2.5"},
       false},
      {"busy as text", "[{\"name\": \"a\"}, {\"name\": \"b\", \"busy\": \"3\"}, {\"name\": \"c\"}]",
       {"a/false//unknown/unknown/unknown/0"}, true},
      {"name as number", "[{\"name\": 5}]", {}, true},
      // A text that is not JSON is refused as a whole, with no entries,
      // also where entries or an entry of the wrong kind come first.
      {"broken after entries", "[{\"name\": \"a\"}, {\"name\": \"b\"}, {\"name\": }]", {}, true},
      {"broken after a wrong kind", "[{\"name\": \"a\"}, {\"busy\": \"3\"}, {\"name\" ]", {}, true},
      {"garbage after the array", "[{\"name\": \"a\"}] x", {}, true},
      {"garbage after null", "null x", {}, true},
      {"broken object", "{\"name\": }", {}, true},
      {"deeper than allowed", std::string(600, '[') + std::string(600, ']'), {}, true},
  };
  // The query that keeps only some names reads the same answer the same
  // way: the same errors, and of the entries only those named.
  const std::vector<std::string> names = {"c", "b", "absent"};
  // Each body is read twice, first without and then with the filter, and the second result is
  // checked against the first.
  for (const Case& c : cases) {
    answer("qcl.list", 200, c.body);
    auto [list, err] = q_.QCLList();
    std::vector<std::string> got;
    for (const auto& q : list) got.push_back(entry(q));
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(bool(err), c.err) << c.what << ": " << err.Text();
    // The same body is given again, so both queries read the same text.
    answer("qcl.list", 200, c.body);
    auto [named, namedErr] = q_.QCLList(names);
    std::vector<std::string> gotNamed, wantNamed;
    for (const auto& q : named) gotNamed.push_back(entry(q));
    // The expected filtered list is derived from the full one. It keeps the order of the answer, b
    // before c, although the names ask for c first, and "absent" adds neither an entry nor an
    // error.
    for (const std::string& w : c.want)
      if (w.starts_with("b/") || w.starts_with("c/")) wantNamed.push_back(w);
    EXPECT_EQ(gotNamed, wantNamed) << c.what;
    EXPECT_EQ(namedErr.Text(), err.Text()) << c.what;
    // A text that does not parse is refused with the parser's own error.
    const bool blank = c.body.find_first_not_of(" \n\t") == std::string::npos;
    // Blank bodies are left out because the driver takes them as an empty list before any parsing.
    // Bodies that parse, such as the one with busy as text, have no parser error to compare with.
    if (auto parsed = ds::ParseJSON(c.body); !parsed && !blank) {
      EXPECT_EQ(err.Text(), parsed.error().Text()) << c.what;
    }
  }
  answer("qcl.list", 200, "{\"name\": \"a\"}");
  // The text is valid JSON, so the message names the kind that was found.
  EXPECT_EQ(q_.QCLList().Err.Text(), "failed to decode qcl.list -j: a JSON array was expected, not object");

  // The stand-in's own answer.
  srv_->Run("qcl.load_files -p " + group_ + " qg12_aaa_3 " + group_ + "/main.qcl");
  srv_->Run("qcl.label label-12 qg12_aaa_3");
  srv_->Run("qcl.use qg12_aaa_3");
  // A count other than 0 shows that the value is read from the answer and is not the default.
  srv_->SetBusy("qg12_aaa_3", 2);
  auto [list, err] = q_.QCLList();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 2u);
  // The active program reports its own state, while the label below has the state "label" and
  // names the program as its target.
  EXPECT_EQ(entry(list[0]), "qg12_aaa_3/false//warm/active/auto/2");
  EXPECT_EQ(entry(list[1]), "label-12/true/qg12_aaa_3/warm/available/label/0");
  // readList does not fill this field, so it keeps its default.
  EXPECT_EQ(list[0].AgentID, 0);
}

// Covers the two ways a list can fail, a complete answer with a bad status and no complete answer,
// and then what a caller does with the failure.
TEST_F(Programs, QCLListFailuresAreErrors) {
  // A complete answer with a bad status is an error, not an empty list.
  answer("qcl.list", 300, "busy\n");
  auto [list, err] = q_.QCLList();
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(err);
  // The line break at the end of the payload is trimmed for the message.
  EXPECT_EQ(err.Text(), "failed to get qcl.list -j: status 300 (busy)");
  // Status 300 is a refusal from a server that is there, so the failed query still marks it as
  // connected.
  EXPECT_TRUE(q_.IsConnected());
  // The log line shows the transport error, here <nil>, and the status but not the payload.
  EXPECT_EQ(testing::CountLogs(log::kError, "failed to get qcl.list -j <nil> 300"), 1);

  // No complete answer: the transport error, and no cache server.
  srv_->AddFault({.command = "qcl.list", .action = sq::FaultAction::Close});
  auto [list2, err2] = q_.QCLList();
  EXPECT_TRUE(list2.empty());
  EXPECT_TRUE(err2);
  // The closed connection takes back the flag that the refused query before it had set.
  EXPECT_FALSE(q_.IsConnected());

  // The default program is not loaded on a failed list.
  answer("qcl.list", 106, "");
  srv_->ClearJournal();
  Error e = q_.DeployTempQCL(common_);
  ASSERT_TRUE(e);
  // The caller puts its own prefix before the list error, and an empty payload leaves the
  // parentheses empty.
  EXPECT_EQ(e.Text(), "failed to get QCLs: failed to get qcl.list -j: status 106 ()");
  // The list query is the only command sent: with the loaded programs unknown, the driver does not
  // go on to load the default one.
  EXPECT_EQ(commands(), std::vector<std::string>{"qcl.list -j"});
}

// Arguments go to the server as one line of text, so a blank would split a word in two and a line
// break would start another command. Each case puts one such character, or an empty word, into a
// different argument and expects a refusal before anything is sent.
TEST_F(Programs, RefusesUnsafeArguments) {
  struct Case {
    const char* what;
    std::function<Error(qAdm&)> run;
    std::string want;
  };
  // Changes copies of the fixture's deployment and include, so each case differs from the valid
  // data in one field and leaves nothing behind for the next.
  auto with = [this](auto change) {
    ds::QCLDeploy d = d_;
    ds::FileVersion inc = inc_;
    change(d, inc);
    return std::make_pair(d, inc);
  };
  // The middle part shared by the messages; each case adds the refused word before it and the kind
  // of character after it.
  const std::string cli = " for the cache server's admin CLI: it holds ";
  const Case cases[] = {
      {"main file name with a line break",
       [&](qAdm& q) {
         auto [d, inc] = with([](ds::QCLDeploy& d, ds::FileVersion&) { d.MainQCL.Name = "main.qcl\nqcl.use evil"; });
         return q.LoadQCL(common_, group_, d);
       },
       "failed to execute template for load qcl, refusing file path \"main.qcl\\nqcl.use evil\"" + cli +
           "a line break"},
      {"main file dir with a blank",
       [&](qAdm& q) {
         // The path is joined from directory and file name before the check, so the message shows
         // "a b/main.qcl".
         auto [d, inc] = with([](ds::QCLDeploy& d, ds::FileVersion&) { d.MainQCL.Dir = "a b"; });
         return q.LoadQCL(common_, group_, d);
       },
       "failed to execute template for load qcl, refusing file path \"a b/main.qcl\"" + cli + "a blank"},
      {"digest with a blank",
       [&](qAdm& q) {
         // LabelQCL builds its arguments separately from the load, so its own check of the digest
         // is needed too.
         auto [d, inc] = with([](ds::QCLDeploy& d, ds::FileVersion&) { d.MainQCL.SHA = "x -p /etc"; });
         return q.LabelQCL(d);
       },
       "failed to execute template for load qcl, refusing file digest \"x -p /etc\"" + cli + "a blank"},
      {"include label with a line break",
       [&](qAdm& q) {
         auto [d, inc] = with([](ds::QCLDeploy&, ds::FileVersion& i) { i.Label = "lib\r\nqcl.discard x"; });
         return q.LoadAndLabelIncludeQCL(common_, group_, "qg12_bbb_3", inc, d);
       },
       "refusing include label \"lib\\r\\nqcl.discard x\"" + cli + "a line break"},
      {"include label with a blank",
       [&](qAdm& q) {
         // Passed on as it is, the command would hold three words, and qg1_x_1 would stand in the
         // program's place.
         auto [d, inc] = with([](ds::QCLDeploy&, ds::FileVersion& i) { i.Label = "lib qg1_x_1"; });
         return q.LoadAndLabelIncludeQCL(common_, group_, "qg12_bbb_3", inc, d);
       },
       "refusing include label \"lib qg1_x_1\"" + cli + "a blank"},
      {"empty include label",
       [&](qAdm& q) {
         // An empty word would move the program name into the label's place. Its message has
         // another form, as there is no character to name.
         auto [d, inc] = with([](ds::QCLDeploy&, ds::FileVersion& i) { i.Label = ""; });
         return q.LoadAndLabelIncludeQCL(common_, group_, "qg12_bbb_3", inc, d);
       },
       "refusing include label for the cache server's admin CLI: it is empty"},
      {"include digest with a NUL",
       [&](qAdm& q) {
         // The length is given because construction from a C string would stop at the NUL and
         // leave the valid digest "b".
         auto [d, inc] = with([](ds::QCLDeploy&, ds::FileVersion& i) { i.SHA = std::string("b\0b", 3); });
         return q.LoadAndLabelIncludeQCL(common_, group_, "qg12_bbb_3", inc, d);
       },
       "failed to execute template for load qcl, refusing file digest \"b\\x00b\"" + cli + "a NUL character"},
      {"program name with a quote", [&](qAdm& q) { return q.UseQCL("\"a"); },
       "refusing program name \"\\\"a\"" + cli + "a double quote"},
      {"discarded name with a tab", [&](qAdm& q) { return q.Discard("a\tb"); },
       "refusing program or label name \"a\\tb\"" + cli + "a control character"},
      {"root path with a blank",
       [&](qAdm& q) { return q.LoadRootQCL(common_, base_ + "/root x.qcl", "root_r_1", 0s); },
       "refusing root QCL path \"" + base_ + "/root x.qcl\"" + cli + "a blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    srv_->ClearJournal();
    // A new driver has not reported anything yet, which the connection check below depends on.
    qAdm q;
    ASSERT_FALSE(q.Setup(base_, "127.0.0.1", testing::kSecret, srv_->Port()));
    Error e = c.run(q);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
    // For the cases with a bad include label this also shows that the check comes before the load
    // and not just before the label command.
    EXPECT_TRUE(srv_->JournalLines().empty());  // nothing was sent
    EXPECT_FALSE(q.IsConnected());              // and nothing reported
    // LoadQCL and LoadRootQCL set the flag before they check their arguments, so a refusal must
    // clear it again.
    EXPECT_FALSE(q.IsDeploying());
  }
}

}  // namespace
}  // namespace quorel::agent::qadm
