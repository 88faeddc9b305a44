// Group staging and loading against the cache-server stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "agent/deploy/deploy.h"
#include "agent/deploy/testutil_test.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "sim/quoreld/quoreld.h"

namespace quorel::agent::deploy {
namespace {

using namespace testing;
namespace sq = quorel::sim::quoreld;

constexpr std::string_view kSecret = "s3cret\n";

class Staging : public BaseDir {
 protected:
  void SetUp() override {
    BaseDir::SetUp();
    ASSERT_FALSE(file::CreateDir(a_.commonDir));
    a_.GenerateHealthCheckQCL();
    sq::Options o;
    o.secret = std::string(kSecret);
    srv_ = std::make_unique<sq::Server>(o);
    ASSERT_FALSE(srv_->Start());
    a_.qadm = std::make_shared<qadm::qAdm>();
    ASSERT_FALSE(a_.qadm->Setup(base_, "127.0.0.1", kSecret, srv_->Port()));
    dir_ = GroupDir(base_, 7);
  }
  void TearDown() override {
    srv_->Stop();
    BaseDir::TearDown();
  }

  // Group 7: a main file that includes one file, and that include.
  static ds::QCLDeploy Group(std::string_view mainText = "qcl 4.1;\ninclude \"inc/lib.qcl\";\n",
                             std::string_view libText = "sub lib {}\n") {
    ds::QCLDeploy d;
    d.TraceID = "trace-1";
    d.QCLGroupID = 7;
    d.QCLGroupName = "shop";
    d.MainQCL = File("main.qcl", "/", mainText);
    d.MainQCL.FileID = 1;
    d.MainQCL.Version = 1;
    ds::FileVersion lib = File("lib.qcl", "/inc", libText);
    lib.FileID = 2;
    lib.Version = 1;
    d.Includes = std::vector<ds::FileVersion>{lib};
    return d;
  }

  // A root group: a main file that includes two labelled includes.
  static ds::QCLDeploy RootGroup(std::string_view aText = "sub a {}\n") {
    ds::QCLDeploy d = Group("qcl 4.1;\ninclude \"a.qcl\";\ninclude \"b.qcl\";\n");
    d.Root = true;
    ds::FileVersion a = File("a.qcl", "", aText, "lbl_a");
    a.FileID = 3;
    ds::FileVersion b = File("b.qcl", "", "sub b {}\n", "lbl_b");
    b.FileID = 4;
    ds::FileVersion plain = File("c.qcl", "", "sub c {}\n");
    plain.FileID = 5;
    d.Includes = std::vector<ds::FileVersion>{a, b, plain};
    return d;
  }

  // Programs as "name" and labels as "label->target", in creation order.
  std::vector<std::string> loaded() const {
    std::vector<std::string> out;
    for (const auto& p : srv_->State().programs) out.push_back(p.label ? p.name + "->" + p.target : p.name);
    return out;
  }
  std::map<std::string, std::string> labels() const {
    std::map<std::string, std::string> out;
    for (const auto& p : srv_->State().programs)
      if (p.label) out[p.name] = p.target;
    return out;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& l : srv_->JournalLines())
      if (!l.starts_with("auth ")) out.push_back(l);
    return out;
  }
  static std::string Name(const ds::QCLDeploy& d) { return QCLName(d).value(); }
  static std::string Name(const ds::FileVersion& f, const ds::QCLDeploy& d) { return QCLName(f, d).value(); }

  // Deploys as a group operation would: stages, then stores the record.
  Error deploy(ds::QCLDeploy d) REQUIRES(a_.deps.depMutex) {
    auto it = a_.deps.deployments.find(d.QCLGroupID);
    Error e;
    if (it != a_.deps.deployments.end()) {
      d.Reloads = it->second.Reloads;
      e = a_.DeployExisting(dir_, it->second, d);
    } else {
      e = a_.DeployNew(dir_, d);
    }
    if (!e) a_.deps.deployments[d.QCLGroupID] = d;
    return e;
  }

  std::unique_ptr<sq::Server> srv_;
  std::string dir_;
};

TEST_F(Staging, NewUnchangedAndChangedGroup) {
  WriteLock hold(a_.deps.depMutex);  // staged as a group operation stages
  ASSERT_FALSE(deploy(Group()));
  const ds::QCLDeploy first = a_.deps.deployments[7];
  EXPECT_EQ(first.Reloads, 1);
  EXPECT_EQ(ReadFile(dir_ + "/main.qcl"), "qcl 4.1;\ninclude \"inc/lib.qcl\";\n");
  EXPECT_EQ(ReadFile(dir_ + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_FALSE(fs::exists(dir_ + "_prev"));
  EXPECT_EQ(loaded(), (std::vector<std::string>{Name(first), "label-7->" + Name(first)}));
  auto [entry, err] = a_.GetVisibleDeployment(first);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(entry.Name, Name(first));
  EXPECT_EQ(entry.Status, "available");

  // The same group again: one list query, nothing written or loaded.
  srv_->ClearJournal();
  const ino_t mainInode = Inode(dir_ + "/main.qcl");
  ds::QCLDeploy again = Group();
  again.MainQCL.Name = "renamed.qcl";  // the main file's name alone is no change
  (*again.Includes)[0].Description = "new words";
  ASSERT_FALSE(deploy(again));
  EXPECT_EQ(commands(), std::vector<std::string>{"qcl.list -j"});
  EXPECT_EQ(Inode(dir_ + "/main.qcl"), mainInode);
  EXPECT_EQ(a_.deps.deployments[7].Reloads, 1);
  EXPECT_EQ(CountLogs(log::kDebug, "no changes to existing QCLGroup and it's already deployed, not re-deploying"), 1);

  // Only the include's content changed (same FileID and Version): staged
  // and loaded under a new reload id; the label follows.
  ASSERT_FALSE(deploy(Group("qcl 4.1;\ninclude \"inc/lib.qcl\";\n", "sub lib { new }\n")));
  const ds::QCLDeploy second = a_.deps.deployments[7];
  EXPECT_EQ(second.Reloads, 2);
  EXPECT_EQ(ReadFile(dir_ + "/inc/lib.qcl"), "sub lib { new }\n");
  EXPECT_EQ(labels().at("label-7"), Name(second));
  EXPECT_FALSE(fs::exists(dir_ + "_prev"));
  EXPECT_EQ(CountLogs(log::kDebug, "redeploy existing QCL."), 1);
}

TEST_F(Staging, WhatCountsAsChanged) {
  WriteLock hold(a_.deps.depMutex);  // staged as a group operation stages
  // Each case against the stored Group(); true: staged again.
  struct Case {
    const char* name;
    std::function<void(ds::QCLDeploy&)> edit;
    bool changed;
  };
  const Case cases[] = {
      {"main digest", [](auto& d) { d.MainQCL.SHA = "other"; }, true},
      {"main dir", [](auto& d) { d.MainQCL.Dir = "/sub"; }, true},
      {"main name only", [](auto& d) { d.MainQCL.Name = "other.qcl"; }, false},
      {"one more include", [](auto& d) { d.Includes->push_back(File("x.qcl", "", "x")); }, true},
      {"root flag", [](auto& d) { d.Root = true; }, true},
      {"include name", [](auto& d) { (*d.Includes)[0].Name = "lib2.qcl"; }, true},
      {"include dir", [](auto& d) { (*d.Includes)[0].Dir = "/lib"; }, true},
      {"include digest", [](auto& d) { (*d.Includes)[0].SHA = "other"; }, true},
      {"include of another key", [](auto& d) { (*d.Includes)[0].Version = 2; }, true},
      {"include label only", [](auto& d) { (*d.Includes)[0].Label = "l"; }, false},
  };
  // The main file includes nothing, so every variant loads.
  ASSERT_FALSE(deploy(Group("qcl 4.1;\n")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ds::QCLDeploy& stored = a_.deps.deployments[7];
    ds::QCLDeploy d = stored;
    c.edit(d);
    qadm::testing::ResetLogs();
    const int64_t reloads = a_.settings.GetQCLReloads();
    ASSERT_FALSE(a_.DeployExisting(dir_, stored, d));
    EXPECT_EQ(CountLogs(log::kDebug, "redeploy existing QCL."), c.changed ? 1 : 0);
    EXPECT_EQ(a_.settings.GetQCLReloads(), c.changed ? reloads + 1 : reloads);
  }

  // A stored include without key (0, 0) lets includes of other keys pass.
  ds::QCLDeploy& stored = a_.deps.deployments[7];
  (*stored.Includes)[0].FileID = 0;
  (*stored.Includes)[0].Version = 0;
  ds::QCLDeploy d = stored;
  (*d.Includes)[0].FileID = 99;
  (*d.Includes)[0].SHA = "whatever";
  qadm::testing::ResetLogs();
  ASSERT_FALSE(a_.DeployExisting(dir_, stored, d));
  EXPECT_EQ(CountLogs(log::kDebug, "redeploy existing QCL."), 0);
}

TEST_F(Staging, UnchangedButNotLoadedIsStagedAgain) {
  WriteLock hold(a_.deps.depMutex);  // staged as a group operation stages
  ASSERT_FALSE(deploy(Group()));
  const std::string old = Name(a_.deps.deployments[7]);
  // The cache server lost the program.
  ASSERT_EQ(srv_->Run("qcl.discard label-7").status, sq::kOK);
  ASSERT_EQ(srv_->Run("qcl.discard " + old).status, sq::kOK);
  ASSERT_FALSE(deploy(Group()));
  EXPECT_EQ(a_.deps.deployments[7].Reloads, 2);
  EXPECT_EQ(labels().at("label-7"), Name(a_.deps.deployments[7]));
  EXPECT_EQ(CountLogs(log::kDebug, "QCL was not changed, but not loaded in quorel, mark for redeploy."), 1);

  // A list query that fails counts as not loaded too.
  srv_->AddFault({.command = "qcl.list", .action = sq::FaultAction::Answer, .status = 300, .body = "busy"});
  ASSERT_FALSE(deploy(Group()));
  EXPECT_EQ(a_.deps.deployments[7].Reloads, 3);
  EXPECT_EQ(labels().at("label-7"), Name(a_.deps.deployments[7]));
}

TEST_F(Staging, FailedLoadRollsBackToTheOldFiles) {
  WriteLock hold(a_.deps.depMutex);  // staged as a group operation stages
  // A first deployment that fails keeps its files, and no saved copy.
  ds::QCLDeploy broken = Group("qcl 4.1;\ninclude \"gone.qcl\";\n");
  Error e = a_.DeployNew(dir_, broken);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to load regular deployment (QG: 7), failed to load QCL: ")) << e.Text();
  EXPECT_TRUE(fs::exists(dir_ + "/main.qcl"));
  EXPECT_FALSE(fs::exists(dir_ + "_prev"));
  EXPECT_TRUE(loaded().empty());

  // One whose first file cannot be unpacked leaves no directory at all.
  ds::QCLDeploy unpackable = Group();
  unpackable.QCLGroupID = 8;
  unpackable.MainQCL.Source = "not a packed source";
  const std::string dir8 = deploy::GroupDir(a_.baseDir, 8);
  e = a_.DeployNew(dir8, unpackable);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to unpack source for \"main.qcl\"")) << e.Text();
  EXPECT_FALSE(fs::exists(dir8));
  EXPECT_FALSE(fs::exists(dir8 + "_prev"));

  ASSERT_FALSE(deploy(Group()));
  const ds::QCLDeploy good = a_.deps.deployments[7];

  // A redeploy whose main file includes a file nobody sent: the load fails,
  // the old files come back, the file only the attempt wrote stays, the
  // label keeps pointing at the old program.
  ds::QCLDeploy bad = Group("qcl 4.1;\ninclude \"inc/lib.qcl\";\ninclude \"gone.qcl\";\n", "sub lib { v2 }\n");
  bad.Includes->push_back(File("extra.qcl", "/more", "sub extra {}\n"));
  bad.Reloads = good.Reloads;
  e = a_.DeployExisting(dir_, good, bad);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to load regular deployment (QG: 7), ")) << e.Text();
  EXPECT_EQ(bad.Reloads, 3);  // the new id stays on the failed record
  EXPECT_EQ(ReadFile(dir_ + "/main.qcl"), "qcl 4.1;\ninclude \"inc/lib.qcl\";\n");
  EXPECT_EQ(ReadFile(dir_ + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_EQ(ReadFile(dir_ + "/more/extra.qcl"), "sub extra {}\n");
  EXPECT_FALSE(fs::exists(dir_ + "_prev"));
  EXPECT_EQ(labels().at("label-7"), Name(good));
  EXPECT_EQ(CountLogs(log::kError, "trace-1 failed to load QCL for QG 7 "), 2);

  // One that wrote a file where the old files have a directory: every old
  // file still comes back.
  ds::QCLDeploy clash = Group("qcl 4.1;\ninclude \"gone.qcl\";\n");
  clash.Includes = std::vector<ds::FileVersion>{File("inc", "", "sub clash {}\n")};
  clash.Reloads = good.Reloads;
  e = a_.DeployExisting(dir_, good, clash);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to load regular deployment (QG: 7), ")) << e.Text();
  EXPECT_EQ(ReadFile(dir_ + "/main.qcl"), "qcl 4.1;\ninclude \"inc/lib.qcl\";\n");
  EXPECT_EQ(ReadFile(dir_ + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_FALSE(fs::exists(dir_ + "_prev"));
  EXPECT_EQ(CountLogs(log::kError, "failed to move back old deployment directory"), 0);
  EXPECT_EQ(labels().at("label-7"), Name(good));

  // A label that cannot move fails the staging after the load.
  srv_->AddFault({.command = "qcl.label", .action = sq::FaultAction::Answer, .status = 106, .body = "nope"});
  ds::QCLDeploy changed = Group("qcl 4.1;\ninclude \"inc/lib.qcl\";\n", "sub lib { v3 }\n");
  changed.Reloads = good.Reloads;
  e = a_.DeployExisting(dir_, good, changed);
  ASSERT_TRUE(e);
  EXPECT_EQ(CountLogs(log::kError, "trace-1 failed to move label for qg 7 "), 1);
  EXPECT_EQ(ReadFile(dir_ + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_EQ(labels().at("label-7"), Name(good));
}

TEST_F(Staging, NoRollBackCopyLeavesTheOldFiles) {
  WriteLock hold(a_.deps.depMutex);  // staged as a group operation stages
  ASSERT_FALSE(deploy(Group()));
  const ds::QCLDeploy good = a_.deps.deployments[7];
  const std::string before = ReadFile(dir_ + "/main.qcl");
  // An entry that cannot be copied stands for a disk that is full: the copy
  // fails, and the redeploy with it before the old files are removed.
  fs::create_symlink("/nonexistent/quorel-staging-test", dir_ + "/dangling");
  ds::QCLDeploy changed = Group("qcl 4.1;\ninclude \"inc/lib.qcl\";\n", "sub lib { v4 }\n");
  changed.Reloads = good.Reloads;
  Error e = a_.DeployExisting(dir_, good, changed);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to copy previous deployment directory for QCLGroup 7, ")) << e.Text();
  EXPECT_EQ(ReadFile(dir_ + "/main.qcl"), before);
  EXPECT_EQ(ReadFile(dir_ + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_FALSE(fs::exists(dir_ + "_prev"));
  EXPECT_EQ(labels().at("label-7"), Name(good));
  EXPECT_EQ(changed.Reloads, good.Reloads);
  // Once the copy can be made the redeploy goes through.
  fs::remove(dir_ + "/dangling");
  ASSERT_FALSE(a_.DeployExisting(dir_, good, changed));
  EXPECT_EQ(ReadFile(dir_ + "/inc/lib.qcl"), "sub lib { v4 }\n");
}

// What a member of the secure group can plant in a group directory, a FIFO
// and a link of its own to a file only the agent may read, neither blocks
// the roll-back copy of a redeploy nor is copied: the redeploy goes through.
// One that blocks is released after a bound and fails.
TEST_F(Staging, PlantedEntriesDoNotStopARedeploy) {
  WriteLock hold(a_.deps.depMutex);  // staged as a group operation stages
  passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  ASSERT_FALSE(deploy(Group()));
  const ds::QCLDeploy good = a_.deps.deployments[7];
  WriteFile(root_ + "/secret", "private token");
  ASSERT_EQ(::chmod((root_ + "/secret").c_str(), 0600), 0);
  const std::string link = dir_ + "/inc/secret";
  ASSERT_EQ(::symlink((root_ + "/secret").c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/hang").c_str(), 0660), 0);

  // The new main file includes a file nobody sent: the load fails and the
  // saved copy comes back.
  ds::QCLDeploy changed = Group("qcl 4.1;\ninclude \"inc/lib.qcl\";\ninclude \"gone.qcl\";\n", "sub lib { v5 }\n");
  changed.Reloads = good.Reloads;
  // The test thread holds the deployment lock for the staging thread.
  auto done = std::async(std::launch::async, [&] {
    a_.deps.depMutex.AssertHeld();
    return a_.DeployExisting(dir_, good, changed);
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    const int fd = ::open((dir_ + "/hang").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the redeploy blocked on the FIFO";
  }
  Error e = done.get();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to load regular deployment (QG: 7), ")) << e.Text();
  // Only the group's own files came back.
  EXPECT_EQ(ReadFile(dir_ + "/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_FALSE(fs::exists(dir_ + "/inc/secret"));
  EXPECT_FALSE(fs::exists(dir_ + "/hang"));
  EXPECT_EQ(CountLogs(log::kWarning, "copy: skipped " + dir_ + "/hang: a FIFO"), 1);
  EXPECT_EQ(CountLogs(log::kWarning, "copy: skipped " + link + ": a symbolic link owned by uid"), 1);
}

TEST_F(Staging, RootGroups) {
  WriteLock hold(a_.deps.depMutex);  // staged as a group operation stages
  ASSERT_FALSE(deploy(RootGroup()));
  const ds::QCLDeploy first = a_.deps.deployments[7];
  const auto& inc = *first.Includes;
  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "qcl.load_files -p " + dir_ + ":" + a_.commonDir + " " + Name(inc[0], first) + " " + dir_ +
                                "/a.qcl",
                            "qcl.label lbl_a " + Name(inc[0], first),
                            "qcl.load_files -p " + dir_ + ":" + a_.commonDir + " " + Name(inc[1], first) + " " + dir_ +
                                "/b.qcl",
                            "qcl.label lbl_b " + Name(inc[1], first),
                            "qcl.load_files -p " + dir_ + ":" + a_.commonDir + " " + Name(first) + " " + dir_ +
                                "/main.qcl",
                            "qcl.use " + Name(first),
                        }));
  EXPECT_EQ(srv_->State().active, Name(first));
  auto [entry, err] = a_.GetVisibleDeployment(first);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(entry.Name, Name(first));
  EXPECT_EQ(entry.Status, "active");

  // A redeploy whose main program fails to load after its includes moved
  // their labels: the stored deployment is loaded again, labels and the
  // active program point back at it.
  ds::QCLDeploy bad = RootGroup("sub a { v2 }\n");
  bad.Reloads = first.Reloads;
  srv_->AddFault({.command = "qcl.load_files", .match = "/main.qcl", .action = sq::FaultAction::Answer,
                  .status = 106, .body = "Message:\n\tQCL compilation failed"});
  Error e = a_.DeployExisting(dir_, first, bad);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to load root deployment (QG: 7), failed to load QCL: ")) << e.Text();
  EXPECT_EQ(labels(), (std::map<std::string, std::string>{{"lbl_a", Name(inc[0], first)},
                                                          {"lbl_b", Name(inc[1], first)}}));
  EXPECT_EQ(srv_->State().active, Name(first));
  EXPECT_EQ(ReadFile(dir_ + "/a.qcl"), "sub a {}\n");
  EXPECT_EQ(CountLogs(log::kError, "trace-1 failed to load QCL for QG 7: "), 1);

  // An activation that fails is the staging's failure too.
  srv_->AddFault({.command = "qcl.use", .action = sq::FaultAction::Answer, .status = 300, .body = "no"});
  ds::QCLDeploy next = RootGroup("sub a { v3 }\n");
  next.Reloads = first.Reloads;
  e = a_.DeployExisting(dir_, first, next);
  ASSERT_TRUE(e);
  EXPECT_EQ(CountLogs(log::kError, "trace-1 failed to activate QCL " + Name(next) + ": "), 1);
  EXPECT_EQ(srv_->State().active, Name(first));
}

TEST_F(Staging, Visibility) {
  WriteLock hold(a_.deps.depMutex);  // staged as a group operation stages
  ASSERT_FALSE(deploy(Group()));
  const ds::QCLDeploy first = a_.deps.deployments[7];
  ds::QCLDeploy root = RootGroup();
  root.QCLGroupID = 8;
  const std::string rootDir = GroupDir(base_, 8);
  ASSERT_FALSE(a_.DeployNew(rootDir, root));
  // Another program becomes active: the root group is no longer visible.
  ASSERT_EQ(srv_->Run("qcl.use " + Name(first)).status, sq::kOK);
  // The regular group's label points at an older program.
  ds::QCLDeploy next = first;
  next.Reloads = 40;
  ASSERT_EQ(srv_->Run("qcl.load_files -p " + dir_ + ":" + a_.commonDir + " " + Name(next) + " " + dir_ + "/main.qcl")
                .status,
            sq::kOK);

  struct Case {
    const char* name;
    const ds::QCLDeploy* record;
  };
  for (const Case& c : {Case{"root not active", &root}, Case{"label on older program", &next}}) {
    SCOPED_TRACE(c.name);
    srv_->ClearJournal();
    auto [entry, err] = a_.GetVisibleDeployment(*c.record);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), Sprintf("deployment for QCLGroup %d not visible in qcl.list", c.record->QCLGroupID));
    EXPECT_EQ(entry.Name, "");
    EXPECT_EQ(commands(), (std::vector<std::string>{"qcl.list -j", "qcl.list -j"}));
  }

  // Checks against a given list.
  auto list = a_.qadm->QCLList();
  ASSERT_FALSE(list.Err);
  EXPECT_TRUE(a_.visibleDeployment(first, list.QCLs).first);
  EXPECT_FALSE(a_.visibleDeployment(root, list.QCLs).first);
  ASSERT_EQ(srv_->Run("qcl.use " + Name(root)).status, sq::kOK);
  list = a_.qadm->QCLList();
  EXPECT_TRUE(a_.visibleDeployment(root, list.QCLs).first);
  // A root group whose include label points elsewhere.
  ASSERT_EQ(srv_->Run("qcl.label lbl_b " + Name((*root.Includes)[0], root)).status, sq::kOK);
  list = a_.qadm->QCLList();
  EXPECT_FALSE(a_.visibleDeployment(root, list.QCLs).first);

  // A list that cannot be had ends the check at once.
  srv_->ClearJournal();
  srv_->AddFault({.command = "qcl.list", .action = sq::FaultAction::Answer, .status = 300, .body = "busy"});
  auto [entry, err] = a_.GetVisibleDeployment(first);
  ASSERT_TRUE(err);
  EXPECT_EQ(commands(), std::vector<std::string>{"qcl.list -j"});

  // The loaded entry by name; none without error when the list lacks it.
  auto [found, foundErr] = a_.GetLoadedQCL(first);
  EXPECT_FALSE(foundErr);
  EXPECT_EQ(found.Name, Name(first));
  ds::QCLDeploy unknown = first;
  unknown.Reloads = 99;
  auto [none, noneErr] = a_.GetLoadedQCL(unknown);
  EXPECT_FALSE(noneErr);
  EXPECT_EQ(none.Name, "");
}

}  // namespace
}  // namespace quorel::agent::deploy
