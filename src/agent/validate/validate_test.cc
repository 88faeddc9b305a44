// Compile validation end to end: a request on a real nats-server reaches
// the handler on its delivery thread, the quoreltest stand-in compiles the
// group, and the reply comes back on the request's reply subject.
#include "agent/validate/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/certs/testcert_test.h"
#include "agent/deploy/deploy.h"
#include "agent/deploy/testutil_test.h"
#include "agent/qadm/qadm.h"
#include "args/accessors.h"
#include "args/registry.h"
#include "qnats/qnats.h"
#include "qnats/testoptions_test.h"
#include "qnats/testserver_test.h"
#include "quorelstat/hungtool_test.h"
#include "sim/quoreld/quoreld.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
namespace sq = quorel::sim::quoreld;
using deploy::testing::File;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The trailing newline belongs to the secret: the simulated server and the admin client are both
// given these exact bytes.
constexpr std::string_view kSecret = "s3cret\n";
// Includes inc.qcl, which SetUp writes to the common directory, so a group without includes of its
// own still compiles.
constexpr std::string_view kMain = "qcl 4.1;\ninclude \"inc.qcl\";\n";

// The stand-in's record of each run, one JSON object a line.
std::vector<json> ToolRuns(const std::string& logPath) {
  // A missing log gives an empty list, which the tests read as "the tool did not run". Lines that
  // are not JSON or have no argv are passed over.
  std::vector<json> out;
  std::ifstream in(logPath);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.contains("argv")) out.push_back(std::move(j));
  }
  return out;
}

// Runs an Agent against a real bus server and a simulated cache server. The bus server and the
// environment are shared by the suite, while the directories, the cache server, the connection and
// the subscription are made anew for each test. A test builds a group with Group, sends it with
// Validate, and then looks at the reply, at the tool's log through Runs, and at leftovers through
// TmpLeft.
class Validation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug);
    // Before any thread of the tests exists: the stand-in first on PATH, its
    // log and fault files, and a controller variable it must never see.
    suiteDir_ = new qnats::testing::TempDir();
    // The old PATH is kept behind the simulator's directory, so other programs are still found.
    const char* old = getenv("PATH");
    const std::string path = std::string(QUOREL_SIM_BIN_DIR) + ":" + (old ? old : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("QUORELTEST_SIM_LOG", suiteDir_->File("tool.log").c_str(), 1);
    ::setenv("QUORELTEST_SIM_FAULT", suiteDir_->File("fault").c_str(), 1);
    ::setenv("QUOREL_CONTROLLER_SECRET", "never-shown", 1);
    nats_ = new qnats::testing::NatsServer();
    // The start error is stored rather than asserted, so that SetUp can skip the tests on a
    // machine where the server cannot start.
    natsErr_ = new Error(nats_->Start());
  }
  static void TearDownTestSuite() {
    delete nats_;
    delete natsErr_;
    delete suiteDir_;
  }

  void SetUp() override {
    // A skip here still leads to TearDown, which therefore makes the same check.
    if (*natsErr_) GTEST_SKIP() << natsErr_->Text();
    qadm::testing::ResetLogs();
    // The registry is process-wide, so it is reset to a known host name before each test.
    args::Registry::ResetForTest("testhost");
    file::SetSecureCreatePerms(false);
    std::error_code ec;
    // Both files outlive a test because their paths are fixed in the environment. A leftover log
    // would spoil the run counts, and a leftover fault would break the next test.
    fs::remove(suiteDir_->File("tool.log"), ec);
    fs::remove(suiteDir_->File("fault"), ec);

    char tmpl[] = "/tmp/validate-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The agent's base lies one level below the temporary root, so removing the root clears
    // whatever a test wrote.
    a_.baseDir = root_ + "/edge1";
    a_.commonDir = a_.baseDir + "/common";
    qadm::testing::WriteFile(a_.commonDir + "/inc.qcl", "qcl 4.1;\n");

    sq::Options o;
    o.secret = std::string(kSecret);
    srv_ = std::make_unique<sq::Server>(o);
    // An Error is true when it holds a failure, so ASSERT_FALSE means success here and in the
    // lines below.
    ASSERT_FALSE(srv_->Start());
    a_.qadm = std::make_shared<qadm::qAdm>();
    ASSERT_FALSE(a_.qadm->Setup(a_.baseDir, "127.0.0.1", kSecret, srv_->Port()));

    auto opts = qnats::testing::TestClientOpts("validate-test");
    auto c = qnats::Connect(nats_->URL(), opts.Opts);
    ASSERT_TRUE(c) << c.error().Text();
    nc_ = *c;
    a_.bus.SetConnection(nc_);
    // The handler runs on the subscription's delivery thread, as it does in the agent, and
    // captures the fixture. The subscription must therefore end before the fixture goes away.
    auto sub = qnats::SubscribePayload<std::unique_ptr<ds::QCLGroupTrace>>(
        *nc_, "agent.validate.t",
        [this](const std::string& s, const std::string& r, std::unique_ptr<ds::QCLGroupTrace> t) {
          a_.Validate(s, r, std::move(t));
        });
    ASSERT_TRUE(sub) << sub.error().Text();
    sub_ = *sub;
  }

  void TearDown() override {
    // After a skipped SetUp there is no connection, server or directory to take down.
    if (*natsErr_) return;
    // Requests are stopped first, then the agent loses its connection, and the cache server and
    // the files go last, so nothing still in use is pulled away early.
    if (sub_) (void)sub_->Unsubscribe();
    a_.bus.SetConnection(nullptr);
    nc_.reset();
    // The pointer is null when SetUp failed before it made the server.
    if (srv_) srv_->Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The smallest group that compiles: id 12, one main file, no domains and no includes. Its
  // time-out of 5s shows up as "-t 5" in the tool's arguments.
  static ds::QCLDeploy Group(std::string_view main = kMain) {
    ds::QCLDeploy d;
    d.QCLGroupID = 12;
    d.MainQCL = File("main.qcl", "", main);
    d.CompileTimeout = 5s;
    return d;
  }

  // Sends the request over the bus and returns the one reply.
  json Validate(const ds::QCLDeploy& d) {
    ds::QCLGroupTrace t;
    t.TraceID = "trace-1";
    t.QCLDeploy = d;
    // The inbox is subscribed before the request is published; the other way round a quick reply
    // could be lost.
    const std::string inbox = nc_->NewRespInbox();
    auto reply = nc_->SubSync(inbox);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    EXPECT_FALSE(nc_->PublishRequest("agent.validate.t", inbox, t));
    // Far longer than the group time-outs used here, so running out means that no reply came.
    auto m = (*reply)->NextMsg(60s);
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) return {};
    // Exactly one reply.
    EXPECT_FALSE((*reply)->NextMsg(200ms));
    // Parsed without exceptions: a malformed reply becomes a discarded value and fails the
    // caller's comparison instead of ending the test program.
    return json::parse(m->Data, nullptr, false);
  }

  void SetFault(std::string_view name) { qadm::testing::WriteFile(suiteDir_->File("fault"), name); }
  std::vector<json> Runs() const { return ToolRuns(suiteDir_->File("tool.log")); }
  // What is left below <base>/tmp.
  std::vector<std::string> TmpLeft() const {
    std::vector<std::string> out;
    // With an error code a missing tmp directory yields an empty list instead of an exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(a_.baseDir + "/tmp", ec)) out.push_back(e.path().string());
    return out;
  }
  static std::string Script(const json& run) { return run.value("script", std::string()); }
  static std::string TmpDirOf(const json& run) {
    // Relies on quorelTestArgs putting the script path last: "/x/qclvalidation1/test.qtc" gives
    // "/x/qclvalidation1".
    const std::string script = run["argv"].back();
    return script.substr(0, script.rfind('/'));
  }

  // Static because the suite's set-up and tear-down run without a fixture object.
  inline static qnats::testing::TempDir* suiteDir_ = nullptr;
  inline static qnats::testing::NatsServer* nats_ = nullptr;
  inline static Error* natsErr_ = nullptr;
  std::string root_;
  std::unique_ptr<sq::Server> srv_;
  std::shared_ptr<qnats::NatsWrapper> nc_;
  qnats::SubscriptionPtr sub_;
  // Declared last and so destroyed first, while the connection and server members still exist.
  Agent a_;
};

TEST_F(Validation, SuccessReplyAndWhatTheToolSaw) {
  // Two parameters the server will report, listed out of alphabetical order on purpose of the
  // argument check below.
  srv_->AddFault({.command = "param.show", .action = sq::FaultAction::Answer, .status = 200,
                  .body = "qcc_err_unref on\nallow_exec off\n"});
  // A descriptor this process holds without close-on-exec, as the admin
  // secret is held.
  const int held = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are taken by the standard streams, so a descriptor of 3 or more would show up
  // as an extra one in the tool if it were inherited.
  ASSERT_GE(held, 3);

  ds::QCLDeploy d = Group();
  d.Includes = std::vector<ds::FileVersion>{File("inc.qcl", "", "qcl 4.1;\n")};
  json r = Validate(d);
  ::close(held);

  // Compares the whole object, which also proves that no errorMsg or errorCode field is sent on
  // success.
  EXPECT_EQ(r, json::parse(R"({"traceId":"trace-1","data":{"agentName":")" + args::GetAgentName() +
                           R"(","qgID":12}})"));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const json& run = runs[0];
  const std::string tmp = TmpDirOf(run);
  EXPECT_TRUE(fs::path(tmp).filename().string().starts_with("qclvalidation")) << tmp;
  // The parameters come out sorted by name because they pass through a std::map, although the
  // server listed qcc_err_unref first.
  EXPECT_EQ(run["argv"],
            json({"quoreltest", "-p allow_exec=off", "-p qcc_err_unref=on", "-t", "5", tmp + "/test.qtc"}));
  // Only standard input (from /dev/null), output and error.
  EXPECT_EQ(run["fds"].size(), 3u) << run["fds"].dump();
  // Checks that the tool cannot wait for input or read the agent's own.
  EXPECT_EQ(run["fds"].value("0", ""), "/dev/null");
  const std::vector<std::string> env = run["env"];
  for (const std::string& e : env) EXPECT_FALSE(e.starts_with("QUOREL_CONTROLLER_")) << e;
  // The environment is filtered, not emptied: a variable without the controller prefix still
  // reaches the tool.
  EXPECT_NE(std::find(env.begin(), env.end(), std::string("QUORELTEST_SIM_LOG=") + getenv("QUORELTEST_SIM_LOG")),
            env.end());
  // The tool keeps the agent's working directory, so the script has to name its files through the
  // search path.
  EXPECT_EQ(run["cwd"], fs::current_path().string());
  // The test directory is private while it holds the files, and gone after.
  EXPECT_EQ(run["scriptDirMode"].get<int>() & 07, 0);
  // The main file is named relative to the search path, in which the test directory stands before
  // the common one.
  EXPECT_NE(Script(run).find("qcl.load_files -p " + tmp + ":" + a_.commonDir + " main main.qcl"), std::string::npos)
      << Script(run);
  // The reply goes out after validateGroup has returned, and with it the directory's remover, so
  // looking right after the reply is no race.
  EXPECT_TRUE(TmpLeft().empty());
}

// Sends one failing group per way a run can fail and compares the exact text of the reply. It
// covers the rules of resolveQTCError, text on standard error, and an exit code without text.
TEST_F(Validation, FailureTexts) {
  struct Case {
    std::string name;
    std::string main;   // the main file's text
    std::string fault;  // by the fault file, when set
    std::string want;   // "<tmp>" stands for the test directory
  };
  const std::string marker = "qcl 4.1;\n# quoreltest-sim-fault: ";
  const Case cases[] = {
      {"compiler block", marker + "compiler\n", "", "\nExpected ';' got 'x'\n('/main.qcl' Line 3 Pos 1)\n"},
      {"message block", marker + "message\n", "",
       "\nMessage:\nQCL \"main\" failed to initialise\nBackend probe refused\n\n"},
      {"unreadable file", marker + "unreadable\n", "", "Unable to read file '/main.qcl.missing"},
      {"missing include", "qcl 4.1;\ninclude \"nothere.qcl\";\n", "", "Unable to read file 'nothere.qcl"},
      {"CLI 106", marker + "cli106\n", "",
       "**   v1    0.001 CLI TX|qcl.use main\n**   v1    0.001 CLI 106 <No QCL named main known.>"},
      {"CLI 300", marker + "cli300\n", "",
       "**   v1    0.001 CLI TX|qcl.use main\n**   v1    0.001 CLI 300 <Loading failed>"},
      {"unclassified output", std::string(kMain), "unclassified", "something odd happened\n"},
      {"standard error wins over exit 0", std::string(kMain), "stderr",
       "quoreltest: instance v1 could not bind its port\n"},
      {"exit code without text", std::string(kMain), "exitonly", "qtc error could not be resolved, exitCode: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The fault of the case before would otherwise still apply to this one.
    fs::remove(suiteDir_->File("fault"), ec);
    if (!c.fault.empty()) SetFault(c.fault);
    json r = Validate(Group(c.main));
    // The expected texts show '/main.qcl' without a directory, which holds because validateGroup
    // erases the test directory's path.
    EXPECT_EQ(r.value("errorMsg", ""), c.want);
    EXPECT_EQ(r.value("errorCode", 0), 500);
    EXPECT_EQ(r["traceId"], "trace-1");
    EXPECT_EQ(r["data"]["qgID"], 12);
    // A failed validation must clean up as a successful one does.
    EXPECT_TRUE(TmpLeft().empty());
  }
}

TEST_F(Validation, TimeOuts) {
  // Zero has expired before the start: no run.
  ds::QCLDeploy d = Group();
  // The group's files are still written in this case; it is runQuorelTest that refuses to start
  // the tool.
  d.CompileTimeout = 0s;
  json r = Validate(d);
  EXPECT_EQ(r.value("errorMsg", ""), "Execute quoreltest failed with error: timed out after 0s");
  EXPECT_TRUE(Runs().empty());

  // A tool that runs past the time-out is killed.
  SetFault("hang");
  d.CompileTimeout = 2s;
  r = Validate(d);
  // A kill at the time-out is not an err of the run. With no output and an exit code of -1 the
  // reply falls through to the unresolved text.
  EXPECT_EQ(r.value("errorMsg", ""), "qtc error could not be resolved, exitCode: -1");
  // The log covers both halves of the test, so a count of one also confirms that the zero time-out
  // started nothing.
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(Validation, GrandchildHoldingThePipesDoesNotHang) {
  // Success is expected, so the run has to end with the tool itself and not wait for another
  // holder of its output pipes.
  SetFault("grandchild");
  json r = Validate(Group());
  EXPECT_FALSE(r.contains("errorMsg")) << r.dump();
  EXPECT_TRUE(TmpLeft().empty());
}

TEST_F(Validation, HugeOutputIsCutAndStillAnswered) {
  SetFault("flood");
  json r = Validate(Group());
  const std::string msg = r.value("errorMsg", "");
  // Two limits apply in turn: the runner keeps 4 MiB of the output, and fitReply then cuts the
  // text down to the bus limit.
  EXPECT_LE(static_cast<int64_t>(msg.size()), nc_->MaxPayload());
  EXPECT_TRUE(msg.ends_with("\n[message cut to fit the bus]")) << msg.substr(msg.size() > 100 ? msg.size() - 100 : 0);
  // The cut takes the end of the text, so the reply still begins with the tool's first line of
  // 1023 characters.
  EXPECT_TRUE(msg.starts_with(std::string(1023, 'x') + "\n"));

  // The run itself keeps 4 MiB of each stream and says so.
  const std::string script = suiteDir_->Write("flood.qtc", "quoreltest \"flood\"\n");
  // Called directly, past the handler, because the reply above no longer shows how much the run
  // had kept.
  validate::ToolRun run = validate::runQuorelTest({}, 30s, script);
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.exitCode, 1);
  // The kept bytes plus the note of 38 bytes: 4194304 + 38 = 4194342.
  EXPECT_EQ(run.stdoutText.size(), validate::kMaxToolOutput + validate::kOutputCutNote.size());
  EXPECT_TRUE(run.stdoutText.ends_with(validate::kOutputCutNote));
}

TEST_F(Validation, CertificatesOfTheGroup) {
  // A freshly made certificate with a matching key, so the plan has real files to write.
  const auto tc = testing::MakeCert({.CommonName = "shop.example", .DNSNames = {"shop.example"}});
  ds::QCLDeploy d = Group();
  ds::Domain dom;
  dom.ID = 3;
  dom.FQDN = "shop.example";
  dom.Certificate.ID = 7;
  dom.Certificate.Name = "shop";
  dom.Certificate.SAN = std::vector<std::string>{"shop.example"};
  dom.Certificate.SHA = "sha-1";
  dom.Certificate.MinVersion = "TLSv1.2";
  dom.Certificate.MaxVersion = "TLSv1.3";
  dom.Certificate.NotAfter = ds::Time::FromUnix(2000000000);
  dom.Certificate.LocationType = ds::CertificateLocation::Database;
  ds::DatabaseDetails det;
  det.Certificate = tc.CertPEM;
  det.PrivateKey = tc.KeyPEM;
  // The key travels in its own field here, not inside the certificate text.
  det.SeparatePrivateKey = true;
  dom.Certificate.LocationDetails.Details = det;
  // Its certificate id stays 0, so this domain must be left out of the plan; the check for its
  // name in the script depends on that.
  ds::Domain plain;
  plain.ID = 4;
  plain.FQDN = "plain.example";
  d.Domains = std::vector<ds::Domain>{dom, plain};

  // Without the capability no directory is made.
  struct Capability {
    // The same pair that ReloadableTLS returns: the version can reload certificates, and TLS is
    // switched on.
    bool version, enabled;
    std::string want;
  };
  const Capability caps[] = {
      {true, false,
       "Quorel instance supports TLS, but TLS has not been enabled. Set the -A <tls.conf> parameter in Quorel to "
       "enable, see `man quorel\u2010tls\u2010conf` for details."},
      {false, false,
       "Quorel instance does not support reloadable certificates, quorel version with reloadable certificates: "
       "false, TLS enabled: false"},
  };
  for (const Capability& c : caps) {
    // Sets the capability by hand, so the answer does not depend on the simulated server.
    a_.certs.SetReloadableTLSForTest({c.version, c.enabled});
    EXPECT_EQ(Validate(d).value("errorMsg", ""), c.want);
    // The refusal comes before the tmp directory is created, so even the parent must not exist.
    EXPECT_FALSE(fs::exists(a_.baseDir + "/tmp"));
  }
  EXPECT_TRUE(Runs().empty());

  // The same group passes now, which shows that the capability alone caused the refusals.
  a_.certs.SetReloadableTLSForTest({true, true});
  json r = Validate(d);
  EXPECT_FALSE(r.contains("errorMsg")) << r.dump();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string script = Script(runs[0]), tmp = TmpDirOf(runs[0]);
  EXPECT_NE(script.find("feature tls\n"), std::string::npos) << script;
  // The id under which the certificate is loaded carries the group id, 12 here.
  const std::string load = "quorel v1 -cliok \"tls.cert.load domain_certificate_qg12_";
  const size_t at = script.find(load);
  ASSERT_NE(at, std::string::npos) << script;
  // Cut down to the one load command, so that the two checks below cannot be met by text elsewhere
  // in the script.
  const std::string line = script.substr(at, script.find('\n', at) - at);
  EXPECT_NE(line.find(" " + tmp + "/"), std::string::npos) << "certificate files below the test directory: " << line;
  EXPECT_NE(line.find(" -i shop.example"), std::string::npos) << line;
  // Loads are staged, so without the commit the compiled group would not see the certificate.
  EXPECT_NE(script.find("quorel v1 -cliok \"tls.cert.commit\"\n"), std::string::npos);
  EXPECT_EQ(script.find("plain.example"), std::string::npos);
  EXPECT_TRUE(TmpLeft().empty());
  // A validation must not leave a directory named after the group in the agent's base, since
  // nothing is being deployed.
  EXPECT_FALSE(fs::exists(a_.baseDir + "/12"));
}

TEST_F(Validation, RootGroupWithIncludeInASubdirectory) {
  ds::QCLDeploy d = Group("qcl 4.1;\ninclude \"lib/inc.qcl\";\n");
  // Root alone does not choose the root script; the label "shared" on the include below is the
  // other half of the condition.
  d.Root = true;
  // The file lies in "lib", so its path has to survive both in the test directory and in the load
  // command.
  d.Includes = std::vector<ds::FileVersion>{File("inc.qcl", "lib", "qcl 4.1;\nsub x {}\n", "shared")};
  json r = Validate(d);
  EXPECT_FALSE(r.contains("errorMsg")) << r.dump();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string tmp = TmpDirOf(runs[0]);
  // The labelled include is loaded as a unit of its own under the name qcl0, with its path
  // relative to the search path.
  EXPECT_NE(Script(runs[0]).find("qcl.load_files -p " + tmp + ":" + a_.commonDir + " qcl0 lib/inc.qcl\""),
            std::string::npos)
      << Script(runs[0]);
  // The label is put on the unit loaded before, so that the main file can refer to it.
  EXPECT_NE(Script(runs[0]).find("qcl.label shared qcl0\""), std::string::npos);
}

TEST_F(Validation, MainFileGoesThroughTheCustomTemplate) {
  struct Marker : deploy::CustomTemplate {
    Result<std::string> TemplateToQCL(std::string_view s) override {
      // Adds a fault line to the text. The tool can only meet it if the main file was written from
      // the template's result.
      return std::string(s) + "# quoreltest-sim-fault: message\n";
    }
  };
  a_.customQCLTemplate = std::make_shared<Marker>();
  ds::QCLDeploy d = Group();
  d.Includes = std::vector<ds::FileVersion>{File("inc.qcl", "", "qcl 4.1;\n")};
  json r = Validate(d);
  // The group's own text has no fault in it, so this failure proves that the template ran.
  EXPECT_EQ(r.value("errorMsg", ""), "\nMessage:\nQCL \"main\" failed to initialise\nBackend probe refused\n\n");
}

TEST_F(Validation, NullBodyGetsNoReply) {
  const std::string inbox = nc_->NewRespInbox();
  auto reply = nc_->SubSync(inbox);
  ASSERT_TRUE(reply);
  // Valid JSON that decodes to no request at all, unlike a broken body.
  ASSERT_FALSE(nc_->PublishRequest("agent.validate.t", inbox, std::string_view("null")));
  // A request after it is answered, and is the only answer.
  ds::QCLGroupTrace t;
  t.TraceID = "after";
  t.QCLDeploy = Group();
  ASSERT_FALSE(nc_->PublishRequest("agent.validate.t", inbox, t));
  // An answer to the null body would have reached the inbox first, so finding "after" here shows
  // there was none.
  auto m = (*reply)->NextMsg(60s);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(json::parse(m->Data, nullptr, false)["traceId"], "after");
  EXPECT_FALSE((*reply)->NextMsg(200ms));
  // The null body must not have started the tool either.
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(Validation, FileLeavingTheDirectoryIsRefused) {
  ds::QCLDeploy d = Group();
  // Two levels up from <base>/tmp/<test directory> is the base itself, which is why the last check
  // looks for x.qcl there.
  d.Includes = std::vector<ds::FileVersion>{File("x.qcl", "../..", "qcl 4.1;\n")};
  json r = Validate(d);
  EXPECT_NE(r.value("errorMsg", "").find("leaves the group directory"), std::string::npos) << r.dump();
  // The refusal comes from writing the include, before a script exists, so the tool is not
  // started.
  EXPECT_TRUE(Runs().empty());
  EXPECT_TRUE(TmpLeft().empty());
  EXPECT_FALSE(fs::exists(a_.baseDir + "/x.qcl"));
}

TEST(ValidationDirs, StaleOnesRemovedAtStart) {
  qnats::testing::TempDir base;
  for (std::string name : {"qclvalidation123", "tmplvalidationabc", "other"}) {
    // A nested directory with a file in it, so the removal has to work recursively.
    fs::create_directories(base.path() + "/tmp/" + name + "/sub");
    std::ofstream(base.path() + "/tmp/" + name + "/sub/key.pem") << "x";
  }
  // The count covers both name patterns; the third directory matches neither and must keep its
  // file.
  EXPECT_EQ(validate::removeStaleCompileDirs(base.path()), 2);
  EXPECT_FALSE(fs::exists(base.path() + "/tmp/qclvalidation123"));
  EXPECT_FALSE(fs::exists(base.path() + "/tmp/tmplvalidationabc"));
  EXPECT_TRUE(fs::exists(base.path() + "/tmp/other/sub/key.pem"));
  // On a first start there may be no tmp directory yet; that counts as nothing removed.
  EXPECT_EQ(validate::removeStaleCompileDirs(base.path() + "/none"), 0);
}

TEST(ValidationArgs, Arguments) {
  // Half a second is lost here: 2.5 rounds to the even number 2. The parameter is one argument
  // with a space in it, not two.
  EXPECT_EQ(validate::quorelTestArgs({{"a", "1"}}, 2500ms, "/t/test.qtc"),
            (std::vector<std::string>{"-p a=1", "-t", "2", "/t/test.qtc"}));
  EXPECT_EQ(validate::quorelTestArgs({}, 90s, "s"), (std::vector<std::string>{"-t", "90", "s"}));
}

TEST(ValidationExtract, RulesInOrder) {
  struct Case {
    std::string name, output, want;
  };
  // Most inputs satisfy two rules at once, so a change in the order of the rules shows up as a
  // wrong text. The tabs in the inputs check that the four single-match rules strip them, while
  // unclassified output is returned with its tab.
  const Case cases[] = {
      {"two compiler blocks joined, receive prefixes removed",
       "x\n**  v1 0.1 CLI RX|QCC-compiler:\n** v1 CLI RX|err one\nRunning QCC\nmid\nQCC-compiler:two\nRunning QCC end",
       // One greedy match spans both blocks.
       "\nerr one\nRunning QCC\nmid\nQCC-compiler:two\n"},
      {"compiler block wins over a message block", "\nMessage:\nm\n\nQCC-compiler:c\nRunning QCC", "c\n"},
      {"message block before an unreadable file", "a\nMessage:\n\tm1\n\n\tUnable to read file 'f'",
       "\nMessage:\nm1\n\n"},
      {"unreadable file before CLI lines", "** v1 0.1 CLI 106 <x>\nUnable to read file '/p/\tq' rest",
       "Unable to read file '/p/q"},
      {"CLI 106 with the line before", "a\nb\t\n**   v1    0.123 CLI 106 <No QCL>\n** v1 0.1 CLI 300 <y>",
       "b\n**   v1    0.123 CLI 106 <No QCL>"},
      {"CLI 300", "only\n** v1 0.5 CLI 300 <Loading failed>", "only\n** v1 0.5 CLI 300 <Loading failed>"},
      {"anything else whole", "plain\ttext\n", "plain\ttext\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(validate::resolveQTCError(c.output), c.want) << c.name;
}

// The starter of ValidationTool.HungToolEndsWithTheAgent: a test run of a
// "quoreltest" that hangs, found first on the PATH the starter was given.
TEST(ValidationTool, HungToolStarter) {
  // In an ordinary run the fifo name is empty and the test skips. It does its work only when
  // HungToolEndsWithTheAgent starts it as a separate process.
  if (quorelstat::testing::HungToolFifo().empty())
    GTEST_SKIP() << "runs as the starter of ValidationTool.HungToolEndsWithTheAgent";
  (void)validate::runQuorelTest({}, 60s, "/nonexistent/test.qtc");
}

// A hung test tool ends when the agent that runs it ends, killed or not.
TEST(ValidationTool, HungToolEndsWithTheAgent) {
  qnats::testing::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // it is made executable and run.
  std::ofstream(dir.File("quoreltest")) << quorelstat::testing::kHungToolScript;
  ::chmod(dir.File("quoreltest").c_str(), 0755);
  // The directory comes first on the PATH so that the hanging script is the one found. The result
  // rests on the parent-death signal that runQuorelTest asks for, since the 60s time-out is of no
  // use once the agent is gone.
  EXPECT_TRUE(quorelstat::testing::HelperEndsWithItsStarter(dir.path(), "ValidationTool.HungToolStarter",
                                                            {"PATH=" + dir.path() + ":/usr/bin:/bin"}));
}

}  // namespace
}  // namespace quorel::agent
