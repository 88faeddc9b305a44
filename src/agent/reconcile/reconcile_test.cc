// Reconciliation passes against the cache-server stand-in: drift repaired,
// unused programs discarded, the closing step's manifests and backup.
#include "agent/reconcile/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/backup/backup.h"
#include "agent/deploy/deploy.h"
#include "agent/deploy/testutil_test.h"
#include "agent/health/clock.h"
#include "agent/health/clock_test.h"
#include "agent/manifest/restorepass_test.h"
#include "agent/naming.h"
#include "agent/root/fixture_test.h"
#include "args/names.h"
#include "ds/codec.h"
#include "file/file.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
namespace sq = quorel::sim::quoreld;
using deploy::testing::File;
using testing::CountLogs;
using testing::Dom;
using testing::ReadFile;
using testing::SetOpt;
using testing::WriteFile;

// Appends a marker line to every main file.
class Marker : public deploy::CustomTemplate {
 public:
  Result<std::string> TemplateToQCL(std::string_view source) override {
    return std::string(source) + "# templated\n";
  }
};

class Reconcile : public testing::DeployFixture {
 protected:
  void SetUp() override {
    DeployFixture::SetUp();
    SetOpt(args::flag::kMaxBackups, args::Value::OfInt(20));
    a_.settings.SetBaseHostPort("agent.example:8443");
    ASSERT_FALSE(a_.qadm->CreateTmpQCL(true));
    ASSERT_FALSE(a_.qadm->DeployTempQCL(a_.commonDir));
  }

  // Group id: a main file that includes one file, and the include.
  static ds::QCLDeploy Group(int64_t id, std::string_view lib = "sub lib {}\n") {
    ds::QCLDeploy d;
    d.QCLGroupID = id;
    d.QCLGroupName = "shop" + std::to_string(id);
    d.MainQCL = File("main.qcl", "/", "qcl 4.1; # " + std::to_string(id) + "\ninclude \"inc/lib.qcl\";\n");
    d.Includes = std::vector<ds::FileVersion>{File("lib.qcl", "/inc", lib)};
    d.Domains = std::vector<ds::Domain>{Dom(id, "www" + std::to_string(id) + ".example")};
    return d;
  }

  // Stages a new group as a deploy would and stores it.
  void deploy(ds::QCLDeploy d) {
    WriteLock l(a_.deps.depMutex);
    a_.populateEffectiveSHA(d);
    Error e = a_.DeployNew(groupDir(d.QCLGroupID), d);
    ASSERT_FALSE(e) << e.Text();
    d.Deployed = true;
    a_.deps.deployments[d.QCLGroupID] = std::move(d);
  }

  void pass(bool backup = false) {
    WriteLock l(a_.deps.depMutex);
    a_.VerifyDeployments(backup);
  }

  ds::QCLDeploy stored(int64_t id) {
    ReadLock l(a_.deps.depMutex);
    return a_.deps.deployments.at(id);
  }

  std::string name(int64_t id) {
    ReadLock l(a_.deps.depMutex);
    return QCLName(a_.deps.deployments.at(id)).value();
  }

  std::map<std::string, std::string> labels() const {
    std::map<std::string, std::string> out;
    for (const auto& p : srv_->State().programs)
      if (p.label) out[p.name] = p.target;
    return out;
  }

  // The names discarded since the last call, in order.
  std::vector<std::string> discards() {
    std::vector<std::string> out;
    for (const std::string& c : commands())
      if (c.starts_with("qcl.discard ")) out.push_back(c.substr(12));
    return out;
  }

  void run(const std::string& line) {
    auto answer = srv_->Run(line);
    ASSERT_EQ(answer.status, 200) << line << ": " << answer.body;
  }

  std::string at(std::string_view n) const { return path::Join(a_.baseDir, n); }

  // The agent restarted on the same base directory and template, against
  // the stand-in as it is now, after its restore pass.
  std::unique_ptr<Agent> restart() {
    auto b = std::make_unique<Agent>();
    testing::RestoredAgent(*b, a_, *srv_);
    b->reconciliation = nullptr;
    b->customQCLTemplate = a_.customQCLTemplate;
    b->LoadManifests();
    return b;
  }

  // Each group of ids is routed to its label by b's root program, by the
  // root manifest's and by the program that a fresh cache server started
  // from the start-up link makes active, where the label points at the
  // group's loaded program.
  void expectRouted(Agent& b, const std::vector<int64_t>& ids) {
    std::string memory, rootName;
    {
      ReadLock l(b.rootQCLMutex);
      memory = b.rootQCL.Source;
      rootName = b.rootQCL.Name;
    }
    ds::FileVersion manifest;
    ASSERT_FALSE(ds::FromJSON(ReadFile(at("root_manifest.json")), manifest));
    ASSERT_TRUE(fs::read_symlink(at("cmds.cli")).string().starts_with("backup/"));
    sq::Server fresh(sq::Options{});
    Error e = fresh.RunFile(at("cmds.cli"));
    ASSERT_FALSE(e) << e.Text();
    const sq::Snapshot s = fresh.State();
    EXPECT_EQ(s.active, rootName);
    std::string startup;
    std::map<std::string, std::string> targets;
    std::vector<std::string> programs;
    for (const auto& p : s.programs) {
      if (p.label) {
        targets[p.name] = p.target;
        continue;
      }
      programs.push_back(p.name);
      if (p.name == s.active) startup = ReadFile(p.file);
    }
    for (int64_t id : ids) {
      SCOPED_TRACE("group " + std::to_string(id));
      const std::string host = "www" + std::to_string(id) + ".example", label = "label-" + std::to_string(id);
      EXPECT_EQ(testing::RouteOf(memory, host), label) << "in memory";
      EXPECT_EQ(testing::RouteOf(manifest.Source, host), label) << "in the root manifest";
      EXPECT_EQ(testing::RouteOf(startup, host), label) << "in the start-up file";
      std::string program;
      {
        ReadLock l(b.deps.depMutex);
        program = QCLName(b.deps.deployments.at(id)).value();
      }
      EXPECT_EQ(targets[label], program);
      EXPECT_NE(std::find(programs.begin(), programs.end(), program), programs.end());
    }
  }
};

TEST_F(Reconcile, DriftIsRepaired) {
  deploy(Group(7));
  deploy(Group(8));
  pass();
  ASSERT_TRUE(fs::exists(at("dep_manifest.json")));
  const std::string p7 = name(7), p8 = name(8);
  commands();

  // Behind the agent's back: group 7 is gone from the cache server and from
  // disk, group 8's label points elsewhere and its include was edited.
  run("qcl.discard label-7");
  run("qcl.discard " + p7);
  fs::remove_all(groupDir(7));
  run("qcl.load_files other_1 " + groupDir(8) + "/main.qcl -p " + groupDir(8));
  run("qcl.label label-8 other_1");
  WriteFile(groupDir(8) + "/inc/lib.qcl", "sub lib { edited }\n");

  pass();
  const auto l = labels();
  EXPECT_EQ(l.at("label-7"), p7);
  EXPECT_EQ(l.at("label-8"), p8);
  EXPECT_EQ(ReadFile(groupDir(8) + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_EQ(ReadFile(groupDir(7) + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_EQ(CountLogs(log::kDebug, "updating file on disk: lib.qcl"), 2);
  for (int64_t id : {7, 8})
    EXPECT_EQ(CountLogs(log::kDebug, "expected qcl to be loaded, trying to load it: " + stored(id).MainSHA()), 1);
  for (int64_t id : {7, 8}) {
    const ds::QCLDeploy d = stored(id);
    EXPECT_TRUE(d.Deployed) << id;
    EXPECT_EQ(d.Error, "") << id;
    EXPECT_EQ(d.Status, "available") << id;
  }
  // The program loaded by hand is unused now; the root program made while
  // group 7 was missing is replaced in the same pass, by one that routes it.
  auto d = discards();
  EXPECT_EQ(d.back(), "other_1");
  EXPECT_FALSE(a_.qadm->IsDeploying());
  EXPECT_EQ(srv_->State().active, a_.RootQCLForTest().Name);
  EXPECT_EQ(testing::RouteOf(a_.RootQCLForTest().Source, "www7.example"), "label-7");

  // A pass over what is in place changes nothing.
  pass();
  EXPECT_TRUE(discards().empty());
  EXPECT_EQ(CountLogs(log::kDebug, "updating file on disk"), 3);
}

// Files whose digests the passes keep (their clock an hour ahead, so every
// file has settled) are still rewritten after changes that keep their size
// and modification time, and a removed group directory is made again.
TEST_F(Reconcile, HiddenDriftIsRepairedWhileDigestsAreKept) {
  struct anHourAhead final : health::Clock {
    std::chrono::system_clock::time_point Now() const override {
      return std::chrono::system_clock::now() + std::chrono::hours(1);
    }
  };
  static const anHourAhead clock;
  a_.health.UseClock(clock);
  for (int64_t id : {7, 8, 9}) deploy(Group(id));
  pass();
  pass();
  // Two files per group and root.qcl.
  EXPECT_EQ(a_.deps.fileDigests.Size(), 7u);
  const int before = CountLogs(log::kDebug, "updating file on disk");

  // Same size and a restored modification time: edited in place (7), and
  // replaced by another file (8); group 9's directory removed.
  const std::string lib7 = groupDir(7) + "/inc/lib.qcl", main8 = groupDir(8) + "/main.qcl";
  const std::string main8Text = ReadFile(main8);
  const auto mtime7 = fs::last_write_time(lib7), mtime8 = fs::last_write_time(main8);
  WriteFile(lib7, "sub bil {}\n");
  fs::last_write_time(lib7, mtime7);
  ASSERT_EQ(fs::file_size(lib7), 11u);
  std::string other = main8Text;
  other.back() = ' ';
  WriteFile(main8 + ".new", other);
  fs::rename(main8 + ".new", main8);
  fs::last_write_time(main8, mtime8);
  fs::remove_all(groupDir(9));

  pass();
  EXPECT_EQ(ReadFile(lib7), "sub lib {}\n");
  EXPECT_EQ(ReadFile(main8), main8Text);
  EXPECT_EQ(ReadFile(groupDir(9) + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_EQ(CountLogs(log::kDebug, "updating file on disk") - before, 4);

  // Files in place are left alone; an undeployed group's digests go.
  {
    WriteLock l(a_.deps.depMutex);
    a_.deps.deployments.erase(9);
  }
  pass();
  pass();
  EXPECT_EQ(CountLogs(log::kDebug, "updating file on disk") - before, 4);
  EXPECT_EQ(a_.deps.fileDigests.Size(), 5u);
}

TEST_F(Reconcile, UnusedIsDiscardedRootsThenLabelsThenPrograms) {
  deploy(Group(7));
  deploy(Group(8));
  pass();
  const std::string p8 = name(8), rootName = a_.RootQCLForTest().Name;
  // An older default program, an older root program, a busy program and a
  // stray label with its program.
  run("qcl.load_files temp_root_0ld " + at("temp_root") + " -p " + a_.commonDir);
  run("qcl.load_files root_0ld_1 " + at("root.qcl") + " -p " + a_.commonDir);
  run("qcl.load_files qg9_busy_1 " + groupDir(7) + "/main.qcl -p " + groupDir(7));
  ASSERT_TRUE(srv_->SetBusy("qg9_busy_1", 2));
  run("qcl.load_files qg99_x_1 " + groupDir(7) + "/main.qcl -p " + groupDir(7));
  run("qcl.label label-99 qg99_x_1");
  {
    // Group 8 undeployed.
    WriteLock l(a_.deps.depMutex);
    a_.deps.deployments.erase(8);
  }
  commands();

  pass();
  const auto d = discards();
  // Root generation replaces its own program first; the rest is the pass.
  ASSERT_FALSE(d.empty());
  const std::string newRoot = a_.RootQCLForTest().Name;
  EXPECT_NE(newRoot, rootName);
  std::vector<std::string> rest(d.begin(), d.end());
  std::erase(rest, rootName);
  EXPECT_EQ(rest, (std::vector<std::string>{"temp_root_0ld", "root_0ld_1", "label-8", "label-99", p8, "qg99_x_1"}));
  std::vector<std::string> left;
  for (const auto& p : srv_->State().programs) left.push_back(p.name);
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{a_.qadm->DefaultQCLName(), newRoot, name(7), "label-7", "qg9_busy_1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(srv_->State().active, newRoot);
}

TEST_F(Reconcile, HeldDiscardsAreOnlyLogged) {
  deploy(Group(7));
  pass();
  run("qcl.load_files qg99_x_1 " + groupDir(7) + "/main.qcl -p " + groupDir(7));
  fs::remove(at("dep_manifest.json"));
  a_.deps.HoldDiscards();
  commands();
  pass();
  EXPECT_TRUE(discards().empty());
  EXPECT_EQ(CountLogs(log::kWarning, "keeping qg99_x_1: the restore at start failed"), 1);
  EXPECT_FALSE(fs::exists(at("dep_manifest.json")));
}

TEST_F(Reconcile, RootGroupsKeepTheirIncludes) {
  ds::QCLDeploy r = Group(5);
  r.Root = true;
  r.MainQCL = File("main.qcl", "", "qcl 4.1;\ninclude \"a.qcl\";\n");
  r.Includes = std::vector<ds::FileVersion>{File("a.qcl", "", "sub a {}\n", "lbl_a")};
  deploy(r);
  pass();
  const ds::QCLDeploy d = stored(5);
  const std::string inc = QCLName(d.Includes->at(0), d).value();
  EXPECT_EQ(srv_->State().active, name(5));
  EXPECT_EQ(labels().at("lbl_a"), inc);
  EXPECT_EQ(d.Status, "active");
  commands();

  // Its include's program is lost: the group is loaded again.
  run("qcl.discard lbl_a");
  run("qcl.discard " + inc);
  pass();
  EXPECT_EQ(labels().at("lbl_a"), inc);
  EXPECT_EQ(srv_->State().active, name(5));
  EXPECT_TRUE(discards().empty());
  EXPECT_TRUE(fs::exists(at("dep_manifest.json")));
}

TEST_F(Reconcile, FailuresStopTheManifests) {
  // No group, and the default program cannot be loaded.
  startServer();
  ASSERT_FALSE(a_.qadm->CreateTmpQCL(false));
  srv_->AddFault({.command = "qcl.load_files", .match = "temp_root_", .times = -1, .status = 106, .body = "no"});
  pass(true);
  EXPECT_EQ(CountLogs(log::kWarning,
                      "failed to verify files, will not generate new manifest or backup files, failed to verify "
                      "temp QCL, temp QCL not loaded"),
            1);
  EXPECT_FALSE(fs::exists(at("dep_manifest.json")));
  srv_->ClearFaults();

  // A group that does not load is recorded with its error; the manifests
  // are still written.
  deploy(Group(7));
  run("qcl.discard label-7");
  run("qcl.discard " + name(7));
  srv_->AddFault({.command = "qcl.load_files", .match = "qg7_", .times = -1, .status = 106, .body = "bad qcl"});
  pass();
  EXPECT_FALSE(stored(7).Deployed);
  EXPECT_NE(stored(7).Error, "");
  EXPECT_NE(ReadFile(at("dep_manifest.json")).find("\"Deployed\":false"), std::string::npos);
  EXPECT_FALSE(a_.qadm->IsDeploying());
}

TEST_F(Reconcile, WaitingOperationsDeferThePass) {
  deploy(Group(7));
  commands();
  a_.deps.opsWaitingForDepMutex.store(1);
  pass(true);
  a_.deps.opsWaitingForDepMutex.store(0);
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(fs::exists(at("dep_manifest.json")));
  EXPECT_FALSE(fs::exists(at("backup")));
  EXPECT_EQ(CountLogs(log::kDebug, "waiting to verify deployments, more changes to be applied first."), 1);
}

TEST_F(Reconcile, MainFilesCompareTheirTemplatedDigest) {
  a_.customQCLTemplate = std::make_shared<Marker>();
  deploy(Group(7));
  pass();
  const std::string main = groupDir(7) + "/main.qcl";
  EXPECT_EQ(ReadFile(main), "qcl 4.1; # 7\ninclude \"inc/lib.qcl\";\n# templated\n");
  EXPECT_EQ(CountLogs(log::kDebug, "updating file on disk: main.qcl"), 0);
  // Untemplated bytes on disk differ from what the template makes.
  WriteFile(main, "qcl 4.1; # 7\ninclude \"inc/lib.qcl\";\n");
  pass();
  EXPECT_EQ(ReadFile(main), "qcl 4.1; # 7\ninclude \"inc/lib.qcl\";\n# templated\n");
  EXPECT_EQ(CountLogs(log::kDebug, "updating file on disk: main.qcl"), 1);
}

TEST_F(Reconcile, BackupFollowsACleanWriteAndStartsTheCacheServer) {
  SetOpt(args::flag::kQuorelHost, args::Value::OfString("127.0.0.1"));
  deploy(Group(7));
  deploy(Group(8));

  // The deployment manifest cannot be written: no backup.
  ASSERT_TRUE(fs::create_directory(at("dep_manifest.json")));
  pass(true);
  EXPECT_FALSE(fs::exists(at("backup")));
  fs::remove(at("dep_manifest.json"));

  pass(true);
  const std::string target = fs::read_symlink(at("cmds.cli")).string();
  ASSERT_TRUE(target.starts_with("backup/")) << target;
  const std::string dir = at(path::Dir(target));
  EXPECT_TRUE(fs::exists(dir + "/7/inc/lib.qcl"));
  EXPECT_TRUE(fs::exists(dir + "/restore.sh"));

  // A cache server started from the link, with the live group files gone,
  // loads the backup's copies into the same programs and labels.
  const auto before = labels();
  const std::string active = srv_->State().active;
  fs::remove_all(groupDir(7));
  fs::remove_all(groupDir(8));
  sq::Options o;
  sq::Server fresh(o);
  Error e = fresh.RunFile(at("cmds.cli"));
  ASSERT_FALSE(e) << e.Text();
  std::map<std::string, std::string> after;
  for (const auto& p : fresh.State().programs) {
    if (p.label) after[p.name] = p.target;
    if (!p.label && p.name == name(7)) { EXPECT_TRUE(p.file.starts_with(dir)) << p.file; }
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(fresh.State().active, active);
}

TEST_F(Reconcile, RestoreAtStartRunsThePass) {
  SetOpt(args::flag::kLoadFromDisk, args::Value::OfBool(true));
  deploy(Group(7));
  deploy(Group(8));
  pass(true);
  const auto before = labels();

  // A restarted agent and an empty cache server: the restore's pass loads
  // every group, makes a root program active and takes a backup.
  startServer();
  Agent b;
  testing::RestoredAgent(b, a_, *srv_);
  b.reconciliation = nullptr;
  b.LoadManifests();
  EXPECT_EQ(labels(), before);
  {
    ReadLock l(b.deps.depMutex);
    ASSERT_EQ(b.deps.deployments.size(), 2u);
    for (const auto& [id, d] : b.deps.deployments) EXPECT_TRUE(d.Deployed) << id;
    EXPECT_EQ(srv_->State().active, b.RootQCLForTest().Name);
  }
  EXPECT_EQ(CountLogs(log::kInfo, "Updated CLI symlink to point to backup"), 2);
}

// The backup directories and the start-up link.
struct Backups {
  std::set<std::string> dirs;
  std::string link;
  ino_t linkInode = 0;
  bool operator==(const Backups&) const = default;
};
void PrintTo(const Backups& b, std::ostream* o) {
  for (const auto& d : b.dirs) *o << d << " ";
  *o << "link " << b.link << " (inode " << b.linkInode << ")";
}

// Restarts while the cache server runs on (a loop of them, say): the
// restore's pass with backup takes none while a backup would hold what
// the linked newest one holds, so a restart loop keeps every distinct
// backup; a change between two starts, made by a deploy or by the operator,
// and a damaged newest backup each make exactly one more.
TEST_F(Reconcile, RestartsTakeABackupOnlyAfterAChange) {
  SetOpt(args::flag::kLoadFromDisk, args::Value::OfBool(true));
  SetOpt(args::flag::kQuorelHost, args::Value::OfString("127.0.0.1"));
  health::ManualClock clock(std::chrono::system_clock::now());
  a_.health.UseClock(clock);
  deploy(Group(7));
  deploy(Group(8));
  pass(true);

  auto seen = [&] {
    Backups b;
    for (const auto& e : fs::directory_iterator(at("backup"))) b.dirs.insert(e.path().filename().string());
    b.link = fs::read_symlink(at("cmds.cli")).string();
    b.linkInode = deploy::testing::Inode(at("cmds.cli"));
    return b;
  };
  // The agent started again a minute later, the cache server running on;
  // its restore is done when this returns.
  auto startAgain = [&] {
    clock.Advance(std::chrono::minutes(1));
    Agent b;
    testing::RestoredAgent(b, a_, *srv_);
    b.reconciliation = nullptr;
    b.health.UseClock(clock);
    b.LoadManifests();
    ReadLock l(b.deps.depMutex);
    EXPECT_EQ(b.deps.deployments.size(), a_.deps.DeploymentsForTest().size());
    for (const auto& [id, d] : b.deps.deployments) EXPECT_TRUE(d.Deployed) << id;
  };
  // A new backup, linked, beside the earlier ones.
  auto oneMore = [&](const Backups& before) {
    const Backups now = seen();
    EXPECT_EQ(now.dirs.size(), before.dirs.size() + 1);
    EXPECT_TRUE(std::includes(now.dirs.begin(), now.dirs.end(), before.dirs.begin(), before.dirs.end()));
    EXPECT_NE(now.link, before.link);
    EXPECT_TRUE(now.dirs.contains(path::Base(path::Dir(now.link)))) << now.link;
    return now;
  };

  Backups last = seen();
  ASSERT_EQ(last.dirs.size(), 1u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("restart " + std::to_string(i + 1));
    startAgain();
    EXPECT_EQ(seen(), last) << "nothing changed: the same backups and the same link";
  }

  {
    SCOPED_TRACE("a deploy between two starts");
    clock.Advance(std::chrono::minutes(1));
    deploy(Group(9));
    pass(true);
    last = oneMore(last);
    startAgain();
    EXPECT_EQ(seen(), last);
  }
  {
    SCOPED_TRACE("the operator changes the cache server's host");
    SetOpt(args::flag::kQuorelHost, args::Value::OfString("127.0.0.2"));
    startAgain();
    last = oneMore(last);
    startAgain();
    EXPECT_EQ(seen(), last);
  }
  {
    SCOPED_TRACE("a damaged newest backup");
    fs::remove(at(path::Join(path::Dir(last.link), "8/main.qcl")));
    startAgain();
    last = oneMore(last);
    startAgain();
    EXPECT_EQ(seen(), last);
  }
}

// A restart with a custom template: the restored groups are found under
// their templated names, so the restore's root program routes them.
TEST_F(Reconcile, RestoreOfTemplatedGroupsRoutesThem) {
  SetOpt(args::flag::kLoadFromDisk, args::Value::OfBool(true));
  a_.customQCLTemplate = std::make_shared<Marker>();
  deploy(Group(7));
  deploy(Group(8));
  pass(true);
  expectRouted(a_, {7, 8});
  auto b = restart();
  expectRouted(*b, {7, 8});
}

// A restart against a cache server that lost programs: the start-up link
// names a root program that routes every group the agent loaded.
TEST_F(Reconcile, RestoreWithProgramsMissingRoutesEveryGroup) {
  SetOpt(args::flag::kLoadFromDisk, args::Value::OfBool(true));
  deploy(Group(7));
  deploy(Group(8));
  pass(true);
  const std::string p7 = name(7);
  {
    SCOPED_TRACE("one group's program missing");
    run("qcl.discard label-7");
    run("qcl.discard " + p7);
    auto b = restart();
    expectRouted(*b, {7, 8});
  }
  {
    SCOPED_TRACE("every program missing");
    startServer();
    auto b = restart();
    expectRouted(*b, {7, 8});
  }
  {
    // Left out while it does not load; routed, with a backup, by the
    // periodic pass that loads it.
    SCOPED_TRACE("a group that loads only at a later pass");
    run("qcl.discard label-7");
    run("qcl.discard " + p7);
    srv_->AddFault({.command = "qcl.load_files", .match = "qg7_", .times = 1, .status = 106, .body = "bad qcl"});
    auto b = restart();
    expectRouted(*b, {8});
    EXPECT_EQ(testing::RouteOf(b->RootQCLForTest().Source, "www7.example"), "404");
    {
      WriteLock l(b->deps.depMutex);
      b->VerifyDeployments(false);
    }
    expectRouted(*b, {7, 8});
  }
}

}  // namespace
}  // namespace quorel::agent
