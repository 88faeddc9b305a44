// The per-group serialiser and bursts: waiting operations replaced by newer
// ones, groups that wait for each other's lock, and a pass skipped in a
// burst that a later early-returning operation still runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup/backup.h"
#include "agent/deploy/deploy.h"
#include "agent/manifest/manifest.h"
#include "agent/ops/fixture_test.h"

namespace quorel::agent {
namespace {

using testing::CountLogs;
using testing::OpsFixture;
using testing::ReadFile;

constexpr std::string_view kSkipped = "waiting to verify deployments, more changes to be applied first.";

class Serialiser : public OpsFixture {
 protected:
  std::string linkTarget() {
    char buf[4096];
    const std::string link = a_.baseDir + "/" + std::string(backup::kCLILink);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

// Operations that arrive while one of their group runs: only the last one
// waits, and runs after it; the replaced ones send nothing.
TEST_F(Serialiser, LatestWaitingWins) {
  struct Step {
    pendingKind kind;
    const char* trace;
  };
  struct Case {
    const char* name;
    Step running;
    std::vector<Step> arriving;
    std::vector<std::string> deployed, undeployed;  // result trace ids
  } cases[] = {
      {"three deploys behind a deploy",
       {pendingKind::Deploy, "d0"},
       {{pendingKind::Deploy, "d1"}, {pendingKind::Deploy, "d2"}, {pendingKind::Deploy, "d3"}},
       {"d0", "d3"},
       {}},
      {"deploy then undeploy behind a reload",
       {pendingKind::Reload, "r0"},
       {{pendingKind::Deploy, "d1"}, {pendingKind::Undeploy, "u2"}},
       {"r0"},
       {"u2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_.PerformDeploy(group(7, "setup"));
    ASSERT_EQ(nextDeployed().TraceID, "setup");
    auto make = [&](const Step& s) {
      return s.kind == pendingKind::Deploy ? group(7, s.trace, std::string("sub ") + s.trace + " {}\n")
                                           : order(7, s.trace);
    };
    {
      WriteLock hold(a_.deps.depMutex);
      auto first = std::make_unique<ds::QCLDeploy>(make(c.running));
      if (c.running.kind == pendingKind::Deploy) a_.Deploy("", "", std::move(first));
      if (c.running.kind == pendingKind::Reload) a_.Reload("", "", std::move(first));
      awaitWaiting(1);
      for (const Step& s : c.arriving) a_.runQGOp(s.kind, make(s));  // queued: returns at once
    }
    for (const std::string& t : c.deployed) EXPECT_EQ(nextDeployed().TraceID, t);
    for (const std::string& t : c.undeployed) EXPECT_EQ(nextUndeployed().TraceID, t);
    expectNoMoreResults();
    if (c.undeployed.empty()) {
      EXPECT_EQ(ReadFile(groupDir(7) + "/inc/lib.qcl"), "sub d3 {}\n");
    } else {
      EXPECT_FALSE(isStored(7));
    }
  }
}

// Two groups at once: the first pass finds the other waiting and does
// nothing; the second does the whole pass, one root generation for both.
TEST_F(Serialiser, TwoGroupsAtOnce) {
  const int64_t roots = a_.deps.RootReloadsForTest();
  {
    WriteLock hold(a_.deps.depMutex);
    a_.Deploy("", "", std::make_unique<ds::QCLDeploy>(group(1, "g1")));
    awaitWaiting(1);
    a_.Deploy("", "", std::make_unique<ds::QCLDeploy>(group(2, "g2")));
    awaitWaiting(2);
  }
  std::vector<std::string> traces = {nextDeployed().TraceID, nextDeployed().TraceID};
  std::sort(traces.begin(), traces.end());
  EXPECT_EQ(traces, (std::vector<std::string>{"g1", "g2"}));
  expectNoMoreResults();
  EXPECT_EQ(CountLogs(log::kDebug, kSkipped), 1);
  EXPECT_EQ(a_.deps.RootReloadsForTest(), roots + 1);
  const std::string rootQCL = ReadFile(a_.baseDir + "/root.qcl");
  EXPECT_NE(rootQCL.find("www1.example"), std::string::npos);
  EXPECT_NE(rootQCL.find("www2.example"), std::string::npos);
  const std::string manifest = ReadFile(a_.baseDir + "/" + std::string(manifest::kDepManifest));
  EXPECT_NE(manifest.find("shop1"), std::string::npos);
  EXPECT_NE(manifest.find("shop2"), std::string::npos);
}

// Blocks the first main file it renders until released: holds a deploy
// inside its staging, with the deployment lock taken.
class Gate : public deploy::CustomTemplate {
 public:
  Result<std::string> TemplateToQCL(std::string_view source) override {
    std::call_once(once_, [this] {
      entered_.set_value();
      release_.get_future().wait();
    });
    return std::string(source);
  }
  std::promise<void> entered_, release_;

 private:
  std::once_flag once_;
};

// A deploy skips its pass because an undeploy of a group that is not
// deployed waits; that undeploy returns early but still runs the pass with
// the deploy's backup, and only then is the deploy's result sent.
TEST_F(Serialiser, EarlyReturnRunsSkippedPass) {
  auto gate = std::make_shared<Gate>();
  a_.customQCLTemplate = gate;
  const int64_t roots = a_.deps.RootReloadsForTest();
  a_.Deploy("", "", std::make_unique<ds::QCLDeploy>(group(1, "g1")));
  gate->entered_.get_future().wait();
  a_.Undeploy("", "", std::make_unique<ds::QCLDeploy>(order(9, "u9")));
  awaitWaiting(1);
  gate->release_.set_value();

  const ds::QCLDeploy r = nextDeployed();
  EXPECT_EQ(r.TraceID, "g1");
  EXPECT_TRUE(r.Deployed) << r.Error;
  expectNoMoreResults();
  EXPECT_EQ(CountLogs(log::kDebug, kSkipped), 1);
  EXPECT_EQ(CountLogs(log::kDebug, "u9 qg 9 not deployed"), 1);
  EXPECT_EQ(a_.deps.RootReloadsForTest(), roots + 1);
  EXPECT_NE(ReadFile(a_.baseDir + "/root.qcl").find("www1.example"), std::string::npos);
  EXPECT_NE(ReadFile(a_.baseDir + "/" + std::string(manifest::kDepManifest)).find("shop1"), std::string::npos);
  // The backup the deploy asked for was taken.
  const std::string target = linkTarget();
  EXPECT_TRUE(target.find(std::string(backup::kBackupDir) + "/") != std::string::npos) << target;
  EXPECT_NE(ReadFile(a_.baseDir + "/" + target).find("label-1"), std::string::npos);
  {
    ReadLock l(a_.deps.depMutex);
    EXPECT_FALSE(a_.deps.passOwed);
  }
}

// A flood of distinct groups holds eight operation threads at most: the
// handler waits for one to end. Every group is answered, and the routing
// program routes them all.
TEST_F(Serialiser, FloodHoldsBoundedThreads) {
  constexpr int kGroups = 20;
  std::atomic<int> handled{0};
  std::thread sender;
  {
    WriteLock hold(a_.deps.depMutex);
    sender = std::thread([&] {
      for (int g = 1; g <= kGroups; ++g) {
        a_.Deploy("", "", std::make_unique<ds::QCLDeploy>(group(g, "g" + std::to_string(g))));
        handled.fetch_add(1);
      }
    });
    // Eight handlers returned and their threads wait for the lock; no
    // thread can end while it is held, so the ninth handler still waits.
    awaitWaiting(8);
    while (handled.load() < 8) std::this_thread::yield();
    EXPECT_EQ(a_.opSerialiser.Threads(), 8);
    EXPECT_EQ(handled.load(), 8);
  }
  sender.join();
  std::set<std::string> traces;
  for (int i = 0; i < kGroups; ++i) {
    const ds::QCLDeploy r = nextDeployed();
    EXPECT_TRUE(r.Deployed) << r.TraceID << " " << r.Error;
    traces.insert(r.TraceID);
  }
  EXPECT_EQ(traces.size(), static_cast<size_t>(kGroups));
  expectNoMoreResults();
  const std::string rootQCL = ReadFile(a_.baseDir + "/root.qcl");
  for (int g = 1; g <= kGroups; ++g) {
    EXPECT_EQ(testing::RouteOf(rootQCL, "www" + std::to_string(g) + ".example"), "label-" + std::to_string(g));
  }
}

}  // namespace
}  // namespace quorel::agent
