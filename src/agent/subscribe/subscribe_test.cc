// The version check and the request subjects against a real nats-server,
// with a plain nats.c client as the controller.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/controller_test.h"
#include "agent/qadm/testutil_test.h"
#include "agent/subscribe/handlers.h"
#include "args/registry.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"

namespace quorel::agent {
namespace {

using json = nlohmann::json;
using qadm::testing::CountLogs;

void Set(std::string_view name, args::Value v) {
  ASSERT_FALSE(args::SetValForFlag(name, v, args::kFromArgument, "agent", 0));
}

class Bus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }

  void SetUp() override {
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    Set("agent-name", args::Value::OfString("edge1"));
    Set("nats-timeout", args::Value::OfDuration(std::chrono::seconds(5)));
    if (Error e = bus_.Start()) GTEST_SKIP() << e.Text();
    char tmpl[] = "/tmp/subscribe-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    a_.baseDir = tmpl;
    auto nc = qnats::Connect(bus_.URL(), {});
    ASSERT_TRUE(nc) << nc.error().Text();
    a_.SetNC(*nc);
    a_.SetState(ds::NodeState::Running);
    ASSERT_TRUE(a_.SetPrivateKeyAndID(std::vector<uint8_t>(32, 7), 0));
    ctl_ = std::make_unique<testing::Controller>(bus_.URL());
  }

  void TearDown() override {
    ctl_.reset();
    if (auto nc = a_.NC()) nc->Close();
    if (!a_.baseDir.empty()) std::filesystem::remove_all(a_.baseDir);
  }

  static std::string Subj(std::string_view task) { return "v1.agent.0-edge1." + std::string(task); }

  qnats::testing::NatsServer bus_;
  Agent a_;
  std::unique_ptr<testing::Controller> ctl_;
};

TEST_F(Bus, VersionCheckRefusedThenAccepted) {
  // Nobody listens on the version subject: the server says so, and the
  // check failed; it is no refused version.
  a_.SendPing();
  EXPECT_EQ(CountLogs(log::kWarning, "version check failed (corehub not updated or not running?): no responders "
                                     "for request on subject v1.ping.ping"),
            1);
  EXPECT_EQ(CountLogs(log::kWarning, "version check failed: agent version"), 0);
  EXPECT_FALSE(a_.GetCorehubVerified());
  qadm::testing::ResetLogs();

  // A controller that does not answer: a warning after the time-out,
  // nothing else.
  natsSubscription* mute = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&mute, ctl_->conn(), "v1.ping.ping"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(ctl_->conn()), NATS_OK);
  Set("nats-timeout", args::Value::OfDuration(std::chrono::milliseconds(200)));
  a_.SendPing();
  EXPECT_EQ(CountLogs(log::kWarning, "version check failed (corehub not updated or not running?): "), 1);
  EXPECT_FALSE(a_.GetCorehubVerified());
  natsSubscription_Unsubscribe(mute);
  natsSubscription_Destroy(mute);
  Set("nats-timeout", args::Value::OfDuration(std::chrono::seconds(5)));

  ctl_->AnswerPings();
  natsSubscription* hb = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&hb, ctl_->conn(), Subj("agent.hbupdate").c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(ctl_->conn()), NATS_OK);

  a_.SendPing();
  ASSERT_EQ(ctl_->pings.load(), 1);
  json ping = json::parse(ctl_->LastPing());
  EXPECT_EQ(ping["Component"], "agent");
  EXPECT_EQ(ping["Version"], "7.6.0");
  EXPECT_TRUE(ctl_->LastPingReply().starts_with("_INBOX.controller.")) << ctl_->LastPingReply();
  EXPECT_FALSE(a_.GetCorehubVerified());
  EXPECT_EQ(CountLogs(log::kWarning,
                      "version check failed: agent version 7.6.0 incompatible with Corehub version 9.0.0"),
            1);
  EXPECT_TRUE(a_.subs.empty());
  EXPECT_TRUE(ctl_->Deaf(Subj("agent.configure"))) << "a refused agent handles no request";

  ctl_->accept = true;
  a_.SendPing();
  EXPECT_TRUE(a_.GetCorehubVerified());
  EXPECT_EQ(a_.subs.size(), size_t(kRequestSubjects));
  EXPECT_EQ(CountLogs(log::kInfo, "version check passed: agent 7.6.0 compatible with Corehub 9.1.0"), 1);
  natsMsg* beat = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&beat, hb, 10000), NATS_OK) << "a heartbeat follows the accepted version";
  natsMsg_Destroy(beat);
  EXPECT_FALSE(ctl_->Deaf(Subj("agent.configure")));

  // Verified: no more pings.
  a_.SendPing();
  EXPECT_EQ(ctl_->pings.load(), 2);
  natsSubscription_Destroy(hb);
}

TEST_F(Bus, FailedSubscriptionLeavesNothingAndIsRetried) {
  ctl_->AnswerPings();
  ctl_->accept = true;
  Set("agent-name", args::Value::OfString("edge 1"));  // no subject can carry it
  a_.SendPing();
  EXPECT_FALSE(a_.GetCorehubVerified());
  EXPECT_EQ(CountLogs(log::kError, "nats subscribe failed: "), 1);
  EXPECT_TRUE(a_.subs.empty());
  EXPECT_EQ(a_.NC()->NumSubscriptions(), 0);

  Set("agent-name", args::Value::OfString("edge1"));
  a_.SendPing();
  EXPECT_TRUE(a_.GetCorehubVerified());
  EXPECT_EQ(ctl_->pings.load(), 2) << "the next ping starts over";
  EXPECT_EQ(a_.NC()->NumSubscriptions(), kRequestSubjects);
}

TEST_F(Bus, OwnHandlersAnswerOnTheirSubjects) {
  ASSERT_FALSE(a_.Subscribe());
  ASSERT_FALSE(a_.NC()->Flush());
  for (const char* task : {"agent.cpu", "agent.mem", "agent.net", "agent.configure"}) {
    SCOPED_TRACE(task);
    auto reply = ctl_->Request(Subj(task), task == std::string("agent.configure") ? "[]" : "now");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(json::parse(*reply, nullptr, false).is_object()) << *reply;
  }
  // A validation request whose body is null is the zero record: its
  // failure is the answer.
  auto reply = ctl_->Request(Subj("agent.validate"), "null");
  ASSERT_TRUE(reply) << "a null validation request is answered";
  json answer = json::parse(*reply, nullptr, false);
  EXPECT_EQ(answer.value("errorCode", 0), 500) << *reply;
  EXPECT_TRUE(answer.value("errorMsg", "").starts_with("failed to create file ")) << *reply;
  EXPECT_EQ(answer["data"].value("qgID", -1), 0) << *reply;
}

// What reached a seam: the slot, the reply subject and the value in short.
class Recorder {
 public:
  void Add(std::string what) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::string Next() {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return !seen_.empty(); })) return "(nothing)";
    std::string s = std::move(seen_.front());
    seen_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> seen_;
};

std::shared_ptr<SubscriptionHandlers> Recording(Recorder& rec) {
  auto s = std::make_shared<SubscriptionHandlers>();
  auto note = [&rec](std::string slot, const std::string& reply, std::string value) {
    rec.Add(slot + "|" + reply + "|" + value);
  };
  auto deploy = [note](std::string slot) {
    return [note, slot](const std::string&, const std::string& r, std::unique_ptr<ds::QCLDeploy> d) {
      note(slot, r, std::to_string(d->QCLGroupID));
    };
  };
  auto text = [note](std::string slot) {
    return [note, slot](const std::string&, const std::string& r, std::string t) { note(slot, r, t); };
  };
  auto inv = [note](std::string slot) {
    return [note, slot](const std::string&, const std::string& r, std::unique_ptr<ds::Invalidation> i) {
      note(slot, r, std::to_string(i->ID));
    };
  };
  auto acme = [note](std::string slot) {
    return [note, slot](const std::string&, const std::string& r, std::unique_ptr<ds::ACMEChallengeSolution> a) {
      note(slot, r, a->Name);
    };
  };
  s->deploy = deploy("deploy");
  s->undeploy = deploy("undeploy");
  s->reload = deploy("reload");
  s->heartbeat = [note](const std::string&, const std::string& r) { note("hb", r, ""); };
  s->validate = [note](const std::string&, const std::string& r, ds::QCLGroupTrace t) {
    note("validate", r, t.TraceID + "/" + std::to_string(t.QCLDeploy.QCLGroupID));
  };
  s->debug = text("debug");
  s->features = text("features");
  s->quit = text("quit");
  s->command = [note](const std::string&, const std::string& r, std::unique_ptr<ds::Command> c) {
    note("cmd", r, c->Command);
  };
  s->setUID = text("setuid");
  s->basicInvalidation = inv("basic");
  s->invalidation = inv("invalidation");
  s->configure = [note](const std::string&, const std::string& r, std::vector<ds::Config> c) {
    note("configure", r, std::to_string(c.size()) + (c.empty() ? "" : ":" + c[0].Flag));
  };
  s->baseURLCertificate = [note](const std::string&, const std::string& r, ds::CertificateTLS c) {
    note("certificate", r, std::to_string(c.ID));
  };
  s->maintenance = [note](const std::string&, const std::string& r, std::unique_ptr<bool> on) {
    note("maintenance", r, *on ? "on" : "off");
  };
  s->cpu = text("cpu");
  s->mem = text("mem");
  s->net = text("net");
  s->acmeDeploy = acme("acme-deploy");
  s->acmeUndeploy = acme("acme-undeploy");
  s->httpRequest = [note](const std::string&, const std::string& r, ds::NATSHTTPRequest h) {
    note("http", r, h.Method + " " + h.URL);
  };
  s->cleanStaleQGs = [note](const std::string&, const std::string& r, std::unique_ptr<std::vector<int64_t>> ids) {
    std::string t;
    for (int64_t id : *ids) t += std::to_string(id) + ";";
    note("stale", r, t);
  };
  return s;
}

TEST_F(Bus, EachSubjectReachesItsHandlerWithItsKind) {
  Recorder rec;
  a_.handlerSeams = Recording(rec);
  ASSERT_FALSE(a_.Subscribe());
  ASSERT_FALSE(a_.NC()->Flush());  // the server knows the subscriptions

  struct Row {
    std::string task;
    std::string body;
    std::string seen;  // slot|value, the reply subject added below
    bool gzip = false;
  };
  const std::vector<Row> rows = {
      {"agent.deploy", R"({"QCLGroupID":7})", "deploy|7"},
      {"agent.undeploy", R"({"QCLGroupID":8})", "undeploy|8", true},
      {"qcl.reload", R"({"QCLGroupID":9})", "reload|9"},
      {"agent.hb", "anything at all", "hb|"},
      {"agent.validate", R"({"TraceID":"t-1","QCLDeploy":{"QCLGroupID":3}})", "validate|t-1/3"},
      {"agent.debug", "full", "debug|full", true},
      {"agent.features", "", "features|"},
      {"agent.quit", "bye", "quit|bye"},
      {"agent.cmd", R"({"Command":"qcl.list"})", "cmd|qcl.list"},
      {"agent.setuid", "uid-1", "setuid|uid-1"},
      {"invalidationbasic.sync", R"({"ID":11})", "basic|11"},
      {"cache.invalidation", R"({"ID":12})", "invalidation|12", true},
      {"agent.configure", R"([{"Flag":"hb-rate"},{"Flag":"log"}])", "configure|2:hb-rate"},
      {"certificate.certificate", R"({"ID":14})", "certificate|14"},
      {"agent.maintenance", "true", "maintenance|on"},
      {"agent.cpu", "c", "cpu|c"},
      {"agent.mem", "m", "mem|m"},
      {"agent.net", "n", "net|n"},
      {"acmesolution.deploy", R"({"Name":"tok-a"})", "acme-deploy|tok-a"},
      {"acmesolution.undeploy", R"({"Name":"tok-b"})", "acme-undeploy|tok-b"},
      {"http.request", R"({"Method":"GET","URL":"http://x/"})", "http|GET http://x/"},
      {"agent.cleanstaleqgs", "[4,5]", "stale|4;5;"},
  };
  ASSERT_EQ(rows.size(), size_t(kRequestSubjects));
  ASSERT_EQ(a_.subs.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.task);
    EXPECT_EQ(a_.subs[i]->Subject(), Subj(r.task)) << "registration order";
    const std::string reply = "re." + std::to_string(i);
    ctl_->Publish(Subj(r.task), r.gzip ? testing::Gzip(r.body) : r.body, reply);
    const size_t bar = r.seen.find('|');
    EXPECT_EQ(rec.Next(), r.seen.substr(0, bar) + "|" + reply + r.seen.substr(bar));
  }

  // A record by value: null is the zero record, and its handler gets it.
  const std::vector<Row> zero = {
      {"agent.validate", "null", "validate|/0"},
      {"certificate.certificate", "null", "certificate|0"},
      {"http.request", "null", "http| "},
  };
  for (const Row& r : zero) {
    SCOPED_TRACE(r.task + " null");
    ctl_->Publish(Subj(r.task), r.body, "re.zero");
    const size_t bar = r.seen.find('|');
    EXPECT_EQ(rec.Next(), r.seen.substr(0, bar) + "|re.zero" + r.seen.substr(bar));
  }

  // Null records, and bodies that do not decode, reach no handler: the
  // record sent after them on the same subject is the first to arrive.
  const std::vector<Row> dropped = {
      {"agent.deploy", "null", "deploy|1"},
      {"agent.undeploy", "null", "undeploy|1"},
      {"qcl.reload", "null", "reload|1"},
      {"agent.cmd", "null", "cmd|1"},
      {"invalidationbasic.sync", "null", "basic|1"},
      {"cache.invalidation", "null", "invalidation|1"},
      {"agent.maintenance", "null", "maintenance|1"},
      {"acmesolution.deploy", "null", "acme-deploy|1"},
      {"acmesolution.undeploy", "null", "acme-undeploy|1"},
      {"agent.cleanstaleqgs", "null", "stale|1"},
      {"agent.configure", R"({"Flag":"log"})", "configure|1"},
      {"agent.deploy", "", "deploy|1"},
      {"agent.validate", "{", "validate|1"},
  };
  const std::vector<std::pair<std::string, std::string>> after = {
      {"agent.deploy", R"({"QCLGroupID":1})"},       {"agent.undeploy", R"({"QCLGroupID":1})"},
      {"qcl.reload", R"({"QCLGroupID":1})"},         {"agent.cmd", R"({"Command":"1"})"},
      {"invalidationbasic.sync", R"({"ID":1})"},     {"cache.invalidation", R"({"ID":1})"},
      {"agent.maintenance", "false"},                {"acmesolution.deploy", R"({"Name":"1"})"},
      {"acmesolution.undeploy", R"({"Name":"1"})"},  {"agent.cleanstaleqgs", "[1]"},
      {"agent.configure", R"([{"Flag":"1"}])"},      {"agent.deploy", R"({"QCLGroupID":1})"},
      {"agent.validate", R"({"TraceID":"1","QCLDeploy":{"QCLGroupID":1}})"},
  };
  const std::vector<std::string> expect = {
      "deploy||1",         "undeploy||1",     "reload||1",        "cmd||1",
      "basic||1",          "invalidation||1", "maintenance||off", "acme-deploy||1",
      "acme-undeploy||1",  "stale||1;",       "configure||1:1",   "deploy||1",
      "validate||1/1",
  };
  ASSERT_EQ(dropped.size(), after.size());
  for (size_t i = 0; i < dropped.size(); ++i) {
    SCOPED_TRACE(dropped[i].task + " " + dropped[i].body);
    ctl_->Publish(Subj(dropped[i].task), dropped[i].body);
    ctl_->Publish(Subj(after[i].first), after[i].second);
    EXPECT_EQ(rec.Next(), expect[i]);
  }
  EXPECT_EQ(CountLogs(log::kError, "could not unmarshal JSON for subject " + Subj("agent.configure")), 1);
}

}  // namespace
}  // namespace quorel::agent
