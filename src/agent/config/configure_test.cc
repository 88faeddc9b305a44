// Configuration pushes over a real nats-server, the controller played by a
// plain nats.c client, and the option readers of the reload.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/config/config.h"
#include "agent/controller_test.h"
#include "agent/options_test.h"
#include "agent/qadm/testutil_test.h"
#include "agent/subscribe/handlers.h"
#include "args/names.h"
#include "args/override.h"
#include "args/registry.h"
#include "helpers/ticker.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"
#include "tokens/tokens.h"

namespace quorel::agent {
namespace {

using json = nlohmann::json;
using qadm::testing::CountLogs;

using quorel::agent::testing::SetOpt;

// The value goes as text whatever its type: a heartbeat rate is "20s" with the type
// "time.duration".
json Rec(std::string flag, std::string value, std::string type = "string") {
  return json{{"Flag", flag}, {"HasOverride", true}, {"Override", value}, {"DataType", type}, {"SetFrom", "override"}};
}

// The option's record in a reply's configuration list.
json Option(const json& reply, std::string_view flag) {
  // The reply spells its record keys in lower case, while a pushed record has "Flag". A refused
  // push has null Configs, which holds no elements, so the loop ends at once and the result is
  // null.
  for (const auto& c : reply["Configs"])
    if (c.value("flag", "") == flag) return c;
  return json();
}

// The error an option carries now.
std::string OptionError(std::string_view flag) {
  for (const auto& c : args::GetCurrent("agent"))
    if (c.Flag == flag) return c.Error;
  // A text that equals no expected error, the empty one included, so a wrong flag name fails the
  // test instead of passing as an option without an error.
  return "(no such option)";
}

// Each test starts with a fresh registry and fresh log counts, so options and log lines of an
// earlier test cannot satisfy its checks.
class Options : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }
  void SetUp() override {
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    // ReloadConfiguration sets the log level from this option, so the level given to InitNewLogger
    // does not outlast a reload. The debug lines some tests count depend on it.
    SetOpt(args::flag::kLog, args::Value::OfString("debug"));
  }
};

// One bad item must not cost the others. "eth(,wl.*$" splits into "eth(", which does not compile
// and leaves the error, and "wl.*$", which has an anchor already and is kept unchanged.
TEST_F(Options, InterfacePatterns) {
  struct Case {
    std::string option;
    std::vector<std::string> patterns;
    std::string error;  // a part of the option error; empty: none
  } cases[] = {
      {"", {}, ""},
      {"eth0,bond.*", {"^eth0$", "^bond.*$"}, ""},
      {"^en", {"^en"}, ""},
      {"eth(,wl.*$", {"wl.*$"}, "failed to validate NIC regexp, error parsing regexp: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    SetOpt(args::flag::kUtilNics, args::Value::OfString(c.option));
    std::vector<std::string> got;
    for (const auto& re : config::getNicRegexp()) got.push_back(re.String());
    EXPECT_EQ(got, c.patterns);
    if (c.error.empty()) {
      EXPECT_EQ(OptionError(args::flag::kUtilNics), "");
    } else {
      EXPECT_TRUE(OptionError(args::flag::kUtilNics).starts_with(c.error)) << OptionError(args::flag::kUtilNics);
    }
  }
  // One anchor is enough to keep an item as written, so "^en" stays a prefix match: it takes
  // "enp3s0", while "wlen0" has the letters in the wrong place.
  SetOpt(args::flag::kUtilNics, args::Value::OfString("^en"));
  auto en = config::getNicRegexp();
  ASSERT_EQ(en.size(), 1u);
  EXPECT_TRUE(en[0].MatchString("enp3s0"));
  EXPECT_FALSE(en[0].MatchString("wlen0"));
}

// A line break ends a record but not a quoted field, and a doubled quote inside quotes stands for
// one. "a,b\nc" has two fields and then one, so the whole text is refused and not just its second
// line.
TEST_F(Options, StatisticsKeys) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"MAIN.cache_hit,ACCG.*.total.client_req_count", {"MAIN.cache_hit", "ACCG.*.total.client_req_count"}, ""},
      {"a,b\n\nc,d\r\n", {"a", "b", "c", "d"}, ""},
      {"\"x,y\",\"say \"\"hi\"\"\"\nz,w", {"x,y", "say \"hi\"", "z", "w"}, ""},
      {"\"two\nlines\",b", {"two\nlines", "b"}, ""},
      {"a,b\nc", {}, "record on line 2: wrong number of fields"},
      {"a\"b", {}, "bare \" in non-quoted field"},
      {"\"open", {}, "extraneous or missing \" in quoted-field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = config::ParseStatsFilter(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.keys);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    }
  }
}

TEST_F(Options, BaseURLHostAndPort) {
  struct Case {
    std::string url, hostPort;
    bool ok = true;
  } cases[] = {
      {"https://cdn.example.com:8443/path?q=1", "cdn.example.com:8443"},
      {"https://cdn.example.com/", "cdn.example.com"},
      {"http://user:pw@[2001:db8::1]:8080", "2001:db8::1:8080"},
      {"http://[2001:db8::1]/x", "2001:db8::1"},
      {"http://bad host/", "", false},
      {"://nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = config::BaseHostPort(c.url);
    ASSERT_EQ(bool(got), c.ok);
    if (got) { EXPECT_EQ(*got, c.hostPort); }
  }
}

// Four options are bad at once. Only a failed move to a new token is returned by the reload, so
// these show up as option errors while the later steps still run.
TEST_F(Options, ReloadLeavesOptionErrorsAndGoesOn) {
  Agent a;
  // Set beforehand to show that a URL that does not parse leaves the previous host and port in
  // place.
  a.settings.SetBaseHostPort("old.example.com");
  SetOpt(args::flag::kPrivateToken, args::Value::OfString("not a token"));
  SetOpt(args::flag::kStatsFilter, args::Value::OfString("a,b\nc"));
  SetOpt(args::flag::kBaseUrl, args::Value::OfString("http://bad host/"));
  SetOpt(args::flag::kUtilNics, args::Value::OfString("eth0,("));
  EXPECT_FALSE(a.ReloadConfiguration());
  // An option holds one error, and each problem overwrites the one before. This token gives three
  // in turn: it does not decode, its type is not private, and it has no key. The last one stays.
  EXPECT_EQ(OptionError(args::flag::kPrivateToken), "privateKey for private-token cannot be nil");
  // No key came out of the token and there is none to keep: a fresh
  // system token, never an agent that can sign nothing.
  EXPECT_EQ(a.identity.GetPrivateKey().size(), 32u);
  EXPECT_EQ(a.identity.GetPrivateTokenID(), 0u);
  // The log line joins the three errors with "; ", so this check and the next look at the start
  // and the end of the same line.
  EXPECT_EQ(CountLogs(log::kError, "invalid token, "), 1);
  EXPECT_EQ(CountLogs(log::kError, "; privateKey for private-token cannot be nil; starting with a fresh system token"),
            1);
  EXPECT_EQ(CountLogs(log::kInfo, "Starting with private token ID: 0 (system agent)"), 1);
  const std::vector<uint8_t> fallback = a.identity.GetPrivateKey();
  // The identity has a seed by now, so the second reload skips both the fallback and changeToken.
  // The fallback line stays at one while the option gets its error again.
  EXPECT_FALSE(a.ReloadConfiguration());
  EXPECT_EQ(a.identity.GetPrivateKey(), fallback) << "once it has a key, a bad token keeps it";
  EXPECT_EQ(CountLogs(log::kError, "starting with a fresh system token"), 1);
  EXPECT_EQ(OptionError(args::flag::kPrivateToken), "privateKey for private-token cannot be nil");
  EXPECT_EQ(OptionError(args::flag::kStatsFilter),
            "failed to parse accounting statistics keys, record on line 2: wrong number of fields");
  EXPECT_TRUE(OptionError(args::flag::kBaseUrl).starts_with("not a valid BaseURL, ")) << OptionError(args::flag::kBaseUrl);
  EXPECT_EQ(a.settings.GetBaseHostPort(), "old.example.com");
  // "eth0,(" yields one pattern: "(" does not compile and is dropped, and "eth0" is anchored at
  // both ends.
  ASSERT_EQ(a.health.GetNicRegexp().size(), 1u);
  EXPECT_EQ(a.health.GetNicRegexp()[0].String(), "^eth0$");

  // A system token is made when none is set; a shared one is named wrong
  // but its key is used.
  SetOpt(args::flag::kPrivateToken, args::Value::OfString(""));
  SetOpt(args::flag::kBaseUrl, args::Value::OfString("https://cdn.example.com:8443/"));
  // The fresh system token has id 0, as the current identity does, and that identity has a seed.
  // The reload therefore does not call changeToken, and the key in use stays.
  EXPECT_FALSE(a.ReloadConfiguration());
  EXPECT_EQ(OptionError(args::flag::kPrivateToken), "");
  EXPECT_EQ(a.identity.GetPrivateKey().size(), 32u);
  EXPECT_EQ(a.identity.GetPrivateTokenID(), 0u);
  EXPECT_EQ(OptionError(args::flag::kBaseUrl), "");
  EXPECT_EQ(a.settings.GetBaseHostPort(), "cdn.example.com:8443");

  auto shared = tokens::NewUID(5, tokens::TokenType::Shared);
  ASSERT_TRUE(shared);
  SetOpt(args::flag::kPrivateToken, args::Value::OfString(*shared));
  // The wrong type sets the option error but does not clear the key, and id 5 differs from the
  // current 0, so the agent moves. The log line calls it private because it goes by the id, not
  // the type.
  EXPECT_FALSE(a.ReloadConfiguration());
  EXPECT_EQ(OptionError(args::flag::kPrivateToken), "Private-token was a \"shared\" token, must be a \"private\" token");
  EXPECT_EQ(a.identity.GetPrivateTokenID(), 5u);
  EXPECT_EQ(CountLogs(log::kInfo, "Starting with private token ID: 5 (private agent)"), 1);

  // The token is the same as before, so no move happens here. The read-only step comes at the end
  // of the reload and does not depend on one.
  SetOpt(args::flag::kReadOnly, args::Value::OfBool(true));
  EXPECT_FALSE(a.ReloadConfiguration());
  EXPECT_EQ(a.identity.GetState(), ds::NodeState::ReadOnly);
  EXPECT_EQ(CountLogs(log::kInfo, "Starting in read-only mode."), 1);
}

// Counts the runs of a job and waits for them.
struct Runs {
  // Guards n, which the ticker's job raises while the test waits for it or reads it.
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  // The job keeps a pointer to this object, which must therefore stay in place until the last
  // ticker holding the job is gone.
  std::function<void()> Job() {
    return [this] {
      std::lock_guard<std::mutex> l(mu);
      ++n;
      cv.notify_all();
    };
  }
  // Returns at once when the count is already reached, and false after ten seconds, so a ticker
  // that stands still fails the test instead of hanging it.
  bool WaitFor(int atLeast) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return n >= atLeast; });
  }
  int Count() {
    std::lock_guard<std::mutex> l(mu);
    return n;
  }
};

TEST_F(Options, TokenChangeStopsAndRestartsTheTickers) {
  // The reload resets the ticker periods from the options. Without these short ones it would
  // replace the 1 ms given to NewTicker below, and the wait for further runs could take too long.
  SetOpt(args::flag::kHbRate, args::Value::OfDuration(std::chrono::milliseconds(1)));
  SetOpt(args::flag::kStatsInterval, args::Value::OfDuration(std::chrono::milliseconds(1)));
  Runs hb, stats;  // outlive the agent's tickers
  Agent a;
  a.hbTicker = helpers::NewTicker(hb.Job(), std::chrono::milliseconds(1));
  a.statTicker = helpers::NewTicker(stats.Job(), std::chrono::milliseconds(1));  // never started
  a.hbTicker->Start();
  // The heartbeat must be running before the token changes, because the reset at the end of a
  // reload restarts a ticker only if it ran before.
  ASSERT_TRUE(hb.WaitFor(1));

  auto token = tokens::NewUID(77, tokens::TokenType::Private);
  ASSERT_TRUE(token);
  SetOpt(args::flag::kPrivateToken, args::Value::OfString(*token));
  EXPECT_FALSE(a.ReloadConfiguration());
  EXPECT_EQ(a.identity.GetPrivateTokenID(), 77u);
  // Read after the reload has returned. Three further runs are asked for, so that one stray run is
  // not taken for a ticker that is going again.
  const int after = hb.Count();
  EXPECT_TRUE(hb.WaitFor(after + 3)) << "the heartbeat runs again after the change";
  EXPECT_EQ(stats.Count(), 0) << "a ticker never started stays so";
}

// An agent past its version check, subscribed with its own handlers.
class Push : public Options {
 protected:
  void SetUp() override {
    Options::SetUp();
    SetOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
    // Without a server the test is skipped, not failed. The rest of SetUp is then left out, but
    // TearDown still runs.
    if (Error e = bus_.Start()) GTEST_SKIP() << e.Text();
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/configure-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    a_.baseDir = tmpl;
    a_.identity.SetState(ds::NodeState::Running);
    // The token has to be in place before Subscribe, because the subjects carry its id.
    ASSERT_FALSE(a_.ReloadConfiguration());  // as set-up does: a system token, id 0
    auto nc = qnats::Connect(bus_.URL(), {});
    ASSERT_TRUE(nc) << nc.error().Text();
    a_.bus.SetConnection(*nc);
    ASSERT_FALSE(a_.Subscribe());
    a_.identity.SetCorehubVerified(true);
    // Waits until the server has taken the subscriptions. Otherwise the controller's first request
    // could arrive while nobody listens.
    ASSERT_FALSE(a_.bus.Connection()->Flush());
    ctl_ = std::make_unique<testing::Controller>(bus_.URL());
  }

  void TearDown() override {
    ctl_.reset();
    // SetUp may have stopped early, so the connection and the base directory can be missing here.
    if (auto nc = a_.bus.Connection()) nc->Close();
    if (!a_.baseDir.empty()) std::filesystem::remove_all(a_.baseDir);
  }

  // Pushes the records to the agent under the token id's name; the reply.
  json Configure(const json& records, uint64_t id = 0) {
    auto r = ctl_->Request(Subject(id, "agent.configure"), records.dump());
    if (!r) {
      // A function that returns a value cannot use ASSERT, so the failure is recorded and a null
      // json returned. Its missing ErrorMsg then fails the caller's comparison too.
      ADD_FAILURE() << "no configure reply";
      return json();
    }
    return json::parse(*r, nullptr, false);
  }
  // Subject(42, "agent.configure") is "v1.agent.42-edge1.agent.configure". The id is part of the
  // name, which is why a new token moves the agent to other subjects. "edge1" must match the agent
  // name set in SetUp.
  static std::string Subject(uint64_t id, std::string_view task) {
    return "v1.agent." + std::to_string(id) + "-edge1." + std::string(task);
  }
  std::string OverrideFile() const { return a_.baseDir + "/override.json"; }

  // Waits until the agent shows what a message without reply did.
  template <class F>
  static bool Eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Declared first and so destroyed last: the server outlives the agent and the controller that
  // are connected to it.
  qnats::testing::NatsServer bus_;
  Agent a_;
  std::unique_ptr<testing::Controller> ctl_;
};

TEST_F(Push, AppliesAndRepliesWithTheConfiguration) {
  // The flag and the change mark are put into the state that the push must alter, so the checks
  // below cannot pass on something left by SetUp.
  a_.identity.SetNeedConfigSync(true);
  a_.reports.TakeConfigurationChangedForTest();
  json reply = Configure(json::array({Rec(args::flag::kUtilNics, "eth0,bond.*"), Rec(args::flag::kHbRate, "20s", "time.duration")}));
  EXPECT_EQ(reply["ErrorMsg"], "");
  EXPECT_EQ(Option(reply, args::flag::kHbRate)["value"], "20s");
  EXPECT_EQ(Option(reply, args::flag::kPrivateToken)["value"], "[hidden]");
  ASSERT_EQ(a_.health.GetNicRegexp().size(), 2u);
  EXPECT_EQ(a_.health.GetNicRegexp()[1].String(), "^bond.*$");
  EXPECT_FALSE(a_.identity.GetNeedConfigSync());
  EXPECT_TRUE(a_.reports.TakeConfigurationChangedForTest());
  EXPECT_TRUE(std::filesystem::exists(OverrideFile()));
  // One reload comes from SetUp and one from this push.
  EXPECT_EQ(CountLogs(log::kInfo, "Reloading configuration."), 2);

  // Records that name no option: the current configuration, no reload, the
  // digest recomputed all the same.
  a_.reports.TakeConfigurationChangedForTest();
  reply = Configure(json::array());
  EXPECT_EQ(reply["ErrorMsg"], "");
  EXPECT_EQ(Option(reply, args::flag::kHbRate)["value"], "20s");
  EXPECT_EQ(CountLogs(log::kInfo, "Reloading configuration."), 2);
  EXPECT_TRUE(a_.reports.TakeConfigurationChangedForTest());

  // Refused records: nothing is written.
  const std::string before = qnats::testing::ReadFile(OverrideFile());
  reply = Configure(json::array({Rec(args::flag::kQuorelHost, "10.0.0.1")}));
  EXPECT_EQ(reply["ErrorMsg"], "write new configuration failed, quorel-host is not possible to override.");
  // Configure answers as soon as the write is refused, before it collects the current settings, so
  // Configs stays null.
  EXPECT_TRUE(reply["Configs"].is_null());
  EXPECT_EQ(qnats::testing::ReadFile(OverrideFile()), before);

  // A body that is no list gets no reply; the next push is answered.
  natsSubscription* inbox = nullptr;
  // The wildcard catches the replies to both pushes in one subscription. They are sent in order,
  // so a reply to the first would be the first message here; finding "answered" there shows that
  // the other push was dropped.
  ASSERT_EQ(natsConnection_SubscribeSync(&inbox, ctl_->conn(), "_INBOX.test.>"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(ctl_->conn()), NATS_OK);
  ctl_->Publish(Subject(0, "agent.configure"), R"({"Flag":"log"})", "_INBOX.test.dropped");
  ctl_->Publish(Subject(0, "agent.configure"), "null", "_INBOX.test.answered");
  natsMsg* m = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&m, inbox, 10000), NATS_OK);
  EXPECT_STREQ(natsMsg_GetSubject(m), "_INBOX.test.answered");
  natsMsg_Destroy(m);
  natsSubscription_Destroy(inbox);
}

TEST_F(Push, ForeignUIDLocksAndPushesAreRefused) {
  ctl_->Publish(Subject(0, "agent.setuid"), "uid-A");
  ASSERT_TRUE(Eventually([&] { return a_.identity.GetUID() == "uid-A"; }));
  // Binding the first UID does not lock the agent, and this push also creates the override file
  // that is compared below.
  EXPECT_EQ(Configure(json::array({Rec(args::flag::kHbRate, "5s", "time.duration")}))["ErrorMsg"], "");

  ctl_->Publish(Subject(0, "agent.setuid"), "uid-B");
  ASSERT_TRUE(Eventually([&] { return a_.identity.GetState() == ds::NodeState::Locked; }));
  EXPECT_EQ(a_.identity.GetUID(), "uid-A") << "the foreign UID is not bound";
  // The lock is checked before the file is written, so the refused 9s must leave the stored 5s
  // untouched.
  const std::string before = qnats::testing::ReadFile(OverrideFile());
  json reply = Configure(json::array({Rec(args::flag::kHbRate, "9s", "time.duration")}));
  EXPECT_EQ(reply["ErrorMsg"], "agent is locked");
  EXPECT_TRUE(reply["Configs"].is_null());
  EXPECT_EQ(qnats::testing::ReadFile(OverrideFile()), before);
  EXPECT_EQ(CountLogs(log::kWarning, "Agent is LOCKED, will not apply configuration from corehub."), 1);
}

// Moving to another token replaces the subscriptions in the middle of a push, and the reply to
// that push must still reach the controller.
TEST_F(Push, NewTokenMovesTheSubjects) {
  auto token = tokens::NewUID(42, tokens::TokenType::Private);
  ASSERT_TRUE(token);
  const std::vector<uint8_t> oldKey = a_.identity.GetPrivateKey();
  // The reply comes from the handler whose subscription it replaced.
  json reply = Configure(json::array({Rec(args::flag::kPrivateToken, *token)}));
  EXPECT_EQ(reply["ErrorMsg"], "");
  EXPECT_FALSE(Option(reply, args::flag::kPrivateToken).contains("error"));
  EXPECT_EQ(a_.identity.GetPrivateTokenID(), 42u);
  EXPECT_NE(a_.identity.GetPrivateKey(), oldKey);
  EXPECT_EQ(CountLogs(log::kInfo, "Starting with private token ID: 42 (private agent)"), 1);
  // The same number as before the move: the old subscriptions are gone and not merely joined by
  // the new ones.
  EXPECT_EQ(a_.bus.Connection()->NumSubscriptions(), kRequestSubjects);
  EXPECT_TRUE(a_.identity.GetCorehubVerified());

  EXPECT_TRUE(ctl_->Deaf(Subject(0, "agent.configure")));
  EXPECT_TRUE(ctl_->Deaf(Subject(0, "agent.cleanstaleqgs")));
  EXPECT_EQ(Configure(json::array(), 42)["ErrorMsg"], "");
  EXPECT_EQ(a_.identity.Subjects()->AgentHeartbeatUpdate(), Subject(42, "agent.hbupdate"));

  // The same token again changes nothing.
  EXPECT_EQ(Configure(json::array({Rec(args::flag::kPrivateToken, *token)}), 42)["ErrorMsg"], "");
  // Unsubscribing logs a line per subject. A total of one set shows that the second push, whose id
  // equals the current one, did not subscribe afresh.
  EXPECT_EQ(CountLogs(log::kDebug, "unsubscribing from nats subj: "), kRequestSubjects);
}

TEST_F(Push, FailedResubscriptionKeepsTheOldIdentity) {
  const std::vector<uint8_t> oldKey = a_.identity.GetPrivateKey();
  auto token = tokens::NewUID(43, tokens::TokenType::Private);
  ASSERT_TRUE(token);
  // NATS subjects cannot contain a blank, so subscribing under the new token must fail. The
  // agent's existing subscriptions still carry "edge1".
  SetOpt(args::flag::kAgentName, args::Value::OfString("edge 1"));  // no subject can carry it
  json reply = Configure(json::array({Rec(args::flag::kPrivateToken, *token)}));
  EXPECT_TRUE(reply.value("ErrorMsg", "").starts_with("nats subscribe failed: ")) << reply.dump();
  // Configure collects the settings after the reload whether or not it succeeded, so a failed move
  // sets ErrorMsg without emptying Configs.
  EXPECT_FALSE(Option(reply, args::flag::kHbRate).is_null()) << "the reply still carries the configuration";
  EXPECT_EQ(a_.identity.GetPrivateTokenID(), 0u);
  EXPECT_EQ(a_.identity.GetPrivateKey(), oldKey);
  EXPECT_EQ(a_.bus.Connection()->NumSubscriptions(), kRequestSubjects);
  EXPECT_EQ(a_.identity.Subjects()->AgentHeartbeatUpdate(), Subject(0, "agent.hbupdate"));
  // An empty push loads no override and so causes no reload. Otherwise the stored token 43 would
  // be tried again and fail the same way.
  EXPECT_EQ(Configure(json::array())["ErrorMsg"], "") << "the old subjects still answer";

  // Once it can, the next push moves it.
  SetOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
  // The identity still has id 0, so pushing the same token counts as a change and the move is
  // tried again.
  EXPECT_EQ(Configure(json::array({Rec(args::flag::kPrivateToken, *token)}))["ErrorMsg"], "");
  EXPECT_EQ(a_.identity.GetPrivateTokenID(), 43u);
  EXPECT_TRUE(ctl_->Deaf(Subject(0, "agent.configure")));
  EXPECT_EQ(Configure(json::array(), 43)["ErrorMsg"], "");

  // A token that does not decode keeps the key and the subjects.
  const std::vector<uint8_t> key43 = a_.identity.GetPrivateKey();
  reply = Configure(json::array({Rec(args::flag::kPrivateToken, "PRIVATE-NOTATOKEN")}), 43);
  // ErrorMsg reports a failed subscription, not a bad token. That problem is found in the option's
  // own record, with the last of its errors.
  EXPECT_EQ(reply["ErrorMsg"], "");
  EXPECT_EQ(Option(reply, args::flag::kPrivateToken)["error"], "privateKey for private-token cannot be nil");
  EXPECT_EQ(a_.identity.GetPrivateKey(), key43);
  EXPECT_EQ(Configure(json::array(), 43)["ErrorMsg"], "");
}

}  // namespace
}  // namespace quorel::agent
