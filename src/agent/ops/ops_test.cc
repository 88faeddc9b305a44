// Group operations against the cache-server stand-in and a real bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/manifest/manifest.h"
#include "agent/naming.h"
#include "agent/ops/fixture_test.h"
#include "args/names.h"
#include "file/file.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
namespace sq = quorel::sim::quoreld;
using testing::CountLogs;
using testing::OpsFixture;
using testing::ReadFile;

// Drives an agent through deploy, reload, undeploy and clean-up orders and checks each outcome
// from several sides: the published result, the stored record, the files on disk and the programs
// and command journal of the simulated cache server. Most orders travel over the bus; the refusal
// cases call the agent's handlers directly. A result is published from inside the operation, so
// tests take the result first, then call WaitGroupOps before they read state the operation may
// still be changing. The journal is consumed as it is read, so tests empty it just before the step
// whose commands they want to judge.
class Ops : public OpsFixture {
 protected:
  // The journal lines sent since the last call that start with word.
  std::vector<std::string> sent(std::string_view word) {
    std::vector<std::string> out;
    // Reading the journal also uses up the lines that do not match, so a second call with another
    // word sees only what was sent in between.
    for (auto& l : commands())
      if (l.starts_with(word)) out.push_back(l);
    return out;
  }
  bool holds(std::string_view name) const {
    for (const auto& p : srv_->State().programs)
      if (p.name == name) return true;
    return false;
  }
  // The name is derived from the stored record, so it changes when a deploy or reload changes that
  // record. A failed lookup is reported but does not stop the test; the caller goes on with an
  // empty name.
  std::string programOf(int64_t id) {
    auto n = QCLName(stored(id));
    EXPECT_TRUE(n);
    return n ? *n : std::string();
  }
};

// One group passes through five orders, each starting from the state the last one left. prog1,
// prog2 and prog3 are the program names after the first deploy, the changed deploy and the reload,
// so each step can show that the new program is held and its predecessor is gone.
TEST_F(Ops, DeployRedeployChangeReloadUndeploy) {
  const ds::QCLDeploy first = group(7, "t-deploy");
  send(a_.identity.Subjects()->AgentDeploy(), first);
  ds::QCLDeploy r = nextDeployed();
  EXPECT_EQ(r.TraceID, "t-deploy");
  EXPECT_EQ(r.QCLGroupID, 7);
  EXPECT_TRUE(r.Deployed);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Status, "available");
  EXPECT_EQ(r.SHA, first.SHA);
  a_.WaitGroupOps();
  const std::string prog1 = programOf(7);
  EXPECT_TRUE(holds(prog1));
  // A root QCL without a name means no routing program is expected, hence the empty string;
  // otherwise the active program must be the one named after the current root.
  EXPECT_EQ(srv_->State().active, a_.RootQCLForTest().Name.empty() ? "" : RootQCLName(a_.RootQCLForTest()).value_or(""));
  EXPECT_EQ(ReadFile(groupDir(7) + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_TRUE(stored(7).Deployed);
  EXPECT_NE(ReadFile(a_.baseDir + "/" + std::string(manifest::kDepManifest)).find("shop7"), std::string::npos);
  // Drops the commands of the first deploy, whose loads would otherwise be counted against the
  // unchanged redeploy below.
  commands();

  // Unchanged: nothing is loaded.
  send(a_.identity.Subjects()->AgentDeploy(), group(7, "t-again"));
  r = nextDeployed();
  EXPECT_EQ(r.TraceID, "t-again");
  EXPECT_TRUE(r.Deployed);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Status, "available");
  a_.WaitGroupOps();
  // The prefix matches qcl.load_files as well as qcl.load, so neither form may have been sent.
  EXPECT_EQ(sent("qcl.load"), std::vector<std::string>{});
  EXPECT_EQ(programOf(7), prog1);

  // A changed include: loaded under a new name, the old program discarded.
  send(a_.identity.Subjects()->AgentDeploy(), group(7, "t-change", "sub lib { set x = 1; }\n"));
  r = nextDeployed();
  EXPECT_TRUE(r.Deployed) << r.Error;
  a_.WaitGroupOps();
  const std::string prog2 = programOf(7);
  EXPECT_NE(prog2, prog1);
  EXPECT_TRUE(holds(prog2));
  EXPECT_FALSE(holds(prog1));
  EXPECT_EQ(ReadFile(groupDir(7) + "/inc/lib.qcl"), "sub lib { set x = 1; }\n");

  // Reload: a new reload id, no SHA in the result, the trace id stored.
  const int64_t before = stored(7).Reloads;
  send(a_.identity.Subjects()->AgentReload(), order(7, "t-reload"));
  r = nextDeployed();
  EXPECT_EQ(r.TraceID, "t-reload");
  EXPECT_TRUE(r.Deployed) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Status, "available");
  EXPECT_EQ(r.SHA, "");
  a_.WaitGroupOps();
  EXPECT_GT(stored(7).Reloads, before);
  EXPECT_EQ(stored(7).TraceID, "t-reload");
  const std::string prog3 = programOf(7);
  EXPECT_TRUE(holds(prog3));
  EXPECT_FALSE(holds(prog2));
  // Taken before the undeploy, which discards this program. The fallback "?" matches no real
  // discard line, so a root without a name fails the comparison below.
  const std::string root = RootQCLName(a_.RootQCLForTest()).value_or("?");
  commands();

  // Undeploy: directory gone, root program first, then the label, then the
  // program discarded; the default program serves again.
  send(a_.identity.Subjects()->AgentUndeploy(), order(7, "t-undeploy"));
  // SendResults chooses the subject by the kind of operation, so an undeploy is answered on the
  // undeployed subject. Deployed is false there on success too; the empty Error is what tells
  // success from failure, and a directory that could not be removed would show up in it.
  r = nextUndeployed();
  EXPECT_EQ(r.TraceID, "t-undeploy");
  EXPECT_EQ(r.QCLGroupID, 7);
  EXPECT_FALSE(r.Deployed);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Status, "");
  a_.WaitGroupOps();
  EXPECT_FALSE(fs::exists(groupDir(7)));
  EXPECT_FALSE(isStored(7));
  EXPECT_EQ(sent("qcl.discard"),
            (std::vector<std::string>{"qcl.discard " + root, "qcl.discard label-7", "qcl.discard " + prog3}));
  EXPECT_EQ(srv_->State().active, a_.qadm->DefaultQCLName());
  expectNoMoreResults();
}

TEST_F(Ops, LoadFailureRollsBack) {
  send(a_.identity.Subjects()->AgentDeploy(), group(7, "t-1"));
  ASSERT_TRUE(nextDeployed().Deployed);
  a_.WaitGroupOps();
  const ds::QCLDeploy old = stored(7);
  const std::string prog = programOf(7);

  // Added after the first deploy, which has to load normally. From here on a qcl.load_files that
  // matches qg7_ is answered with status 106 and a compile message.
  srv_->AddFault({.command = "qcl.load_files",
                  .match = "qg7_",
                  .action = sq::FaultAction::Answer,
                  .status = 106,
                  .body = "Message:\n\tQCL compilation failed"});
  const std::string root = srv_->State().active;
  // Differs from the stored deployment in both include text and group name, so the checks below
  // can tell a full rollback from one that restores the files but keeps the new name.
  ds::QCLDeploy renamed = group(7, "t-2", "sub lib { broken }\n");
  renamed.QCLGroupName = "renamed";
  send(a_.identity.Subjects()->AgentDeploy(), renamed);
  const ds::QCLDeploy r = nextDeployed();
  EXPECT_FALSE(r.Deployed);
  EXPECT_EQ(r.Status, "");
  EXPECT_TRUE(r.Error.starts_with("Deployment failed (state: \"\", ErrorMsg: failed to load regular deployment (QG: 7)"))
      << r.Error;
  a_.WaitGroupOps();
  // The previous deployment stays stored, on disk and loaded.
  EXPECT_EQ(stored(7).SHA, old.SHA);
  // An unchanged reload count, together with the unchanged SHA, shows that the old record itself
  // was kept and not stored anew as a further reload.
  EXPECT_EQ(stored(7).Reloads, old.Reloads);
  EXPECT_EQ(ReadFile(groupDir(7) + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_FALSE(fs::exists(groupDir(7) + "_prev"));
  EXPECT_TRUE(holds(prog));
  // Nor does the failed deploy rename the group: the routing program that
  // names it stays the active one.
  EXPECT_EQ(stored(7).QCLGroupName, old.QCLGroupName);
  EXPECT_EQ(srv_->State().active, root);
  expectNoMoreResults();
}

// Records that cannot pass intake get a signed failed result naming the
// field; nothing is staged or loaded.
TEST_F(Ops, IntakeCheck) {
  // Each row damages one field of an otherwise valid record. The name doubles as the trace id, and
  // field is the text expected right after "ErrorMsg: ". In the label row with a command, the line
  // break must come back escaped, as a backslash and an n, so the error itself stays on one line.
  struct Case {
    const char* name;
    void (*spoil)(ds::QCLDeploy&);
    const char* field;
  } cases[] = {
      {"group name", [](ds::QCLDeploy& d) { d.QCLGroupName = "shop\"; evil"; }, "invalid QCLGroupName"},
      {"host name", [](ds::QCLDeploy& d) { (*d.Domains)[0].FQDN = "a b.example"; }, "invalid Domains[0].FQDN"},
      {"include label", [](ds::QCLDeploy& d) { (*d.Includes)[0].Label = "l\nx"; }, "invalid Includes[0].Label"},
      {"include label with a command", [](ds::QCLDeploy& d) { (*d.Includes)[0].Label = "lbl\nqcl.discard x"; },
       "invalid Includes[0].Label \"lbl\\nqcl.discard x\" of QCLGroup 8: it holds a line break"},
      {"main digest", [](ds::QCLDeploy& d) { d.MainQCL.SHA = std::string(64, 'A'); }, "invalid MainQCL.SHA"},
      {"include digest", [](ds::QCLDeploy& d) { (*d.Includes)[0].SHA = "abc"; }, "invalid Includes[0].SHA"},
      {"main file climbing out", [](ds::QCLDeploy& d) { d.MainQCL.Name = "../../escape.qcl"; }, "file \"../../escape.qcl\""},
      {"include dir climbing out", [](ds::QCLDeploy& d) { (*d.Includes)[0].Dir = "../../.."; }, "file \"lib.qcl\" (dir \"../../..\")"},
  };
  // A good deployment of another group comes first, so that the base directory and the start-up
  // link have contents that a bad record could disturb.
  send(a_.identity.Subjects()->AgentDeploy(), group(7, "t-1"));
  ASSERT_TRUE(nextDeployed().Deployed);
  a_.WaitGroupOps();
  // Sorted because directory iteration has no fixed order; without it two equal trees could
  // compare unequal. Paths are compared, not file contents.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(a_.baseDir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  const auto startup = fs::read_symlink(a_.baseDir + "/cmds.cli");
  commands();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each row, so the damage of one row does not carry into the next.
    ds::QCLDeploy d = group(8, c.name);
    c.spoil(d);
    send(a_.identity.Subjects()->AgentDeploy(), d);
    // A refused deploy is still answered on the deployed subject, with Deployed false.
    const ds::QCLDeploy r = nextDeployed();
    EXPECT_EQ(r.TraceID, c.name);
    EXPECT_FALSE(r.Deployed);
    EXPECT_TRUE(r.Error.starts_with(std::string("Deployment failed (state: \"\", ErrorMsg: ") + c.field)) << r.Error;
    a_.WaitGroupOps();
    EXPECT_FALSE(fs::exists(groupDir(8)));
    EXPECT_FALSE(isStored(8));
  }
  // Nothing went to the cache server, no backup was taken, the start-up
  // file still names the same one.
  EXPECT_EQ(commands(), std::vector<std::string>{});
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(fs::read_symlink(a_.baseDir + "/cmds.cli"), startup);
}

// Refused orders and orders for groups that are not deployed publish
// nothing and change nothing.
TEST_F(Ops, NoResult) {
  send(a_.identity.Subjects()->AgentDeploy(), group(7, "t-1"));
  ASSERT_TRUE(nextDeployed().Deployed);
  a_.WaitGroupOps();
  const ds::QCLDeploy kept = stored(7);

  // before puts the agent into the state that should block the order and after restores it; rows
  // that need no special state leave both empty.
  struct Case {
    const char* name;
    pendingKind kind;
    ds::QCLDeploy record;
    std::function<void()> before, after;
  };
  // The order of the rows matters: the first five are refused by runQGOp, the last two pass it and
  // then find no group 5. Passing releases the held discards for good, so a refused row placed
  // after them would fail the check on DiscardsHeld.
  std::vector<Case> cases = {
      {"wrong UID", pendingKind::Deploy,
       [&] {
         auto d = group(9, "t-uid");
         d.UID = "someone-else";
         return d;
       }()},
      {"wrong UID undeploy", pendingKind::Undeploy,
       [&] {
         auto d = order(7, "t-uid2");
         d.UID = "someone-else";
         return d;
       }()},
      {"read-only", pendingKind::Undeploy, order(7, "t-ro"), [] { testing::SetOpt(args::flag::kReadOnly, args::Value::OfBool(true)); },
       [] { testing::SetOpt(args::flag::kReadOnly, args::Value::OfBool(false)); }},
      {"failing", pendingKind::Undeploy, order(7, "t-failing"),
       [this] { a_.identity.SetState(ds::NodeState::Failing); },
       [this] { a_.identity.SetState(ds::NodeState::Running); }},
      {"not verified", pendingKind::Reload, order(7, "t-unverified"), [this] { a_.identity.SetCorehubVerified(false); },
       [this] { a_.identity.SetCorehubVerified(true); }},
      {"undeploy of a group not deployed", pendingKind::Undeploy, order(5, "t-absent")},
      {"reload of a group not deployed", pendingKind::Reload, order(5, "t-absent2")},
  };
  commands();
  // Held discards (a restore that failed) are released by the first order
  // that passes the gate, not by a refused one.
  a_.deps.HoldDiscards();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    auto rec = std::make_unique<ds::QCLDeploy>(c.record);
    if (c.kind == pendingKind::Deploy) a_.Deploy("", "", std::move(rec));
    if (c.kind == pendingKind::Undeploy) a_.Undeploy("", "", std::move(rec));
    if (c.kind == pendingKind::Reload) a_.Reload("", "", std::move(rec));
    // Must come before after(): the operation checks the agent's state on its own thread, and
    // restoring the state too early could let a refused order through.
    a_.WaitGroupOps();
    if (c.after) c.after();
    expectNoMoreResults();
    EXPECT_EQ(stored(7).Reloads, kept.Reloads);
    EXPECT_TRUE(fs::exists(groupDir(7)));
    EXPECT_FALSE(fs::exists(groupDir(9)));
    // Refused rows expect the hold to remain; the two rows with "not deployed" in their name
    // expect it released.
    EXPECT_EQ(a_.deps.DiscardsHeld(), std::string_view(c.name).find("not deployed") == std::string_view::npos);
  }
  EXPECT_EQ(sent("qcl.load"), std::vector<std::string>{});
  // One warning for each of the five refused rows; the two for group 5 pass the check and log
  // none.
  EXPECT_EQ(CountLogs(log::kWarning, "cannot run op, not state running."), 5);

  // A body of null on any subject changes nothing.
  for (const std::string& s : {a_.identity.Subjects()->AgentDeploy(), a_.identity.Subjects()->AgentUndeploy(), a_.identity.Subjects()->AgentReload(),
                               a_.identity.Subjects()->AgentCleanStaleQGs()}) {
    // A null record ends in Serialiser::Start and a null id list in CleanStaleQGs. This differs
    // from an empty list, which would remove every group.
    ASSERT_FALSE(nc_->Publish(s, qnats::Payload()));
  }
  ASSERT_FALSE(nc_->Flush());
  // The handlers ran once their subscriptions saw a later message.
  send(a_.identity.Subjects()->AgentReload(), order(7, "t-fence"));
  // The first result to arrive being the fence's also shows that the null bodies published none
  // before it.
  EXPECT_EQ(nextDeployed().TraceID, "t-fence");
  EXPECT_TRUE(isStored(7));
  expectNoMoreResults();
}

TEST_F(Ops, CleanStaleQGs) {
  // The groups run on threads of their own, so their results may arrive in any order and are only
  // checked for success.
  for (int64_t id : {1, 2, 3}) send(a_.identity.Subjects()->AgentDeploy(), group(id, "t-" + std::to_string(id)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(nextDeployed().Deployed);
  a_.WaitGroupOps();

  // All expected: nothing happens.
  ASSERT_FALSE(nc_->Publish(a_.identity.Subjects()->AgentCleanStaleQGs(), std::string_view("[1,2,3,4]")));
  ASSERT_FALSE(nc_->Publish(a_.identity.Subjects()->AgentCleanStaleQGs(), std::string_view("[2]")));
  std::vector<int64_t> gone;
  // Keeping only 2 leaves 1 and 3 stale. They are undeployed one after the other on the handler's
  // thread, not on operation threads, so the order of the results can be checked.
  for (int i = 0; i < 2; ++i) {
    ds::QCLDeploy r = nextUndeployed();
    EXPECT_EQ(r.TraceID, "clean-stale-qgs");
    EXPECT_EQ(r.Error, "");
    gone.push_back(r.QCLGroupID);
  }
  EXPECT_EQ(gone, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(CountLogs(log::kDebug, "CleanStaleQGs: all deployments match expected, nothing to remove"), 1);
  EXPECT_EQ(CountLogs(log::kInfo, "CleanStaleQGs: removing 2 stale QCLGroups: [1 3]"), 1);

  // The empty list removes every group.
  ASSERT_FALSE(nc_->Publish(a_.identity.Subjects()->AgentCleanStaleQGs(), std::string_view("[]")));
  // Only group 2 is left by now, so the empty list yields a single result.
  ds::QCLDeploy r = nextUndeployed();
  EXPECT_EQ(r.TraceID, "clean-stale-qgs");
  EXPECT_EQ(r.QCLGroupID, 2);
  a_.WaitGroupOps();
  for (int64_t id : {1, 2, 3}) {
    EXPECT_FALSE(isStored(id));
    EXPECT_FALSE(fs::exists(groupDir(id)));
  }
  expectNoMoreResults();
}

}  // namespace
}  // namespace quorel::agent
