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
#include <string_view>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/controller_test.h"
#include "agent/qadm/testutil_test.h"
#include "agent/subscribe/handlers.h"
#include "args/names.h"
#include "args/registry.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"

namespace quorel::agent {
namespace {

using json = nlohmann::json;
using qadm::testing::CountLogs;

// An Error converts to true when it holds a failure, so ASSERT_FALSE means the flag was accepted.
// A failed ASSERT returns from this helper and not from the test that called it: the test runs on
// and is reported as failed.
void Set(std::string_view name, args::Value v) {
  ASSERT_FALSE(args::SetValForFlag(name, v, args::kFromArgument, "agent", 0));
}

// Gives a test its own server, an agent connected to it and a controller on a second connection.
// The agent starts with no subscriptions and an unverified controller, so a test decides itself
// whether to go through SendPing or straight to Subscribe.
class Bus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }

  // The flag registry and the logs outlive a single test, so both are reset before anything else.
  // The flags are set before the agent uses them: the agent name becomes part of its subjects and
  // the time-out bounds its version check.
  void SetUp() override {
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    Set(args::flag::kAgentName, args::Value::OfString("edge1"));
    Set(args::flag::kNatsTimeout, args::Value::OfDuration(std::chrono::seconds(5)));
    if (Error e = bus_.Start()) GTEST_SKIP() << e.Text();
    char tmpl[] = "/tmp/subscribe-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, which is why tmpl is a writable array.
    // baseDir is assigned after the check, so TearDown does not remove a directory that was not
    // made.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    a_.baseDir = tmpl;
    auto nc = qnats::Connect(bus_.URL(), {});
    ASSERT_TRUE(nc) << nc.error().Text();
    a_.bus.SetConnection(*nc);
    a_.identity.SetState(ds::NodeState::Running);
    // Id 0 is the token id that Subj spells out; a different id here would leave the tests'
    // subjects without a listener.
    ASSERT_TRUE(a_.identity.SetPrivateKeyAndID(std::vector<uint8_t>(32, 7), 0));
    ctl_ = std::make_unique<testing::Controller>(bus_.URL());
  }

  // gtest runs this after a skipped or failed SetUp too, so the controller, the connection and the
  // directory may each be unset, and each step copes with that.
  void TearDown() override {
    ctl_.reset();
    if (auto nc = a_.bus.Connection()) nc->Close();
    if (!a_.baseDir.empty()) std::filesystem::remove_all(a_.baseDir);
  }

  // The prefix repeats the token id and agent name from SetUp: Subj("agent.cpu") is
  // "v1.agent.0-edge1.agent.cpu". It does not follow a token change, so a test that changes the id
  // writes the new subject in full.
  static std::string Subj(std::string_view task) { return "v1.agent.0-edge1." + std::string(task); }

  // Members are destroyed in reverse order, so the server outlives the agent and the controller
  // that are connected to it.
  qnats::testing::NatsServer bus_;
  Agent a_;
  std::unique_ptr<testing::Controller> ctl_;
};

// Takes one agent through the outcomes of SendPing in turn: no responder, time-out, refused
// version, accepted version, and finally the early return once verified. The verified flag must
// stay false up to the accepted answer.
TEST_F(Bus, VersionCheckRefusedThenAccepted) {
  // Nobody listens on the version subject: the server says so, and the
  // check failed; it is no refused version.
  a_.SendPing();
  EXPECT_EQ(CountLogs(log::kWarning, "version check failed (corehub not updated or not running?): no responders "
                                     "for request on subject v1.ping.ping"),
            1);
  // The messages for a failed request and a refused version both begin with "version check
  // failed", so the longer prefix is needed to tell them apart.
  EXPECT_EQ(CountLogs(log::kWarning, "version check failed: agent version"), 0);
  EXPECT_FALSE(a_.identity.GetCorehubVerified());
  qadm::testing::ResetLogs();

  // A controller that does not answer: a warning after the time-out,
  // nothing else.
  natsSubscription* mute = nullptr;
  // This subscription is not read. Its presence is enough for the server to stop reporting that
  // there are no responders, so the request has to run into its time-out.
  ASSERT_EQ(natsConnection_SubscribeSync(&mute, ctl_->conn(), "v1.ping.ping"), NATS_OK);
  // The ping travels on another connection, so the flush is needed to make the server know this
  // subscription first. Without it the ping could still meet the no-responders answer.
  ASSERT_EQ(natsConnection_Flush(ctl_->conn()), NATS_OK);
  // SendPing reads the time-out on every call, so the short value applies to the next ping without
  // a new connection.
  Set(args::flag::kNatsTimeout, args::Value::OfDuration(std::chrono::milliseconds(200)));
  a_.SendPing();
  EXPECT_EQ(CountLogs(log::kWarning, "version check failed (corehub not updated or not running?): "), 1);
  EXPECT_FALSE(a_.identity.GetCorehubVerified());
  natsSubscription_Unsubscribe(mute);
  natsSubscription_Destroy(mute);
  Set(args::flag::kNatsTimeout, args::Value::OfDuration(std::chrono::seconds(5)));

  ctl_->AnswerPings();
  // Core NATS keeps nothing for late subscribers, so the heartbeat subject is subscribed and
  // flushed before the ping that may set off a heartbeat.
  natsSubscription* hb = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&hb, ctl_->conn(), Subj("agent.hbupdate").c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(ctl_->conn()), NATS_OK);

  a_.SendPing();
  // The count is 1 although this is the third SendPing: the controller began answering after the
  // first two.
  ASSERT_EQ(ctl_->pings.load(), 1);
  json ping = json::parse(ctl_->LastPing());
  EXPECT_EQ(ping["Component"], "agent");
  EXPECT_EQ(ping["Version"], "7.6.0");
  EXPECT_TRUE(ctl_->LastPingReply().starts_with("_INBOX.controller.")) << ctl_->LastPingReply();
  // A refused answer makes SendPing return before Subscribe, so the flag stays false and the bus
  // holds no subscriptions.
  EXPECT_FALSE(a_.identity.GetCorehubVerified());
  EXPECT_EQ(CountLogs(log::kWarning,
                      "version check failed: agent version 7.6.0 incompatible with Corehub version 9.0.0"),
            1);
  EXPECT_TRUE(a_.bus.SubscriptionsForTest().empty());
  EXPECT_TRUE(ctl_->Deaf(Subj("agent.configure"))) << "a refused agent handles no request";

  ctl_->accept = true;
  a_.SendPing();
  EXPECT_TRUE(a_.identity.GetCorehubVerified());
  // SendPing sets the verified flag after Subscribe has succeeded, so a verified agent must
  // already hold the full set.
  EXPECT_EQ(a_.bus.SubscriptionsForTest().size(), size_t(kRequestSubjects));
  EXPECT_EQ(CountLogs(log::kInfo, "version check passed: agent 7.6.0 compatible with Corehub 9.1.0"), 1);
  natsMsg* beat = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&beat, hb, 10000), NATS_OK) << "a heartbeat follows the accepted version";
  natsMsg_Destroy(beat);
  EXPECT_FALSE(ctl_->Deaf(Subj("agent.configure")));

  // Verified: no more pings.
  a_.SendPing();
  // The two are the refused and the accepted ping. The last SendPing returns on the verified flag
  // before it sends anything, so there is nothing to wait for here.
  EXPECT_EQ(ctl_->pings.load(), 2);
  natsSubscription_Destroy(hb);
}

// The controller accepts the version here, and it is Subscribe that fails. The flag must then stay
// false, because a set flag would make the next SendPing return early and the agent would stay
// unsubscribed.
TEST_F(Bus, FailedSubscriptionLeavesNothingAndIsRetried) {
  ctl_->AnswerPings();
  ctl_->accept = true;
  Set(args::flag::kAgentName, args::Value::OfString("edge 1"));  // no subject can carry it
  a_.SendPing();
  EXPECT_FALSE(a_.identity.GetCorehubVerified());
  EXPECT_EQ(CountLogs(log::kError, "nats subscribe failed: "), 1);
  EXPECT_TRUE(a_.bus.SubscriptionsForTest().empty());
  // Counted on the connection as well as on the bus: a subscription that was made but not stored
  // would show up here alone.
  EXPECT_EQ(a_.bus.Connection()->NumSubscriptions(), 0);

  // Subscribe builds the subjects anew on each pass, so correcting the flag is enough for the same
  // agent to recover.
  Set(args::flag::kAgentName, args::Value::OfString("edge1"));
  a_.SendPing();
  EXPECT_TRUE(a_.identity.GetCorehubVerified());
  EXPECT_EQ(ctl_->pings.load(), 2) << "the next ping starts over";
  EXPECT_EQ(a_.bus.Connection()->NumSubscriptions(), kRequestSubjects);
}

// The version check subscribes before it marks the controller verified: a
// token pushed in between moves the subscriptions with the token, so the
// agent never listens under one name while it reports under another.
TEST_F(Bus, TokenChangeBeforeTheVerifiedFlagMovesTheSubjects) {
  // Calling Subscribe directly stops at the point SendPing reaches just before it sets the
  // verified flag. changeToken must therefore go by whether the bus is subscribed, not by that
  // flag.
  ASSERT_FALSE(a_.Subscribe());
  ASSERT_FALSE(a_.identity.GetCorehubVerified());
  ASSERT_FALSE(a_.changeToken(std::vector<uint8_t>(32, 9), 5));
  // Deaf asks over the controller's connection, so the server must first have taken in both the
  // new subscriptions and the removal of the old ones.
  ASSERT_FALSE(a_.bus.Connection()->Flush());
  EXPECT_TRUE(ctl_->Deaf(Subj("agent.configure"))) << "the old name still answers";
  EXPECT_FALSE(ctl_->Deaf("v1.agent.5-edge1.agent.configure"));
  // The subjects the agent sends under must have moved along with those it listens on.
  EXPECT_EQ(a_.identity.Subjects()->AgentHeartbeatUpdate(), "v1.agent.5-edge1.agent.hbupdate");
  EXPECT_EQ(a_.identity.GetPrivateTokenID(), 5u);
}

// No handlers are set on the bus, so requests go through AgentHandlers to the agent's own methods.
TEST_F(Bus, OwnHandlersAnswerOnTheirSubjects) {
  ASSERT_FALSE(a_.Subscribe());
  ASSERT_FALSE(a_.bus.Connection()->Flush());
  for (const char* task : {"agent.cpu", "agent.mem", "agent.net", "agent.configure"}) {
    SCOPED_TRACE(task);
    // agent.configure decodes a JSON array, and "[]" is a valid one with no settings in it. The
    // other three take a string body, which is plain text and needs no JSON quotes.
    auto reply = ctl_->Request(Subj(task), task == std::string("agent.configure") ? "[]" : "now");
    ASSERT_TRUE(reply);
    // With exceptions turned off, a reply that is not JSON parses to a discarded value. That is no
    // object, so the check fails and prints the raw reply.
    EXPECT_TRUE(json::parse(*reply, nullptr, false).is_object()) << *reply;
  }
  // A validation request whose body is null is the zero record: its
  // failure is the answer.
  auto reply = ctl_->Request(Subj("agent.validate"), "null");
  ASSERT_TRUE(reply) << "a null validation request is answered";
  json answer = json::parse(*reply, nullptr, false);
  // The fallback values here and below differ from what is expected, so a missing field fails the
  // check. For qgID the fallback is -1 because 0 is the right answer for a zero record.
  EXPECT_EQ(answer.value("errorCode", 0), 500) << *reply;
  EXPECT_TRUE(answer.value("errorMsg", "").starts_with("failed to create file ")) << *reply;
  EXPECT_EQ(answer["data"].value("qgID", -1), 0) << *reply;
}

// What reached a seam: the slot, the reply subject and the value in short.
class Recorder {
 public:
  // Runs on a subscription's delivery thread while the test waits in Next, hence the lock.
  void Add(std::string what) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Takes the oldest note, waiting up to ten seconds for one. The predicate also covers a note
  // that came before the call. On a time-out the text "(nothing)" matches no expected note. A note
  // is removed once returned, so an unexpected extra one surfaces in the next comparison.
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

// A decoded body in short, as the recorder notes it.
std::string Short(const std::string& t) { return t; }
// A string literal passed to Short would pick this overload, since a pointer converts to bool
// before it converts to std::string.
std::string Short(bool on) { return on ? "on" : "off"; }
std::string Short(const ds::QCLDeploy& d) { return std::to_string(d.QCLGroupID); }
// A zero record gives "/0": an empty trace id, the slash and group id 0.
std::string Short(const ds::QCLGroupTrace& t) { return t.TraceID + "/" + std::to_string(t.QCLDeploy.QCLGroupID); }
std::string Short(const ds::Command& c) { return c.Command; }
std::string Short(const ds::Invalidation& i) { return std::to_string(i.ID); }
std::string Short(const ds::CertificateTLS& c) { return std::to_string(c.ID); }
std::string Short(const ds::ACMEChallengeSolution& a) { return a.Name; }
std::string Short(const ds::NATSHTTPRequest& h) { return h.Method + " " + h.URL; }
// Gives the number of settings and the first flag, such as "2:hb-rate" for two settings that start
// with hb-rate, and "0" for an empty list.
std::string Short(const std::vector<ds::Config>& c) {
  return std::to_string(c.size()) + (c.empty() ? "" : ":" + c[0].Flag);
}
std::string Short(const std::vector<int64_t>& ids) {
  std::string t;
  for (int64_t id : ids) t += std::to_string(id) + ";";
  return t;
}
std::string Short(subscription::NoBody) { return ""; }
template <class T>
std::string Short(const std::unique_ptr<T>& p) {
  // Dereferenced without a check, because a null record is dropped before it reaches a handler.
  return Short(*p);
}

// Handlers that note slot|reply|value for every row of the table.
class Recording final : public SubscriptionHandlers {
 public:
  explicit Recording(Recorder& rec) : rec_(rec) {}

// Expands to one override per row; the deploy row with reply "re.0" and group 7 notes
// "deploy|re.0|7". A new row in the table needs a Short overload for its body type, or this class
// does not compile. The subject is left out of the note because the test checks it on the
// subscription.
#define QUOREL_SUBSCRIPTION_NOTE(slot, builder, body, call)                 \
  void slot(const std::string&, const std::string& r, body v) override { \
    rec_.Add(#slot "|" + r + "|" + Short(v));                             \
  }
  QUOREL_AGENT_SUBSCRIPTIONS(QUOREL_SUBSCRIPTION_NOTE)
#undef QUOREL_SUBSCRIPTION_NOTE

 private:
  Recorder& rec_;
};

// The slots of the table, in order, whose body is of kind.
std::vector<std::string> SlotsOf(subscription::BodyKind kind) {
  std::vector<std::string> out;
  for (const subscription::Row& row : subscription::kRows) {
    // The slot is a string_view, which converts to std::string only explicitly; emplace_back does
    // that where push_back would not compile.
    if (row.kind == kind) out.emplace_back(row.slot);
  }
  return out;
}

// Checks three things in turn: a good body reaches the handler of its row, a null body of a value
// kind arrives as the zero record, and a null record or an undecodable body does not arrive at
// all.
TEST_F(Bus, EachSubjectReachesItsHandlerWithItsKind) {
  Recorder rec;
  // Set before Subscribe, so that the pass registers with these handlers in place of the agent's
  // own.
  a_.bus.SetHandlers(std::make_shared<Recording>(rec));
  ASSERT_FALSE(a_.Subscribe());
  ASSERT_FALSE(a_.bus.Connection()->Flush());  // the server knows the subscriptions

  struct Row {
    std::string task;
    std::string body;
    std::string seen;  // slot|value, the reply subject added below
    // Sends the body compressed. The expected note stays the same, so the agent must unpack it
    // before decoding.
    bool gzip = false;
  };
  const std::vector<Row> rows = {
      {"agent.deploy", R"({"QCLGroupID":7})", "deploy|7"},
      {"agent.undeploy", R"({"QCLGroupID":8})", "undeploy|8", true},
      {"qcl.reload", R"({"QCLGroupID":9})", "reload|9"},
      {"agent.hb", "anything at all", "heartbeat|"},
      {"agent.validate", R"({"TraceID":"t-1","QCLDeploy":{"QCLGroupID":3}})", "validate|t-1/3"},
      {"agent.debug", "full", "debug|full", true},
      {"agent.features", "", "features|"},
      {"agent.quit", "bye", "quit|bye"},
      {"agent.cmd", R"({"Command":"qcl.list"})", "command|qcl.list"},
      {"agent.setuid", "uid-1", "setUID|uid-1"},
      {"invalidationbasic.sync", R"({"ID":11})", "basicInvalidation|11"},
      {"cache.invalidation", R"({"ID":12})", "invalidation|12", true},
      {"agent.configure", R"([{"Flag":"hb-rate"},{"Flag":"log"}])", "configure|2:hb-rate"},
      {"certificate.certificate", R"({"ID":14})", "baseURLCertificate|14"},
      {"agent.maintenance", "true", "maintenance|on"},
      {"agent.cpu", "c", "cpu|c"},
      {"agent.mem", "m", "mem|m"},
      {"agent.net", "n", "net|n"},
      {"acmesolution.deploy", R"({"Name":"tok-a"})", "acmeDeploy|tok-a"},
      {"acmesolution.undeploy", R"({"Name":"tok-b"})", "acmeUndeploy|tok-b"},
      {"http.request", R"({"Method":"GET","URL":"http://x/"})", "httpRequest|GET http://x/"},
      {"agent.cleanstaleqgs", "[4,5]", "cleanStaleQGs|4;5;"},
  };
  // One row here for each row of the table, in its order.
  const auto subs = a_.bus.SubscriptionsForTest();
  ASSERT_EQ(subs.size(), size_t(kRequestSubjects));
  // Runs over the table and not over the cases, so a table row without a case fails with its
  // slot's name. The size check after the loop catches the opposite, a case too many.
  for (size_t i = 0; i < size_t(kRequestSubjects); ++i) {
    const std::string_view slot = subscription::kRows[i].slot;
    ASSERT_LT(i, rows.size()) << "no case for the subscription " << slot;
    const Row& r = rows[i];
    SCOPED_TRACE(r.task);
    const size_t bar = r.seen.find('|');
    ASSERT_EQ(r.seen.substr(0, bar), slot) << "the cases follow the table";
    EXPECT_EQ(subs[i]->Subject(), Subj(r.task)) << "registration order";
    // A different reply subject for each row, so a note left over from another row cannot pass for
    // this one.
    const std::string reply = "re." + std::to_string(i);
    ctl_->Publish(Subj(r.task), r.gzip ? testing::Gzip(r.body) : r.body, reply);
    // Puts the reply subject between slot and value: "deploy|7" has its bar at 6 and becomes
    // "deploy|re.0|7", as the second substr keeps the bar. Waiting here before the next publish
    // keeps a single request under way.
    EXPECT_EQ(rec.Next(), r.seen.substr(0, bar) + "|" + reply + r.seen.substr(bar));
  }
  EXPECT_EQ(rows.size(), size_t(kRequestSubjects)) << "a case for a subscription the table does not hold";

  // A record by value: null is the zero record, and its handler gets it.
  const std::vector<Row> zero = {
      {"agent.validate", "null", "validate|/0"},
      {"certificate.certificate", "null", "baseURLCertificate|0"},
      {"http.request", "null", "httpRequest| "},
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
      {"agent.cmd", "null", "command|1"},
      {"invalidationbasic.sync", "null", "basicInvalidation|1"},
      {"cache.invalidation", "null", "invalidation|1"},
      {"agent.maintenance", "null", "maintenance|1"},
      {"acmesolution.deploy", "null", "acmeDeploy|1"},
      {"acmesolution.undeploy", "null", "acmeUndeploy|1"},
      {"agent.cleanstaleqgs", "null", "cleanStaleQGs|1"},
      {"agent.configure", R"({"Flag":"log"})", "configure|1"},
      {"agent.deploy", "", "deploy|1"},
      {"agent.validate", "{", "validate|1"},
  };
  // Entry i goes to the same subject as entry i of dropped, with a body that does decode.
  const std::vector<std::pair<std::string, std::string>> after = {
      {"agent.deploy", R"({"QCLGroupID":1})"},       {"agent.undeploy", R"({"QCLGroupID":1})"},
      {"qcl.reload", R"({"QCLGroupID":1})"},         {"agent.cmd", R"({"Command":"1"})"},
      {"invalidationbasic.sync", R"({"ID":1})"},     {"cache.invalidation", R"({"ID":1})"},
      {"agent.maintenance", "false"},                {"acmesolution.deploy", R"({"Name":"1"})"},
      {"acmesolution.undeploy", R"({"Name":"1"})"},  {"agent.cleanstaleqgs", "[1]"},
      {"agent.configure", R"([{"Flag":"1"}])"},      {"agent.deploy", R"({"QCLGroupID":1})"},
      {"agent.validate", R"({"TraceID":"1","QCLDeploy":{"QCLGroupID":1}})"},
  };
  // The two bars stand together because these messages carry no reply subject. "maintenance||off"
  // also shows that false is a value of its own and is not dropped like null.
  const std::vector<std::string> expect = {
      "deploy||1",           "undeploy||1",          "reload||1",        "command||1",
      "basicInvalidation||1", "invalidation||1",     "maintenance||off", "acmeDeploy||1",
      "acmeUndeploy||1",     "cleanStaleQGs||1;",    "configure||1:1",   "deploy||1",
      "validate||1/1",
  };
  // The loop below uses one index for both lists, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(dropped.size(), after.size());
  std::vector<std::string> nulls;
  for (const Row& r : dropped) {
    if (r.body == "null") nulls.push_back(r.seen.substr(0, r.seen.find('|')));
  }
  // The comparison includes order, so the null cases must stand in table order. A new Ref row in
  // the table fails here until it gets a null case.
  EXPECT_EQ(nulls, SlotsOf(subscription::BodyKind::kRef)) << "a null case for each record that may be null";
  for (size_t i = 0; i < dropped.size(); ++i) {
    SCOPED_TRACE(dropped[i].task + " " + dropped[i].body);
    // Both messages leave on one connection for one subject, so they are delivered in order. Had
    // the first reached a handler, its note would come out of Next ahead of the expected one.
    ctl_->Publish(Subj(dropped[i].task), dropped[i].body);
    ctl_->Publish(Subj(after[i].first), after[i].second);
    EXPECT_EQ(rec.Next(), expect[i]);
  }
  // The configure case sends an object where an array is due. That is a decoding failure and is
  // logged as an error, whereas a null record leaves just a debug line. No wait is needed, as the
  // good message sent after it has already been handled.
  EXPECT_EQ(CountLogs(log::kError, "could not unmarshal JSON for subject " + Subj("agent.configure")), 1);
}

}  // namespace
}  // namespace quorel::agent
