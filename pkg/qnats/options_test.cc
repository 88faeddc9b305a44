#include "qnats/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qnats/internal.h"

namespace quorel::qnats {
namespace {

using namespace std::chrono_literals;

TEST(HidePassword, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://user:secret@host:4222", "nats://user:[hidden]@host:4222"},
      {"tls://user:secret@host:4222", "tls:[hidden]@host:4222"},
      {"user:secret@host:4222", "user:[hidden]@host:4222"},
      // a token only: the scheme's colon stays, the "//" goes with it
      {"nats://s3cret@host:4222", "nats:[hidden]@host:4222"},
      // a token without a scheme
      {"tok@host:4222", "[hidden]@host:4222"},
      // "@" inside the password: masked up to the last "@"
      {"nats://user:p@ss@host:4222", "nats://user:[hidden]@host:4222"},
      {"nats://to@ken@host:4222", "nats:[hidden]@host:4222"},
      // "," inside the password or token does not split the list
      {"nats://user:pa,ss@host:4222", "nats://user:[hidden]@host:4222"},
      {"nats://user:a,b,c@host:4222", "nats://user:[hidden]@host:4222"},
      {"nats://to,ken@host:4222", "nats:[hidden]@host:4222"},
      {"nats://user:pa,ss@host:4222,nats://other:4222", "nats://user:[hidden]@host:4222,nats://other:4222"},
      // lists: every URL masked, commas kept, empty inner items kept,
      // trailing commas dropped
      {"nats://a:pa@h1:4222,nats://b:pb@h2:4222", "nats://a:[hidden]@h1:4222,nats://b:[hidden]@h2:4222"},
      {"nats://h1:4222,nats://b:pb@h2:4222", "nats://h1:4222,nats://b:[hidden]@h2:4222"},
      {"nats://h1:4222,,nats://h2:4222", "nats://h1:4222,,nats://h2:4222"},
      {"nats://a:pa@h1:4222,,,", "nats://a:[hidden]@h1:4222"},
      {",,", ""},
      {"h1:4222,h2:4222", "h1:4222,h2:4222"},
      // no credential at all
      {"@host:4222", "@host:4222"},
      {"connection lost", "connection lost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HidePassword(c.in), c.want) << "input: " << c.in;
  }
}

TEST(ClientName, HostAndPid) {
  EXPECT_EQ(ClientName("agent-edge1", std::string("web1"), 4242), "agent-edge1-web1-4242");
  EXPECT_EQ(ClientName("agent-edge1", std::nullopt, 4242), "agent-edge1-4242");
}

std::vector<std::string> Names(const Options& o) {
  std::vector<std::string> out;
  for (const auto& op : o) out.push_back(op.Name);
  return out;
}

TEST(ClientOpts, OptionList) {
  const std::vector<std::string> tail = {"max-reconnect",      "reconnect-wait",    "timeout",
                                         "ping-interval",      "max-pings-out",     "disconnect-handler",
                                         "connect-handler",    "reconnect-handler", "closed-handler",
                                         "error-handler",      "inbox-prefix"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string ca, cert, key, token;
    bool insecure;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", "", "", "", false, with({"name"})},
      {"ca.pem", "", "", "", false, with({"name", "root-cas"})},
      {"", "", "", "", true, with({"name", "insecure-tls"})},
      {"ca.pem", "c.pem", "k.pem", "tok", true, with({"name", "root-cas", "client-cert", "insecure-tls", "token"})},
      // only one of certificate and key: no certificate option, no error
      {"", "c.pem", "", "", false, with({"name"})},
      {"", "", "k.pem", "", false, with({"name"})},
  };
  for (const auto& c : cases) {
    auto r = ClientOpts(2s, 1s, 2min, c.ca, c.cert, c.key, c.token, "agent-edge1", c.insecure, 2);
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_EQ(Names(r.Opts), c.want) << c.ca << "|" << c.cert << "|" << c.key << "|" << c.token;
    EXPECT_TRUE(r.Name.starts_with("agent-edge1-")) << r.Name;
    EXPECT_TRUE(r.Name.ends_with("-" + std::to_string(getpid()))) << r.Name;
  }
}

TEST(ClientOpts, ZeroDurationsRefusedInOrder) {
  struct Case {
    Duration timeout, wait, ping;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0s, 0s, 0s, "time between reconnects cannot be 0"},
      {0s, 1s, 0s, "ping interval cannot be 0"},
      {0s, 1s, 1s, "connect timeout cannot be 0"},
      // only zero is refused
      {-1s, 1ns, 1ns, ""},
  };
  for (const auto& c : cases) {
    auto r = ClientOpts(c.timeout, c.wait, c.ping, "", "", "", "tok", "p", false, 2);
    EXPECT_EQ(r.Err.Text(), c.want);
    if (!c.want.empty()) {
      // the list built so far comes back with the error
      EXPECT_EQ(Names(r.Opts), (std::vector<std::string>{"name", "token"}));
    }
  }
}

TEST(Internal, MillisAndLocation) {
  EXPECT_EQ(internal::Millis(1500us), 2);
  EXPECT_EQ(internal::Millis(2s), 2000);
  EXPECT_EQ(internal::Millis(1ns), 1);
  EXPECT_EQ(internal::StripLocation("(conn.c:2088): No server available"), "No server available");
  EXPECT_EQ(internal::StripLocation("(plain) text"), "(plain) text");
}

}  // namespace
}  // namespace quorel::qnats
