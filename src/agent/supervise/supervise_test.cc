// The supervision pass against the cache-server stand-in on a loopback port,
// with the heartbeat of a recovery received over a real nats-server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/deploy/seams_test.h"
#include "agent/qadm/qadm.h"
#include "agent/root/fixture_test.h"
#include "agent/testutil_test.h"
#include "args/names.h"
#include "qnats/options.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"

namespace quorel::agent::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using S = ds::NodeState;

// Matches by prefix, so a command is found whatever arguments follow it; an empty list gives
// false.
bool Has(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

class Supervise : public DeployFixture {
 protected:
  static void SetUpTestSuite() {
    DeployFixture::SetUpTestSuite();
    bus_.Start();
  }
  static void TearDownTestSuite() { bus_.Stop(); }

  void SetUp() override {
    // A skip in SetUp still runs TearDown, so both check bus_.error: without a bus neither tap_
    // nor the base fixture was set up, and there is nothing to undo.
    if (bus_.error) GTEST_SKIP() << bus_.error.Text();
    DeployFixture::SetUp();
    SetOpt(args::flag::kReadOnly, args::Value::OfBool(false));
    ASSERT_NO_FATAL_FAILURE(tap_.Attach(a_, bus_.URL(), "supervise-test", "12-edge1"));
    a_.identity.SetPrivateKeyAndID(std::vector<uint8_t>(32, 7), 12);
    a_.identity.SetCorehubVerified(true);
    // Has to come after Attach, which makes the connection and sets the subjects this line reads.
    ASSERT_NO_FATAL_FAILURE(tap_.Subscribe(a_.identity.Subjects()->AgentHeartbeatUpdate()));
  }

  void TearDown() override {
    if (bus_.error) return;
    tap_.Detach(a_);
    DeployFixture::TearDown();
  }

  // A fresh stand-in on the port of the old one; the driver is kept.
  void reopen() {
    // The port is read before the old server goes, so that the agent's driver finds the new one at
    // the same address. The new server has no programs and no faults, hence faults are added after
    // this call.
    const uint16_t port = srv_->Port();
    srv_->Stop();
    sq::Options o;
    o.port = port;
    o.secret = std::string(qadm::testing::kSecret);
    srv_ = std::make_unique<sq::Server>(o);
    Error e = srv_->Start();
    ASSERT_FALSE(e) << e.Text();
  }

  // The heartbeats published so far.
  std::vector<json> heartbeats() {
    // Reading consumes: Published takes the messages up to its end marker, so the next call sees
    // only later ones. A body that is not JSON becomes a discarded value instead of an exception.
    std::vector<json> out;
    for (const std::string& body : tap_.Published()) out.push_back(json::parse(body, nullptr, false));
    return out;
  }

  // Exactly one heartbeat was sent, with state Running and the full status.
  void expectRecoveryHeartbeat() {
    // The size check is fatal, so hb[0] is not read from an empty list. The collected status is
    // empty because the pass calls ForgetCollectedStatus after SendHeartbeat.
    auto hb = heartbeats();
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0]["State"], 1);
    EXPECT_EQ(hb[0]["QuorelState"], "running") << hb[0];
    EXPECT_TRUE(a_.reports.LastCollectedForTest().QuorelState.empty()) << "the next collection counts as a change";
  }

  inline static SuiteBus bus_;
  AgentTap tap_;
};

TEST_F(Supervise, StoppedWorkerIsStarted) {
  WriteFile(root_ + "/prog.qcl", "qcl 4.1;\n");
  ASSERT_EQ(srv_->Run("qcl.load_files prog " + root_ + "/prog.qcl").status, 200);
  ASSERT_EQ(srv_->Run("qcl.use prog").status, 200);
  a_.identity.SetState(S::Down);
  // Reading the command list empties it, so the later check sees only what the pass itself sent.
  commands();

  a_.VerifyQuorel();
  EXPECT_EQ(a_.identity.GetState(), S::Running);
  EXPECT_TRUE(srv_->State().running);
  EXPECT_EQ(srv_->State().active, "prog");
  EXPECT_TRUE(Has(commands(), "start"));

  // Running with a healthy root program: the worker is left alone.
  a_.VerifyQuorel();
  auto c = commands();
  EXPECT_TRUE(Has(c, "ping"));
  EXPECT_FALSE(Has(c, "start"));
  EXPECT_EQ(a_.identity.GetState(), S::Running);
  // Down is neither Failing nor a restart seen from Running, so the pass ends at the plain
  // ChangeState before it reaches SendHeartbeat.
  EXPECT_TRUE(heartbeats().empty()) << "no recovery heartbeat from down";
}

TEST_F(Supervise, NoProgramLoadsAndUsesTheDefaultOne) {
  a_.identity.SetState(S::Down);
  a_.VerifyQuorel();
  EXPECT_EQ(a_.identity.GetState(), S::Running);
  EXPECT_TRUE(srv_->State().running);
  EXPECT_EQ(srv_->State().active, a_.qadm->DefaultQCLName());
  EXPECT_TRUE(srv_->State().active.starts_with("temp_root_"));
}

TEST_F(Supervise, WorkerThatDoesNotStartFails) {
  a_.identity.SetState(S::Down);
  srv_->AddFault({.command = "start", .times = -1, .action = sq::FaultAction::Answer, .status = 300,
                  .body = "Child cannot start"});
  a_.VerifyQuorel();
  EXPECT_EQ(a_.identity.GetState(), S::Failing);
  // The root program was not failing, so the start error alone leads to Failing, and the repair of
  // the root program is not tried.
  EXPECT_EQ(CountLogs(log::kError, "RootQCLFailing: false, qadm.StartError: Quorel init failed: "), 1);
}

TEST_F(Supervise, AdminPortClosedAndReopened) {
  a_.identity.SetState(S::Down);
  a_.VerifyQuorel();
  ASSERT_EQ(a_.identity.GetState(), S::Running);
  int passes = 0;
  // Takes the place of VerifyDeployments in the pass, so that the test can count the
  // re-verifications.
  a_.reconciliation = testing::PassFunc([&](bool backup) {
    EXPECT_FALSE(backup);
    EXPECT_FALSE(a_.deps.depMutex.try_lock_shared()) << "re-verification holds the deployment lock";
    ++passes;
  });

  srv_->Stop();
  a_.VerifyQuorel();
  EXPECT_EQ(a_.identity.GetState(), S::Failing);

  // While failing, a CLI that stays silent holds the pass for the short
  // ping only, not for the driver's 30 seconds.
  reopen();
  srv_->AddFault({.command = "ping", .times = -1, .action = sq::FaultAction::Silence});
  const auto t0 = std::chrono::steady_clock::now();
  a_.VerifyQuorel();
  // The limit lies between the 2 seconds a failing agent grants the ping and the driver's 30, so
  // it tells which time-out was used and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(a_.identity.GetState(), S::Failing);
  EXPECT_TRUE(heartbeats().empty());
  EXPECT_EQ(passes, 0);

  // The state is still Failing here, so the first answered ping leads through Start, one
  // re-verification and one heartbeat, in that order.
  srv_->ClearFaults();
  a_.VerifyQuorel();
  EXPECT_EQ(a_.identity.GetState(), S::Running);
  EXPECT_EQ(passes, 1);
  expectRecoveryHeartbeat();
}

TEST_F(Supervise, CacheServerRestartedBetweenPasses) {
  a_.identity.SetState(S::Down);
  a_.VerifyQuorel();
  ASSERT_EQ(a_.identity.GetState(), S::Running);
  ASSERT_TRUE(srv_->State().running);
  int passes = 0;
  a_.reconciliation = testing::PassFunc([&](bool) { ++passes; });
  (void)heartbeats();

  // Gone and back before a pass saw it: stopped, with nothing loaded, while
  // the agent still counts it running.
  reopen();
  // The state is still Running, so only the "stopped" answer of the new server makes the pass
  // treat this as a recovery.
  a_.VerifyQuorel();
  EXPECT_EQ(a_.identity.GetState(), S::Running);
  EXPECT_TRUE(srv_->State().running);
  EXPECT_TRUE(srv_->State().active.starts_with("temp_root_")) << srv_->State().active;
  EXPECT_EQ(passes, 1);
  expectRecoveryHeartbeat();

  // Running again: the next pass leaves it alone.
  commands();
  a_.VerifyQuorel();
  EXPECT_FALSE(Has(commands(), "start"));
  EXPECT_EQ(passes, 1);
}

// Read-only and locked agents keep their state whether the CLI answers or
// not; a locked one still refreshes the certificate capability.
TEST_F(Supervise, ReadOnlyAndLockedKeepTheirState) {
  struct Case {
    const char* name;
    S state;
    bool readOnly, cliUp;
  };
  for (const Case& c : {Case{"locked, CLI answers", S::Locked, false, true},
                        Case{"locked, CLI dead", S::Locked, false, false},
                        Case{"read-only, CLI answers", S::ReadOnly, true, true},
                        Case{"read-only, CLI dead", S::ReadOnly, true, false},
                        Case{"read-only running, CLI dead", S::Running, true, false}}) {
    SCOPED_TRACE(c.name);
    SetOpt(args::flag::kReadOnly, args::Value::OfBool(c.readOnly));
    a_.identity.SetState(c.state);
    // With a dead CLI a locked agent still gets ChangeState to Failing, which leaves Locked alone;
    // a read-only one returns before that call, which is why even Running survives.
    if (!c.cliUp) srv_->Stop();
    commands();
    a_.VerifyQuorel();
    EXPECT_EQ(a_.identity.GetState(), c.state);
    if (c.cliUp) {
      auto cmds = commands();
      EXPECT_FALSE(Has(cmds, "start"));
      // The certificate refresh sits between the read-only return and the Locked return, so the
      // list command is expected exactly when the agent is not read-only.
      EXPECT_EQ(Has(cmds, "tls.cert.list"), !c.readOnly);
    } else {
      // Brings the server back for the next case, which may need an answering CLI.
      reopen();
    }
  }
  EXPECT_TRUE(heartbeats().empty());
}

TEST_F(Supervise, NothingWhileAProgramLoadsOrAnotherPassRuns) {
  a_.identity.SetState(S::Down);
  a_.qadm->SetDeploying(true);
  commands();
  a_.VerifyQuorel();
  EXPECT_TRUE(commands().empty()) << "not even the ping";
  EXPECT_EQ(a_.identity.GetState(), S::Down);
  a_.qadm->SetDeploying(false);

  // Holding verifyLock here plays the part of a pass in progress: the call below fails to get it
  // and returns before the ping.
  ASSERT_TRUE(a_.verifyLock.TryAcquire());
  a_.VerifyQuorel();
  a_.verifyLock.Release();
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(a_.identity.GetState(), S::Down);

  // The same state with both obstacles gone does start the worker, so it was they that held the
  // earlier passes back.
  a_.VerifyQuorel();
  EXPECT_EQ(a_.identity.GetState(), S::Running);
}

TEST_F(Supervise, RootProgramRepairedAfterAFailedLoad) {
  a_.identity.SetState(S::Down);
  a_.VerifyQuorel();
  addGroup(12, "web", {Dom(5, "a.example.com")});
  // The first load of a new root program and the first repair fail.
  srv_->AddFault({.command = "qcl.load_files", .match = "root_", .times = 2, .action = sq::FaultAction::Answer,
                  .status = 106, .body = "Message:\n\tQCL compilation failed"});
  // Uses up the first of the two faults; the repair in the next pass takes the second, and the
  // load after that succeeds.
  EXPECT_FALSE(generate());
  ASSERT_TRUE(a_.identity.GetRootFailing());
  ASSERT_EQ(a_.identity.GetState(), S::Failing);

  a_.VerifyQuorel();
  EXPECT_TRUE(a_.identity.GetRootFailing());
  EXPECT_EQ(a_.identity.GetState(), S::Failing);
  // Start itself succeeded, hence <nil>; the flag that is still set after the repair is what keeps
  // the node Failing.
  EXPECT_EQ(CountLogs(log::kError, "RootQCLFailing: true, qadm.StartError: <nil>"), 1);
  EXPECT_TRUE(heartbeats().empty());

  a_.VerifyQuorel();
  EXPECT_FALSE(a_.identity.GetRootFailing());
  EXPECT_EQ(a_.identity.GetState(), S::Running);
  EXPECT_TRUE(srv_->State().active.starts_with("root_")) << srv_->State().active;
  expectRecoveryHeartbeat();
}

}  // namespace
}  // namespace quorel::agent::testing
