/*
 * Tests of how an agent binds to one controller UID, how its node state may move, how errors are
 * logged and how the compile time-out reaches the cache server. The agent tests drive setUID,
 * ChangeState and ReleaseLockIfUIDFileGone, then compare three things that must agree: the
 * identity in memory, the UID file below baseDir, and the captured log lines. Logs and flags are
 * shared by the whole process, so the fixtures reset them before a test counts messages. Order
 * matters within a test, because log and command counts add up from step to step.
 */
#include "agent/agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/qadm/testutil_test.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "log/log.h"

namespace quorel::agent {
namespace {

using qadm::testing::CountLogs;
using qadm::testing::ReadFile;
using qadm::testing::ResetLogs;
using S = ds::NodeState;

// A failed ASSERT returns from this helper alone; the calling test is marked failed but runs on.
void SetReadOnly(bool on) {
  ASSERT_FALSE(args::SetValForFlag(args::flag::kReadOnly, args::Value::OfBool(on), args::kFromArgument, "agent", 0));
}

// Gives each test a fresh temporary directory as the agent's baseDir, with logs and flags reset.
// The logger is installed once for the suite.
class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }

  void SetUp() override {
    ResetLogs();
    args::Registry::ResetForTest("testhost");
    // Set explicitly because a test may have left the process-wide flag on.
    SetReadOnly(false);
    // Must be a writable array: mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    a_.baseDir = dir_;
  }
  // The directory made here, also when a test moved baseDir below it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  bool uidFileExists() const { return std::filesystem::exists(UIDFilePath(a_.baseDir)); }

  std::string dir_;
  Agent a_;
};

// The life of the binding, in the order an operator meets it.
TEST_F(AgentTest, UIDBindingScenario) {
  // Running and verified are set first, so the refusals below can come only from the UID.
  a_.identity.SetState(S::Running);
  a_.identity.SetCorehubVerified(true);
  EXPECT_FALSE(a_.identity.ValidUID("")) << "nothing bound: even the empty UID is foreign";
  EXPECT_FALSE(a_.identity.ValidActionState("uid-a"));
  // The text ends in an empty UID because nothing is bound yet. CountLogs matches on part of a
  // message, so a shorter text also finds longer lines.
  EXPECT_EQ(CountLogs(log::kError, "not same UID as corehub, uid-a agent is bound to UID "), 1);

  // First bind: the file holds exactly the UID.
  a_.setUID("uid-a");
  EXPECT_EQ(ReadFile(UIDFilePath(a_.baseDir)), "uid-a");
  EXPECT_EQ(CountLogs(log::kDebug, "setting a new UID: uid-a"), 1);
  EXPECT_TRUE(a_.identity.ValidUID("uid-a"));
  EXPECT_FALSE(a_.identity.ValidUID(""));
  EXPECT_TRUE(a_.identity.ValidActionState("uid-a"));

  // The same UID again writes nothing: a file put in its place survives.
  std::filesystem::remove(UIDFilePath(a_.baseDir));
  a_.setUID("uid-a");
  EXPECT_FALSE(uidFileExists());
  a_.setUID("uid-a");
  // Still one after three calls with uid-a: the repeats return before logging or writing.
  EXPECT_EQ(CountLogs(log::kDebug, "setting a new UID"), 1);
  qadm::testing::WriteFile(UIDFilePath(a_.baseDir), "uid-a");

  // Deleting the file while not locked changes nothing at run time.
  std::filesystem::remove(UIDFilePath(a_.baseDir));
  // Release needs both a locked agent and a missing file. Here only the file is missing; further
  // down the agent is locked but the file exists, and that is refused too.
  EXPECT_FALSE(a_.identity.ReleaseLockIfUIDFileGone(UIDFilePath(a_.baseDir)));
  EXPECT_EQ(a_.identity.GetUID(), "uid-a");
  qadm::testing::WriteFile(UIDFilePath(a_.baseDir), "uid-a");

  // A foreign controller locks the agent; binding and file stay.
  a_.setUID("uid-b");
  EXPECT_EQ(a_.identity.GetState(), S::Locked);
  EXPECT_EQ(a_.identity.GetUID(), "uid-a");
  EXPECT_EQ(ReadFile(UIDFilePath(a_.baseDir)), "uid-a");
  EXPECT_TRUE(a_.reports.StatusUpdateForcedForTest());
  EXPECT_EQ(CountLogs(log::kWarning, "agent has wrong UID: uid-a compared to corehub: uid-b going into LOCKED mode "
                                     "until manually resolved."),
            1);
  EXPECT_FALSE(a_.identity.ValidActionState("uid-a")) << "group operations need Running";
  EXPECT_FALSE(a_.identity.ChangeState(StateChange::Supervision, S::Running));
  EXPECT_FALSE(a_.identity.ReleaseLockIfUIDFileGone(UIDFilePath(a_.baseDir))) << "the file is still there";
  EXPECT_EQ(a_.identity.GetState(), S::Locked);

  // The operator deletes the file: the next heartbeat unbinds and runs.
  std::filesystem::remove(UIDFilePath(a_.baseDir));
  EXPECT_TRUE(a_.identity.ReleaseLockIfUIDFileGone(UIDFilePath(a_.baseDir)));
  EXPECT_EQ(CountLogs(log::kInfo, "State LOCKED, but UID file is gone, changing state to RUNNING."), 1);
  EXPECT_EQ(a_.identity.GetState(), S::Running);
  EXPECT_EQ(a_.identity.GetUID(), "");
  // With the binding now empty, uid-b is a first bind and not a foreign UID, so it is written
  // instead of locking again.
  a_.setUID("uid-b");
  EXPECT_EQ(ReadFile(UIDFilePath(a_.baseDir)), "uid-b");

  // A read-only agent takes the new UID and rewrites the file; the state
  // stays read-only.
  SetReadOnly(true);
  // The flag and the node state are separate, so both are set.
  a_.identity.ChangeState(StateChange::ReadOnly, S::ReadOnly);
  a_.setUID("uid-c");
  EXPECT_EQ(a_.identity.GetUID(), "uid-c");
  EXPECT_EQ(ReadFile(UIDFilePath(a_.baseDir)), "uid-c");
  EXPECT_EQ(a_.identity.GetState(), S::ReadOnly);
  EXPECT_EQ(CountLogs(log::kInfo, "read-only agent accepting new UID: uid-c (was: uid-b)"), 1);
  EXPECT_FALSE(a_.identity.ValidActionState("uid-c")) << "read-only agents run no group operation";
}

TEST_F(AgentTest, UIDFileThatCannotBeWrittenKeepsTheBindingInMemory) {
  // The directory does not exist, so the write fails. The agent must still accept uid-a, or it
  // would refuse its own controller.
  a_.baseDir += "/missing";
  a_.setUID("uid-a");
  EXPECT_TRUE(a_.identity.ValidUID("uid-a"));
  EXPECT_EQ(CountLogs(log::kWarning, "failed to write UID file " + UIDFilePath(a_.baseDir) + ": "), 1);
}

TEST_F(AgentTest, ActionStateNeedsRunningAndVerified) {
  a_.setUID("u");
  struct Case {
    S state;
    bool verified;
    bool want;
  };
  // The UID matches in every row, which leaves state and verification to decide. Running without
  // verification fails, and so does each other state listed even when verified.
  for (const Case& c : {Case{S::Running, true, true}, Case{S::Running, false, false}, Case{S::Failing, true, false},
                        Case{S::Down, true, false}, Case{S::ReadOnly, true, false}}) {
    a_.identity.SetState(c.state);
    a_.identity.SetCorehubVerified(c.verified);
    EXPECT_EQ(a_.identity.ValidActionState("u"), c.want) << static_cast<int>(c.state) << " " << c.verified;
  }
}

// ChangeState moves only if the reason allows that pair of states, and reports the state it found
// either way. For example, UIDFileGone takes Locked to Running, but from Failing it returns false
// and the state stays Failing.
TEST(NodeStateTable, WhichReasonMovesWhere) {
  struct Case {
    StateChange why;
    S from, to;
    bool moves;
  };
  const Case cases[] = {
      {StateChange::Setup, S::Unset, S::Down, true},
      {StateChange::Setup, S::Unset, S::Running, false},
      {StateChange::ReadOnly, S::Locked, S::ReadOnly, true},
      {StateChange::Supervision, S::Running, S::Failing, true},
      {StateChange::Supervision, S::Failing, S::Running, true},
      {StateChange::Supervision, S::ReadOnly, S::Running, true},
      {StateChange::Supervision, S::Down, S::Locked, false},
      {StateChange::Supervision, S::Locked, S::Running, false},
      {StateChange::Supervision, S::Locked, S::Failing, false},
      {StateChange::RootLoadFailed, S::Running, S::Failing, true},
      {StateChange::RootLoadFailed, S::Locked, S::Failing, false},
      {StateChange::ForeignUID, S::Running, S::Locked, true},
      {StateChange::UIDFileGone, S::Locked, S::Running, true},
      {StateChange::UIDFileGone, S::Failing, S::Running, false},
  };
  for (const Case& c : cases) {
    Agent a;
    // SetState places the starting state directly, without a reason, so a row can begin in Locked.
    a.identity.SetState(c.from);
    S found = S::Unset;
    EXPECT_EQ(a.identity.ChangeState(c.why, c.to, &found), c.moves)
        << static_cast<int>(c.why) << ": " << static_cast<int>(c.from) << " -> " << static_cast<int>(c.to);
    EXPECT_EQ(a.identity.GetState(), c.moves ? c.to : c.from);
    EXPECT_EQ(found, c.from);
  }
}

// A supervision pass decides on a state, works for a while and then sets it;
// a foreign UID that arrives meanwhile must keep the agent locked.
TEST_F(AgentTest, LockArrivingDuringSupervisionIsKept) {
  a_.setUID("uid-a");
  a_.identity.SetState(S::Running);
  // Two barriers fix the order: the thread reads Running, the main thread locks the agent, and
  // only then does the thread try to set Failing. The change must be judged against the state at
  // that moment, not the one read earlier.
  std::barrier decided(2), locked(2);
  std::thread pass([&] {
    const S seen = a_.identity.GetState();
    EXPECT_EQ(seen, S::Running);
    decided.arrive_and_wait();
    locked.arrive_and_wait();  // the CLI ping took a while
    EXPECT_FALSE(a_.identity.ChangeState(StateChange::Supervision, S::Failing));
  });
  decided.arrive_and_wait();
  a_.setUID("uid-b");
  locked.arrive_and_wait();
  pass.join();
  EXPECT_EQ(a_.identity.GetState(), S::Locked);

  // The same under contention: once setUID returned, nothing but the UID
  // file's deletion leaves Locked.
  a_.identity.SetState(S::Running);
  a_.identity.SetUIDForTest("uid-a");
  std::atomic<bool> stop{false};
  std::vector<std::thread> passes;
  for (int i = 0; i < 3; ++i) {
    passes.emplace_back([&, i] {
      while (!stop.load()) {
        // Threads 0 and 2 push towards Running, thread 1 towards Failing, so setUID may meet
        // either state and must lock from both.
        a_.identity.ChangeState(StateChange::Supervision, i % 2 ? S::Failing : S::Running);
        a_.identity.ChangeState(StateChange::RootLoadFailed, S::Failing);
      }
    });
  }
  a_.setUID("uid-b");
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(a_.identity.GetState(), S::Locked);
  // Must come before the joins, as the passes loop until they see it.
  stop.store(true);
  for (auto& t : passes) t.join();
  EXPECT_EQ(a_.identity.GetState(), S::Locked);
}

TEST(HandleNatsError, OneWarningWithTheContext) {
  // A plain TEST has no fixture to install the capturing logger, so it is done here.
  log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug);
  ResetLogs();
  // An empty Error means success and logs nothing, whatever the context words.
  HandleNatsError(Error(), {"failed", "to", "publish"});
  EXPECT_TRUE(qadm::testing::Logs(log::kWarning).empty());
  HandleNatsError(Error::New("nats: connection closed"), {"failed to publish", "heartbeat"});
  auto w = qadm::testing::Logs(log::kWarning);
  ASSERT_EQ(w.size(), 1u);
  // The context parts are joined by spaces with the error text last. The brackets in the pattern
  // show that nothing else stands in the message.
  EXPECT_NE(w[0].find("] failed to publish heartbeat nats: connection closed ["), std::string::npos) << w[0];
}

// The compile time-out against the cache-server stand-in.
class CompileTimeoutTest : public qadm::testing::Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    // The deleter does nothing because the fixture owns q_; a normal one would delete an object
    // that was not allocated on its own.
    a_.qadm = std::shared_ptr<qadm::qAdm>(&q_, [](qadm::qAdm*) {});
  }
  // Counts exact matches among all commands so far, so expected numbers grow over the test.
  int sent(std::string_view args) {
    int n = 0;
    for (const auto& l : commands()) n += l == "param.set " + std::string(args);
    return n;
  }
  Agent a_;
};

TEST_F(CompileTimeoutTest, SendsTheLargerValueOnlyWhenChangedAndKeepsItOnlyWhenTaken) {
  using namespace std::chrono_literals;
  // A request of 10s is sent as 30, while 90s further down goes out as 90: the larger of 30 and
  // the request is used. What is stored is the request itself, 10s, and the next call is compared
  // with that.
  a_.SetCompileTimeout(10s);
  EXPECT_EQ(sent("cli_timeout 30.000000"), 1);
  EXPECT_EQ(a_.settings.GetCompileTimeout(), Duration(10s));
  EXPECT_EQ(CountLogs(log::kDebug, "] Setting CLI timeout to 30 ["), 1);
  a_.SetCompileTimeout(10s);
  EXPECT_EQ(sent("cli_timeout 30.000000"), 1) << "unchanged: nothing sent";

  // The cache server refuses the new value: it is not stored, so the next
  // deployment sends it again.
  answer("param.set", 106, "refused");
  a_.SetCompileTimeout(90s);
  EXPECT_EQ(a_.settings.GetCompileTimeout(), Duration(10s));
  a_.SetCompileTimeout(90s);
  // Two sends: the refused one, then the repeat that was accepted. Had the refused value been
  // stored, the second call would have looked unchanged and sent nothing.
  EXPECT_EQ(sent("cli_timeout 90.000000"), 2);
  EXPECT_EQ(a_.settings.GetCompileTimeout(), Duration(90s));
}

}  // namespace
}  // namespace quorel::agent
