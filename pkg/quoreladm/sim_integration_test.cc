// The client against the cache-server stand-in of sim/quoreld. Built into
// quoreladm_test only when the stand-in's library is linked in (the build
// defines QUOREL_WITH_SIM_QUORELD then); otherwise this file is empty.
#ifdef QUOREL_WITH_SIM_QUORELD

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "quoreladm/quoreladm.h"
#include "sim/quoreld/quoreld.h"

namespace quorel::quoreladm {
namespace {

using namespace std::chrono_literals;
namespace sq = quorel::sim::quoreld;

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

constexpr std::string_view kSecret = "s3cret\n";

class SimQuoreld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<NullWriter>(), log::kError); }

  void SetUp() override { start(sq::Options{}); }

  void start(sq::Options o) {
    if (!o.secret) o.secret = std::string(kSecret);
    srv_ = std::make_unique<sq::Server>(o);
    Error e = srv_->Start();
    ASSERT_FALSE(e) << e.Text();
  }

  Quoreladm client(std::string secret = std::string(kSecret)) {
    Quoreladm adm("localhost", srv_->Port(), std::move(secret));
    EXPECT_FALSE(adm.Init());
    return adm;
  }

  std::string noConnection() const {
    return Sprintf("No Quorel admin interface connection available (127.0.0.1:%d), is quorel running?",
                   srv_->Port());
  }

  std::unique_ptr<sq::Server> srv_;
};

TEST_F(SimQuoreld, CommandsRoundTrip) {
  Quoreladm adm = client();
  auto [ping, e1] = adm.Exec("ping", "", 0s);
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(ping.StatusCode, 200);
  ASSERT_FALSE(ping.Payload.empty());
  EXPECT_EQ(ping.Payload.back(), '\n');

  auto [banner, e2] = adm.Exec("banner", "", 2s);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_NE(banner.Payload.find("quorel-"), std::string::npos) << banner.Payload;

  // A status other than 200 is an answer, not an error.
  auto [bad, e3] = adm.Exec("no.such.command", "", 2s);
  EXPECT_FALSE(e3) << e3.Text();
  EXPECT_NE(bad.StatusCode, 200);

  std::vector<std::string> lines = srv_->JournalLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ping "), lines.end());  // the blank goes out
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("auth ", 0) == 0; }),
            3);
}

TEST_F(SimQuoreld, Secrets) {
  // The secret file's final newline is part of the secret.
  for (std::string wrong : {std::string("s3cret"), std::string("other\n")}) {
    Quoreladm adm = client(wrong);
    auto [resp, err] = adm.Exec("ping", "", 2s);
    EXPECT_EQ(resp.StatusCode, 400);
    EXPECT_EQ(err.Text(), noConnection());
  }
  std::vector<std::string> lines = srv_->JournalLines();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "ping "), lines.end());
}

TEST_F(SimQuoreld, Truncated) {
  srv_.reset();
  sq::Options o;
  o.cliLimit = 300;  // room for the greeting and the banner after "auth"
  start(o);
  Quoreladm adm = client();
  auto [resp, err] = adm.Exec("help", "", 2s);
  EXPECT_EQ(resp.StatusCode, 201);
  EXPECT_EQ(resp.Payload, "");
  EXPECT_EQ(err.Text(), "CLI response is truncated, consider increasing the cli_limit parameter value");
}

TEST_F(SimQuoreld, Faults) {
  Quoreladm adm = client();
  struct Case {
    const char* name;
    sq::Fault fault;
    Duration timeout;
    int status;       // -1: not checked
    std::string err;  // a part of the error text
  } cases[] = {
      {"silence", {.command = "ping", .action = sq::FaultAction::Silence}, 200ms, 0, "i/o timeout"},
      {"cut", {.command = "ping", .action = sq::FaultAction::Cut, .status = 200, .body = "PONG 1234567890"}, 2s, 200,
       "unexpected EOF"},
      {"bad header", {.command = "ping", .action = sq::FaultAction::BadHeader}, 2s, -1, "CLI response header"},
      {"close", {.command = "ping", .action = sq::FaultAction::Close}, 2s, 0, "EOF"},
      {"greeting not 107", {.command = std::string(sq::kGreeting), .status = 200, .body = "welcome"}, 2s, 400,
       noConnection()},
      {"auth refused", {.command = "auth", .status = 107, .body = "nope"}, 2s, 400, noConnection()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->SetFaults({c.fault});
    auto [resp, err] = adm.Exec("ping", "", c.timeout);
    if (c.status >= 0) {
      EXPECT_EQ(resp.StatusCode, c.status);
    }
    EXPECT_EQ(resp.Payload, "");
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
  }
  srv_->ClearFaults();
  EXPECT_FALSE(adm.Exec("ping", "", 2s).Err);
}

TEST_F(SimQuoreld, LineOverTheServersLimitFailsAtOnce) {
  // The server stops reading a line past its limit; the client, still
  // writing, must learn it from the connection rather than from its timeout.
  Quoreladm adm = client();
  auto [resp, err] = adm.Exec("qcl.use", std::string(16 << 20, 'a'), 60s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("i/o timeout"), std::string::npos) << err.Text();
  EXPECT_EQ(resp.Payload, "");
  // The server goes on serving.
  EXPECT_FALSE(adm.Exec("ping", "", 2s).Err);
}

TEST_F(SimQuoreld, OneCommandAtATime) {
  // The first command's answer is held back; a second connection opened
  // meanwhile would show up in the journal between its lines.
  srv_->SetFaults({{.command = "*", .match = "qcl.list", .times = 1, .delay = 150ms, .action = sq::FaultAction::Pass}});
  Quoreladm a = client();
  Quoreladm b = client();
  std::thread t1([&] { EXPECT_FALSE(a.Exec("qcl.list", "-j", 2s).Err); });
  std::thread t2([&] { EXPECT_FALSE(b.Exec("qcl.list", "", 2s).Err); });
  t1.join();
  t2.join();
  std::vector<sq::JournalEntry> j = srv_->Journal();
  ASSERT_EQ(j.size(), 4u);  // auth and command, twice
  EXPECT_EQ(j[0].connection, j[1].connection);
  EXPECT_EQ(j[2].connection, j[3].connection);
  EXPECT_NE(j[1].connection, j[2].connection);
}

}  // namespace
}  // namespace quorel::quoreladm

#endif  // QUOREL_WITH_SIM_QUORELD
