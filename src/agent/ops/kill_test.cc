// Crash consistency of group operations: a child agent runs a burst of
// deploys and undeploys against the stand-in and is killed with SIGKILL at
// a seam (after a file is put in place, copies included; between manifest
// files; between the steps of a backup, the link made and renamed among
// them). After each kill: every manifest decodes, the start-up file names
// only files that exist, a stand-in started from it holds a consistent
// set, and a fresh agent restores every deployment whose result was sent.
//
// The CI run kills at every manifest and backup seam of the burst and at a
// spread of file writes, with and without backups; more write points are
// one command:
//
//   scripts/ops-kill-table 400      (QUOREL_OPS_KILL_POINTS=400, the kill table only)
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/backup/backup.h"
#include "agent/manifest/manifest.h"
#include "agent/root/fixture_test.h"
#include "args/names.h"
#include "core/run.h"
#include "ds/codec.h"
#include "qnats/qnats.h"
#include "qnats/testoptions_test.h"
#include "qnats/testserver_test.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
namespace sq = quorel::sim::quoreld;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

struct Sent {
  bool undeploy = false;
  ds::QCLDeploy result;
};

class OpsKill : public testing::DeployFixture, public ::testing::WithParamInterface<int> {
 protected:
  static void SetUpTestSuite() {
    DeployFixture::SetUpTestSuite();
    nats_ = new qnats::testing::NatsServer();
    natsError_ = nats_->Start();
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }

  void SetUp() override {
    if (natsError_) GTEST_SKIP() << natsError_.Text();
    DeployFixture::SetUp();
    testing::SetOpt(args::flag::kLoadFromDisk, args::Value::OfBool(true));
    auto opts = qnats::testing::TestClientOpts("ops-kill-test");
    auto c = qnats::Connect(nats_->URL(), opts.Opts);
    ASSERT_TRUE(c) << c.error().Text();
    nc_ = *c;
    auto gen = qnats::New("agent", "12-edge1");
    ASSERT_TRUE(gen);
    sgen_ = *gen;
    auto d = nc_->SubSync(sgen_.AgentDeployed());
    auto u = nc_->SubSync(sgen_.AgentUndeployed());
    ASSERT_TRUE(d && u);
    deployed_ = *d;
    undeployed_ = *u;
    ASSERT_FALSE(nc_->Flush());
    baseline_ = nats_->NumSubscriptions();
  }
  void TearDown() override {
    if (natsError_) return;
    deployed_.reset();
    undeployed_.reset();
    if (nc_) nc_->Close();
    nc_.reset();
    DeployFixture::TearDown();
  }

  // A fresh base directory and an empty stand-in.
  void fresh() {
    std::error_code ec;
    fs::remove_all(a_.baseDir, ec);
    fs::create_directories(a_.baseDir);
    startServer();
  }

  proc::Outcome runChild(const std::string& mode) {
    proc::Options o;
    o.args = {QUOREL_OPS_KILL_CHILD, a_.baseDir, nats_->URL(), std::to_string(srv_->Port()),
              std::to_string(maxBackups_), maxBackups_ > 0 ? "full" : "new", mode};
    o.env = proc::Environ();
    o.timeout = 180s;
    auto r = proc::Run(o);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : proc::Outcome{};
  }

  // Every result the child got onto the bus, in order per subject: the
  // server has dropped the child's connection, so a marker sent now
  // arrives after all of them.
  std::vector<Sent> drained() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (nats_->NumSubscriptions() > baseline_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);  // polls the server's monitor
    }
    EXPECT_EQ(nats_->NumSubscriptions(), baseline_);
    std::vector<Sent> out;
    for (auto* sub : {deployed_.get(), undeployed_.get()}) {
      const bool undeploy = sub == undeployed_.get();
      EXPECT_FALSE(nc_->Publish(undeploy ? sgen_.AgentUndeployed() : sgen_.AgentDeployed(), std::string_view("end")));
      for (;;) {
        auto m = sub->NextMsg(30s);
        if (!m) {
          ADD_FAILURE() << m.error().Text();
          break;
        }
        if (m->Data == "end") break;
        Sent s;
        s.undeploy = undeploy;
        EXPECT_FALSE(ds::FromJSON(m->Data, s.result)) << m->Data;
        out.push_back(std::move(s));
      }
    }
    return out;
  }

  std::string at(std::string_view name) const { return a_.baseDir + "/" + std::string(name); }

  // The checks after one kill.
  void expectConsistent(const std::vector<Sent>& sent) {
    // Every manifest decodes.
    std::map<int64_t, ds::QCLDeploy> dep;
    ASSERT_TRUE(fs::exists(at(manifest::kDepManifest)));
    EXPECT_FALSE(ds::FromJSON(ReadFile(at(manifest::kDepManifest)), dep));
    ds::FileVersion root;
    EXPECT_FALSE(ds::FromJSON(ReadFile(at(manifest::kRootManifest)), root));
    if (fs::exists(at(manifest::kBaseURLManifest))) {
      ds::CertificateTLS base;
      EXPECT_FALSE(ds::FromJSON(ReadFile(at(manifest::kBaseURLManifest)), base));
    }

    // The start-up file names only files that exist, and a cache server
    // started from it holds a consistent set.
    const std::string cli = at(backup::kCLILink);
    ASSERT_TRUE(fs::exists(cli)) << "no start-up file";
    std::istringstream words(ReadFile(cli));
    for (std::string w; words >> w;) {
      if (!w.empty() && w.front() == '"') w = w.substr(1, w.size() - 2);
      for (size_t from = 0; from < w.size();) {
        // "-p dir:dir" joins paths with ':'.
        size_t to = w.find(':', from);
        if (to == std::string::npos) to = w.size();
        const std::string p = w.substr(from, to - from);
        if (p.starts_with("/")) { EXPECT_TRUE(fs::exists(p)) << p << " named in " << fs::read_symlink(cli); }
        from = to + 1;
      }
    }
    sq::Options o;
    o.secret = std::string(qadm::testing::kSecret);
    sq::Server restarted(o);
    Error e = restarted.RunFile(cli);
    EXPECT_FALSE(e) << e.Text();
    const auto s = restarted.State();
    EXPECT_FALSE(s.active.empty());
    std::set<std::string> programs;
    for (const auto& p : s.programs)
      if (!p.label) programs.insert(p.name);
    for (const auto& p : s.programs)
      if (p.label) { EXPECT_TRUE(programs.contains(p.target)) << p.name << " -> " << p.target; }

    // A fresh agent restores against the cache server the child left.
    Agent b;
    b.baseDir = a_.baseDir;
    b.commonDir = a_.commonDir;
    b.settings.SetBaseHostPort("agent.example:8443");
    b.identity.SetState(ds::NodeState::Running);
    b.qadm = std::make_shared<qadm::qAdm>();
    ASSERT_FALSE(b.qadm->Setup(b.baseDir, "127.0.0.1", qadm::testing::kSecret, srv_->Port()));
    ASSERT_FALSE(b.qadm->PrepareCLI());
    ASSERT_FALSE(b.qadm->CreateTmpQCL(false));
    b.LoadManifests();
    EXPECT_FALSE(b.deps.DiscardsHeld());

    // No deployment whose result was sent is lost, no undeploy whose
    // result was sent comes back. A group whose order in the burst got no
    // result may show the state before or after it.
    std::map<int64_t, const Sent*> first, burst;
    for (const Sent& x : sent) {
      const int64_t id = x.result.QCLGroupID;
      (id <= 4 && x.result.TraceID == "kill-" + std::to_string(id) + "-11" ? first : burst)[id] = &x;
    }
    WriteLock l(b.deps.depMutex);
    auto list = b.qadm->QCLList();
    ASSERT_FALSE(list.Err) << list.Err.Text();
    for (int64_t id = 1; id <= 8; ++id) {
      SCOPED_TRACE("group " + std::to_string(id));
      auto it = b.deps.deployments.find(id);
      const bool present = it != b.deps.deployments.end();
      if (auto x = burst.find(id); x != burst.end()) {
        const ds::QCLDeploy& r = x->second->result;
        if (x->second->undeploy) {
          EXPECT_FALSE(present) << r.TraceID;
        } else if (r.Deployed && !r.SHA.empty()) {
          ASSERT_TRUE(present) << r.TraceID;
          EXPECT_EQ(it->second.SHA, r.SHA);
        } else {
          EXPECT_TRUE(present) << r.TraceID;
        }
        continue;
      }
      // Changed redeploys and reloads never remove a group.
      if (id == 3 || id == 4) { EXPECT_TRUE(present); }
      if (id == 4) { EXPECT_EQ(it->second.SHA, first.at(4)->result.SHA); }
    }
    for (const auto& [id, d] : b.deps.deployments) {
      EXPECT_TRUE(b.visibleDeployment(d, list.QCLs).first) << "group " << id << " not loaded after the restore";
    }
  }

  inline static qnats::testing::NatsServer* nats_ = nullptr;
  inline static Error natsError_;
  std::shared_ptr<qnats::NatsWrapper> nc_;
  qnats::Subject sgen_;
  std::shared_ptr<qnats::NatsSubHelper> deployed_, undeployed_;
  int baseline_ = 0;
  int maxBackups_ = 20;
};

// With backups the start-up link names a copy; without (max-backups 0) it
// names the live files, which the burst changes under it. A changed
// redeploy rewrites the files of its group in place, which a start-up file
// naming them cannot survive, so that run leaves it out.
TEST_P(OpsKill, KillPoints) {
  maxBackups_ = GetParam();
  // A burst run to its end gives the seams it passes.
  fresh();
  const proc::Outcome counted = runChild("count");
  ASSERT_EQ(counted.exit_code, 0) << counted.out << counted.err;
  int writes = 0, manifests = 0, backups = 0;
  ASSERT_EQ(std::sscanf(counted.out.c_str(), "writes %d manifests %d backup %d", &writes, &manifests, &backups), 3)
      << counted.out;
  ASSERT_GT(writes, 0);
  expectConsistent(drained());

  int writePoints = 12;
  if (const char* env = std::getenv("QUOREL_OPS_KILL_POINTS")) writePoints = std::max(1, std::atoi(env));
  std::vector<std::string> points;
  for (int i = 1; i <= manifests; ++i) points.push_back("manifest:" + std::to_string(i));
  for (int i = 1; i <= backups; ++i) points.push_back("backup:" + std::to_string(i));
  for (int i = 0; i < writePoints; ++i) {
    points.push_back("write:" + std::to_string(1 + static_cast<int64_t>(i) * writes / writePoints));
  }

  int killed = 0;
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    fresh();
    const proc::Outcome r = runChild(point);
    // The burst's order differs from run to run; a seam it did not reach
    // this time ends it normally.
    ASSERT_TRUE(r.signal == SIGKILL || r.exit_code == 3) << r.exit_code << " " << r.signal << " " << r.err;
    if (r.signal == SIGKILL) ++killed;
    expectConsistent(drained());
    if (HasFatalFailure() || HasFailure()) break;
  }
  EXPECT_GT(killed, static_cast<int>(points.size()) / 2);
  RecordProperty("kill_points", static_cast<int>(points.size()));
  RecordProperty("killed", killed);
}

INSTANTIATE_TEST_SUITE_P(MaxBackups, OpsKill, ::testing::Values(20, 0),
                         [](const ::testing::TestParamInfo<int>& i) { return "max_backups_" + std::to_string(i.param); });

}  // namespace
}  // namespace quorel::agent
