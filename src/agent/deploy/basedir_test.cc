// The base directory's structure and modes, group files from packed
// sources, the health-check include, the permission switch and ACME answers.
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "agent/deploy/check.h"
#include "agent/deploy/deploy.h"
#include "agent/deploy/testutil_test.h"
#include "agent/naming.h"
#include "agent/options_test.h"
#include "agent/templates.h"
#include "args/arg.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "priv/priv.h"
#include "zip/zip.h"

namespace quorel::agent::deploy {
namespace {

using namespace testing;

using quorel::agent::testing::SetOpt;

// Reads back the reason that applySecureCreatePerms stores on the option; empty means no fallback
// took place.
std::string GroupOptionError() {
  return args::Registry::Get().getArgForName("agent", args::flag::kSecureCreateFsGroup)->getErr();
}

// Must stay equal to the number in the group file that SetUp writes, since the name is resolved
// through that file.
constexpr uint32_t kTestGid = 4242;

// A process that is not root and belongs to the groups given.
ProcessIDs Member(std::vector<uint32_t> groups) { return ProcessIDs{.euid = 1000, .egid = 1000, .groups = groups}; }

// Points the group lookup at files under the test's own root, so results do not depend on the
// machine's groups. The lookup seams and the process ids are global state, which is why TearDown
// puts both back.
class Files : public BaseDir {
 protected:
  // The base fixture goes first because root_ is needed for the paths below.
  void SetUp() override {
    BaseDir::SetUp();
    // A group database of our own: "quoreltest" is kTestGid; getent knows
    // nothing more.
    etc_ = root_ + "/etc";
    WriteFile(etc_ + "/group", "quoreltest:x:4242:\n");
    // Status 2 is how getent reports a key it cannot find.
    WriteFile(etc_ + "/getent", "#!/bin/sh\nexit 2\n");
    // The script has to be executable, or the lookup would fail for another reason than an unknown
    // name.
    fs::permissions(etc_ + "/getent", fs::perms::owner_all);
    priv::SetSeamsForTest(priv::Seams{etc_, etc_ + "/getent", std::nullopt});
  }
  void TearDown() override {
    SetProcessIDsForTest({});
    priv::ResetSeamsForTest();
    BaseDir::TearDown();
  }

  // Every kind of entry this folder creates.
  void makeAll() {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here. A
    // failed ASSERT leaves only makeAll, not the calling test, and tmp_ then keeps its earlier
    // value.
    ASSERT_FALSE(file::CreateDir(base_));
    a_.ensureBaseStructure();
    // The nested directory makes CreateFile build /7, /7/inc and /7/inc/sub, so their modes can be
    // checked as well.
    ASSERT_FALSE(a_.CreateFile(base_ + "/7", true, File("main.qcl", "/inc/sub", "qcl 4.1;\n")));
    ASSERT_FALSE(acmeDeploySolution({std::string(24, 't'), "shop.test", "answer"}, base_));
    ASSERT_FALSE(file::CreateDir(base_ + "/tmp"));
    auto tmp = makeTempDir(base_ + "/tmp", "qclvalidation");
    ASSERT_TRUE(tmp) << tmp.error().Text();
    tmp_ = *tmp;
  }

  std::string etc_, tmp_;
};

// In the legacy rows the umask is taken from 0777 for directories and from 0644 for files: 027
// gives 0750 and 0640. With 002 a directory would be 0775, and being writable by the group it also
// gets the sticky bit, hence 01775. The temporary directory is 0750 throughout because chmod
// ignores the umask. Secure directories are 03770, which is setgid and sticky on top of 0770.
TEST_F(Files, LayoutAndModesInBothCreationModes) {
  struct Case {
    const char* name;
    mode_t umask;
    bool secure;
    unsigned dir, file, temp;
  };
  const Case cases[] = {
      {"legacy 022", 022, false, 0755, 0644, 0750},
      {"legacy 027", 027, false, 0750, 0640, 0750},
      {"legacy 077", 077, false, 0700, 0600, 0750},
      {"legacy 002", 002, false, 01775, 0644, 0750},
      {"secure", 022, true, 03770, 0640, 03770},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries left from the previous row would keep their old modes, so each row starts without a
    // base directory.
    fs::remove_all(base_);
    ::umask(c.umask);
    SetOpt(args::flag::kSecureCreateFsPerms, args::Value::OfBool(c.secure));
    SetOpt(args::flag::kSecureCreateFsGroup, args::Value::OfString(c.secure ? "quoreltest" : ""));
    // Membership of the test group keeps the secure row from falling back to legacy modes.
    SetProcessIDsForTest([] { return Member({kTestGid}); });
    applySecureCreatePerms();
    // Stops here if the mode is not the one the row asks for, as the mode checks below would then
    // mislead.
    ASSERT_EQ(file::IsSecureCreatePerms(), c.secure);
    makeAll();

    const std::string acme = base_ + "/acme/.well-known/acme-challenge";
    // Includes directories made on the way to a deeper one, such as /acme and /7, because they
    // need the same mode as the last one.
    for (const std::string& d : {base_ + "/acme", acme, base_ + "/common", base_ + "/7", base_ + "/7/inc/sub"}) {
      EXPECT_EQ(Mode(d), c.dir) << d;
      // Only the secure row names a group, so the legacy rows make no claim about ownership.
      if (c.secure) { EXPECT_EQ(Group(d), kTestGid) << d; }
    }
    for (const std::string& f : {base_ + "/common/traffic_router_health.qcl", base_ + "/7/inc/sub/main.qcl",
                                acme + "/" + std::string(24, 't')}) {
      EXPECT_EQ(Mode(f), c.file) << f;
      if (c.secure) { EXPECT_EQ(Group(f), kTestGid) << f; }
    }
    EXPECT_EQ(Mode(tmp_), c.temp);
    EXPECT_TRUE(fs::path(tmp_).filename().string().starts_with("qclvalidation"));
    EXPECT_EQ(ReadFile(base_ + "/7/inc/sub/main.qcl"), "qcl 4.1;\n");
  }
}

// At start the directories an earlier version made without the sticky bit
// get it, the directory holding the base directory too when it is the
// agent's; one that is not is named in a warning at every start.
TEST_F(Files, DirectoriesMadeWithoutTheStickyBitGetItAtStart) {
  // Giving a directory to another user needs root, and the warning quotes that user's number, so
  // the test is skipped when either is lacking.
  const struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const std::string warning =
      "others than the agent may remove or rename the entries of a directory that lacks the sticky bit, chmod " +
      root_ + ": a directory of uid " + std::to_string(nobody->pw_uid) + ", not of this process's user";
  // Parents come before children, as create_directory makes one level only.
  for (const std::string& d : {base_, base_ + "/7", base_ + "/7/inc", base_ + "/backup"}) {
    ASSERT_TRUE(fs::create_directory(d)) << d;
    // Set by chmod so that the umask has no say: 02770 is setgid and writable by the group,
    // without the sticky bit 01000.
    ASSERT_EQ(::chmod(d.c_str(), 02770), 0) << d;
  }

  ASSERT_EQ(::chmod(root_.c_str(), 02770), 0);
  mendStickyDirs(base_);
  for (const std::string& d : {root_, base_, base_ + "/7", base_ + "/7/inc", base_ + "/backup"}) {
    // Adding 01000 to 02770 gives 03770, so the setgid bit and the permissions must survive the
    // mending.
    EXPECT_EQ(Mode(d), 03770u) << d;
  }
  // The four are the base directory, /7, /7/inc and /backup. The directory above was mended too
  // but is not part of this count.
  EXPECT_EQ(CountLogs(log::kInfo, "gave the sticky bit to 4 directories at or below " + base_), 1);
  EXPECT_TRUE(Logs(log::kWarning).empty());

  // Another user's: left as it is and named at every start; the base
  // directory, done, is not walked again.
  ASSERT_EQ(::chmod((base_ + "/7").c_str(), 02770), 0);
  // From here the parent belongs to someone else, which must lead to a warning even though this
  // process is root and could change the mode.
  ASSERT_EQ(::chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  for (int start = 1; start <= 2; ++start) {
    mendStickyDirs(base_);
    // The log is not cleared between rounds, so the count equals the round: 1 after the first
    // start, 2 after the second.
    EXPECT_EQ(CountLogs(log::kWarning, warning), start);
    EXPECT_EQ(Mode(root_), 0777u);
    EXPECT_EQ(Mode(base_ + "/7"), 02770u);
  }
}

// One test walks through the changes in sequence, since a later call must undo what an earlier one
// set. The log and the options carry over from step to step.
TEST_F(Files, SecureModeFallsBackWhenTheGroupIsUnusable) {
  SetOpt(args::flag::kSecureCreateFsPerms, args::Value::OfBool(true));
  const std::string legacyWarning =
      "secure-create-fs-perms: agent is not a member of group \"quoreltest\", quoreld would not be able to read "
      "agent-managed files. Falling back to legacy file permissions.";

  // Not root and not a member: legacy modes, a warning, the reason on the
  // option.
  SetOpt(args::flag::kSecureCreateFsGroup, args::Value::OfString("quoreltest"));
  // The effective group is 1000 and the list holds 10 and 20, so none of the three matches 4242.
  SetProcessIDsForTest([] { return Member({10, 20}); });
  applySecureCreatePerms();
  EXPECT_FALSE(file::IsSecureCreatePerms());
  EXPECT_EQ(file::SecureCreateGroup(), -1);
  EXPECT_EQ(CountLogs(log::kWarning, legacyWarning), 1);
  // The option keeps the bare reason; the prefix is added only in the log line.
  EXPECT_EQ("secure-create-fs-perms: " + GroupOptionError(), legacyWarning);
  // Creates real entries to show that the fallback reaches the files and not just the flags.
  makeAll();
  EXPECT_EQ(Mode(base_ + "/7/inc/sub/main.qcl"), 0644u);
  EXPECT_EQ(Mode(tmp_), 0750u);

  // Membership gained: secure again, the reason cleared.
  SetProcessIDsForTest([] { return Member({10, kTestGid}); });
  // The option values have not changed since the last call, only the ids, so this shows that
  // membership is checked afresh.
  applySecureCreatePerms();
  EXPECT_TRUE(file::IsSecureCreatePerms());
  EXPECT_EQ(file::SecureCreateGroup(), kTestGid);
  EXPECT_EQ(GroupOptionError(), "");

  // A group nobody knows.
  SetOpt(args::flag::kSecureCreateFsGroup, args::Value::OfString("nosuchgroup"));
  // The process still belongs to the test group, but the lookup fails before membership is looked
  // at.
  applySecureCreatePerms();
  EXPECT_FALSE(file::IsSecureCreatePerms());
  // The middle of the message comes from the lookup, so only its two ends are compared.
  EXPECT_TRUE(GroupOptionError().starts_with("could not resolve group \"nosuchgroup\": ")) << GroupOptionError();
  EXPECT_TRUE(GroupOptionError().ends_with(". Falling back to legacy file permissions.")) << GroupOptionError();

  // No group: secure modes, groups left as they are.
  SetOpt(args::flag::kSecureCreateFsGroup, args::Value::OfString(""));
  // An empty name skips both the lookup and the membership test, so secure mode cannot fall back
  // here.
  applySecureCreatePerms();
  EXPECT_TRUE(file::IsSecureCreatePerms());
  EXPECT_EQ(file::SecureCreateGroup(), -1);
  EXPECT_EQ(GroupOptionError(), "");
  ASSERT_FALSE(a_.CreateFile(base_ + "/8", false, File("inc.qcl", "", "x")));
  EXPECT_EQ(Mode(base_ + "/8/inc.qcl"), 0640u);
  // With no group set, the new file has the same group as the test's root directory.
  EXPECT_EQ(Group(base_ + "/8/inc.qcl"), Group(root_));

  // Switched off: legacy, no warning, no reason.
  qadm::testing::ResetLogs();
  // The group option is still empty, so the switch alone decides. Warnings from the earlier steps
  // were cleared to let the check below expect none.
  SetOpt(args::flag::kSecureCreateFsPerms, args::Value::OfBool(false));
  applySecureCreatePerms();
  EXPECT_FALSE(file::IsSecureCreatePerms());
  EXPECT_TRUE(Logs(log::kWarning).empty());
  EXPECT_EQ(GroupOptionError(), "");
}

// An empty list and an unreadable one differ: the first is a known answer without entries, the
// second is nullopt and counts as membership. The root row has group 1 and an empty list, so only
// its user id 0 can make it pass.
TEST_F(Files, GroupMembership) {
  struct Case {
    const char* name;
    ProcessIDs ids;
    bool member;
  };
  const Case cases[] = {
      {"root", {0, 1, std::vector<uint32_t>{}}, true},
      {"effective group", {1000, kTestGid, std::vector<uint32_t>{}}, true},
      {"unreadable list", {1000, 1000, std::nullopt}, true},
      {"supplementary", {1000, 1000, std::vector<uint32_t>{5, kTestGid}}, true},
      {"outsider", {1000, 1000, std::vector<uint32_t>{5, 6}}, false},
  };
  for (const Case& c : cases) {
    // The lambda refers to c, so it may be called only during this turn of the loop. TearDown
    // drops the last one.
    SetProcessIDsForTest([&] { return c.ids; });
    EXPECT_EQ(inGroup(kTestGid), c.member) << c.name;
  }
}

// Runs main files through a template: "<<" + source + ">>", or fails.
class Wrap : public CustomTemplate {
 public:
  // With fail set, each call returns an error; otherwise the markers show that the output went
  // through the template exactly once.
  explicit Wrap(bool fail) : fail_(fail) {}
  Result<std::string> TemplateToQCL(std::string_view source) override {
    if (fail_) return Fail(Error::New("template: customQCL: boom"));
    return "<<" + std::string(source) + ">>";
  }

 private:
  bool fail_;
};

// The steps share one directory, and several rely on what the step before left in main.qcl. The
// second argument of CreateFile tells whether the file is the main one.
TEST_F(Files, CreateFileFromPackedSources) {
  const std::string dir = base_ + "/3";
  ASSERT_FALSE(a_.CreateFile(dir, true, File("main.qcl", "/", "main\n")));
  EXPECT_EQ(ReadFile(dir + "/main.qcl"), "main\n");
  EXPECT_EQ(CountLogs(log::kDebug, "created file: " + dir + "/main.qcl"), 1);

  // The template applies to the main file only; a failing one leaves the
  // bytes as they came, with a warning.
  a_.customQCLTemplate = std::make_shared<Wrap>(false);
  // The same source as before now yields different bytes: "main" and its line break come out
  // between "<<" and ">>".
  ASSERT_FALSE(a_.CreateFile(dir, true, File("main.qcl", "/", "main\n")));
  ASSERT_FALSE(a_.CreateFile(dir, false, File("lib.qcl", "/inc", "lib\n")));
  EXPECT_EQ(ReadFile(dir + "/main.qcl"), "<<main\n>>");
  EXPECT_EQ(ReadFile(dir + "/inc/lib.qcl"), "lib\n");
  a_.customQCLTemplate = std::make_shared<Wrap>(true);
  // The text differs from the previous content, so reading it back proves that this call wrote the
  // file even though the template failed.
  ASSERT_FALSE(a_.CreateFile(dir, true, File("main.qcl", "/", "plain\n")));
  EXPECT_EQ(ReadFile(dir + "/main.qcl"), "plain\n");
  EXPECT_EQ(CountLogs(log::kWarning, "failed to apply custom QCL template for file, main.qcl, template: customQCL: boom"),
            1);
  a_.customQCLTemplate.reset();

  // Bad packings: nothing written, the old file stays.
  const std::string gz = Gzip(text::Base64Encode("x"));
  // A source is base64 over gzip over base64 of the text. Each row spoils a different part: the
  // outer base64, the end of the gzip stream, the gzip format itself, or the inner base64. The
  // prefix shows which stage refused it.
  struct Bad {
    std::string source, prefix;
  };
  const Bad bad[] = {
      {"not base64!", "failed to unpack source for \"main.qcl\", decode base64 failed: "},
      {text::Base64Encode(gz.substr(0, gz.size() / 2)), "failed to unpack source for \"main.qcl\", read io failed: "},
      {text::Base64Encode("plain bytes"), "failed to unpack source for \"main.qcl\", gzip failed: "},
      {text::Base64Encode(Gzip("not base64 inside")), "failed to decode source for file \"main.qcl\", "},
  };
  for (const Bad& b : bad) {
    ds::FileVersion f = File("main.qcl", "", "");
    // Replaces the source given by File with the spoilt one.
    f.Source = b.source;
    Error e = a_.CreateFile(dir, true, f);
    ASSERT_TRUE(e) << b.source;
    EXPECT_TRUE(e.Text().starts_with(b.prefix)) << e.Text();
  }
  // A source that inflates beyond the limit stops there.
  ds::FileVersion bomb = File("main.qcl", "", "");
  // A run of one letter compresses to very little, so the source is small while its unpacked size
  // passes the limit by 4. The letter is valid base64, so the inner decoding is not what fails.
  bomb.Source = text::Base64Encode(Gzip(std::string(zip::kMaxUnpackedSize + 4, 'A')));
  Error e = a_.CreateFile(dir, true, bomb);
  ASSERT_TRUE(e);
  // Checks for the error value itself, which must stay recognisable under the context that
  // CreateFile adds.
  EXPECT_TRUE(e.Is(zip::ErrTooLarge)) << e.Text();
  // Still the text from the failing template, so none of the five refused calls touched the file.
  EXPECT_EQ(ReadFile(dir + "/main.qcl"), "plain\n");
}

// What counts is where directory and name lead together, not how either is spelt.
TEST_F(Files, FilesStayInsideTheGroupDirectory) {
  const std::string dir = base_ + "/5";
  // Made beforehand so that the list of entries below has a known content.
  ASSERT_FALSE(file::CreateDir(dir));
  struct Case {
    std::string name, dir;
  };
  // With the group directory base/5, "../55" leads to base/55, which begins with the same
  // characters, so comparing plain prefixes would let it through. An empty name, or ".." in /inc,
  // leads to the group directory itself and is refused too. The last row gives its length of 10,
  // as the string would otherwise end at the NUL.
  const Case refused[] = {
      {"x.qcl", ".."},         {"../x.qcl", ""},        {"x.qcl", "../55"},        // base/55 beside base/5
      {"../55/x.qcl", "/"},    {"x.qcl", "/a/../../55"}, {"x.qcl", "//"},          // "//" reads as the root
      {"x.qcl", "/../../etc"}, {"", ""},                {"..", "/inc"},            //
      {std::string("x\0/../../y", 10), "/"},
  };
  for (const Case& c : refused) {
    Error e = a_.CreateFile(dir, true, File(c.name, c.dir, "x"));
    ASSERT_TRUE(e) << c.name << " in " << c.dir;
    EXPECT_TRUE(e.Text().find("leaves the group directory") != std::string::npos) << e.Text();
  }
  // Nothing was created outside the group directory, nor inside it.
  std::vector<std::string> entries;
  // Walks from the root, above the base directory, so that a file which escaped by one or two
  // levels is found. The group database from SetUp is left out.
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (!e.path().string().starts_with(etc_)) entries.push_back(e.path().string());
  // Directory iteration has no fixed order.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, std::vector<std::string>({base_, dir}));

  // Names that stay inside, however they are spelt.
  ASSERT_FALSE(a_.CreateFile(dir, false, File("a//b.qcl", "/inc/./", "b")));
  // "x/../y" stays inside because it resolves to y, so a ".." is not refused as such.
  ASSERT_FALSE(a_.CreateFile(dir, false, File("c.qcl", "x/../y", "c")));
  // "/inc/./" and "a//b.qcl" join to inc/a/b.qcl; a slash in the name leads to a further
  // directory.
  EXPECT_EQ(ReadFile(dir + "/inc/a/b.qcl"), "b");
  EXPECT_EQ(ReadFile(dir + "/y/c.qcl"), "c");
}

// The steps build on one another: each starts from the files and the change mark that the last one
// left.
TEST_F(Files, HealthCheckIncludeAndBaseStructure) {
  ASSERT_FALSE(file::CreateDir(a_.commonDir));
  const std::string include = a_.commonDir + "/" + std::string(kHealthCheckQCLFile);
  // Built by the same function as the file, so this test is about writing and marking, not about
  // the text itself.
  auto want = HealthCheckQCL(base_, kHealthCheckFileName);
  ASSERT_TRUE(want);
  // Whether the include was marked changed; clears the mark.
  auto takeMarked = [&] {
    // Asking does not clear the mark; reporting the include as loaded does. Without that, a mark
    // from one step would pass for the result of the next.
    const bool marked = a_.reports.HealthCheckIncludeDirty();
    a_.reports.HealthCheckIncludeLoaded();
    return marked;
  };

  // Missing: written, marked changed.
  a_.GenerateHealthCheckQCL();
  EXPECT_EQ(ReadFile(include), *want);
  EXPECT_TRUE(takeMarked());

  // Unchanged: written again (a new file), not marked.
  const ino_t before = Inode(include);
  a_.GenerateHealthCheckQCL();
  // A different inode shows that the file was replaced and not skipped.
  EXPECT_NE(Inode(include), before);
  EXPECT_FALSE(a_.reports.HealthCheckIncludeDirty());

  // Changed on disk: repaired and marked.
  WriteFile(include, "stale");
  a_.GenerateHealthCheckQCL();
  EXPECT_EQ(ReadFile(include), *want);
  EXPECT_TRUE(takeMarked());

  // Structure in place: nothing to do.
  ASSERT_FALSE(file::CreateDir(base_ + "/acme"));
  // Since a rewrite changes the inode, an equal number afterwards proves that nothing was written.
  const ino_t kept = Inode(include);
  a_.ensureBaseStructure();
  EXPECT_EQ(Inode(include), kept);
  EXPECT_EQ(CountLogs(log::kWarning, "regenerating missing base directory structure"), 0);

  // acme/ gone: re-created with the include; its text did not change.
  fs::remove_all(base_ + "/acme");
  a_.ensureBaseStructure();
  EXPECT_TRUE(file::DirExists(base_ + "/acme"));
  // The include was written again along with acme, but its digest matched the text, so no mark was
  // set.
  EXPECT_FALSE(a_.reports.HealthCheckIncludeDirty());
  EXPECT_EQ(CountLogs(log::kWarning, "regenerating missing base directory structure"), 1);

  // The whole common directory gone: back, and the include marked.
  fs::remove_all(a_.commonDir);
  a_.ensureBaseStructure();
  EXPECT_EQ(ReadFile(include), *want);
  // This time no old file was left to compare with, which counts as a change.
  EXPECT_TRUE(a_.reports.HealthCheckIncludeDirty());

  // The common directory cannot be made: logged, nothing else.
  fs::remove_all(a_.commonDir);
  // A plain file at that path makes creating the directory fail even for root, which removing
  // permissions would not.
  WriteFile(a_.commonDir, "a file in the way");
  a_.ensureBaseStructure();
  // The expected text ends before the system's reason, which is left unchecked.
  EXPECT_EQ(CountLogs(log::kError, "failed to create common dir " + a_.commonDir + ": "), 1);
}

// Both calls use the same parent and pattern, so the names can differ only in the part that
// mkdtemp fills in.
TEST_F(Files, TempDirs) {
  ASSERT_FALSE(file::CreateDir(base_ + "/tmp"));
  auto a = makeTempDir(base_ + "/tmp", "tmplvalidation");
  auto b = makeTempDir(base_ + "/tmp", "tmplvalidation");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(file::DirExists(*a) && file::DirExists(*b));

  // The parent is not created on demand, so a missing one is an error.
  auto missing = makeTempDir(base_ + "/none", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("makeTempDir: could not create unique directory under " + base_ +
                                                 "/none: mkdir "))
      << missing.error().Text();
  // The system error has to stay reachable through the added context, or callers could not tell a
  // missing parent from other failures.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// The token has exactly the minimum length of 21 and holds letters of both cases, digits, "-" and
// "_", so it tests the lower bound and the permitted characters together.
TEST_F(Files, AcmeAnswers) {
  const std::string dir = base_ + "/acme/.well-known/acme-challenge";
  const std::string tok21 = "abcDEF0123456789-_xyz";
  ASSERT_EQ(tok21.size(), 21u);
  // Dropping one character leaves 20, one too few. The others are long enough and fail by a single
  // kind of character, such as a dot, a slash or a blank. The line break at the end matters
  // because in some pattern dialects "$" also matches before it.
  for (const std::string& bad : {tok21.substr(1), tok21 + ".x", "../" + tok21, tok21 + "/x", tok21 + " ",
                                tok21 + "\n", std::string()}) {
    Error e = acmeDeploySolution({bad, "shop.test", "answer"}, base_);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Text(), "invalid ACME token");
    // Removal applies the same check, so a bad token is an error there and not a file that was not
    // found.
    e = acmeUndeploySolution({bad, "shop.test", ""}, base_);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Text(), "invalid ACME token");
  }
  // Tokens are refused before any directory is made, so not even the base directory exists yet.
  EXPECT_FALSE(fs::exists(base_));

  ASSERT_FALSE(acmeDeploySolution({tok21, "shop.test", "first"}, base_));
  // Deploying a token again replaces its answer without an error.
  ASSERT_FALSE(acmeDeploySolution({tok21, "shop.test", "second"}, base_));
  EXPECT_EQ(ReadFile(dir + "/" + tok21), "second");
  EXPECT_EQ(CountLogs(log::kDebug, "ACME: deploying solution to " + dir + "/" + tok21), 2);

  ASSERT_FALSE(acmeUndeploySolution({tok21, "shop.test", ""}, base_));
  EXPECT_FALSE(fs::exists(dir + "/" + tok21));
  // Removing an answer that is already gone succeeds with a debug line, so an undeploy can be
  // repeated.
  ASSERT_FALSE(acmeUndeploySolution({tok21, "shop.test", ""}, base_));
  EXPECT_EQ(CountLogs(log::kDebug, "could not find ACME solution file to remove: " + dir + "/" + tok21), 1);

  // A directory in the way of the answer file.
  ASSERT_FALSE(file::CreateDir(dir + "/" + tok21 + "/sub"));
  Error e = acmeDeploySolution({tok21, "shop.test", "x"}, base_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("could not create ACME challenge solution file '" + dir + "/" + tok21 + "': "))
      << e.Text();
  // The directory holds a subdirectory, so it could not be removed even by a call that accepts
  // empty directories. Unlike a missing file, this is reported as an error.
  e = acmeUndeploySolution({tok21, "shop.test", ""}, base_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("could not remove ACME challenge solution file '" + dir + "/" + tok21 + "': "))
      << e.Text();
}

// Starts from a record that passes and spoils one field per case, so each refusal can be traced to
// that field.
TEST(DeployTexts, RefusesWhatTheRoutingProgramCannotQuote) {
  ds::QCLDeploy ok;
  ok.QCLGroupID = 9;
  ok.QCLGroupName = "Shop group (EU)";
  ok.MainQCL.Name = "main.qcl";
  ok.MainQCL.Dir = "/";
  ok.MainQCL.SHA = "ab12";
  ds::FileVersion inc;
  inc.Name = "lib.qcl";
  inc.Dir = "/inc";
  inc.Label = "lib_1";
  inc.SHA = "cd34";
  // Two equal entries in each list let the cases spoil either one and check that the index in the
  // message is right. Repeated entries are not refused.
  ok.Includes = std::vector<ds::FileVersion>{inc, inc};
  ds::Domain d;
  d.FQDN = "*.shop.test";
  ok.Domains = std::vector<ds::Domain>{d, d};
  // The group name passes with blanks and parentheses, and the domain with a "*". A blank is
  // refused in the domain, name and directory cases below, so the rules differ by field.
  EXPECT_FALSE(CheckDeployTexts(ok));

  struct Case {
    std::function<void(ds::QCLDeploy&)> spoil;
    std::string want;
  };
  // The message quotes the value with escapes, so a line feed appears as \n and a NUL as \x00. A
  // carriage return is reported as a line break too. The NUL case gives its length of 3, since the
  // string would otherwise stop after "a".
  const Case cases[] = {
      {[](auto& r) { r.QCLGroupName = "a\"b"; }, "invalid QCLGroupName \"a\\\"b\" of QCLGroup 9: it holds a double quote"},
      {[](auto& r) { r.QCLGroupName = "a\\b"; }, "invalid QCLGroupName \"a\\\\b\" of QCLGroup 9: it holds a backslash"},
      {[](auto& r) { r.QCLGroupName = "a\nb"; }, "invalid QCLGroupName \"a\\nb\" of QCLGroup 9: it holds a line break"},
      {[](auto& r) { (*r.Domains)[1].FQDN = "a .test"; },
       "invalid Domains[1].FQDN \"a .test\" of QCLGroup 9: it holds a blank"},
      {[](auto& r) { (*r.Domains)[0].FQDN = "a\x01.test"; },
       "invalid Domains[0].FQDN \"a\\x01.test\" of QCLGroup 9: it holds a control character"},
      {[](auto& r) { r.MainQCL.Name = "m ain.qcl"; }, "invalid MainQCL.Name \"m ain.qcl\" of QCLGroup 9: it holds a blank"},
      {[](auto& r) { r.MainQCL.SHA = "ab\""; }, "invalid MainQCL.SHA \"ab\\\"\" of QCLGroup 9: it holds a double quote"},
      {[](auto& r) { (*r.Includes)[1].Label = "l\rx"; },
       "invalid Includes[1].Label \"l\\rx\" of QCLGroup 9: it holds a line break"},
      {[](auto& r) { (*r.Includes)[0].Dir = "/in c"; }, "invalid Includes[0].Dir \"/in c\" of QCLGroup 9: it holds a blank"},
      {[](auto& r) { (*r.Includes)[0].Name = std::string("a\0b", 3); },
       "invalid Includes[0].Name \"a\\x00b\" of QCLGroup 9: it holds a NUL character"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one spoilt field cannot affect the next.
    ds::QCLDeploy r = ok;
    c.spoil(r);
    Error e = CheckDeployTexts(r);
    ASSERT_TRUE(e) << c.want;
    // The full text is compared because it has to name the field, its index, the value, the group
    // and the reason.
    EXPECT_EQ(e.Text(), c.want);
  }
}

}  // namespace
}  // namespace quorel::agent::deploy
