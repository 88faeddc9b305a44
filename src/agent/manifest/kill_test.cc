// A writer killed with SIGKILL between and during the manifest writes: every
// file still decodes, holds the old or the new state, and the restore brings
// the deployments back into an empty cache server.
//
// The CI run kills at each seam between the files and in a few random
// instants; a longer run is one command:
//
//   QUOREL_KILL_ROUNDS=500 build/src/agent/agent_manifest_test --gtest_filter='ManifestKill.*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "agent/manifest/manifest.h"
#include "agent/manifest/restorepass_test.h"
#include "agent/root/fixture_test.h"
#include "args/names.h"
#include "ds/codec.h"
#include "file/file.h"

extern char** environ;

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
namespace mf = manifest;
using testing::Dom;
using testing::ReadFile;
using testing::WriteFile;

struct State {
  std::map<int64_t, ds::QCLDeploy> deployments;
  ds::FileVersion root;
  std::string cli;  // the start-up file this state gives
};

ds::QCLDeploy Group(int64_t id, std::string sha, int64_t reloads) {
  ds::QCLDeploy d;
  d.QCLGroupID = id;
  d.QCLGroupName = "g" + std::to_string(id);
  d.MainQCL.Name = "main.qcl";
  d.MainQCL.SHA = std::move(sha);
  d.Reloads = reloads;
  d.Deployed = true;
  d.Domains = std::vector<ds::Domain>{Dom(id * 10, "g" + std::to_string(id) + ".example")};
  return d;
}

ds::FileVersion Root(std::string source, int64_t version) {
  ds::FileVersion r;
  r.Source = std::move(source);
  r.SHA = file::SHABuf(r.Source);
  r.Version = version;
  r.Name = "root_" + r.SHA + "_" + std::to_string(version);
  return r;
}

class ManifestKill : public testing::DeployFixture {
 protected:
  void SetUp() override {
    DeployFixture::SetUp();
    testing::SetOpt(args::flag::kLoadFromDisk, args::Value::OfBool(true));
    a_.settings.SetBaseHostPort("agent.example");
    states_ = root_ + "/states";
    a.deployments = {{3, Group(3, "a3", 1)}, {12, Group(12, "a12", 2)}};
    a.root = Root("# root a\n", 1);
    b.deployments = {{3, Group(3, "b3", 3)}, {12, Group(12, "a12", 2)}, {20, Group(20, "b20", 4)}};
    b.root = Root("# root b\n", 2);
    for (int64_t id : {3, 12, 20}) WriteFile(groupDir(id) + "/main.qcl", "qcl 4.1;\n");
    for (auto* s : {&a, &b}) {
      const std::string dir = states_ + (s == &a ? "/a" : "/b");
      WriteFile(dir + "/dep.json", ds::ToJSON(s->deployments).value());
      WriteFile(dir + "/root.json", ds::ToJSON(s->root).value());
      std::vector<ds::QCLDeploy> list;
      for (const auto& [id, d] : s->deployments) list.push_back(d);
      auto cli = a_.qadm->GenerateCLICmds(a_.baseDir, a_.commonDir, list, false, s->root, {});
      ASSERT_TRUE(cli);
      s->cli = *cli;
    }
    writeCleanly(a);
  }

  // The files of state s, written by a process of its own that ends well.
  void writeCleanly(const State& s) {
    Agent w;
    w.baseDir = a_.baseDir;
    w.commonDir = a_.commonDir;
    w.qadm = a_.qadm;
    WriteLock l(w.deps.depMutex);
    w.deps.deployments = s.deployments;
    w.RootQCLForTest() = s.root;
    w.GenerateManifest();
  }

  // Starts the child; returns its pid.
  pid_t spawn(const std::string& mode) {
    const std::vector<std::string> args = {QUOREL_MANIFEST_KILL_CHILD, a_.baseDir, states_, mode};
    std::vector<char*> argv;
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static void expectKilled(pid_t pid) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
  }

  // Which state each file holds ('a' or 'b'), in the order dep, root,
  // base-URL certificate, start-up file; a file that decodes to neither
  // fails the test.
  std::string filesHold() {
    std::string out;
    std::map<int64_t, ds::QCLDeploy> dep;
    EXPECT_FALSE(ds::FromJSON(ReadFile(at(mf::kDepManifest)), dep));
    const std::string depJSON = ds::ToJSON(dep).value();
    out += depJSON == ds::ToJSON(a.deployments).value()   ? 'a'
           : depJSON == ds::ToJSON(b.deployments).value() ? 'b'
                                                          : '?';
    ds::FileVersion root;
    EXPECT_FALSE(ds::FromJSON(ReadFile(at(mf::kRootManifest)), root));
    out += root.SHA == a.root.SHA ? 'a' : root.SHA == b.root.SHA ? 'b' : '?';
    ds::CertificateTLS base;
    EXPECT_FALSE(ds::FromJSON(ReadFile(at(mf::kBaseURLManifest)), base));
    out += base.ID == 0 ? '-' : '?';
    const std::string cli = ReadFile(at(mf::kCLIFile));
    out += cli == a.cli ? 'a' : cli == b.cli ? 'b' : '?';
    EXPECT_EQ(out.find('?'), std::string::npos) << out;
    return out;
  }

  // A new agent restores from the files into an empty stand-in: the
  // deployments of the manifest it read come back, loaded and labelled, and
  // a routing program is active.
  void expectRestore(char depState) {
    startServer();
    Agent r;
    testing::RestoredAgent(r, a_, *srv_);
    r.LoadManifests();
    const State& want = depState == 'a' ? a : b;
    ReadLock l(r.deps.depMutex);
    EXPECT_EQ(ds::ToJSON(r.deps.deployments).value(), ds::ToJSON(want.deployments).value());
    const auto held = testing::Holdings(*srv_);
    for (const auto& [id, d] : want.deployments) {
      const std::string name = "qg" + std::to_string(id) + "_" + d.MainQCL.SHA + "_" + std::to_string(d.Reloads);
      EXPECT_NE(std::find(held.begin(), held.end(), name + " available"), held.end()) << name;
      EXPECT_NE(std::find(held.begin(), held.end(), "label-" + std::to_string(id) + "->" + name), held.end());
    }
    EXPECT_TRUE(held.back().starts_with("active root_")) << held.back();
  }

  std::string at(std::string_view name) const { return path::Join(a_.baseDir, name); }

  std::string states_;
  State a, b;
};

TEST_F(ManifestKill, AtEverySeamBetweenTheFiles) {
  // A fresh process writes all four files in this order; killed after the
  // n-th, the first n hold the new state.
  const std::vector<std::string> want = {"aa-a", "ba-a", "bb-a", "bb-a", "bb-b"};
  for (int seam = 0; seam <= 4; ++seam) {
    SCOPED_TRACE(seam);
    pid_t pid = spawn("seam:" + std::to_string(seam));
    ASSERT_GT(pid, 0);
    expectKilled(pid);
    const std::string held = filesHold();
    EXPECT_EQ(held, want[seam]);
    expectRestore(held[0]);
    writeCleanly(a);
  }
}

TEST_F(ManifestKill, AtRandomInstants) {
  const char* env = std::getenv("QUOREL_KILL_ROUNDS");
  const int rounds = env ? std::atoi(env) : 3;
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay(0, 20000);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = spawn("loop");
    ASSERT_GT(pid, 0);
    // The moment of the kill is what the test varies; nothing waits for it.
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    expectKilled(pid);
    const std::string held = filesHold();
    if (HasFailure()) return;
    expectRestore(held[0]);
    if (HasFailure()) return;
    writeCleanly(a);
  }
}

}  // namespace
}  // namespace quorel::agent
