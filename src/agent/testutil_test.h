// The agent on a real bus in the tests: one nats-server per test suite, and
// per test a client connection handed to the agent with the subjects of an
// agent id, plus a subscription on that connection to what the test reads.
//
//   static void SetUpTestSuite() { bus_.Start(); }
//   static void TearDownTestSuite() { bus_.Stop(); }
//   void SetUp() override {
//     if (bus_.error) GTEST_SKIP() << bus_.error.Text();
//     ASSERT_NO_FATAL_FAILURE(tap_.Attach(a_, bus_.URL(), "x-test", "12-edge1"));
//     ASSERT_NO_FATAL_FAILURE(tap_.Subscribe(a_.identity.Subjects()->AgentStatsUpdate()));
//   }
//   void TearDown() override { tap_.Detach(a_); }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent/agent.h"
#include "qnats/options.h"
#include "qnats/subject.h"
#include "qnats/testoptions_test.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"

namespace quorel::agent::testing {

// The nats-server of a test suite; error tells why it did not start.
struct SuiteBus {
  void Start() {
    server = std::make_unique<qnats::testing::NatsServer>();
    error = server->Start();
  }
  void Stop() { server.reset(); }
  std::string URL() const { return server->URL(); }

  std::unique_ptr<qnats::testing::NatsServer> server;
  Error error;
};

// The agent's connection and the test's subscription on it.
class AgentTap {
 public:
  // Connects to url as the named client and gives a the subjects of the
  // agent id and the connection.
  void Attach(Agent& a, const std::string& url, std::string_view client, std::string_view id) {
    using namespace std::chrono_literals;
    auto opts = qnats::testing::TestClientOpts(client);
    auto c = qnats::Connect(url, opts.Opts);
    ASSERT_TRUE(c) << c.error().Text();
    nc = *c;
    auto gen = qnats::New("agent", id);
    ASSERT_TRUE(gen);
    a.identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*gen));
    a.bus.SetConnection(nc);
  }

  // Subscribes to the subject that Published reads.
  void Subscribe(std::string subject) {
    auto s = nc->SubSync(subject);
    ASSERT_TRUE(s) << s.error().Text();
    sub = *s;
    subject_ = std::move(subject);
  }

  // The bodies published on the subject so far: a closing message sent after
  // them on the same connection marks the end.
  std::vector<std::string> Published() {
    using namespace std::chrono_literals;
    EXPECT_FALSE(nc->Publish(subject_, std::string_view("end")));
    std::vector<std::string> out;
    for (;;) {
      auto m = sub->NextMsg(5s);
      if (!m) {
        ADD_FAILURE() << m.error().Text();
        return out;
      }
      if (m->Data == "end") return out;
      out.push_back(m->Data);
    }
  }

  // Takes the connection from a and closes it.
  void Detach(Agent& a) {
    sub.reset();
    a.bus.SetConnection(nullptr);
    nc.reset();
  }

  std::shared_ptr<qnats::NatsWrapper> nc;
  std::shared_ptr<qnats::NatsSubHelper> sub;

 private:
  std::string subject_;
};

}  // namespace quorel::agent::testing
