// The per-group serialiser and bursts: waiting operations replaced by newer
// ones, groups that wait for each other's lock, and a pass skipped in a
// burst that a later early-returning operation still runs; and what an
// operation's thread leaves of OpenSSL's state when it ends.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup/backup.h"
#include "agent/deploy/deploy.h"
#include "agent/manifest/manifest.h"
#include "agent/ops/fixture_test.h"
#include "agent/ops/serialiser.h"

namespace quorel::agent {
namespace {

// OpenSSL's allocations made on each thread, less its frees there. The
// counting needs to be set before anything allocates through OpenSSL, which
// refuses a change afterwards; a library that sets OpenSSL up as it loads
// (an HTTP library built with TLS, in some builds) leaves it unset.
thread_local long opensslLive = 0;
void* CountedMalloc(size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p != nullptr) ++opensslLive;
  return p;
}
void* CountedRealloc(void* old, size_t n, const char*, int) {
  if (old == nullptr) return CountedMalloc(n, nullptr, 0);
  if (n == 0) {
    std::free(old);
    --opensslLive;
    return nullptr;
  }
  return std::realloc(old, n);
}
void CountedFree(void* p, const char*, int) {
  if (p == nullptr) return;
  std::free(p);
  --opensslLive;
}
const bool opensslCounted = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

// A digest, as the operations take of every file, and a mark on the error
// queue, as every fetch of an algorithm sets: enough to give a thread its
// own state.
void UseOpenSSL() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  ASSERT_EQ(EVP_Digest("qcl", 3, md, &n, EVP_sha256(), nullptr), 1);
  ERR_set_mark();
  ERR_pop_to_mark();
}

// What a thread held of OpenSSL's state as its thread-local objects were
// destroyed: after it counted itself out of the serialiser, before the C
// library destroys its keys.
struct ThreadLeft {
  long allocations = 0;      // counted ones, where counting could be set
  unsigned long error = 0;   // the error it left on its queue, if the queue is still there
};
struct AtThreadEnd {
  std::shared_ptr<std::promise<ThreadLeft>> left;
  ~AtThreadEnd() {
    ThreadLeft t;
    t.allocations = opensslLive;
    t.error = ERR_peek_error();
    left->set_value(t);
  }
};

// A process ends as soon as WaitThreads returns, and its exit runs OpenSSL's
// clean-up, which deletes the keys through which an ending thread frees its
// state: so an operation's thread gives that state back before it counts
// itself out. An error it leaves on its queue shows whether the queue is
// still there; the count, where it can be taken, shows the rest.
TEST(SerialiserThreads, OpenSSLStateGoesBeforeTheThreadCountsItselfOut) {
  UseOpenSSL();  // the library's shared tables, made here so that only the thread's own are counted
  auto left = std::make_shared<std::promise<ThreadLeft>>();
  std::future<ThreadLeft> ended = left->get_future();
  ops::Serialiser s;
  auto record = std::make_unique<ds::QCLDeploy>();
  record->QCLGroupID = 1;
  s.Start(std::move(record), [left](ds::QCLDeploy) {
    thread_local AtThreadEnd end{left};
    UseOpenSSL();
    ERR_raise(ERR_LIB_USER, ERR_R_INTERNAL_ERROR);
  });
  s.WaitThreads();
  const ThreadLeft t = ended.get();
  EXPECT_EQ(t.error, 0UL) << "the operation's error queue outlived the operation's thread";
  if (opensslCounted) {
    EXPECT_EQ(t.allocations, 0) << "OpenSSL allocations of the operation's thread left when it ended";
  }
}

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
