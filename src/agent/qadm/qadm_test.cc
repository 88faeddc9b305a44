// The driver's state, start flow and queries against the cache-server
// stand-in.
#include "agent/qadm/qadm.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/qadm/testutil_test.h"
#include "file/file.h"

namespace quorel::agent::qadm {
namespace {

using namespace std::chrono_literals;
using testing::CountLogs;
using testing::Driver;
using testing::ReadFile;
using testing::WriteFile;
namespace sq = quorel::sim::quoreld;

TEST_F(Driver, HandleErrorTransitions) {
  // The fixture's driver has sent nothing: it does not know the server yet.
  EXPECT_FALSE(q_.IsConnected());
  struct Step {
    int status;
    bool connected;
    int connectedLogs, disconnectedLogs;  // totals so far
  };
  const Step steps[] = {
      {0, false, 0, 0},    // no transition from the start state
      {106, true, 1, 0},   // a refusal is an answer of a live server
      {200, true, 1, 0},   // no second "Connected"
      {300, true, 1, 0},
      {400, false, 1, 1},  // no connection
      {500, false, 1, 1},  // already disconnected: no second line
      {200, true, 2, 1},
      {0, false, 2, 2},    // no complete answer
  };
  for (const Step& s : steps) {
    Error in = Error::New("x");
    Error out = q_.HandleError(in, s.status);
    EXPECT_EQ(out, in) << s.status;  // returned unchanged
    EXPECT_EQ(q_.IsConnected(), s.connected) << s.status;
    EXPECT_EQ(CountLogs(log::kInfo, "Connected to Quorel admin interface"), s.connectedLogs) << s.status;
    EXPECT_EQ(CountLogs(log::kWarning, "Disconnected from Quorel admin interface"), s.disconnectedLogs) << s.status;
  }
  EXPECT_FALSE(q_.HandleError(Error(), 200));  // none stays none
}

TEST_F(Driver, PingFollowsTheServer) {
  q_.Ping();
  EXPECT_TRUE(q_.IsConnected());
  ASSERT_FALSE(q_.Start(common_));
  EXPECT_TRUE(q_.IsCLIPrepared());

  // A stopped admin port: status 400, disconnected, and the answer limit
  // must be raised again after the next start.
  srv_->Stop();
  q_.PingTimeout(2s);
  EXPECT_FALSE(q_.IsConnected());
  EXPECT_FALSE(q_.IsCLIPrepared());
  EXPECT_EQ(CountLogs(log::kWarning, "Disconnected from Quorel admin interface"), 1);

  // A refused ping is still an answer; a negative timeout is the default.
  startServer(sq::Options{.port = 0});
  ASSERT_FALSE(q_.Setup(base_, "localhost", testing::kSecret, srv_->Port()));
  answer("ping", 300, "nope");
  q_.PingTimeout(-1s);
  EXPECT_TRUE(q_.IsConnected());
}

TEST_F(Driver, SetupFailures) {
  for (int64_t port : {int64_t{0}, int64_t{65536}, int64_t{1} << 40}) {
    qAdm q;
    q.HandleError(Error(), 200);
    Error e = q.Setup(base_, "127.0.0.1", testing::kSecret, port);
    ASSERT_TRUE(e) << port;
    EXPECT_EQ(e.Text(), Sprintf("quoreladm failed to init, invalid port number %d", port));
    EXPECT_TRUE(e.Unwrap());
    EXPECT_FALSE(q.IsConnected());  // reported with status 0
  }
  // Commands of a driver that was never set up fail without a crash.
  qAdm none;
  EXPECT_EQ(none.QuorelState(), "unknown");
  EXPECT_TRUE(none.UseQCL("x"));
  EXPECT_FALSE(none.IsConnected());
}

TEST_F(Driver, StartActivatesTheDefaultProgram) {
  ASSERT_FALSE(q_.Start(common_));
  const std::string sha = q_.DefaultQCLSHA();
  ASSERT_EQ(sha.size(), 64u);
  EXPECT_EQ(q_.DefaultQCLName(), "temp_root_" + sha);
  const std::string file = base_ + "/temp_root";
  EXPECT_EQ(file::SHABuf(ReadFile(file)), sha);
  EXPECT_EQ(ReadFile(file), RenderTmpRootQCL(base_ + "/acme").value());

  EXPECT_EQ(commands(), (std::vector<std::string>{
                            "start ",
                            "qcl.list -j",
                            "qcl.load_files -p " + common_ + " temp_root_" + sha + " " + file,
                            "qcl.use temp_root_" + sha,
                            "start ",
                            "param.set cli_limit 99999999b",
                        }));
  sq::Snapshot s = srv_->State();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.active, "temp_root_" + sha);
  EXPECT_TRUE(q_.IsCLIPrepared());
  EXPECT_TRUE(q_.IsConnected());

  // A worker that runs already ("Child in state running", status 300) is a
  // success; the limit was raised for this connection already.
  srv_->ClearJournal();
  ASSERT_FALSE(q_.Start(common_));
  EXPECT_EQ(commands(), std::vector<std::string>{"start "});

  // A second activation finds the program listed and does not load it.
  srv_->ClearJournal();
  ASSERT_FALSE(q_.DeployTempQCL(common_));
  EXPECT_EQ(commands(), (std::vector<std::string>{"qcl.list -j", "qcl.use temp_root_" + sha}));
}

TEST_F(Driver, StartFailures) {
  struct Case {
    const char* what;
    std::vector<sq::Fault> faults;
    bool removeInclude;  // the default program cannot compile
    std::string want;    // the error; empty for none
  };
  auto start = [](int skip, int status, std::string body) {
    return sq::Fault{.command = "start", .skip = skip, .action = sq::FaultAction::Answer, .status = status,
                     .body = std::move(body)};
  };
  const Case cases[] = {
      {"start refused", {start(0, 300, "Child in state stopping")}, false, "Quorel init failed: start failed"},
      {"second start refused", {start(1, 300, "nope")}, false, "start failed: start failed"},
      {"default program does not compile", {}, true, "failed to load qcl temp: , (106 - "},
      {"use refused",
       {{.command = "qcl.use", .action = sq::FaultAction::Answer, .status = 106, .body = "No QCL named x"}},
       false,
       "failed to use qcl temp: , (106 - No QCL named x\n)"},
      {"list refused",
       {{.command = "qcl.list", .action = sq::FaultAction::Answer, .status = 300, .body = "busy"}},
       false,
       "failed to get QCLs: failed to get qcl.list -j: status 300 (busy)"},
      {"raising the limit fails: still a start",
       {{.command = "param.set", .action = sq::FaultAction::Answer, .status = 106, .body = "no"}},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startServer(sq::Options{});
    qAdm q;
    ASSERT_FALSE(q.Setup(base_, "127.0.0.1", testing::kSecret, srv_->Port()));
    srv_->SetFaults(c.faults);
    const std::string inc = common_ + "/" + std::string(kHealthCheckQCLFile);
    if (c.removeInclude) std::filesystem::remove(inc);
    testing::ResetLogs();
    Error e = q.Start(common_);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_FALSE(q.IsCLIPrepared());
      EXPECT_EQ(CountLogs(log::kError, "failed to prepare quorel CLI: cli_limit failed: "), 1);
    } else {
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.Text().starts_with(c.want)) << e.Text();
    }
    EXPECT_TRUE(q.IsConnected());  // every failure was answered
    if (c.removeInclude) WriteFile(inc, "import file;\n");
  }
}

TEST_F(Driver, CreateTmpQCL) {
  const std::string file = base_ + "/temp_root";
  const std::string builtin = RenderTmpRootQCL(base_ + "/acme").value();

  // Without force an existing file stays, but the digest follows the text.
  WriteFile(file, "old");
  ASSERT_FALSE(q_.CreateTmpQCL(false));
  EXPECT_EQ(ReadFile(file), "old");
  EXPECT_EQ(q_.DefaultQCLSHA(), file::SHABuf(builtin));

  // A custom program that exists replaces the built-in one.
  const std::string custom = base_ + "/custom.qcl";
  WriteFile(custom, "qcl 4.1;\n# custom\n");
  q_.SetCustomDefaultQCL(custom);
  ASSERT_FALSE(q_.CreateTmpQCL(true));
  EXPECT_EQ(ReadFile(file), "qcl 4.1;\n# custom\n");
  EXPECT_EQ(q_.DefaultQCLSHA(), file::SHABuf("qcl 4.1;\n# custom\n"));

  // One that is missing falls back with a warning.
  q_.SetCustomDefaultQCL(base_ + "/missing.qcl");
  ASSERT_FALSE(q_.CreateTmpQCL(true));
  EXPECT_EQ(ReadFile(file), builtin);
  EXPECT_EQ(CountLogs(log::kWarning, "custom default QCL doesn't exist, using default one."), 1);

  // A file that cannot be written is the one error.
  qAdm q;
  ASSERT_FALSE(q.Setup(base_ + "/no/such/dir", "127.0.0.1", testing::kSecret, srv_->Port()));
  Error e = q.CreateTmpQCL(true);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to create temp QCL: ")) << e.Text();
}

TEST_F(Driver, VersionFromBanner) {
  struct Case {
    int status;
    std::string body;
    std::string version;
    bool err;
  };
  const Case cases[] = {
      {0, "", "plus-6.0.13r1 revision 5f3c1a7", false},  // the stand-in's own banner
      {200, "Quorel Cache CLI\nquorel-v1.2 a\nsome\nquorel-plus-7.1.0 b\n\nType 'help'", "plus-7.1.0 b", false},
      {200, "quorel-6.0.1\r\n", "6.0.1", false},
      {200, "quorel-abc\nno version here", "unknown", false},
      {200, "", "unknown", false},
      {300, "refused", "unknown", true},
  };
  for (const Case& c : cases) {
    if (c.status) answer("banner", c.status, c.body);
    auto [version, err] = q_.QuorelVersion();
    EXPECT_EQ(version, c.version) << c.body;
    EXPECT_EQ(bool(err), c.err) << c.body;
    if (c.err) {
      EXPECT_EQ(err.Text(), "failed to get version from quorel, <nil>");
      EXPECT_TRUE(q_.IsConnected());  // refused, but answered
    }
  }
  srv_->AddFault({.command = "banner", .action = sq::FaultAction::BadHeader});
  auto [version, err] = q_.QuorelVersion();
  EXPECT_EQ(version, "unknown");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to get version from quorel, ")) << err.Text();
  EXPECT_FALSE(q_.IsConnected());
  EXPECT_EQ(CountLogs(log::kError, "quoreladm 'banner' failed"), 2);
}

TEST_F(Driver, StateFromStatus) {
  struct Case {
    int status;
    std::string body;
    std::string state;
  };
  const Case cases[] = {
      {0, "", "stopped"},  // the stand-in's own answer
      {200, "Child in state running", "running"},
      {200, "Child in state running\r\n\n", "running"},
      {200, "Child in state starting\nChild in state running", "running"},
      {200, "Child in state running\nmore", "unknown"},  // "$" is the end of the text
      {200, "Child in state ", ""},
      {200, "nothing", "unknown"},
      {300, "Child in state running", "unknown"},
  };
  for (const Case& c : cases) {
    if (c.status) answer("status", c.status, c.body);
    EXPECT_EQ(q_.QuorelState(), c.state) << c.body;
  }
  EXPECT_EQ(CountLogs(log::kError, "quoreladm 'status' failed <nil> {300 Child in state running\n}"), 1);
}

TEST_F(Driver, QTCParams) {
  // The whole road: parameters changed in the server.
  srv_->Run("param.set qcc_unsafe_path off");
  srv_->Run("param.set default_ttl 60");
  auto params = q_.GetQTCParams();
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"qcc_unsafe_path", "off"}}));
  EXPECT_EQ(commands().back(), "param.show changed ");

  answer("param.show", 200,
         "qcc_err_unref        on extra words\n"
         "cc_command           \"exec  gcc -O2\"   -o %o %s\n"
         "QCC_Allow_Inline_C   \"on\"\n"
         "allow_exec\n"
         "\n"
         "thread_pools         4\n"
         "allow_exec           off\n"
         "allow_exec           \"on\"");  // a last line without newline; later lines win
  params = q_.GetQTCParams();
  EXPECT_EQ(params, (std::map<std::string, std::string>{
                        {"qcc_err_unref", "on"},
                        {"cc_command", "'\"exec gcc -O2\" -o %o %s'"},
                        {"QCC_Allow_Inline_C", "on"},
                        {"allow_exec", "on"},
                    }));

  answer("param.show", 106, "qcc_err_unref off");  // 106 is accepted too
  EXPECT_EQ(q_.GetQTCParams().size(), 1u);
  answer("param.show", 300, "qcc_err_unref off");
  EXPECT_TRUE(q_.GetQTCParams().empty());
  EXPECT_EQ(CountLogs(log::kError, "failed to get changed params via quoreladm"), 1);
  EXPECT_TRUE(q_.IsConnected());
}

TEST_F(Driver, CLIParametersTLSAndDiscard) {
  ASSERT_FALSE(q_.SetCLITimeout(30s));
  ASSERT_FALSE(q_.SetCLITimeout(45500ms));
  ASSERT_FALSE(q_.PrepareCLI());
  EXPECT_EQ(commands(), (std::vector<std::string>{"param.set cli_timeout 30.000000", "param.set cli_timeout 45.500000",
                                                  "param.set cli_limit 99999999b"}));
  answer("param.set", 106, "bad value");
  Error e = q_.PrepareCLI();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "cli_limit failed: ");
  answer("param.set", 106, "bad value");
  EXPECT_TRUE(q_.SetCLITimeout(1s));

  EXPECT_TRUE(q_.TLSEnabled());
  startServer(sq::Options{.tls = false});
  qAdm noTLS;
  ASSERT_FALSE(noTLS.Setup(base_, "127.0.0.1", testing::kSecret, srv_->Port()));
  EXPECT_FALSE(noTLS.TLSEnabled());
  EXPECT_FALSE(noTLS.IsConnected());  // TLSEnabled does not report its answer
  ASSERT_FALSE(q_.Setup(base_, "127.0.0.1", testing::kSecret, srv_->Port()));

  // Unknown names (106) count as discarded; the active program cannot go.
  ASSERT_FALSE(q_.Start(common_));
  EXPECT_FALSE(q_.Discard("qg1_x_1"));
  e = q_.Discard(q_.DefaultQCLName());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Failed to discard");
  EXPECT_EQ(CountLogs(log::kDebug, "Failed to discard qcl/label " + q_.DefaultQCLName() + " 300 <nil> {300 "), 1);
}

}  // namespace
}  // namespace quorel::agent::qadm
