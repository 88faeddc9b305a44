// Invalidations against the cache-server stand-in's HTTP side (plain and
// TLS) with the replies read back from a real nats-server.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/certs/testcert_test.h"
#include "agent/invalidate/client.h"
#include "agent/options_test.h"
#include "agent/qadm/testutil_test.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "ds/request.h"
#include "log/log.h"
#include "qnats/options.h"
#include "qnats/testoptions_test.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"
#include "sim/quoreld/http.h"

namespace quorel::agent::invalidate {
namespace {

using namespace std::chrono_literals;
namespace sq = quorel::sim::quoreld;
using qadm::testing::CountLogs;

constexpr std::string_view kUserAgent = "Quorel Controller/7.6.0";

using quorel::agent::testing::SetOpt;

ds::Invalidation Inv(std::vector<std::string> domains, std::vector<std::string> paths, int64_t id = 42) {
  ds::Invalidation inv;
  inv.ID = id;
  inv.Method = "GET";
  inv.Domains.emplace();
  for (auto& d : domains) inv.Domains->push_back(ds::Domain{.FQDN = d});
  inv.Paths = std::move(paths);
  return inv;
}

// Descriptors open in this process.
size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sockets of this process connected to port on this machine (the client's
// ends, not the stand-in's).
size_t SocketsTo(uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // titles
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos || std::stoul(remote.substr(colon + 1), nullptr, 16) != port) continue;
      if (inode != "0") inodes.insert("socket:[" + inode + "]");
    }
  }
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && inodes.contains(target.string())) ++n;
  }
  return n;
}

// Threads of this process.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class InvalidationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug);
    nats_ = new qnats::testing::NatsServer();
    natsError_ = nats_->Start();
    dir_ = new qnats::testing::TempDir();
    // a.example.com's certificate, which the tests' bundle trusts.
    auto cert = testing::MakeCert({.CommonName = "a.example.com", .DNSNames = {"a.example.com"}});
    certFile_ = dir_->Write("cert.pem", cert.CertPEM);
    keyFile_ = dir_->Write("key.pem", cert.KeyPEM);
  }
  static void TearDownTestSuite() {
    delete nats_;
    delete dir_;
  }

  void SetUp() override {
    if (natsError_) GTEST_SKIP() << natsError_.Text();
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    http_ = std::make_unique<sq::HTTPServer>(sq::HTTPOptions{.certFile = certFile_, .keyFile = keyFile_});
    ASSERT_FALSE(http_->Start());
    SetOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
    SetOpt(args::flag::kQuorelInvalidationHost, args::Value::OfString("127.0.0.1"));
    SetOpt(args::flag::kQuorelInvalidationPort, args::Value::OfInt(http_->Port()));
    a_ = std::make_unique<Agent>();
    a_->identity.SetPrivateKeyAndID(std::vector<uint8_t>(32, 7), 12);
    a_->SetupInvalidationPool(4);
    auto opts = qnats::testing::TestClientOpts("invalidate-test");
    auto c = qnats::Connect(nats_->URL(), opts.Opts);
    ASSERT_TRUE(c) << c.error().Text();
    nc_ = *c;
    a_->bus.SetConnection(nc_);
    auto sub = nc_->SubSync("reply.inv");
    ASSERT_TRUE(sub) << sub.error().Text();
    sub_ = *sub;
  }
  void TearDown() override {
    if (natsError_) return;
    a_.reset();
    sub_.reset();
    nc_.reset();
    http_->Stop();
  }

  void useTLS(bool verify, bool trusted) {
    SetOpt(args::flag::kQuorelInvalidationPort, args::Value::OfInt(http_->TLSPort()));
    SetOpt(args::flag::kQuorelInvalidationTls, args::Value::OfBool(true));
    SetOpt(args::flag::kQuorelInvalidationTlsVerify, args::Value::OfBool(verify));
    a_->invalidationPool.caFile = trusted ? certFile_ : std::string();  // the system's
  }

  // The reply published on the reply subject, as text.
  std::string replyText() {
    auto m = sub_->NextMsg(10s);
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      return {};
    }
    return m->Data;
  }
  ds::InvalidationResponse reply() {
    ds::InvalidationResponse r;
    const std::string text = replyText();
    Error e = ds::FromJSON(text, r);
    EXPECT_FALSE(e) << e.Text() << ": " << text;
    return r;
  }

  // Whether the root program lock could be taken for writing just now.
  bool rootLockFree() NO_THREAD_SAFETY_ANALYSIS {
    if (!a_->rootQCLMutex.try_lock()) return false;
    a_->rootQCLMutex.unlock();
    return true;
  }

  // Runs the invalidation on this thread and returns its reply; the root
  // program lock is free again afterwards.
  ds::InvalidationResponse run(const ds::Invalidation& inv) {
    a_->DoInvalidation("cache.invalidation", "reply.inv", inv);
    EXPECT_TRUE(rootLockFree());
    return reply();
  }

  static std::vector<ds::InvalidationError> errorsOf(const ds::InvalidationResponse& r) {
    EXPECT_TRUE(r.Errors.has_value());
    return r.Errors.value_or(std::vector<ds::InvalidationError>{});
  }

  inline static qnats::testing::NatsServer* nats_ = nullptr;
  inline static Error natsError_;
  inline static qnats::testing::TempDir* dir_ = nullptr;
  inline static std::string certFile_, keyFile_;
  std::unique_ptr<sq::HTTPServer> http_;
  std::unique_ptr<Agent> a_;
  std::shared_ptr<qnats::NatsWrapper> nc_;
  std::shared_ptr<qnats::NatsSubHelper> sub_;
};

TEST_F(InvalidationTest, OneRequestWithAndWithoutCount) {
  struct Case {
    std::string method;
    std::optional<std::string> header;
    std::string wantMethod;
    int64_t wantCount;  // -1: no entry in Errors
    bool warned;
  } cases[] = {
      {"GET", std::nullopt, "GET", -1, false}, {"", "5", "GET", 5, false},        {"PURGE", " 7 ", "PURGE", 7, false},
      {"HEAD", "0", "HEAD", 0, false},         {"BAN", "many", "BAN", 0, true}, {"GET", "", "GET", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.header.value_or("(none)"));
    qadm::testing::ResetLogs();
    http_->ClearRequests();
    http_->Script("/obj", {.status = 200, .invalidated = c.header});
    auto inv = Inv({"a.example.com"}, {"/obj?x=1&y=%20"});
    inv.Method = c.method;
    auto r = run(inv);
    EXPECT_EQ(r.AgentName, "edge1");
    EXPECT_EQ(r.AgentSubject, "12-edge1");
    EXPECT_TRUE(r.DomainFound);
    auto errors = errorsOf(r);
    if (c.wantCount < 0) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].ObjectsInvalidated, c.wantCount);
      EXPECT_EQ(errors[0].StatusCode, 200);
      EXPECT_EQ(errors[0].InvalidationID, 42);
      EXPECT_EQ(errors[0].AgentName, "edge1");
      EXPECT_EQ(errors[0].Host, "a.example.com");
      EXPECT_EQ(errors[0].Path, "/obj");
      EXPECT_EQ(errors[0].Error, "");
    }
    EXPECT_EQ(CountLogs(log::kWarning,
                        "Invalidation header X-Invalidated-Objects did not return an integer, returned: many") > 0,
              c.warned);
    auto reqs = http_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.wantMethod);
    EXPECT_EQ(reqs[0].target, "/obj?x=1&y=%20");
    EXPECT_EQ(reqs[0].host, "a.example.com");
    EXPECT_EQ(reqs[0].userAgent, kUserAgent);
    EXPECT_FALSE(reqs[0].tls);
  }
}

TEST_F(InvalidationTest, TLSWithTheDomainAsServerName) {
  struct Case {
    std::string domain;
    bool verify, trusted, ok;
  } cases[] = {
      {"a.example.com", true, true, true},    // trusted and named
      {"a.example.com", false, false, true},  // any certificate
      {"a.example.com", true, false, false},  // not trusted
      {"b.example.com", true, true, false},   // another name
      {"b.example.com", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + (c.verify ? " verify" : " no-verify") + (c.trusted ? " trusted" : ""));
    http_->ClearRequests();
    http_->Script("/t", {.status = 200, .invalidated = "1"});
    useTLS(c.verify, c.trusted);
    auto errors = errorsOf(run(Inv({c.domain}, {"/t"})));
    ASSERT_EQ(errors.size(), 1u);
    if (c.ok) {
      EXPECT_EQ(errors[0].StatusCode, 200) << errors[0].Error;
      EXPECT_EQ(errors[0].ObjectsInvalidated, 1);
      auto reqs = http_->Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_TRUE(reqs[0].tls);
      EXPECT_EQ(reqs[0].sni, c.domain);
      EXPECT_EQ(reqs[0].host, c.domain);
    } else {
      EXPECT_EQ(errors[0].StatusCode, 0);
      EXPECT_NE(errors[0].Error, "");
      EXPECT_EQ(errors[0].ObjectsInvalidated, -1);
      EXPECT_TRUE(http_->Requests().empty());
    }
  }
}

TEST_F(InvalidationTest, TwoDomainsByThreePathsWithFailures) {
  http_->Script("/a", {.status = 200, .invalidated = "4"});
  http_->Script("/b", {.status = 503});
  http_->Script("/c", {.close = true});
  http_->Script("/d", {.status = 301});  // redirects are not followed
  auto errors = errorsOf(run(Inv({"a.example.com", "b.example.com"}, {"/a", "/b", "/c", "/d"}, 0)));
  // Six failures in the order they came (one worker: list order), then the
  // totals of both domains' "/a".
  ASSERT_EQ(errors.size(), 7u);
  std::vector<std::pair<std::string, std::string>> failed;
  for (size_t i = 0; i < 6; ++i) {
    failed.emplace_back(errors[i].Host, errors[i].Path);
    EXPECT_EQ(errors[i].ObjectsInvalidated, -1);
    if (errors[i].Path == "/c") {
      EXPECT_EQ(errors[i].StatusCode, 0);
      EXPECT_NE(errors[i].Error, "");
    } else {
      EXPECT_EQ(errors[i].StatusCode, errors[i].Path == "/b" ? 503 : 301);
      EXPECT_EQ(errors[i].Error, "");
    }
  }
  EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{{"a.example.com", "/b"},
                                                                      {"a.example.com", "/c"},
                                                                      {"a.example.com", "/d"},
                                                                      {"b.example.com", "/b"},
                                                                      {"b.example.com", "/c"},
                                                                      {"b.example.com", "/d"}}));
  EXPECT_EQ(errors[6].StatusCode, 200);
  EXPECT_EQ(errors[6].ObjectsInvalidated, 8);
  EXPECT_EQ(errors[6].Host, "a.example.com");
  EXPECT_EQ(errors[6].Path, "/a");
  EXPECT_EQ(errors[6].InvalidationID, 0);
  // Each path once; a request whose reused connection closed without an
  // answer may be sent once more on a fresh one.
  std::map<std::pair<std::string, std::string>, int> got;
  for (const auto& r : http_->Requests()) ++got[{r.host, r.target}];
  ASSERT_EQ(got.size(), 8u);
  for (const auto& [key, count] : got) EXPECT_EQ(count, key.second == "/c" ? count : 1) << key.second;
  EXPECT_EQ(http_->MaxInFlight(), 1u);
}

TEST_F(InvalidationTest, WildcardDomainOverPlainHTTP) {
  http_->Script("/w", {.status = 200, .invalidated = "2"});
  auto errors = errorsOf(run(Inv({"*.example.com"}, {"/w"})));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].StatusCode, 200) << errors[0].Error;
  EXPECT_EQ(errors[0].Host, "*.example.com");
  auto reqs = http_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].host, "*.example.com");
}

TEST_F(InvalidationTest, CountsAddedUp) {
  http_->Script("/3", {.status = 200, .invalidated = "3"});
  http_->Script("/4", {.status = 200, .invalidated = "4"});
  http_->Script("/5", {.status = 200, .invalidated = "5"});
  http_->Script("/none", {.status = 200});
  auto errors = errorsOf(run(Inv({"a.example.com"}, {"/none", "/3", "/4", "/5"}, 0)));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].ObjectsInvalidated, 12);
  EXPECT_EQ(errors[0].Path, "/3");
  EXPECT_EQ(errors[0].InvalidationID, 0);

  // Successes without the header give no totals entry at all.
  EXPECT_TRUE(errorsOf(run(Inv({"a.example.com"}, {"/none", "/none"}))).empty());
}

TEST_F(InvalidationTest, ThousandRequestsPerWorker) {
  std::vector<std::string> paths;
  for (int i = 0; i < 2500; ++i) paths.push_back("/p" + std::to_string(i));
  http_->Script("*", {.status = 200, .invalidated = "1"});
  // Every request waits until three are in flight at once.
  http_->HoldUntil(3, 60s);
  auto errors = errorsOf(run(Inv({"a.example.com"}, paths)));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].ObjectsInvalidated, 2500);
  EXPECT_EQ(http_->MaxInFlight(), 3u);
  // Three connections at most, shared by the three lanes; each lane sends
  // its slice of a thousand in list order.
  EXPECT_LE(http_->Connections(), 3u);
  std::map<size_t, std::vector<size_t>> bySlice;
  for (const auto& r : http_->Requests()) {
    const size_t i = std::stoul(r.target.substr(2));
    bySlice[i / 1000].push_back(i);
  }
  ASSERT_EQ(bySlice.size(), 3u);
  for (const auto& [slice, got] : bySlice) {
    std::vector<size_t> want(slice == 2 ? 500 : 1000);
    for (size_t i = 0; i < want.size(); ++i) want[i] = slice * 1000 + i;
    EXPECT_EQ(got, want) << "slice " << slice;
  }
}

// Idle connections stay watched for their next request; ones the server
// closed meanwhile are given up and replaced, and nothing waits on them.
TEST_F(InvalidationTest, ConnectionsClosedWhileIdleAreReplaced) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) paths.push_back("/p" + std::to_string(i));
  const auto inv = Inv({"a.example.com"}, paths);
  auto counted = [&] {
    auto errors = errorsOf(run(inv));
    return errors.size() == 1 ? errors[0].ObjectsInvalidated : -1;
  };
  http_->Script("*", {.status = 200, .invalidated = "1"});
  ASSERT_EQ(counted(), 3000);
  // The same listener anew: the engine's three connections were closed by
  // the server while they were idle.
  const uint16_t port = http_->Port();
  http_->Stop();
  http_ = std::make_unique<sq::HTTPServer>(sq::HTTPOptions{.port = port});
  ASSERT_FALSE(http_->Start());
  http_->Script("*", {.status = 200, .invalidated = "1"});
  EXPECT_EQ(counted(), 3000);
  EXPECT_EQ(http_->RequestCount(), 3000u);
  EXPECT_LE(http_->Connections(), 3u);
  // And they are reused again.
  EXPECT_EQ(counted(), 3000);
  EXPECT_LE(http_->Connections(), 3u);
}

TEST_F(InvalidationTest, ExecuteTTLLimitsEachRequest) {
  http_->Script("/slow", {.status = 200, .delay = 60s});
  auto inv = Inv({"a.example.com"}, {"/slow"});
  inv.ExecuteTTL = ds::Duration(300ms);
  auto errors = errorsOf(run(inv));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].StatusCode, 0);
  EXPECT_NE(errors[0].Error.find("timed out"), std::string::npos) << errors[0].Error;

  // 0 and a minute both give the full limit: a one-second answer comes.
  http_->Script("/slow", {.status = 200, .invalidated = "2", .delay = 1s});
  for (auto ttl : {Duration::zero(), Duration(60s)}) {
    inv.ExecuteTTL = ds::Duration(ttl);
    auto got = errorsOf(run(inv));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].StatusCode, 200) << got[0].Error;
  }
}

TEST_F(InvalidationTest, HeadersReplaceHostAndUserAgent) {
  auto inv = Inv({"a.example.com", "b.example.com"}, {"/x"});
  inv.Headers = std::map<std::string, std::string>{{"host", "other.example.com"}, {"User-Agent", "purger"}};
  auto errors = errorsOf(run(inv));
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.Error, "Failed to aquire http client for domain other.example.com");
    EXPECT_EQ(e.Host, "other.example.com");
    EXPECT_EQ(e.StatusCode, 0);
  }
  EXPECT_TRUE(http_->Requests().empty());

  // A Host naming another domain of the record goes through that domain's
  // client.
  inv.Headers = std::map<std::string, std::string>{{"Host", "b.example.com"}, {"User-Agent", "purger"}, {"X-Tag", ""}};
  EXPECT_TRUE(errorsOf(run(inv)).empty());
  auto reqs = http_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.host, "b.example.com");
    EXPECT_EQ(r.userAgent, "purger");
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), std::pair<std::string, std::string>{"X-Tag", ""}),
              r.headers.end());
  }
}

// The record cannot frame the requests: two requests on one connection are
// answered at once, and neither carries the record's length or coding.
TEST_F(InvalidationTest, FramingHeadersOfTheRecordAreLeftOut) {
  auto inv = Inv({"a.example.com"}, {"/x", "/y"});
  inv.ExecuteTTL = ds::Duration(3s);
  inv.Headers = std::map<std::string, std::string>{
      {"content-length", "10"}, {"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}, {"X-Tag", "kept"}};
  EXPECT_TRUE(errorsOf(run(inv)).empty());
  auto reqs = http_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    for (const auto& [name, value] : r.headers) {
      EXPECT_NE(name, "content-length");
      EXPECT_NE(name, "Transfer-Encoding");
      EXPECT_NE(name, "Trailer");
    }
    EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), std::pair<std::string, std::string>{"X-Tag", "kept"}),
              r.headers.end());
  }
}

TEST_F(InvalidationTest, RequestsThatWouldSplitAreRefused) {
  struct Case {
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::string want;
    std::string domain = "a.example.com";
  } cases[] = {
      {"GET", "/a\r\nX-Evil: 1", {}, "invalid request target"},
      {"GET", "/a b", {}, "invalid request target"},
      {"GET /b", "/a", {}, "invalid method"},
      {"GET", "/a", {{"X-Tag", "v\r\nX-Evil: 1"}}, "invalid header \"X-Tag\""},
      {"GET", "/a", {{"Bad Name", "v"}}, "invalid header"},
      {"GET", "/a", {}, "invalid domain \"a.example.com@b\"", "a.example.com@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto inv = Inv({c.domain}, {c.path, "/fine"});
    inv.Method = c.method;
    inv.Headers = c.headers;
    http_->ClearRequests();
    auto errors = errorsOf(run(inv));
    ASSERT_GE(errors.size(), 1u);
    EXPECT_EQ(errors[0].StatusCode, 0);
    EXPECT_NE(errors[0].Error.find(c.want), std::string::npos) << errors[0].Error;
    for (const auto& r : http_->Requests()) EXPECT_EQ(r.target, "/fine");
    if (c.domain != "a.example.com") { EXPECT_TRUE(http_->Requests().empty()); }
  }
}

TEST_F(InvalidationTest, RootProgramWaitsForARunningInvalidation) {
  http_->HoldUntil(2, 60s);  // holds the one request until released
  std::thread t([&] { a_->DoInvalidation("cache.invalidation", "reply.inv", Inv({"a.example.com"}, {"/held"})); });
  ASSERT_TRUE(http_->WaitRequests(1, 30s));
  EXPECT_FALSE(rootLockFree());
  http_->HoldUntil(0, 0ms);
  t.join();
  EXPECT_TRUE(errorsOf(reply()).empty());
  EXPECT_TRUE(rootLockFree());
}

TEST_F(InvalidationTest, BasicInvalidationOnlyForADeployedFirstDomain) {
  a_->health.SetDeployedDomains({{"b.example.com", true}, {"*.wild.example.com", true}});
  struct Case {
    std::vector<std::string> domains;
    bool found;
  } cases[] = {
      {{"a.example.com", "b.example.com"}, false},
      {{}, false},
      {{"b.example.com", "a.example.com"}, true},
      {{"x.wild.example.com"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domains.empty() ? "(none)" : c.domains[0]);
    http_->ClearRequests();
    a_->BasicInvalidation("invalidationbasic.sync", "reply.inv", Inv(c.domains, {"/x"}));
    const std::string text = replyText();
    ds::InvalidationResponse r;
    ASSERT_FALSE(ds::FromJSON(text, r));
    EXPECT_EQ(r.DomainFound, c.found);
    EXPECT_EQ(r.AgentSubject, "12-edge1");
    if (!c.found) {
      EXPECT_NE(text.find("\"errors\":null"), std::string::npos) << text;
      EXPECT_TRUE(http_->Requests().empty());
    } else {
      EXPECT_TRUE(errorsOf(r).empty());
      EXPECT_EQ(http_->Requests().size(), c.domains.size());
    }
  }
  // Without domains the full handler answers as found, with nothing sent.
  auto r = run(Inv({}, {"/x"}));
  EXPECT_TRUE(r.DomainFound);
  EXPECT_TRUE(errorsOf(r).empty());
}

TEST_F(InvalidationTest, PoolIsFirstInFirstOutAndGrowsWhenEmpty) {
  std::vector<Client*> before;
  for (auto& c : a_->invalidationPool.clients) before.push_back(c.get());
  ASSERT_EQ(before.size(), 4u);
  run(Inv({"a.example.com"}, {"/x"}));
  std::vector<Client*> after;
  for (auto& c : a_->invalidationPool.clients) after.push_back(c.get());
  EXPECT_EQ(after, (std::vector<Client*>{before[1], before[2], before[3], before[0]}));

  // Six domains with four clients: two made, and kept.
  auto errors = errorsOf(run(Inv({"a1", "a2", "a3", "a4", "a5", "a6"}, {"/x"})));
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(a_->invalidationPool.clients.size(), 6u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(a_->invalidationPool.clients[i].get(), after[i]);
  EXPECT_EQ(http_->Requests().size(), 7u);
}

// However many domains, the connections held for invalidations stay a few:
// over plain HTTP the domains share them, over TLS (a connection per server
// name) the engine closes one before it keeps another; and they stay few
// over a second invalidation of other domains.
TEST_F(InvalidationTest, DescriptorsStayBoundedWhateverTheDomains) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    if (tls) useTLS(false, false);
    const uint16_t port = tls ? http_->TLSPort() : http_->Port();
    const size_t before = OpenFds();
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> domains;
      for (int i = 0; i < 400; ++i) domains.push_back(Sprintf("d%d-%d.example.com", i, round));
      http_->ClearRequests();
      EXPECT_TRUE(errorsOf(run(Inv(domains, {"/x"}))).empty());
      EXPECT_EQ(http_->Requests().size(), 400u);
      EXPECT_LE(SocketsTo(port), invalidate::kLanes);
    }
    if (!tls) {
      // Both ends of each connection are in this process, and the domains
      // shared the connections.
      EXPECT_LE(http_->Connections(), invalidate::kLanes);
      EXPECT_LE(OpenFds(), before + 2 * invalidate::kLanes + 4);
    }
  }
}

TEST_F(InvalidationTest, IdleEnginesAreClosed) {
  Engines engines(2, std::chrono::milliseconds(0));
  Client c;
  c.Configure({.dial = Sprintf("127.0.0.1:%d", http_->Port()), .serverName = "a.example.com", .limit = 5s});
  Request req;
  req.target = "/idle";
  req.scheme = "http";
  {
    Handles h(engines);
    EXPECT_EQ(Perform(h, c, req, 5s).status, 200);
    EXPECT_EQ(SocketsTo(http_->Port()), 1u);
  }
  EXPECT_TRUE(engines.WaitCountAtMost(0, 30s));
  EXPECT_EQ(SocketsTo(http_->Port()), 0u);
}

// A large record is sent by a fixed number of lanes, on the handler's
// thread and, with a second engine free, one thread more: no thread per
// thousand requests, a few requests in flight.
TEST_F(InvalidationTest, ThreadsAndRequestsInFlightBoundedForALargeRecord) {
  std::vector<std::string> domains, paths;
  for (int i = 0; i < 20; ++i) domains.push_back(Sprintf("d%d.example.com", i));
  for (int i = 0; i < 1000; ++i) paths.push_back(Sprintf("/p%d", i));
  http_->SetRecording(false);
  http_->Script("*", {.status = 200, .invalidated = "1"});
  // Every request waits: the lanes are all in flight at once.
  http_->HoldUntil(invalidate::kLanes + 1, 120s);
  const size_t before = Threads();
  std::thread t([&] { a_->DoInvalidation("cache.invalidation", "reply.inv", Inv(domains, paths)); });
  ASSERT_TRUE(http_->WaitRequests(invalidate::kLanes, 60s));
  // The handler's thread and the second engine's, the stand-in's thread
  // per connection, the engines' idle closer.
  EXPECT_LE(Threads(), before + 2 + invalidate::kLanes + 1);
  http_->HoldUntil(0, 0ms);
  t.join();
  auto errors = errorsOf(reply());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].ObjectsInvalidated, 20000);
  EXPECT_EQ(http_->RequestCount(), 20000u);
  EXPECT_LE(http_->MaxInFlight(), invalidate::kLanes);
}

// More failures than one bus message holds: the reply lists the first ones
// and says how many failed, within the bus's limit.
// A large record takes a second engine when one is free, and does without
// when none is; either way its lanes stay as many.
TEST_F(InvalidationTest, ALargeRecordSpreadsOverASecondFreeEngine) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4000; ++i) paths.push_back("/p" + std::to_string(i));
  const auto inv = Inv({"a.example.com"}, paths);
  http_->SetRecording(false);
  http_->Script("*", {.status = 200, .invalidated = "1"});
  Engines& engines = a_->invalidationPool.engines;
  auto counted = [&] {
    auto errors = errorsOf(run(inv));
    return errors.size() == 1 ? errors[0].ObjectsInvalidated : -1;
  };
  // Four lanes, all in flight at once, over two engines.
  http_->HoldUntil(4, 60s);
  EXPECT_EQ(counted(), 4000);
  EXPECT_EQ(http_->MaxInFlight(), 4u);
  EXPECT_EQ(engines.Count(), 2u);
  // Every engine but one held elsewhere: the record runs on that one alone.
  std::vector<std::unique_ptr<Handles>> held;
  for (size_t i = 0; i + 1 < invalidate::kEngines; ++i) held.push_back(std::make_unique<Handles>(engines));
  http_->ClearRequests();
  http_->HoldUntil(4, 60s);
  EXPECT_EQ(counted(), 4000);
  EXPECT_EQ(http_->MaxInFlight(), 4u);
  EXPECT_EQ(engines.Count(), invalidate::kEngines);
}

TEST_F(InvalidationTest, ReplyOverTheBusLimitIsCut) {
  const size_t maxPayload = static_cast<size_t>(nc_->MaxPayload());
  struct Case {
    size_t domains, paths;
  } cases[] = {{1, 20000}, {1500, 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d x %d", c.domains, c.paths));
    std::vector<std::string> domains, paths;
    for (size_t i = 0; i < c.domains; ++i) domains.push_back(Sprintf("d%d.example.com", i));
    for (size_t i = 0; i < c.paths; ++i) paths.push_back(Sprintf("/objects/%d", i));
    auto inv = Inv(domains, paths);
    // Every request fails at once: no client for that host.
    inv.Headers = std::map<std::string, std::string>{{"Host", "elsewhere.example.com"}};
    a_->DoInvalidation("cache.invalidation", "reply.inv", inv);
    const std::string text = replyText();
    EXPECT_LE(text.size(), maxPayload);
    ds::InvalidationResponse r;
    ASSERT_FALSE(ds::FromJSON(text, r));
    auto errors = errorsOf(r);
    ASSERT_GE(errors.size(), 2u);
    const size_t listed = errors.size() - 1;
    EXPECT_GT(text.size() + 400, maxPayload) << "room left unused";
    for (size_t i = 0; i < listed; ++i) {
      ASSERT_EQ(errors[i].Error, "Failed to aquire http client for domain elsewhere.example.com");
      ASSERT_EQ(errors[i].Path, Sprintf("/objects/%d", i % c.paths));
    }
    const auto& last = errors.back();
    EXPECT_EQ(last.Error, Sprintf("%d of %d requests failed; the first %d are listed", c.domains * c.paths,
                                  c.domains * c.paths, listed));
    EXPECT_EQ(last.StatusCode, 0);
    EXPECT_EQ(last.ObjectsInvalidated, -1);
    EXPECT_EQ(last.InvalidationID, 42);
    EXPECT_EQ(last.AgentName, "edge1");
  }
  EXPECT_TRUE(http_->Requests().empty());
}

// Basic invalidations beyond the threads and the waiting room are answered
// at once with an error instead of held.
TEST_F(InvalidationTest, BasicInvalidationRefusedWhenTheQueueIsFull) {
  a_->health.SetDeployedDomains({{"a.example.com", true}});
  http_->HoldUntil(1000, 120s);  // nothing is answered meanwhile
  const size_t held = invalidate::kBasicThreads + invalidate::kBasicWaiting;
  for (size_t i = 0; i < held; ++i) a_->BasicInvalidation("invalidationbasic.sync", "reply.inv", Inv({"a.example.com"}, {"/x"}, 1));
  a_->BasicInvalidation("invalidationbasic.sync", "reply.inv", Inv({"a.example.com"}, {"/x"}, 7));
  auto r = reply();
  EXPECT_TRUE(r.DomainFound);
  auto errors = errorsOf(r);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].InvalidationID, 7);
  EXPECT_EQ(errors[0].Host, "a.example.com");
  EXPECT_EQ(errors[0].StatusCode, 0);
  EXPECT_EQ(errors[0].Error, "invalidation not run: too many invalidations are waiting, try again later");
  EXPECT_GT(CountLogs(log::kWarning, "invalidation 7 not run: too many basic invalidations are waiting"), 0);
  // The held ones all run once answered.
  http_->HoldUntil(0, 0ms);
  for (size_t i = 0; i < held; ++i) {
    auto got = reply();
    ASSERT_TRUE(got.DomainFound);
    ASSERT_TRUE(errorsOf(got).empty());
  }
}

TEST(BasicRunner, AFloodWaitsForTheFixedThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  bool open = false;
  BasicRunner runner(2);
  for (int i = 0; i < 6; ++i) {
    runner.Submit([&] {
      std::unique_lock<std::mutex> l(mu);
      ++started;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return started == 2; });
  EXPECT_EQ(runner.Threads(), 2u);
  EXPECT_EQ(started, 2);
  open = true;
  cv.notify_all();
  cv.wait(l, [&] { return finished == 6; });
  EXPECT_EQ(runner.Threads(), 2u);
}

// Jobs beyond the threads wait up to a number and a size in all; beyond
// either the job is refused, whatever the threads have picked up yet.
TEST(BasicRunner, TheWaitingRoomIsBounded) {
  struct Case {
    size_t threads, waiting, bytes;
    std::vector<size_t> jobs;  // the bytes of each job in turn
    std::vector<bool> want;
  } cases[] = {
      {2, 3, 1000, {0, 0, 0, 0, 0, 0, 0}, {true, true, true, true, true, false, false}},
      {1, 10, 100, {500, 60, 60, 30, 10}, {true, true, false, true, true}},
      {1, 0, 100, {0, 0}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%d threads, %d waiting, %d bytes", c.threads, c.waiting, c.bytes));
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    bool open = false;
    {
      BasicRunner runner(c.threads, c.waiting, c.bytes);
      int accepted = 0;
      for (size_t i = 0; i < c.jobs.size(); ++i) {
        const bool got = runner.Submit(
            [&] {
              std::unique_lock<std::mutex> l(mu);
              cv.wait(l, [&] { return open; });
              ++finished;
              cv.notify_all();
            },
            c.jobs[i]);
        EXPECT_EQ(got, c.want[i]) << "job " << i;
        accepted += got ? 1 : 0;
      }
      std::unique_lock<std::mutex> l(mu);
      open = true;
      cv.notify_all();
      cv.wait(l, [&] { return finished == accepted; });
    }
  }
}

}  // namespace
}  // namespace quorel::agent::invalidate
