// The custom QCL template: loading, stamps, digests, the check through the
// quoreltest stand-in, and the job that rewrites and reloads every group
// against the cache-server stand-in.
#include "agent/customtemplate/customtemplate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/deploy/testutil_test.h"
#include "agent/naming.h"
#include "agent/root/fixture_test.h"
#include "args/names.h"
#include "file/file.h"
#include "qnats/testserver_test.h"

namespace quorel::agent::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUID = "uid-1";
constexpr std::string_view kGood = "# operator's own\n{{.QCL}}sub extra {}\n";
constexpr std::string_view kRejected = "{{.QCL}}# quoreltest-sim-fault: compiler\n";

class CustomTemplate : public DeployFixture {
 protected:
  static void SetUpTestSuite() {
    DeployFixture::SetUpTestSuite();
    // Before any thread exists: the stand-in first on PATH and its log.
    suiteDir_ = new qnats::testing::TempDir();
    const char* old = getenv("PATH");
    const std::string path = std::string(QUOREL_SIM_BIN_DIR) + ":" + (old ? old : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("QUORELTEST_SIM_LOG", suiteDir_->File("tool.log").c_str(), 1);
    ::unsetenv("QUORELTEST_SIM_FAULT");
  }
  static void TearDownTestSuite() { delete suiteDir_; }

  void SetUp() override {
    DeployFixture::SetUp();
    std::error_code ec;
    fs::remove(suiteDir_->File("tool.log"), ec);
    tmplPath_ = root_ + "/custom.qcl.tmpl";
    t_ = std::make_shared<customtemplate::customQCLTemplate>(tmplPath_);
  }

  // How often the tool ran since the test began.
  size_t toolRuns() const {
    std::ifstream in(suiteDir_->File("tool.log"));
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  void writeTemplate(std::string_view text) { WriteFile(tmplPath_, text); }
  bool check() { return t_->checkAndReload(a_.baseDir, a_.commonDir, {}, 0s); }
  std::string apply(std::string_view src) {
    auto r = t_->TemplateToQCL(src);
    return r ? *r : "error: " + r.error().Text();
  }
  // Sets the file's modification time to sec seconds and nsec nanoseconds.
  void setMTime(time_t sec, long nsec) {
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmplPath_.c_str(), ts, 0), 0);
  }

  inline static qnats::testing::TempDir* suiteDir_ = nullptr;
  std::string tmplPath_;
  std::shared_ptr<customtemplate::customQCLTemplate> t_;
};

TEST_F(CustomTemplate, LoadAtStartIsUnchecked) {
  // Missing at start: nothing is templated.
  EXPECT_FALSE(t_->Load());
  EXPECT_FALSE(t_->Loaded());
  EXPECT_EQ(apply("x"), "error: template defined but not loaded.");

  // A template the check would reject is taken at start as it is.
  writeTemplate(kRejected);
  auto loaded = t_->Load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded);
  EXPECT_EQ(toolRuns(), 0u);
  EXPECT_EQ(apply("qcl 4.1;\n"), "qcl 4.1;\n# quoreltest-sim-fault: compiler\n");
  loaded = t_->Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded) << "unchanged";

  // A file that does not parse at start is an error and takes nothing.
  auto other = std::make_shared<customtemplate::customQCLTemplate>(root_ + "/bad.tmpl");
  WriteFile(root_ + "/bad.tmpl", "{{.QCL");
  EXPECT_FALSE(other->Load());
  EXPECT_FALSE(other->Loaded());
}

TEST_F(CustomTemplate, StampIsNanosecondsAndSize) {
  writeTemplate("A{{.QCL}}");
  setMTime(1700000000, 100);
  ASSERT_TRUE(t_->Load());
  EXPECT_FALSE(t_->LoadCandidate().first) << "unchanged";

  // The same second, one edit later, the same size.
  writeTemplate("B{{.QCL}}");
  setMTime(1700000000, 200);
  auto [c, err] = t_->LoadCandidate();
  ASSERT_TRUE(c);
  EXPECT_FALSE(err);
  ASSERT_TRUE(c->tmpl);
  EXPECT_EQ(c->mod, 1700000000LL * 1000000000 + 200);
  EXPECT_EQ(c->size, 9);

  // The same time, another size.
  t_->commit(*c);
  writeTemplate("BB{{.QCL}}");
  setMTime(1700000000, 200);
  EXPECT_TRUE(t_->LoadCandidate().first);
  EXPECT_EQ(apply("q"), "Bq") << "a candidate is not in force until committed";
}

TEST_F(CustomTemplate, EffectiveDigests) {
  const ds::FileVersion main = deploy::testing::File("main.qcl", "", "qcl 4.1;\n");
  auto [before, okBefore] = t_->EffectiveSHA(main.Source, main.SHA);
  EXPECT_EQ(before, main.SHA);
  EXPECT_FALSE(okBefore);

  writeTemplate(kGood);
  ASSERT_TRUE(t_->Load());
  const std::string templated = "# operator's own\nqcl 4.1;\nsub extra {}\n";
  auto [after, okAfter] = t_->EffectiveSHA(main.Source, main.SHA);
  EXPECT_TRUE(okAfter);
  EXPECT_EQ(after, file::SHABuf(templated));
  EXPECT_EQ(t_->EffectiveSHA("not packed", "fallback"), std::make_pair(std::string("fallback"), false));

  // The deployment carries it, and names its program by it.
  a_.customQCLTemplate = t_;
  ds::QCLDeploy d;
  d.QCLGroupID = 5;
  d.MainQCL = main;
  a_.populateEffectiveSHA(d);
  EXPECT_EQ(d.effectiveMainSHA, after);
  auto name = QCLName(d);
  ASSERT_TRUE(name);
  EXPECT_NE(name->find(after), std::string::npos);
}

TEST_F(CustomTemplate, BadCandidatesAreKeptOut) {
  writeTemplate(kGood);
  ASSERT_TRUE(check());
  EXPECT_EQ(toolRuns(), 1u);
  const std::string good = apply("P\n");
  EXPECT_EQ(good, "# operator's own\nP\nsub extra {}\n");
  EXPECT_FALSE(check()) << "unchanged: not checked again";
  EXPECT_EQ(toolRuns(), 1u);

  // One that does not parse: never reaches the tool, skipped until changed.
  writeTemplate("{{.QCL");
  EXPECT_FALSE(check());
  EXPECT_FALSE(check());
  EXPECT_EQ(toolRuns(), 1u);
  EXPECT_EQ(CountLogs(log::kError, "custom QCL template changed but failed to load, keeping previous template: "), 1);
  EXPECT_EQ(apply("P\n"), good);

  // One that renders but does not compile: rejected once, then skipped.
  writeTemplate(kRejected);
  EXPECT_FALSE(check());
  EXPECT_FALSE(check());
  EXPECT_EQ(toolRuns(), 2u);
  EXPECT_EQ(CountLogs(log::kError,
                      "custom QCL template changed but failed validation, keeping previous template: \nExpected ';' "
                      "got 'x'\n('/template-validation.qcl' Line 3 Pos 1)\n: template rejected"),
            1);
  EXPECT_EQ(apply("P\n"), good);

  // One that does not render with the minimal program.
  writeTemplate("{{.QCL}}{{.Nope}}");
  EXPECT_FALSE(check());
  EXPECT_EQ(toolRuns(), 2u);
  EXPECT_EQ(CountLogs(log::kError, "failed to render validation QCL with candidate template: "), 1);

  // Removed: an error each time, the template in force stays.
  fs::remove(tmplPath_);
  EXPECT_FALSE(check());
  EXPECT_EQ(CountLogs(log::kError, "could not load custom QCL template: "), 1);
  EXPECT_EQ(apply("P\n"), good);

  // Back, changed: checked and taken.
  writeTemplate("{{.QCL}}# v2\n");
  EXPECT_TRUE(check());
  EXPECT_EQ(apply("P\n"), "P\n# v2\n");
  EXPECT_EQ(toolRuns(), 3u);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(a_.baseDir + "/tmp", ec)) << "every check removes its directory";
}

TEST_F(CustomTemplate, StartThenTroubleOfTheMomentIsRetried) {
  SetOpt(args::flag::kCustomQclTemplate, args::Value::OfString(tmplPath_));
  a_.StartCustomQCLTemplate();  // the file does not exist yet
  EXPECT_EQ(CountLogs(log::kError, "failed to load custom QCL template (" + tmplPath_ + "), "), 1);
  ASSERT_TRUE(a_.customQCLTemplate);
  EXPECT_TRUE(a_.customQCLTicker);
  EXPECT_FALSE(a_.customQCLTemplate->TemplateToQCL("x"));

  // The check cannot make its directory: not the template's fault, so the
  // same file is checked again at the next run.
  WriteFile(a_.baseDir + "/tmp", "in the way");
  writeTemplate(kGood);
  a_.checkAndReloadCustomQCLTemplate();
  a_.checkAndReloadCustomQCLTemplate();
  EXPECT_EQ(CountLogs(log::kError, "could not validate custom QCL template, will retry: failed to create validation "
                                   "directory " + a_.baseDir + "/tmp"),
            2);
  EXPECT_FALSE(a_.customQCLTemplate->TemplateToQCL("x"));

  fs::remove(a_.baseDir + "/tmp");
  a_.checkAndReloadCustomQCLTemplate();
  auto applied = a_.customQCLTemplate->TemplateToQCL("x");
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(*applied, "# operator's own\nxsub extra {}\n");
  EXPECT_EQ(toolRuns(), 1u);
}

TEST_F(CustomTemplate, NewTemplateRewritesAndReloadsEveryGroup) {
  a_.setUID(kUID);
  a_.identity.SetCorehubVerified(true);
  // The option is set but the file does not exist yet: groups deploy
  // untemplated.
  EXPECT_FALSE(t_->Load());
  a_.customQCLTemplate = t_;
  const std::string inc = "sub shared {}\n";
  for (int64_t id : {1, 2}) {
    ds::QCLDeploy d;
    d.TraceID = "t" + std::to_string(id);
    d.UID = std::string(kUID);
    d.QCLGroupID = id;
    d.QCLGroupName = "g" + std::to_string(id);
    d.MainQCL = deploy::testing::File("main.qcl", "", "qcl 4.1;\n# group " + std::to_string(id) + "\n");
    d.Includes = std::vector<ds::FileVersion>{deploy::testing::File("inc.qcl", "lib", inc)};
    d.Domains = std::vector<ds::Domain>{Dom(id, "g" + std::to_string(id) + ".example")};
    d.CompileTimeout = 10s;
    a_.PerformDeploy(d);
  }
  {
    ReadLock l(a_.deps.depMutex);
    ASSERT_EQ(a_.deps.deployments.size(), 2u);
  }
  EXPECT_EQ(ReadFile(groupDir(1) + "/main.qcl"), "qcl 4.1;\n# group 1\n");

  writeTemplate(kGood);
  qadm::testing::ResetLogs();
  a_.checkAndReloadCustomQCLTemplate();

  EXPECT_EQ(toolRuns(), 1u);
  EXPECT_EQ(CountLogs(log::kInfo, "custom QCL template changed, reloading existing QCLs with new template"), 1);
  std::vector<std::string> loads;
  for (const std::string& l : srv_->JournalLines())
    if (l.starts_with("qcl.load_files")) loads.push_back(l);
  for (int64_t id : {1, 2}) {
    SCOPED_TRACE(id);
    const std::string templated = "# operator's own\nqcl 4.1;\n# group " + std::to_string(id) + "\nsub extra {}\n";
    EXPECT_EQ(ReadFile(groupDir(id) + "/main.qcl"), templated);
    EXPECT_EQ(ReadFile(groupDir(id) + "/lib/inc.qcl"), inc) << "includes are never templated";
    EXPECT_EQ(CountLogs(log::kInfo, "Reloading QG (new template): " + std::to_string(id) + "\n"), 1);
    ds::QCLDeploy stored;
    {
      ReadLock l(a_.deps.depMutex);
      stored = a_.deps.deployments.at(id);
    }
    EXPECT_EQ(stored.effectiveMainSHA, file::SHABuf(templated));
    // The group was loaded again, under the name of the new digest.
    auto name = QCLName(stored);
    ASSERT_TRUE(name);
    EXPECT_NE(name->find(file::SHABuf(templated)), std::string::npos);
    EXPECT_TRUE(std::any_of(loads.begin(), loads.end(),
                            [&](const std::string& l) { return l.find(" " + *name + " ") != std::string::npos; }))
        << *name;
  }

  // Nothing changed: no check, no reload.
  const size_t before = srv_->JournalLines().size();
  a_.checkAndReloadCustomQCLTemplate();
  EXPECT_EQ(toolRuns(), 1u);
  size_t reloadsAfter = 0;
  auto lines = srv_->JournalLines();
  for (size_t i = before; i < lines.size(); ++i)
    if (lines[i].starts_with("qcl.load_files")) ++reloadsAfter;
  EXPECT_EQ(reloadsAfter, 0u);
  a_.WaitGroupOps();
}

}  // namespace
}  // namespace quorel::agent::testing
