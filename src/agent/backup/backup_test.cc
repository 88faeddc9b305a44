// Backups: their layout and texts, the start-up link and retention.
#include "agent/backup/backup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "agent/deploy/seams_test.h"
#include "agent/deploy/testutil_test.h"
#include "agent/health/clock_test.h"
#include "args/names.h"
#include "args/registry.h"

namespace quorel::agent {
namespace {

using namespace deploy::testing;
using Clock = std::chrono::system_clock;

// An ASSERT_ macro returns from the function it stands in, so this must return void. A refused
// option ends the helper alone: the caller goes on, with the test already marked failed.
void SetOption(const char* name, args::Value v) {
  ASSERT_FALSE(args::SetValForFlag(name, v, args::kFromArgument, "agent", 0)) << name;
}

// The local time 2026-12-15 23:45:07 plus secs.
Clock::time_point At(int secs = 0) {
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give December 2026. mktime carries
  // an overflowing field: secs = 60 makes tm_sec 67, which becomes 23:46:07. The -1 in tm_isdst
  // lets mktime find out whether daylight saving applies.
  struct tm tm {};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 23;
  tm.tm_min = 45;
  tm.tm_sec = 7 + secs;
  tm.tm_isdst = -1;
  return Clock::from_time_t(::mktime(&tm));
}

// The empty string stands for a missing path as well as for one that is no link, such as a plain
// file, because the error code overload reports both instead of throwing.
std::string LinkTarget(const std::string& p) {
  std::error_code ec;
  auto t = fs::read_symlink(p, ec);
  return ec ? "" : t.string();
}

void SetMTime(const std::string& p, time_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// Lists one level, files and directories alike. A missing directory throws and fails the test, so
// a check for an empty result also shows that the directory itself still exists.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The starting state of each test: group 7 deployed, a default and a root program, a common
// directory with one file, and cmds.cli linked to cmds-current.cli. There is no base-URL
// certificate; tests that want one add it.
class Backup : public BaseDir {
 protected:
  // FailuresLeaveTheLink also calls this by hand between its cases, so it has to build the whole
  // state anew. The assertion on symlink fails if a cmds.cli is left from before.
  void SetUp() override {
    BaseDir::SetUp();
    SetOption(args::flag::kQuorelHost, args::Value::OfString("10.1.2.3"));
    SetOption(args::flag::kQuorelAdminPort, args::Value::OfInt(6099));
    SetOption(args::flag::kQuorelSecret, args::Value::OfString("/etc/quorel/secret"));
    SetOption(args::flag::kMaxBackups, args::Value::OfInt(20));
    // Backup names come from this clock, while the directories' modification times come from the
    // real one. Tests about retention therefore set times relative to time(), not to At().
    clock_.Set(At());
    a_.health.UseClock(clock_);
    WriteFile(base_ + "/7/main.qcl", "qcl 4.1;\n");
    WriteFile(base_ + "/7/inc/lib.qcl", "sub lib {}\n");
    WriteFile(base_ + "/temp_root", "qcl 4.1; # default\n");
    WriteFile(base_ + "/root.qcl", "qcl 4.1; # root\n");
    WriteFile(a_.commonDir + "/traffic_router_health.qcl", "import file;\n");
    WriteFile(base_ + "/cmds-current.cli", cli());
    // The target is relative, so it resolves against the base directory. LinkTarget returns it as
    // written, and the tests compare that text.
    ASSERT_EQ(::symlink("cmds-current.cli", (base_ + "/cmds.cli").c_str()), 0);
    a_.deps.DeploymentsForTest()[7].QCLGroupID = 7;
  }

  // A backup as a reconciliation pass takes it, under the deployment lock.
  Error backup() {
    WriteLock l(a_.deps.depMutex);
    return a_.CreateBackup();
  }

  // Names the base directory in four places: the program, two -p directories and the root program.
  // The backup's cmds.cli must have all four changed, while the label and use lines hold no path
  // and stay as they are.
  std::string cli() const {
    return "qcl.load qg7_aa_1 " + base_ + "/7/main.qcl -p " + base_ + "/7 -p " + a_.commonDir +
           "\nqcl.label label-7 qg7_aa_1\nqcl.load root_bb_1 " + base_ + "/root.qcl\nqcl.use root_bb_1\n";
  }
  std::string backupDir(int secs = 0) const { return base_ + "/backup/" + stamp(secs); }
  // Formats in local time, as the backup names are, so the tests hold in whatever time zone they
  // run. At(0) gives 20261215234507 and At(5) gives 20261215234512.
  static std::string stamp(int secs = 0) {
    const time_t t = Clock::to_time_t(At(secs));
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
  }

  // Moves when a test sets it and stands still otherwise, so two backups without a Set between
  // them share one timestamp and one directory.
  health::ManualClock clock_;
};

TEST_F(Backup, LayoutTextsAndLink) {
  WriteFile(base_ + "/9/main.qcl", "qcl 4.1; # nine\n");
  a_.deps.DeploymentsForTest()[9].QCLGroupID = 9;
  WriteFile(base_ + "/base_url_certificate/certificate_0_x.pem", "PEM\n");
  std::vector<std::string> steps;
  // The hook collects the step names in the order the backup reports them, which lets the end of
  // the test check order and not just the final files.
  a_.writeSteps = testing::StepFuncs(nullptr, [&](std::string_view s) { steps.emplace_back(s); });

  ASSERT_FALSE(backup());

  const std::string dir = backupDir();
  EXPECT_EQ(stamp().size(), 14u);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"7", "9", "temp_root", "root.qcl", "common", "base_url_certificate",
                                               "cmds.cli", "restore.sh"}));
  EXPECT_EQ(ReadFile(dir + "/7/inc/lib.qcl"), "sub lib {}\n");
  EXPECT_EQ(ReadFile(dir + "/9/main.qcl"), "qcl 4.1; # nine\n");
  EXPECT_EQ(ReadFile(dir + "/temp_root"), "qcl 4.1; # default\n");
  EXPECT_EQ(ReadFile(dir + "/root.qcl"), "qcl 4.1; # root\n");
  EXPECT_EQ(ReadFile(dir + "/common/traffic_router_health.qcl"), "import file;\n");
  EXPECT_EQ(ReadFile(dir + "/base_url_certificate/certificate_0_x.pem"), "PEM\n");
  // The same text as cli() with the backup's directory in each path, so a cache server started
  // from it loads the copies and not the files being changed below the base directory.
  EXPECT_EQ(ReadFile(dir + "/cmds.cli"),
            "qcl.load qg7_aa_1 " + dir + "/7/main.qcl -p " + dir + "/7 -p " + dir +
                "/common\nqcl.label label-7 qg7_aa_1\nqcl.load root_bb_1 " + dir + "/root.qcl\nqcl.use root_bb_1\n");
  EXPECT_EQ(ReadFile(dir + "/restore.sh"),
            "#!/bin/sh\n"
            "echo \"NOTE: Make sure to stop the agent first, otherwise the loaded QCLs will be overwridden by the "
            "agent.\"\n"
            "cat cmds.cli | quoreladm -T 10.1.2.3:6099 -S /etc/quorel/secret\n");
  // restore.sh is given an exact mode. cmds.cli takes the creation mode's, which outside secure
  // mode depends on the umask; 0644 is what 022 leaves.
  EXPECT_EQ(Mode(dir + "/restore.sh"), 0755u);
  EXPECT_EQ(Mode(dir + "/cmds.cli"), 0644u);

  EXPECT_EQ(LinkTarget(base_ + "/cmds.cli"), "backup/" + stamp() + "/cmds.cli");
  // Reads through the link, which shows that its relative target resolves from the base directory
  // and does not merely look right as text.
  EXPECT_EQ(ReadFile(base_ + "/cmds.cli"), ReadFile(dir + "/cmds.cli"));
  EXPECT_FALSE(fs::exists(base_ + "/cmds.cli.tmp"));
  EXPECT_EQ(CountLogs(log::kInfo, "Updated CLI symlink to point to backup: cmds.cli -> backup/" + stamp() +
                                      "/cmds.cli"),
            1);
  // Every part is written before the link moves.
  ASSERT_GE(steps.size(), 3u);
  // One backup against a limit of 20 prunes nothing, so no pruned step follows and the last three
  // are the script, the link made and the link in place.
  EXPECT_EQ(steps[steps.size() - 3], backup::kScriptStep);
  EXPECT_EQ(steps[steps.size() - 2], backup::kLinkMadeStep);
  EXPECT_EQ(steps.back(), backup::kLinkedStep);
}

TEST_F(Backup, ModesRootGroupsAndNothingDeployed) {
  // Secure mode: the script is group-executable only.
  file::SetSecureCreateGroup(::getegid());
  file::SetSecureCreatePerms(true);
  // With a root group deployed the root program is not part of a backup. Removing root.qcl proves
  // that it is not even looked for: without a root group its absence makes the backup fail.
  a_.deps.DeploymentsForTest()[7].Root = true;
  fs::remove(base_ + "/root.qcl");
  ASSERT_FALSE(backup());
  EXPECT_EQ(Mode(backupDir() + "/restore.sh"), 0750u);
  EXPECT_FALSE(fs::exists(backupDir() + "/root.qcl"));

  // No deployment: nothing is made and the link stays.
  clock_.Set(At(5));
  a_.deps.DeploymentsForTest().clear();
  ASSERT_FALSE(backup());
  EXPECT_FALSE(fs::exists(backupDir(5)));
  EXPECT_EQ(LinkTarget(base_ + "/cmds.cli"), "backup/" + stamp() + "/cmds.cli");
  EXPECT_EQ(CountLogs(log::kDebug, "Skipping backup creation, there are no deployments."), 1);
}

TEST_F(Backup, FailuresLeaveTheLink) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    const char* error;
  };
  // The lambdas read base_ when they run, not when the table is built, so they act on the
  // directory that the latest SetUp made.
  const Case cases[] = {
      {"group copy", [&] { fs::remove_all(base_ + "/7"); }, "failed to copy group directory "},
      {"temp_root", [&] { fs::remove(base_ + "/temp_root"); }, "failed to copy temp root QCL temp_root: "},
      {"root.qcl", [&] { fs::remove(base_ + "/root.qcl"); }, "failed to copy root QCL root.qcl: "},
      {"current file", [&] { fs::remove(base_ + "/cmds-current.cli"); }, "failed to read cmds-current.cli: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    Error e = backup();
    ASSERT_TRUE(e);
    // Compares the start of the message, since what follows the prefix depends on the path or the
    // system's error text.
    EXPECT_TRUE(e.Text().starts_with(c.error)) << e.Text();
    EXPECT_EQ(LinkTarget(base_ + "/cmds.cli"), "cmds-current.cli");
    // Gives the next case an undamaged base directory. The calls stay paired: the framework ran
    // the first SetUp and runs the last TearDown, also when an ASSERT leaves the loop early.
    TearDown();
    SetUp();
  }
}

TEST_F(Backup, RetentionByModificationTime) {
  SetOption(args::flag::kMaxBackups, args::Value::OfInt(2));
  // Name order is not time order: "a-oldest" sorts first but "z-middle" is
  // newer, "m-newest" newest of the old ones.
  // Ages count back from the real time, which the new backup's directory
  // carries.
  const time_t now = ::time(nullptr);
  // With a limit of 2 the new backup (age about 0) and m-newest (1000) stay. Ordered by name, the
  // timestamp's digits would sort before the letters, and the new backup would be among those
  // removed.
  for (auto [name, age] : {std::pair{"a-oldest", 3000}, {"z-middle", 2000}, {"m-newest", 1000}}) {
    ASSERT_FALSE(file::CreateDir(base_ + "/backup/" + name));
    SetMTime(base_ + "/backup/" + name, now - age);
  }
  // A plain file with the latest time of all. If it counted as a backup, it and the new one would
  // fill both places and m-newest would go.
  WriteFile(base_ + "/backup/notes.txt", "kept\n");
  SetMTime(base_ + "/backup/notes.txt", now + 1000);

  ASSERT_FALSE(backup());
  EXPECT_EQ(Names(base_ + "/backup"), (std::set<std::string>{stamp(), "m-newest", "notes.txt"}));
  EXPECT_EQ(LinkTarget(base_ + "/cmds.cli"), "backup/" + stamp() + "/cmds.cli");
  EXPECT_EQ(CountLogs(log::kDebug, "removed backup dir a-oldest"), 1);
  EXPECT_EQ(CountLogs(log::kDebug, "removed backup dir z-middle"), 1);
}

// Directories that another user put beside the backups, with the latest
// times, are neither counted nor removed: they push none of the agent's out.
TEST_F(Backup, RetentionCountsOnlyTheAgentsOwnBackups) {
  passwd* pw = ::getpwnam("nobody");
  // Giving a directory to another user takes root, so the test is skipped for anyone else.
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  SetOption(args::flag::kMaxBackups, args::Value::OfInt(2));
  const time_t now = ::time(nullptr);
  ASSERT_FALSE(file::CreateDir(base_ + "/backup/older"));
  SetMTime(base_ + "/backup/older", now - 1000);
  // Both names and times lie ahead of the agent's own. If they counted against the limit of 2 they
  // would fill it, and both "older" and the new backup would be pruned.
  for (const char* name : {"29990101000000", "29990101000001"}) {
    const std::string d = base_ + "/backup/" + name;
    ASSERT_FALSE(file::CreateDir(d));
    ASSERT_EQ(::chown(d.c_str(), pw->pw_uid, pw->pw_gid), 0);
    SetMTime(d, now + 100000);
  }
  ASSERT_FALSE(backup());
  EXPECT_EQ(Names(base_ + "/backup"), (std::set<std::string>{stamp(), "older", "29990101000000", "29990101000001"}));
  EXPECT_EQ(LinkTarget(base_ + "/cmds.cli"), "backup/" + stamp() + "/cmds.cli");
  // Unchanged, and still the newest of the agent's: no backup is taken.
  clock_.Set(At(5));
  ASSERT_FALSE(backup());
  // Had one of the other user's directories passed for the newest backup, its missing contents
  // would have caused another backup here.
  EXPECT_FALSE(fs::exists(backupDir(5)));
}

TEST_F(Backup, NoneKeptSendsTheLinkBackToTheCurrentFile) {
  // Zero does not stop the backup from being made: it is written and linked first, then pruned
  // like any other beyond the limit.
  SetOption(args::flag::kMaxBackups, args::Value::OfInt(0));
  std::vector<std::string> links;
  a_.writeSteps = testing::StepFuncs(nullptr, [&](std::string_view s) {
    // The pruned step is reported after the removal, so a link still naming the backup at this
    // point would be dangling.
    if (s.starts_with(backup::kPrunedStep)) links.push_back(LinkTarget(base_ + "/cmds.cli"));
  });
  ASSERT_FALSE(backup());
  EXPECT_TRUE(Names(base_ + "/backup").empty());
  EXPECT_EQ(LinkTarget(base_ + "/cmds.cli"), "cmds-current.cli");
  // The link left the backup before the backup went.
  EXPECT_EQ(links, (std::vector<std::string>{"cmds-current.cli"}));
  EXPECT_EQ(CountLogs(log::kDebug, "Backup " + stamp() +
                                       " is about to be deleted, updating cmds.cli symlink to point to "
                                       "cmds-current.cli"),
            1);
  EXPECT_EQ(CountLogs(log::kDebug, "Updated CLI symlink to point to current file: cmds.cli -> cmds-current.cli"), 1);
}

TEST_F(Backup, LinkIsReplacedWhole) {
  // A temporary link left by a killed agent, and an old start-up file that
  // is a plain file, are both replaced.
  ASSERT_EQ(::symlink("stale", (base_ + "/cmds.cli.tmp").c_str()), 0);
  // fs::remove takes away the link and not its target, so the plain file made next is a separate
  // one and cmds-current.cli keeps its text for the backup to read.
  fs::remove(base_ + "/cmds.cli");
  WriteFile(base_ + "/cmds.cli", "plain\n");
  std::string seen, seenTemp;
  a_.writeSteps = testing::StepFuncs(nullptr, [&](std::string_view s) {
    // This step falls between making the temporary link and renaming it, the one moment when both
    // names can be seen side by side.
    if (s != backup::kLinkMadeStep) return;
    seen = ReadFile(base_ + "/cmds.cli");
    seenTemp = LinkTarget(base_ + "/cmds.cli.tmp");
  });
  ASSERT_FALSE(backup());
  // While the new link waited under its temporary name, the old file was
  // still in place.
  EXPECT_EQ(seen, "plain\n");
  EXPECT_EQ(seenTemp, "backup/" + stamp() + "/cmds.cli");
  EXPECT_EQ(LinkTarget(base_ + "/cmds.cli"), "backup/" + stamp() + "/cmds.cli");
  EXPECT_FALSE(fs::exists(base_ + "/cmds.cli.tmp"));
}

TEST_F(Backup, SameSecondSharesTheDirectory) {
  ASSERT_FALSE(backup());
  // The change is needed to get a second backup: with equal contents and the link on the newest
  // one, the call would be skipped.
  WriteFile(base_ + "/7/main.qcl", "qcl 4.1; # changed\n");
  // While the linked backup is rewritten, the cache server would start from
  // the current file.
  std::vector<std::string> links;
  a_.writeSteps = testing::StepFuncs(nullptr, [&](std::string_view s) {
    // One group is deployed, so one entry is recorded, taken after the group's copy and before the
    // link is set again at the end.
    if (s.starts_with(backup::kGroupStep)) links.push_back(LinkTarget(base_ + "/cmds.cli"));
  });
  ASSERT_FALSE(backup());
  EXPECT_EQ(links, (std::vector<std::string>{"cmds-current.cli"}));
  EXPECT_EQ(Names(base_ + "/backup"), (std::set<std::string>{stamp()}));
  EXPECT_EQ(ReadFile(backupDir() + "/7/main.qcl"), "qcl 4.1; # changed\n");
  EXPECT_EQ(LinkTarget(base_ + "/cmds.cli"), "backup/" + stamp() + "/cmds.cli");
}

// What retention sees: each backup directory, and the link.
struct Backups {
  std::set<std::string> dirs;
  std::string link;
  bool operator==(const Backups&) const = default;
};
// Lets the test framework print both sides when a comparison fails. It has to stand in the same
// namespace as the type to be found.
std::ostream& operator<<(std::ostream& o, const Backups& b) {
  for (const auto& d : b.dirs) o << d << " ";
  return o << "link " << b.link;
}

// Backups taken one a second after the other. After every change to what a
// backup holds exactly one more is taken and linked; a backup that would
// hold what the linked newest one holds is not taken at all (nothing
// written, the link left as it is), in every creation mode and layout the
// changes pass through.
TEST_F(Backup, OnlyAChangeMakesAnotherBackup) {
  // At most 20 backups are taken, the first and one for each of 19 cases. The limit stays far
  // above that, so pruning cannot disturb the expected sets.
  SetOption(args::flag::kMaxBackups, args::Value::OfInt(100));
  auto seen = [&] { return Backups{Names(base_ + "/backup"), LinkTarget(base_ + "/cmds.cli")}; };
  std::vector<std::string> steps;
  a_.writeSteps = testing::StepFuncs(nullptr, [&](std::string_view s) { steps.emplace_back(s); });
  int secs = 0;
  ASSERT_FALSE(backup());
  const bool root = ::geteuid() == 0;
  auto& deps = a_.deps.DeploymentsForTest();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases run in order and build on each other; some undo an earlier one, and the state left
  // by one is the start of the next. For the 0640 case, a copy's legacy mode is 0600 plus the
  // source's read bits for group and others, so main.qcl goes from 0644 to 0640 though its bytes
  // stay the same.
  const Case cases[] = {
      {"a group file's bytes, same size", [&] { WriteFile(base_ + "/7/main.qcl", "qcl 4.2;\n"); }},
      {"a file added to a group", [&] { WriteFile(base_ + "/7/inc/more.qcl", "sub more {}\n"); }},
      {"a file gone from a group", [&] { fs::remove(base_ + "/7/inc/more.qcl"); }},
      {"an empty directory in a group", [&] { fs::create_directory(base_ + "/7/empty"); }},
      {"a group deployed",
       [&] {
         WriteFile(base_ + "/9/main.qcl", "qcl 4.1; # nine\n");
         deps[9].QCLGroupID = 9;
       }},
      {"a group undeployed",
       [&] {
         deps.erase(9);
         fs::remove_all(base_ + "/9");
       }},
      {"the default program", [&] { WriteFile(base_ + "/temp_root", "qcl 4.1; # default 2\n"); }},
      {"the root program", [&] { WriteFile(base_ + "/root.qcl", "qcl 4.1; # root 2\n"); }},
      {"a root group: no root program in the backup", [&] { deps[7].Root = true; }},
      {"no root group again", [&] { deps[7].Root = false; }},
      {"the health-check include", [&] { WriteFile(a_.commonDir + "/traffic_router_health.qcl", "import std;\n"); }},
      {"no common directory", [&] { fs::remove_all(a_.commonDir); }},
      {"a base-URL certificate", [&] { WriteFile(base_ + "/base_url_certificate/certificate_0_x.pem", "PEM\n"); }},
      {"the start-up file", [&] { WriteFile(base_ + "/cmds-current.cli", cli() + "qcl.use other\n"); }},
      {"the cache server's host in restore.sh",
       [&] { SetOption(args::flag::kQuorelHost, args::Value::OfString("10.1.2.4")); }},
      {"a group file no longer readable by others", [&] { ::chmod((base_ + "/7/main.qcl").c_str(), 0640); }},
      {"secure creation mode",
       [&] {
         // Copies now get exactly 0640 and restore.sh 0750, so the previous backup differs by
         // modes alone.
         file::SetSecureCreateGroup(::getegid());
         file::SetSecureCreatePerms(true);
       }},
      {"another secure group", [&] { file::SetSecureCreateGroup(root ? 65534 : ::getegid()); }},
      {"legacy creation mode again",
       [&] {
         // A negative group means that none is given. Copies of 0644 sources are expected at 0644
         // again, which the 0640 copies of the last backup do not match.
         file::SetSecureCreatePerms(false);
         file::SetSecureCreateGroup(-1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the case would set the group that is already in force, so nothing would change
    // and no backup would be due.
    if (std::string_view(c.name) == "another secure group" && !root) continue;
    Backups before = seen();
    c.change();
    clock_.Set(At(++secs));
    ASSERT_FALSE(backup());
    before.dirs.insert(stamp(secs));
    before.link = "backup/" + stamp(secs) + "/cmds.cli";
    EXPECT_EQ(seen(), before) << "one more backup, linked";

    clock_.Set(At(++secs));
    steps.clear();
    // A link renamed into place has an inode of its own even when its target is the same, so this
    // catches a replacement that comparing targets would miss.
    const ino_t link = Inode(base_ + "/cmds.cli");
    ASSERT_FALSE(backup());
    EXPECT_EQ(seen(), before) << "nothing changed: no backup";
    EXPECT_EQ(steps, std::vector<std::string>{}) << "nothing written";
    EXPECT_EQ(Inode(base_ + "/cmds.cli"), link) << "the link was not replaced";
  }
  // Each case that ran skips exactly one backup, its second: 19 as root, and 18 otherwise because
  // of the case left out.
  EXPECT_EQ(CountLogs(log::kDebug, "Skipping backup creation, backup "), static_cast<int>(std::size(cases)) - !root);
}

// A newest backup that is damaged, incomplete or not linked does not stand
// for a new one: each time exactly one more is taken and linked.
TEST_F(Backup, DamagedNewestDoesNotStopABackup) {
  auto seen = [&] { return Backups{Names(base_ + "/backup"), LinkTarget(base_ + "/cmds.cli")}; };
  int secs = 0;
  ASSERT_FALSE(backup());
  // Reads secs at each call, so every case damages the backup that the case before it produced.
  // The 16 directories this test makes stay below the limit of 20, so none is pruned.
  auto newest = [&] { return backupDir(secs); };
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"a group file gone", [&] { fs::remove(newest() + "/7/inc/lib.qcl"); }},
      {"a group copy gone", [&] { fs::remove_all(newest() + "/7"); }},
      {"a file's bytes", [&] { WriteFile(newest() + "/temp_root", "qcl 4.1; # other\n"); }},
      {"cmds.cli emptied", [&] { WriteFile(newest() + "/cmds.cli", ""); }},
      {"cmds.cli naming the base directory", [&] { WriteFile(newest() + "/cmds.cli", cli()); }},
      {"restore.sh gone", [&] { fs::remove(newest() + "/restore.sh"); }},
      {"restore.sh not executable", [&] { ::chmod((newest() + "/restore.sh").c_str(), 0644); }},
      {"a copy's mode", [&] { ::chmod((newest() + "/7/main.qcl").c_str(), 0600); }},
      {"an entry added", [&] { WriteFile(newest() + "/notes.txt", "mine\n"); }},
      {"a file replaced by a link to its source",
       [&] {
         // Read through the link the bytes would be equal; the difference shows because the
         // comparison examines the entry itself without following it.
         fs::remove(newest() + "/root.qcl");
         fs::create_symlink(base_ + "/root.qcl", newest() + "/root.qcl");
       }},
      {"a FIFO in place of a file",
       [&] {
         // Opening a FIFO for reading normally waits for a writer. The comparison checks the kind
         // first and returns, so the test would hang here if that order were lost.
         fs::remove(newest() + "/7/main.qcl");
         ASSERT_EQ(::mkfifo((newest() + "/7/main.qcl").c_str(), 0644), 0);
       }},
      {"a directory in place of a file",
       [&] {
         fs::remove(newest() + "/temp_root");
         fs::create_directory(newest() + "/temp_root");
       }},
      {"the link names the current file",
       [&] {
         // The backup itself stays whole; what must cause a new one is that the start-up link no
         // longer names it.
         fs::remove(base_ + "/cmds.cli");
         fs::create_symlink("cmds-current.cli", base_ + "/cmds.cli");
       }},
      {"a newer backup that failed part-way",
       [&] {
         // It holds the group but no temp_root, and is newer than the
         // linked one.
         fs::rename(base_ + "/temp_root", base_ + "/temp_root.saved");
         clock_.Set(At(++secs));
         // EXPECT and not ASSERT, so that temp_root is put back even if the backup unexpectedly
         // succeeds; later steps need it.
         EXPECT_TRUE(backup());
         fs::rename(base_ + "/temp_root.saved", base_ + "/temp_root");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // Taken after the damage, so it includes what the damage itself did, such as the directory
    // left by the failed backup or the link set by hand.
    Backups want = seen();
    clock_.Set(At(++secs));
    ASSERT_FALSE(backup());
    want.dirs.insert(stamp(secs));
    want.link = "backup/" + stamp(secs) + "/cmds.cli";
    EXPECT_EQ(seen(), want);
  }
  EXPECT_EQ(CountLogs(log::kDebug, "Skipping backup creation, backup "), 0);
}

// A member of the secure group plants a link to the agent's environment, a
// link to a device and FIFOs in the group-writable directories: each is left
// out with a warning, the backup completes and the link moves; the agent's
// own links are followed. A backup that would block on a FIFO is released
// after a bound and fails; one that would copy /dev/zero stops at a file
// size limit.
TEST_F(Backup, PlantedEntriesAreSkipped) {
  passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const std::string environ = a_.commonDir + "/x";
  ASSERT_EQ(::symlink("/proc/self/environ", environ.c_str()), 0);
  // lchown changes the owner of the link and not of what it points to. The link to /dev/zero keeps
  // the agent as owner, so it is followed and then left out for being a device.
  ASSERT_EQ(::lchown(environ.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(::symlink("/dev/zero", (a_.commonDir + "/zero").c_str()), 0);
  ASSERT_EQ(::mkfifo((a_.commonDir + "/hang").c_str(), 0660), 0);
  ASSERT_EQ(::mkfifo((base_ + "/7/hang").c_str(), 0660), 0);
  WriteFile(root_ + "/shared.qcl", "sub shared {}\n");
  ASSERT_EQ(::symlink((root_ + "/shared.qcl").c_str(), (base_ + "/7/shared.qcl").c_str()), 0);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // 1 << 20 is 1 MiB. Only the soft limit is lowered, so the old value can be set again
  // afterwards.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // A write past the size limit raises SIGXFSZ, which by default ends the process. With it ignored
  // the write fails with an error instead, and the backup can report it.
  auto oldXfsz = ::signal(SIGXFSZ, SIG_IGN);
  // Runs in a thread of its own so that this one can watch for a block. The explicit policy
  // matters: a deferred call would not start until get().
  auto done = std::async(std::launch::async, [&] { return backup(); });
  // In the order the backup reaches them, groups before the common directory. A backup that does
  // not block is ready within the first wait and leaves the loop at once.
  for (const std::string& fifo : {base_ + "/7/hang", a_.commonDir + "/hang"}) {
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) break;
    // Opening the write end releases a reader waiting in open, and closing it gives that reader
    // end of file. O_NONBLOCK keeps this thread from waiting in turn: with no reader the open
    // simply fails.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the backup blocked on " << fifo;
  }
  // Must come before the signal handler and the limit are restored, since the backup thread may
  // write until then. The result is asserted after both are back, so a failure does not leave them
  // changed for later tests.
  Error e = done.get();
  ::signal(SIGXFSZ, oldXfsz);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(LinkTarget(base_ + "/cmds.cli"), "backup/" + stamp() + "/cmds.cli");
  EXPECT_EQ(Names(backupDir() + "/common"), std::set<std::string>{"traffic_router_health.qcl"});
  // shared.qcl is the agent's own link and arrives as a file with the target's text, while the
  // FIFO beside it is missing.
  EXPECT_EQ(Names(backupDir() + "/7"), (std::set<std::string>{"main.qcl", "inc", "shared.qcl"}));
  EXPECT_EQ(ReadFile(backupDir() + "/7/shared.qcl"), "sub shared {}\n");
  for (const std::string& w : {"copy: skipped " + environ + ": a symbolic link owned by uid " +
                                   std::to_string(pw->pw_uid),
                               "copy: skipped " + a_.commonDir + "/zero: a character device",
                               "copy: skipped " + a_.commonDir + "/hang: a FIFO",
                               "copy: skipped " + base_ + "/7/hang: a FIFO"}) {
    // Exactly one warning per entry: none would mean a silent omission, and two that the entry was
    // visited twice.
    EXPECT_EQ(CountLogs(log::kWarning, w), 1) << w;
  }
}

}  // namespace
}  // namespace quorel::agent
