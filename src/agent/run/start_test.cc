// The agent program started for real, on a real nats-server and the
// cache-server stand-in, with the controller played by a plain nats.c
// client: what a controller sees of a start (its heartbeats, the settings
// it reports, the debug record).
#include <nats/nats.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/controller_test.h"
#include "args/names.h"
#include "core/run.h"
#include "file/file.h"
#include "qnats/testserver_test.h"
#include "sim/quoreld/quoreld.h"
#include "tokens/tokens.h"
#include "zip/zip.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uint32_t kNobody = 65534;
constexpr std::string_view kSecret = "s3cret\n";
constexpr std::string_view kBadToken = "PRIVATE-garbage";

// The agent's own directory, owned by the user the agent runs as.
void OwnTree(const std::string& path) {
  if (::getuid() != 0) return;
  for (const auto& e : fs::recursive_directory_iterator(path)) (void)::lchown(e.path().c_str(), kNobody, kNobody);
  (void)::lchown(path.c_str(), kNobody, kNobody);
}

class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Error e = bus_.Start()) GTEST_SKIP() << e.Text();
    sim::quoreld::Options o;
    o.secret = std::string(kSecret);
    cache_ = std::make_unique<sim::quoreld::Server>(o);
    ASSERT_FALSE(cache_->Start());

    char tmpl[] = "/tmp/agent-start-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    // A copy of the program that an unprivileged user can reach.
    bin_ = dir_ + "/quorel-agent";
    fs::copy_file(QUOREL_AGENT_BIN, bin_);
    ::chmod(bin_.c_str(), 0755);
    secret_ = dir_ + "/secret";
    std::ofstream(secret_) << kSecret;
    ::chmod(secret_.c_str(), 0644);
    base_ = dir_ + "/base";
    fs::create_directories(base_ + "/edge1");
    ctl_ = std::make_unique<testing::Controller>(bus_.URL());
    ctl_->accept = true;
    ctl_->AnswerPings();
  }

  void TearDown() override {
    Stop();
    ctl_.reset();
    if (cache_) cache_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the program with a clean environment, as nobody when this process
  // is root (the agent's own road as root needs an account of its own).
  // rootRoad: as root, dropping to nobody itself.
  proc::Options Program(std::vector<std::string> args, bool rootRoad = false) const {
    proc::Options o;
    o.args = {bin_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    if (rootRoad) o.args.insert(o.args.end(), {"-user", "nobody", "-group", "nogroup"});
    o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    o.dir = dir_;
    o.output = proc::Output::Combined;
    if (::getuid() == 0 && !rootRoad) o.credentials = proc::Credentials{kNobody, kNobody, {kNobody}};
    return o;
  }

  // Starts the agent edge1 on the bus and the stand-in, with env added to
  // its environment; its output is collected until Stop.
  void Start(std::vector<std::string> extra = {}, bool rootRoad = false, std::vector<std::string> env = {}) {
    OwnTree(base_);
    std::vector<std::string> args = {"-nats-server", bus_.URL(), "-quorel-admin-host", "127.0.0.1",
                                     "-quorel-admin-port", std::to_string(cache_->Port()), "-quorel-secret", secret_,
                                     "-base-dir", base_, "-agent-name", "edge1"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc::Options o = Program(args, rootRoad);
    o.env.insert(o.env.end(), env.begin(), env.end());
    auto p = proc::Start(o);
    ASSERT_TRUE(p) << p.error().Text();
    agent_ = std::make_unique<proc::Process>(std::move(*p));
    waiter_ = std::thread([this] { out_ = agent_->Wait(); });
  }

  // Ends the agent; its output.
  std::string Stop() {
    if (!agent_) return out_.out;
    agent_->Kill();
    waiter_.join();
    agent_.reset();
    return out_.out;
  }

  // The next message on the subject, subscribed before the agent starts.
  static std::optional<json> Next(natsSubscription* sub) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, 30000) != NATS_OK) return std::nullopt;
    std::string body(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  natsSubscription* Watch(const std::string& subject) {
    natsSubscription* s = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&s, ctl_->conn(), subject.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(ctl_->conn()), NATS_OK);
    return s;
  }

  qnats::testing::NatsServer bus_;
  std::unique_ptr<sim::quoreld::Server> cache_;
  std::unique_ptr<testing::Controller> ctl_;
  std::string dir_, bin_, secret_, base_;
  std::unique_ptr<proc::Process> agent_;
  std::thread waiter_;
  proc::Outcome out_;
};

// A bad private token, from the command line or stored by an earlier push,
// leaves no agent that can sign nothing: it starts as a system agent under
// a fresh token, its heartbeats are signed, and the option's error is in
// the settings it reports.
TEST_F(Started, BadPrivateTokenStartsAsSystemAgentThatSignsItsHeartbeats) {
  const json stored = json::array(
      {{{"Flag", args::flag::kPrivateToken}, {"HasOverride", true}, {"Override", kBadToken}, {"DataType", "string"},
        {"SetFrom", "override"}}});
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool storeOverride;
  } cases[] = {
      {"flag", {"-private-token", std::string(kBadToken)}, false},
      {"stored override", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string override = base_ + "/edge1/override.json";
    fs::remove(override);
    if (c.storeOverride) std::ofstream(override) << stored.dump();
    natsSubscription* hb = Watch("v1.agent.0-edge1.agent.hbupdate");
    Start(c.flags);
    auto beat = Next(hb);
    natsSubscription_Destroy(hb);
    if (!beat) {
      ADD_FAILURE() << "no heartbeat from the agent: " << Stop();
      continue;
    }
    EXPECT_NE(beat->value("Signature", ""), "") << beat->dump();

    auto reply = ctl_->Request("v1.agent.0-edge1.agent.configure", "[]", 10000);
    ASSERT_TRUE(reply) << Stop();
    json settings = json::parse(*reply, nullptr, false);
    json token;
    for (const auto& s : settings["Configs"])
      if (s.value("flag", "") == args::flag::kPrivateToken) token = s;
    EXPECT_EQ(token.value("error", ""), "privateKey for private-token cannot be nil") << *reply;
    EXPECT_EQ(token.value("value", ""), "[hidden]") << *reply;

    const std::string out = Stop();
    EXPECT_NE(out.find("invalid token, "), std::string::npos) << out;
    EXPECT_NE(out.find("; starting with a fresh system token"), std::string::npos) << out;
    EXPECT_EQ(out.find("heartbeat not sent"), std::string::npos) << out;
    EXPECT_EQ(out.find(std::string(kBadToken)), std::string::npos) << "the token text stays out of the log";
  }
}

// A value that the option checks refuse, stored by an older agent whose
// checks were looser, does not stop the start: it is logged and not
// applied, the other records are, and the option's error is in the
// settings of the reply to the next push. On the command line it still stops the
// start.
TEST_F(Started, StoredOverrideThatItsCheckRefusesIsReportedNotFatal) {
  auto rec = [](std::string flag, std::string value, std::string type) {
    return json{{"Flag", flag}, {"HasOverride", true}, {"Override", value}, {"DataType", type}, {"SetFrom", "override"}};
  };
  const json stored = json::array({rec("util-samples", "200000000", "int"), rec("hb-rate", "1ns", "time.duration"),
                                   rec("status-rate", "45s", "time.duration")});
  std::ofstream(base_ + "/edge1/override.json") << stored.dump();
  natsSubscription* hb = Watch("v1.agent.0-edge1.agent.hbupdate");
  Start({"-hb-rate", "500ms"});
  auto beat = Next(hb);
  natsSubscription_Destroy(hb);
  ASSERT_TRUE(beat) << "no heartbeat from the agent: " << Stop();

  auto settings = [&](const std::string& push) {
    std::map<std::string, json> out;
    auto reply = ctl_->Request("v1.agent.0-edge1.agent.configure", push, 10000);
    EXPECT_TRUE(reply);
    if (!reply) return out;
    json j = json::parse(*reply, nullptr, false);
    EXPECT_EQ(j.value("ErrorMsg", ""), "") << *reply;
    for (const auto& c : j["Configs"]) out[c.value("flag", "")] = c;
    return out;
  };
  auto first = settings("[]");
  EXPECT_EQ(first["util-samples"].value("error", ""), "util-samples must be between 0 and 86400, was 200000000");
  EXPECT_EQ(first["util-samples"].value("value", ""), "5");
  EXPECT_EQ(first["hb-rate"].value("error", ""), "hb-rate must be between 100ms and 24h0m0s, was 1ns");
  EXPECT_EQ(first["hb-rate"].value("value", ""), "500ms") << "the command line's value stays";
  EXPECT_EQ(first["status-rate"].value("value", ""), "45s") << "the other records are applied";
  EXPECT_EQ(first["status-rate"].value("error", ""), "");

  // That push replaced the refused records: their errors are gone from the
  // next reply, and an option that it names has its value.
  auto next = settings(json::array({rec("util-samples", "60", "int")}).dump());
  EXPECT_EQ(next["util-samples"].value("error", ""), "");
  EXPECT_EQ(next["util-samples"].value("value", ""), "60");
  EXPECT_EQ(next["hb-rate"].value("error", ""), "");

  const std::string out = Stop();
  EXPECT_NE(out.find("not applying the stored override of util-samples to \"200000000\", util-samples must be "
                     "between 0 and 86400, was 200000000; it stays 5"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("not applying the stored override of hb-rate to \"1ns\""), std::string::npos) << out;

  // The operator's own bad value stops the start.
  OwnTree(base_);
  proc::Options bad = Program({"-nats-server", bus_.URL(), "-quorel-admin-host", "127.0.0.1", "-quorel-admin-port",
                               std::to_string(cache_->Port()), "-quorel-secret", secret_, "-base-dir", base_,
                               "-agent-name", "edge1", "-util-samples", "200000000"});
  bad.timeout = std::chrono::seconds(60);
  auto r = proc::Run(bad);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->timed_out) << r->out;
  EXPECT_NE(r->exit_code, 0) << r->out;
  EXPECT_NE(r->out.find("util-samples must be between 0 and 86400, was 200000000"), std::string::npos) << r->out;
}

// What the agent holds stays inside it, on both roads (started as root and
// re-executed as nobody, or started as nobody): a statistics tool that it
// runs gets none of its variables and cannot read them back from
// /proc/<agent>/environ, and no other process of its user can read the
// agent's environment or memory.
TEST_F(Started, SecretsStayInsideTheAgent) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to run processes as the agent's user";
  auto token = tokens::NewUID(7, tokens::TokenType::Private);
  ASSERT_TRUE(token) << token.error().Text();
  const std::string busToken = "bus-token-5e2a";
  // The stand-in tool records its environment, whether it could read its
  // parent's, and its parent, then answers an empty reading.
  const std::string tools = dir_ + "/tools", rec = dir_ + "/record";
  fs::create_directories(tools);
  fs::create_directories(rec);
  ::chmod(tools.c_str(), 0755);
  ::chmod(rec.c_str(), 0777);
  std::ofstream(tools + "/quorelstat") << "#!/bin/sh\nr=" << rec
                                       << "\nenv > $r/env.new\n"
                                          "if cat /proc/$PPID/environ > /dev/null 2>&1; then echo read; "
                                          "else echo refused; fi > $r/proc.new\n"
                                          "mv $r/env.new $r/env; mv $r/proc.new $r/proc\n"
                                          "echo $PPID > $r/pid.new; mv $r/pid.new $r/pid\n"
                                          "echo '{}'\n";
  ::chmod((tools + "/quorelstat").c_str(), 0755);
  const std::vector<std::string> env = {"PATH=" + tools + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                        "QUOREL_CONTROLLER_PRIVATE_TOKEN=" + *token,
                                        "QUOREL_CONTROLLER_NATS_TOKEN=" + busToken, "TOOL_SETTING=kept"};
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  for (bool rootRoad : {true, false}) {
    SCOPED_TRACE(rootRoad ? "started as root" : "started as nobody");
    for (const char* f : {"/env", "/proc", "/pid"}) fs::remove(rec + f);
    Start({"-stats-interval", "1s"}, rootRoad, env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(rec + "/pid") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(rec + "/pid")) << "the agent ran no statistics tool: " << Stop();

    const std::string toolEnv = read(rec + "/env");
    EXPECT_NE(toolEnv.find("\nTOOL_SETTING=kept\n"), std::string::npos) << toolEnv;
    EXPECT_EQ(toolEnv.find("QUOREL_CONTROLLER_"), std::string::npos) << toolEnv;
    EXPECT_EQ(toolEnv.find(*token), std::string::npos);
    EXPECT_EQ(toolEnv.find(busToken), std::string::npos);
    EXPECT_EQ(read(rec + "/proc"), "refused\n");

    // The tool's parent is the agent, running as nobody (on the root road
    // the re-executed child). Another process of nobody tries the agent and,
    // to show that such reads work here, a process of its own.
    const std::string pid = read(rec + "/pid");
    const std::string agent = pid.substr(0, pid.find('\n'));
    const std::string status = read("/proc/" + agent + "/status");
    EXPECT_NE(status.find("\nUid:\t65534\t"), std::string::npos) << status;
    EXPECT_EQ(agent == std::to_string(agent_->Pid()), !rootRoad);
    proc::Options probe;
    probe.args = {"/bin/sh", "-c",
                  "sleep 60 & own=$!\n"
                  "for who in own:$own agent:" + agent + "; do p=${who#*:}\n"
                  "  cat /proc/$p/environ > /dev/null 2>&1 && echo ${who%:*} environ\n"
                  "  (: < /proc/$p/mem) 2> /dev/null && echo ${who%:*} mem\n"
                  "done\nkill $own\n"};
    probe.env = {"PATH=/usr/bin:/bin"};
    probe.credentials = proc::Credentials{kNobody, kNobody, {kNobody}};
    probe.timeout = std::chrono::seconds(30);
    auto tried = proc::Run(probe);
    ASSERT_TRUE(tried) << tried.error().Text();
    EXPECT_EQ(tried->out, "own environ\nown mem\n") << tried->err;
    Stop();
  }
}

// No instant of the start of the agent that the root road re-executes lets
// a process of the agent's user into its memory or environment: a probe of
// nobody that spins on /proc/<pid>/mem and environ of every new agent
// process, from the moment each appears, never gets in over restarts, until
// it has watched five of those starts from before the agent's exec.
TEST_F(Started, NoWayIntoTheReExecutedAgentAtItsStart) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to take the root road";
  const std::string spin = dir_ + "/proc_spin", watch = dir_ + "/watch";
  fs::copy_file(QUOREL_PROC_SPIN, spin);
  ::chmod(spin.c_str(), 0755);
  fs::create_directories(watch);
  ASSERT_EQ(::chown(watch.c_str(), kNobody, kNobody), 0);
  auto token = tokens::NewUID(7, tokens::TokenType::Private);
  ASSERT_TRUE(token) << token.error().Text();
  proc::Options o;
  o.args = {spin, bin_, std::to_string(::getpid()), watch + "/covered"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.credentials = proc::Credentials{kNobody, kNobody, {kNobody}};
  auto prober = proc::Start(o);
  ASSERT_TRUE(prober) << prober.error().Text();
  auto covered = [&] {
    std::ifstream in(watch + "/covered");
    int n = 0;
    in >> n;
    return n;
  };

  // A loaded machine may keep the probe from seeing a start early.
  constexpr int kWatched = 5, kMostRestarts = 100;
  int restarts = 0;
  for (; restarts < kMostRestarts && covered() < kWatched; ++restarts) {
    const int pings = ctl_->pings.load();
    Start({}, true, {"QUOREL_CONTROLLER_PRIVATE_TOKEN=" + *token});
    // The agent is on the bus: its start is behind it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ctl_->pings.load() == pings && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(ctl_->pings.load(), pings) << "the agent did not ping: " << Stop();
    Stop();
  }
  ::kill(prober->Pid(), SIGTERM);
  const proc::Outcome r = prober->Wait();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("seen=(\\d+) covered=(\\d+) tries=(\\d+) opened=(.*)\n")))
      << r.out;
  EXPECT_EQ(m[4].str(), "") << "opened by a process of the agent's user: " << r.out;
  EXPECT_GE(std::stoi(m[2].str()), kWatched) << restarts << " restarts: " << r.out;
}

// The debug record names the revision the program's -version prints.
TEST_F(Started, DebugRecordNamesTheRevisionOfVersion) {
  auto version = proc::Run(Program({"-version"}));
  ASSERT_TRUE(version) << version.error().Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(version->out, m, std::regex("\nRevision: ([0-9a-f]{40})\n"))) << version->out;
  const std::string revision = m[1];

  natsSubscription* hb = Watch("v1.agent.0-edge1.agent.hbupdate");
  Start();
  ASSERT_TRUE(Next(hb)) << "the agent is past its version check: " << Stop();
  natsSubscription_Destroy(hb);
  auto reply = ctl_->Request("v1.agent.0-edge1.agent.debug", "full", 10000);
  ASSERT_TRUE(reply) << Stop();
  auto text = zip::Gunzip(*reply);
  ASSERT_TRUE(text) << text.error().Text();
  json debug = json::parse(*text, nullptr, false);
  ASSERT_TRUE(debug.is_object()) << *text;
  EXPECT_EQ(debug.value("revision", ""), revision) << debug.value("version", "");
}

// The agent program started again and again on the cache server as it
// runs, as a service that restarts in a loop: after a deploy, restarts with
// nothing changed leave the backups as they were (the same files, the same
// link), and a start with a changed option makes exactly one more.
TEST_F(Started, RestartsKeepTheBackupsUntilSomethingChanges) {
  const std::string base = base_ + "/edge1";
  // Every file below backup/ with its inode (a backup written again in the
  // same directory shows too), and the link.
  auto backups = [&] {
    std::map<std::string, ino_t> files;
    for (const auto& e : fs::recursive_directory_iterator(base + "/backup")) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0) files[fs::relative(e.path(), base).string()] = st.st_ino;
    }
    files["-> " + fs::read_symlink(base + "/cmds.cli").string()] = 0;
    return files;
  };
  auto dirs = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(base + "/backup")) out.insert(e.path().filename().string());
    return out;
  };
  // Starts the agent, waits until its restore is done (it connects to the
  // bus only then) and ends it.
  auto startAndStop = [&](std::vector<std::string> extra = {}) {
    natsSubscription* hb = Watch("v1.agent.0-edge1.agent.hbupdate");
    Start(std::move(extra));
    const bool beat = Next(hb).has_value();
    natsSubscription_Destroy(hb);
    const std::string out = Stop();
    EXPECT_TRUE(beat) << "no heartbeat from the agent: " << out;
  };
  // A backup taken now gets a directory of its own: the clock is past the
  // second of the newest one.
  auto nextSecond = [&] {
    time_t newest = 0;
    for (const auto& e : fs::directory_iterator(base + "/backup")) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0) newest = std::max(newest, st.st_mtime);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::time(nullptr) <= newest && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  natsSubscription* hb = Watch("v1.agent.0-edge1.agent.hbupdate");
  natsSubscription* deployed = Watch("v1.agent.0-edge1.agent.deployed");
  Start({"-hb-rate", "200ms"});
  ASSERT_TRUE(Next(hb)) << "no heartbeat from the agent: " << Stop();
  // The controller binds the agent first; deploys carry its UID.
  ctl_->Publish("v1.agent.0-edge1.agent.setuid", "restart-uid");
  for (auto beat = Next(hb); beat && beat->value("UID", "") != "restart-uid"; beat = Next(hb)) {
  }
  const std::string qcl = "qcl 4.1; # group 7\n";
  const json main = {{"fileId", 701}, {"name", "main.qcl"},           {"label", ""},
                     {"version", 1},  {"source", zip::Pack(qcl)}, {"sha", file::SHABuf(qcl)},
                     {"dir", ""}};
  const json deploy = {{"TraceID", "restart-deploy-7"},
                       {"MainQCL", main},
                       {"Includes", json::array()},
                       {"Domains", {{{"id", 71}, {"fqdn", "www7.example"}}}},
                       {"QCLGroupID", 7},
                       {"QCLGroupName", "shop7"},
                       {"CompileTimeout", int64_t{30'000'000'000}},
                       {"UID", "restart-uid"},
                       {"SHA", file::SHABuf(qcl + "7")}};
  ctl_->Publish("v1.agent.0-edge1.agent.deploy", deploy.dump());
  auto result = Next(deployed);
  natsSubscription_Destroy(hb);
  natsSubscription_Destroy(deployed);
  ASSERT_TRUE(result) << "no deploy result: " << Stop();
  ASSERT_TRUE(result->value("Deployed", false)) << result->dump();
  Stop();

  const auto afterDeploy = backups();
  ASSERT_EQ(dirs().size(), 1u);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("restart " + std::to_string(i));
    nextSecond();
    startAndStop();
    EXPECT_EQ(backups(), afterDeploy) << "nothing changed: the backup and the link as they were";
  }

  // The helper script names the cache server's host: one more backup, and
  // the link names it.
  const std::set<std::string> before = dirs();
  nextSecond();
  startAndStop({"-quorel-host", "127.0.0.2"});
  const std::set<std::string> now = dirs();
  ASSERT_EQ(now.size(), before.size() + 1);
  std::string added;
  for (const std::string& d : now)
    if (!before.contains(d)) added = d;
  EXPECT_EQ(fs::read_symlink(base + "/cmds.cli").string(), "backup/" + added + "/cmds.cli");
  const auto changed = backups();
  nextSecond();
  startAndStop({"-quorel-host", "127.0.0.2"});
  EXPECT_EQ(backups(), changed);
}

}  // namespace
}  // namespace quorel::agent
