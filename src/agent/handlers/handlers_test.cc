// The control handlers over a real nats-server, with the cache-server
// stand-in behind the admin CLI. The controller's side is the plain nats.c
// client; replies are read as JSON (gunzipped with zlib where compressed).
#include <gtest/gtest.h>
#include <httplib.h>
#include <nats/nats.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/health/healthcheck.h"
#include "agent/options_test.h"
#include "agent/qadm/qadm.h"
#include "agent/qadm/testutil_test.h"
#include "args/names.h"
#include "args/registry.h"
#include "ds/debug.h"
#include "ds/request.h"
#include "metrics/metrics.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/typed.h"
#include "qnats/wrapper.h"
#include "sim/quoreld/quoreld.h"

namespace quorel::agent {
namespace handlers_detail {
// Declared by hand to test the parser directly. The name, namespace and parameter types must stay
// those of the definition in features.cc, or the test does not link.
std::map<std::string, std::string> ParamValues(std::string_view answer);
}
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qadm::testing::CountLogs;
using qadm::testing::ResetLogs;
namespace sq = quorel::sim::quoreld;

using quorel::agent::testing::SetOpt;

// Unpacks a whole gzip body in memory. Adding 16 to the window bits makes zlib expect a gzip
// header and trailer instead of its own format.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  // Each turn refills the same buffer and appends what inflate wrote into it. Z_OK means there may
  // be more; a body that is damaged or cut short ends the loop with another code, and the check
  // for Z_STREAM_END then fails.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Gives each test an agent joined to a nats-server and a cache server, plus a second NATS
// connection that plays the controller. A test registers a handler with Sub and talks to it
// through Ask or AskJSON, so decoding, handler and reply are tested together; some call the
// handler directly where no reply is expected.
class Handlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }

  void SetUp() override {
    ResetLogs();
    // The options are reset before each test, so what one test sets does not reach the next.
    args::Registry::ResetForTest("testhost");
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/handlers-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    SetOpt(args::flag::kBaseDir, args::Value::OfString(root_));
    SetOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
    SetOpt(args::flag::kMaintenanceFile, args::Value::OfString(""));
    SetOpt(args::flag::kScoreFile, args::Value::OfString(""));
    SetOpt(args::flag::kTags, args::Value::OfString("EU,Storage"));
    // The last part of the path is the same text as the agent name set above.
    a_.baseDir = root_ + "/edge1";
    fs::create_directories(a_.baseDir);
    a_.hostname = "testhost";

    ASSERT_FALSE(bus_.Start());
    sq::Options o;
    o.secret = std::string(qadm::testing::kSecret);
    cache_ = std::make_unique<sq::Server>(o);
    ASSERT_FALSE(cache_->Start());
    a_.qadm = std::make_shared<qadm::qAdm>();
    // The CLI can be set up only now, since the cache server's port is asked for after its start.
    ASSERT_FALSE(a_.qadm->Setup(a_.baseDir, "127.0.0.1", qadm::testing::kSecret, cache_->Port()));
    auto nc = qnats::Connect(bus_.URL(), {});
    ASSERT_TRUE(nc) << nc.error().Text();
    a_.bus.SetConnection(*nc);
    // The controller gets a connection of its own, so its requests pass through the server as they
    // would from another process.
    ASSERT_EQ(natsConnection_ConnectTo(&ctl_, bus_.URL().c_str()), NATS_OK);
  }

  void TearDown() override {
    // The subscriptions go first: their callbacks capture this fixture and call into the agent,
    // and they were made on the connection that is dropped two steps below.
    subs_.subs.clear();
    natsConnection_Destroy(ctl_);
    a_.bus.SetConnection(nullptr);
    cache_->Stop();
    fs::remove_all(root_);
  }

  // Subscribes a handler of decoded T values on subject.
  template <class T, class M>
  void Sub(const std::string& subject, M method) {
    // A raw pointer: the bus holds the connection, and TearDown clears the subscriptions before it
    // lets go of it.
    subs_.nc = a_.bus.Connection().get();
    // The value is moved into the handler because some payload types, such as unique_ptr, cannot
    // be copied.
    qnats::AddPayload<T>(subs_, subject, [this, method](const std::string& s, const std::string& r, T v) {
      (a_.*method)(s, r, std::move(v));
    });
    ASSERT_FALSE(subs_.err) << subs_.err.Text();
    // The server has the subscription once the agent's connection flushed.
    ASSERT_FALSE(a_.bus.Connection()->Flush());
  }

  // The controller's request and the raw reply body.
  std::string Ask(const std::string& subject, const std::string& body, int64_t waitMs = 10000) {
    natsMsg* m = nullptr;
    // On success the caller owns the message, so it is copied out and destroyed below.
    natsStatus s = natsConnection_Request(&m, ctl_, subject.c_str(), body.data(), static_cast<int>(body.size()),
                                          waitMs);
    EXPECT_EQ(s, NATS_OK) << "no reply on " << subject;
    // This text is not valid JSON, so AskJSON reports a failure as well and does not take it for
    // an empty answer.
    if (s != NATS_OK) return "<no reply>";
    // The length is passed along because a gzipped body can hold zero bytes.
    std::string out(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    return out;
  }

  // The body is sent as JSON text, so an empty string goes out as two quote characters, not as an
  // empty message.
  json AskJSON(const std::string& subject, const json& body) {
    std::string r = Ask(subject, body.dump());
    // Parsing without exceptions lets the check below print the reply that could not be read.
    json j = json::parse(r, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r;
    return j;
  }

  std::string root_;
  Agent a_;
  qnats::testing::NatsServer bus_;
  std::unique_ptr<sq::Server> cache_;
  natsConnection* ctl_ = nullptr;
  qnats::SubscriptionSet subs_;
};

// Fills in one deployment with sources and a named certificate, asks for the record in both modes,
// and then looks at the agent's own data again to see that only the copy was stripped.
TEST_F(Handlers, DebugRecordIsGzippedAndLeavesTheDeploymentsWhole) {
  ds::QCLDeploy d;
  d.QCLGroupID = 4;
  d.MainQCL.Name = "main.qcl";
  d.MainQCL.Source = "main source";
  d.Includes = std::vector<ds::FileVersion>{{}};
  (*d.Includes)[0].Name = "inc.qcl";
  (*d.Includes)[0].Source = "include source";
  ds::Domain dom;
  dom.FQDN = "a.example.com";
  dom.Certificate.ID = 77;
  dom.Certificate.Name = "secret material holder";
  d.Domains = std::vector<ds::Domain>{dom};
  // The map key 4 comes back as the JSON key "4".
  a_.deps.DeploymentsForTest()[4] = d;
  a_.RootQCLForTest().Source = "root source";
  a_.RootQCLForTest().Name = "root_1";
  a_.deps.RootReloadsForTest() = 3;
  a_.identity.SetState(ds::NodeState::Running);
  Sub<std::string>("agent.debug", &Agent::Debug);

  std::string raw = Ask("agent.debug", "full");
  ASSERT_GE(raw.size(), 2u);
  // 0x1f is the first byte of the gzip format, so this shows the reply was really compressed.
  ASSERT_EQ(static_cast<uint8_t>(raw[0]), 0x1f);
  json full = json::parse(Gunzip(raw), nullptr, false);
  ASSERT_TRUE(full.is_object());
  const json& dep = full["deployments"]["4"];
  EXPECT_EQ(dep["MainQCL"]["source"], "");
  EXPECT_EQ(dep["MainQCL"]["name"], "main.qcl");
  EXPECT_EQ(dep["Includes"][0]["source"], "");
  EXPECT_EQ(dep["Domains"][0]["certificate"]["id"], 77);
  // With this default the check passes whether the name is left out of the JSON or is there but
  // empty.
  EXPECT_EQ(dep["Domains"][0]["certificate"].value("name", ""), "");
  EXPECT_EQ(full["rootQCL"]["source"], "root source");
  EXPECT_EQ(full["staticTags"], json({"EU", "Storage"}));
  EXPECT_EQ(full["state"], "Running");
  EXPECT_EQ(full["rootReloads"], 3);
  EXPECT_EQ(full["version"], "7.6.0");
  EXPECT_EQ(full["hostname"], "testhost");
  EXPECT_EQ(full["natsConnected"], true);
  EXPECT_EQ(full["gcPauseQuantiles"].size(), 5u);
  EXPECT_TRUE(full["configuration"].contains(args::flag::kAgentName));

  // The index operator gives null for a missing key, so the null checks accept both an absent
  // field and an explicit null. The value calls on rootQCL throw unless it is an object, so that
  // field has to be present even here.
  json mon = json::parse(Gunzip(Ask("agent.debug", "monitoring")), nullptr, false);
  ASSERT_TRUE(mon.is_object());
  EXPECT_TRUE(mon["deployments"].is_null());
  EXPECT_TRUE(mon["staticTags"].is_null());
  EXPECT_EQ(mon["rootQCL"].value("source", ""), "");
  EXPECT_EQ(mon["rootQCL"].value("name", ""), "");
  EXPECT_EQ(mon["name"], "edge1");
  // The reload count is set outside the monitoring condition and so appears in both modes.
  EXPECT_EQ(mon["rootReloads"], 3);

  // The agent's own records keep their sources.
  EXPECT_EQ(a_.deps.DeploymentsForTest()[4].MainQCL.Source, "main source");
  EXPECT_EQ((*a_.deps.DeploymentsForTest()[4].Includes)[0].Source, "include source");
  EXPECT_EQ((*a_.deps.DeploymentsForTest()[4].Domains)[0].Certificate.Name, "secret material holder");
}

// Runs the handler three times: with both CLI calls answered, with debug.qmod refused, and with
// param.show refused.
TEST_F(Handlers, FeaturesListModulesOfThePathAndMarkTheLoadedOnes) {
  const std::string mods = root_ + "/qmods";
  // The first three names yield std, geo and deep; the nested one shows that subdirectories are
  // searched. The last two do not fit the module pattern and must not appear.
  for (const char* f : {"libqmod_std.so", "libqmod_geo.so", "nested/libqmod_deep.so", "notamodule.so", "README"})
    qadm::testing::WriteFile(mods + "/" + f, "x");
  // An empty element and a missing directory are listed (and fail) too.
  ASSERT_EQ(cache_->Run("param.set qmod_path " + mods + "::" + root_ + "/missing").status, sq::kOK);
  // The rows name std and deep but not geo. The row "lonely" has a single field and is passed
  // over, and the last row has no newline yet must still be read.
  cache_->AddFault({.command = "debug.qmod",
                    .times = -1,
                    .action = sq::FaultAction::Answer,
                    .status = 200,
                    .body = "     1 std          /x/libqmod_std.so\nlonely\n     2 deep /x/libqmod_deep.so"});
  Sub<std::string>("agent.features", &Agent::Features);

  json f = AskJSON("agent.features", "");
  std::map<std::string, bool> got;
  // Collected into a map so that the comparison does not depend on the order of the list.
  for (const auto& q : f["qmods"]) got[q["name"]] = q["active"];
  EXPECT_EQ(got, (std::map<std::string, bool>{{"deep", true}, {"geo", false}, {"std", true}}));
  EXPECT_EQ(f["quorelFeatures"], "none");
  // One error is for the empty element between the two colons and one for the missing directory.
  EXPECT_EQ(CountLogs(log::kError, "failed to list files in"), 2);

  // debug.qmod refused: every module inactive.
  cache_->ClearFaults();
  // A status other than 200 counts as a failure even though the call itself went through. The
  // handler logs it and still replies.
  cache_->AddFault({.command = "debug.qmod", .action = sq::FaultAction::Answer, .status = 300, .body = "no"});
  f = AskJSON("agent.features", "");
  for (const auto& q : f["qmods"]) EXPECT_FALSE(q["active"].get<bool>()) << q.dump();
  EXPECT_EQ(CountLogs(log::kError, "failed to get debug.qmod"), 1);

  // param.show refused: no reply at all.
  cache_->AddFault({.command = "param.show", .action = sq::FaultAction::Answer, .status = 300, .body = "no"});
  // Clears the counts so that the next check sees the errors of the call below and no earlier
  // ones.
  ResetLogs();
  // Called directly, since without a reply a request through Ask would wait out its ten seconds
  // and fail.
  a_.Features("agent.features", "unused.reply", "");
  EXPECT_EQ(CountLogs(log::kError, "failed to get param.show features"), 1);
}

// Tests the parser alone, without the fixture, so no server is started.
TEST(FeatureParams, AListIsUsedAsFarAsItDecodes) {
  struct Case {
    std::string answer;
    std::map<std::string, std::string> want;
  };
  // In the first row the number, the inner list and 1.5 are stepped over, and the value 3 comes
  // out as the text "3". In the third, the unquoted key stops the decoding, so "c" is lost
  // although it is well formed. In the fourth, "q" has no value and is kept with an empty one.
  const Case cases[] = {
      {R"([ 2, ["param.show", "-j"], 1.5, {"name": "feature", "value": "+http2"}, {"name": "n", "value": 3}])",
       {{"feature", "+http2"}, {"n", "3"}}},
      // cut short inside the third object: the first two count
      {R"([{"name": "a", "value": "x"}, 7, {"name": "b", "value": "y"}, {"name": "c", "val)", {{"a", "x"}, {"b", "y"}}},
      // a broken element ends the list there
      {R"([{"name": "a", "value": "x"}, {name: "b"}, {"name": "c", "value": "z"}])", {{"a", "x"}}},
      // no text name, or not an object: skipped
      {R"([{"name": 5, "value": "x"}, "name", {"value": "y"}, {"name": "q"}])", {{"q", ""}}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers_detail::ParamValues(c.answer), c.want) << c.answer;
}

TEST_F(Handlers, RawCommandIsOneLine) {
  Sub<std::unique_ptr<ds::Command>>("agent.cmd", &Agent::QadmCommand);
  json ok = AskJSON("agent.cmd", {{"command", "param.show feature"}, {"traceID", "t1"}});
  EXPECT_EQ(ok["status"], 200);
  EXPECT_NE(ok["result"].get<std::string>().find("feature"), std::string::npos);
  EXPECT_TRUE(ok["error"].is_null());

  // Drops the lines of the first command, so the loop below looks at the second one alone.
  cache_->ClearJournal();
  // With the line break passed on, "stop" would reach the cache server as a command of its own.
  // The handler must answer with an error and send no such line.
  json bad = AskJSON("agent.cmd", {{"command", "ping\nstop"}});
  EXPECT_EQ(bad["status"], 100);
  EXPECT_FALSE(bad["error"].is_null());
  for (const auto& line : cache_->JournalLines()) EXPECT_EQ(line.find("stop"), std::string::npos) << line;
}

// Serves web on a free loopback port, on a thread of its own, until the end
// of the scope.
struct LoopbackWeb {
  httplib::Server& s;
  const int port;
  // Declared last and so destroyed first: the thread is joined while the members it uses still
  // exist.
  std::jthread t;
  explicit LoopbackWeb(httplib::Server& web) : s(web), port(web.bind_to_any_port("127.0.0.1")) {
    // A failed bind gives no positive port and starts no thread; the tests check the port before
    // they go on.
    if (port > 0) t = std::jthread([this] { s.listen_after_bind(); });
  }
  ~LoopbackWeb() { s.stop(); }  // before the thread is joined
};

TEST_F(Handlers, RelayFollowsRedirectsAndSpeaksOnlyHTTP) {
  httplib::Server web;
  web.Get("/start", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "/final");
  });
  web.Get("/final", [](const httplib::Request& q, httplib::Response& r) {
    // Sends the request's header back, which shows that it was carried along across the redirect.
    r.set_header("X-Seen", q.get_header_value("X-Ask"));
    r.set_content("done", "text/plain");
  });
  // A redirect out of HTTP has to be refused in the same way as a file URL asked for directly.
  web.Get("/tofile", [](const httplib::Request&, httplib::Response& r) {
    r.status = 302;
    r.set_header("Location", "file:///etc/hostname");
  });
  // Lets the test end the slow handler as soon as its own check is done; otherwise the handler
  // would hold its thread for up to 30 seconds.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  web.Get("/slow", [released](const httplib::Request&, httplib::Response& r) {
    released.wait_for(std::chrono::seconds(30));
    r.set_content("late", "text/plain");
  });
  // Declared after the server and so destroyed before it, which stops the serving thread while the
  // server still exists.
  LoopbackWeb serving(web);
  const int port = serving.port;
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Sub<ds::NATSHTTPRequest>("http.request", &Agent::HTTPClient);

  json r = AskJSON("http.request", {{"method", "GET"}, {"url", base + "/start"}, {"header", {{"X-Ask", {"yes"}}}}});
  EXPECT_EQ(r["StatusCode"], 200);
  EXPECT_EQ(r["Body"], "ZG9uZQ==");  // "done"
  // Header values come back as lists, since a header may occur more than once.
  EXPECT_EQ(r["Header"]["X-Seen"], json({"yes"}));
  EXPECT_EQ(r.value("Error", ""), "");

  // Covers a foreign scheme asked for directly, one reached by a redirect, and one of another
  // kind. In all three cases the record must carry an error, status 0 and no body, so nothing of a
  // half-finished exchange leaks out.
  for (const std::string& url : {std::string("file:///etc/hostname"), base + "/tofile", std::string("gopher://x/")}) {
    json f = AskJSON("http.request", {{"method", "GET"}, {"url", url}});
    EXPECT_NE(f.value("Error", ""), "") << url;
    EXPECT_EQ(f["StatusCode"], 0) << url;
    EXPECT_TRUE(f["Body"].is_null()) << url;
  }
  // The request's own time-out (in nanoseconds) ends a slow answer.
  json slow = AskJSON("http.request", {{"url", base + "/slow"}, {"timeout", 300000000}});
  // Released before the checks, so the web server's thread can finish whatever they find.
  release.set_value();
  EXPECT_NE(slow.value("Error", ""), "");
  EXPECT_NE(slow.value("Error", "").find("timed out"), std::string::npos) << slow.dump();
  EXPECT_TRUE(slow["Body"].is_null());

  // Written out as it is, this value would end its line and start a second header, so the relay
  // has to report an error.
  json nl = AskJSON("http.request", {{"url", base + "/final"}, {"header", {{"X-Ask", {"a\r\nX-Evil: 1"}}}}});
  EXPECT_NE(nl.value("Error", ""), "");
}

// The relay frames a request from its body; a length or coding among the
// record's headers is left out, so the server reads the body as sent.
TEST_F(Handlers, RelayFramesTheBodyItself) {
  httplib::Server web;
  web.Post("/echo", [](const httplib::Request& q, httplib::Response& r) {
    // The server reports the length and coding it was sent, which shows what the relay put on the
    // wire.
    r.set_header("X-Length", q.get_header_value("Content-Length"));
    r.set_header("X-Coding", q.get_header_value("Transfer-Encoding"));
    r.set_content(q.body, "text/plain");
  });
  LoopbackWeb serving(web);
  const int port = serving.port;
  ASSERT_GT(port, 0);
  Sub<ds::NATSHTTPRequest>("http.request", &Agent::HTTPClient);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
  // Passed on, a length of 100 would leave the server waiting for 95 more bytes, a length of 1
  // would cut the body to "h", and the chunked coding would make it read "hello" as a chunk size.
  // The lower-case name shows that case does not matter.
  for (const json& header : {json{{"Content-Length", {"100"}}}, json{{"content-length", {"1"}}},
                             json{{"Transfer-Encoding", {"chunked"}}, {"Trailer", {"X-Sum"}}}}) {
    SCOPED_TRACE(header.dump());
    json r = AskJSON("http.request",
                     {{"method", "POST"}, {"url", url}, {"header", header}, {"body", "aGVsbG8="}, {"timeout", 3000000000}});
    EXPECT_EQ(r.value("Error", ""), "");
    EXPECT_EQ(r["StatusCode"], 200);
    EXPECT_EQ(r["Body"], "aGVsbG8=");  // "hello"
    // The eight Base64 characters sent decode to five bytes, and that is the length to be framed.
    EXPECT_EQ(r["Header"]["X-Length"], json({"5"}));
    EXPECT_EQ(r["Header"]["X-Coding"], json({""}));
  }
}

// A header whose value is empty or only blanks still reaches the server, as
// a header with an empty value. The peer reads raw requests: the web server
// library drops empty header lines itself.
TEST_F(Handlers, RelaySendsHeadersWithEmptyValues) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  // The port is left at zero, so the system picks a free one; getsockname reads it back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // Hands the raw requests from the peer's thread to the test; get waits until they have all been
  // read.
  std::promise<std::vector<std::string>> seen;
  std::jthread peer([lfd, &seen] {
    std::vector<std::string> requests;
    // Three connections, one for each value in the loop further down. The two counts must be kept
    // equal, or the peer goes on waiting for a connection that does not come.
    for (int i = 0; i < 3; ++i) {
      const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string req;
      char buf[4096];
      // The requests here have no body, so the blank line after the headers is their end.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      requests.push_back(req);
      // Closing after each answer makes the relay open a new connection for the next request,
      // which is what the accept loop counts on.
      const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, ok.data(), ok.size());
      ::close(c);
    }
    ::close(lfd);
    seen.set_value(requests);
  });
  Sub<ds::NATSHTTPRequest>("http.request", &Agent::HTTPClient);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/echo";
  // Nothing, one blank, and a mix of blanks and a tab must all arrive as the same empty value.
  for (const char* v : {"", " ", " \t "}) {
    json r = AskJSON("http.request", {{"url", url}, {"header", {{"X-Empty", {v}}}}, {"timeout", 3000000000}});
    EXPECT_EQ(r.value("Error", ""), "") << json(v).dump();
  }
  // Looks for the exact bytes, with the line end right after the colon.
  for (const std::string& req : seen.get_future().get()) EXPECT_NE(req.find("\r\nX-Empty:\r\n"), std::string::npos) << req;
}

// A raw peer on two loopback ports (two origins): "/r/CODE/a" and
// "/r/CODE/b" answer CODE with a Location on the first or the second port;
// "/final" answers 200 and tells in its headers the method, the body and
// the Authorization it got.
class RedirectPeer {
 public:
  // If a step fails the constructor returns early: the port stays 0 and no thread is started. The
  // second port is set last, so a test that finds port(1) above 0 knows that both are listening.
  RedirectPeer() {
    for (int i = 0; i < 2; ++i) {
      fds_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (fds_[i] < 0 || ::bind(fds_[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::listen(fds_[i], 16) != 0 || ::getsockname(fds_[i], reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return;
      ports_[i] = ntohs(sa.sin_port);
    }
    // Started once both ports are stored, so the thread can read them without a lock.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters. Shutting the sockets down wakes poll and makes accept fail, which ends
  // Serve; they are closed only after the join, because a descriptor number closed earlier could
  // be given out again while the thread still uses it.
  ~RedirectPeer() {
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  int port(int i) const { return ports_[i]; }

 private:
  void Serve() {
    for (;;) {
      // One thread watches both ports, with no time limit, and serves one connection at a time.
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Any event counts, not just POLLIN, so that a shutdown reported as a hang-up also leads
        // to the accept that ends the loop.
        if (p[i].revents == 0) continue;
        const int c = ::accept4(fds_[i], nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        Answer(c);
        ::close(c);
      }
    }
  }
  // Reads one request in full and writes one answer. If the other side closes early it returns
  // without answering, and the caller closes the connection.
  void Answer(int c) {
    std::string req;
    char buf[4096];
    size_t end;
    while ((end = req.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    // The lower-case copy serves to find header names in any case. It has the same offsets as the
    // request, from which the values are cut with their case intact. The two extra characters keep
    // the line end of the last header.
    std::string lower = req.substr(0, end + 2);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The line break before the name ties the match to the start of a line. The 3 stands for that
    // break and the colon, so for "authorization" the value starts 16 characters after the match.
    // A missing header gives an empty text.
    auto header = [&](const std::string& name) {
      const size_t at = lower.find("\r\n" + name + ":");
      if (at == std::string::npos) return std::string();
      const size_t from = at + 3 + name.size(), to = req.find("\r\n", from);
      std::string v = req.substr(from, to - from);
      v.erase(0, v.find_first_not_of(' '));
      return v;
    };
    // Without a Content-Length the text is empty and atoll gives 0, so no body is waited for.
    const size_t want = static_cast<size_t>(std::atoll(header("content-length").c_str()));
    std::string body = req.substr(end + 4);
    // Part of the body may have come in with the headers; this reads the rest.
    while (body.size() < want) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    const std::string method = req.substr(0, req.find(' '));
    const size_t pathAt = method.size() + 1;
    const std::string path = req.substr(pathAt, req.find(' ', pathAt) - pathAt);
    std::string answer;
    if (path.starts_with("/r/")) {
      // For "/r/301/b" the answer has status 301, cut from position 3, and its Location names the
      // second port. "/r/301/a" stays on the first.
      const int to = path.ends_with("/b") ? 1 : 0;
      answer = "HTTP/1.1 " + path.substr(3, 3) + " Moved\r\nLocation: http://127.0.0.1:" + std::to_string(ports_[to]) +
               "/final\r\n";
    } else {
      // The findings go into headers and not into the body, so the answer to a HEAD request can be
      // checked in the same way.
      answer = "HTTP/1.1 200 OK\r\nX-Method: " + method + "\r\nX-Body: " + body + "\r\nX-Auth: " +
               header("authorization") + "\r\n";
    }
    answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, answer.data(), answer.size());
  }

  int fds_[2] = {-1, -1};
  int ports_[2] = {0, 0};
  std::thread thread_;
};

// Redirects change the request as the platform's HTTP client does: after
// 301, 302 and 303 anything but GET and HEAD becomes a GET without its
// body, after 307 and 308 method and body stay. Credentials go along only
// to the origin first asked.
TEST_F(Handlers, RelayRedirectsChangeTheMethodByTheirCode) {
  RedirectPeer peer;
  ASSERT_GT(peer.port(1), 0);
  Sub<ds::NATSHTTPRequest>("http.request", &Agent::HTTPClient);
  // The first row asks the first port with DELETE and a body, and gets a 301 to the second port: a
  // GET must arrive there without body or credentials. The row with 308 and PUT stays on one port
  // and must keep all three. A different port alone makes a different origin.
  struct Case {
    int code;
    std::string method;
    bool withBody;
    char origin;  // 'a': the same port, 'b': the other
    std::string wantMethod, wantBody, wantAuth;
  } cases[] = {
      {301, "DELETE", true, 'b', "GET", "", ""},
      {302, "PUT", true, 'b', "GET", "", ""},
      {303, "POST", true, 'a', "GET", "", "Basic eA=="},
      {302, "GET", true, 'a', "GET", "", "Basic eA=="},
      {301, "HEAD", false, 'a', "HEAD", "", "Basic eA=="},
      {303, "PATCH", false, 'a', "GET", "", "Basic eA=="},
      {307, "DELETE", true, 'b', "DELETE", "hello", ""},
      {308, "PUT", true, 'a', "PUT", "hello", "Basic eA=="},
      {307, "POST", true, 'a', "POST", "hello", "Basic eA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.method + " to " + c.origin);
    // The first request goes to port(0) in each case; the code and the target are part of its
    // path.
    json req = {{"method", c.method},
                {"url", "http://127.0.0.1:" + std::to_string(peer.port(0)) + "/r/" + std::to_string(c.code) + "/" +
                            c.origin},
                {"header", {{"Authorization", {"Basic eA=="}}}},
                {"timeout", 5000000000}};
    // The GET row has a body as well, to show that it is dropped after a 302 even though the
    // method does not change.
    if (c.withBody) req["body"] = "aGVsbG8=";  // "hello"
    json r = AskJSON("http.request", req);
    EXPECT_EQ(r.value("Error", ""), "");
    EXPECT_EQ(r["StatusCode"], 200);
    EXPECT_EQ(r["Header"]["X-Method"], json({c.wantMethod}));
    EXPECT_EQ(r["Header"]["X-Body"], json({c.wantBody}));
    EXPECT_EQ(r["Header"]["X-Auth"], json({c.wantAuth}));
  }
}

TEST_F(Handlers, ACMEAnswersStayInTheirDirectory) {
  Sub<std::unique_ptr<ds::ACMEChallengeSolution>>("acme.deploy", &Agent::ACMESolutionDeployer);
  Sub<std::unique_ptr<ds::ACMEChallengeSolution>>("acme.undeploy", &Agent::ACMESolutionUndeployer);
  // Uses letters of both cases, a digit, an underscore and a hyphen, so a stricter check on names
  // would fail here.
  const std::string token = "AbCdEfGhIjKlMnOpQrStUvWx_-1";
  const std::string file = a_.baseDir + "/" + std::string(deploy::kAcmeChallengeDir) + "/" + token;
  const json sol = {{"name", token}, {"domain", "a.example.com"}, {"content", "answer"}};

  // An empty reply means success; a refusal is seen below as a reply with some text.
  EXPECT_EQ(Ask("acme.deploy", sol.dump()), "");
  EXPECT_EQ(qadm::testing::ReadFile(file), "answer");
  EXPECT_EQ(Ask("acme.undeploy", sol.dump()), "");
  EXPECT_FALSE(fs::exists(file));

  // A file outside the answers' directory that the bad names try to reach.
  qadm::testing::WriteFile(a_.baseDir + "/keep", "k");
  // The third name begins with a long run of allowed characters, so a check of its length or its
  // beginning alone would let it through.
  for (const std::string bad : {"../../keep", "short", "AbCdEfGhIjKlMnOpQrStUv/../../../keep"}) {
    json b = sol;
    b["name"] = bad;
    EXPECT_NE(Ask("acme.deploy", b.dump()), "") << bad;
    // Undeploying removes a file by name and therefore needs the same check as deploying.
    EXPECT_NE(Ask("acme.undeploy", b.dump()), "") << bad;
  }
  // Shows that the file was neither overwritten by a deploy nor removed by an undeploy.
  EXPECT_EQ(qadm::testing::ReadFile(a_.baseDir + "/keep"), "k");
}

TEST_F(Handlers, MaintenanceSwitchesTheMarkerFile) {
  // The health check has to be started first, because the marker's path is taken from it.
  Error e = a_.health.StartHealthCheck();
  ASSERT_FALSE(e) << e.Text();
  const std::string marker = a_.health.HealthCheckForTest()->MaintenanceFilePath();
  a_.SetMaintenance("", "", std::make_unique<bool>(true));
  EXPECT_TRUE(fs::exists(marker));
  a_.SetMaintenance("", "", nullptr);  // null: nothing
  EXPECT_TRUE(fs::exists(marker));
  // Switching off removes the marker, so the file's presence alone tells the state.
  a_.SetMaintenance("", "", std::make_unique<bool>(false));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Handlers, HostFiguresAndAnUnreadableHost) {
  Sub<std::string>("agent.mem", &Agent::MemoryHandler);
  json mem = AskJSON("agent.mem", "");
  EXPECT_GT(mem["Total"].get<uint64_t>(), 0u) << mem.dump();

  // This directory does not exist, so no figures can be read from it.
  metrics::Host nowhere(root_ + "/nohost");
  a_.health.UseHostFigures(nowhere);
  Sub<std::string>("agent.cpu", &Agent::CPUHandler);
  json cpu = AskJSON("agent.cpu", "");
  // The default of 1 makes the check fail if the field is missing; the handler must reply with an
  // explicit 0 and log the error.
  EXPECT_EQ(cpu.value("Total", 1), 0) << cpu.dump();
  EXPECT_GE(CountLogs(log::kError, ""), 1);
}

TEST_F(Handlers, HeartbeatOnRequestCarriesTheStatus) {
  // The subject must be made from the same id and name, 12 and edge1, as the key below and the
  // subscription further down, or the update would go out where nobody listens.
  auto gen = qnats::New("agent", "12-edge1");
  ASSERT_TRUE(gen);
  a_.identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*gen));
  a_.identity.SetPrivateKeyAndID(std::vector<uint8_t>(32, 7), 12);
  a_.identity.SetState(ds::NodeState::Running);
  a_.identity.SetCorehubVerified(true);
  a_.qadm->Ping();
  natsSubscription* hb = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&hb, ctl_, "v1.agent.12-edge1.agent.hbupdate"), NATS_OK);
  // Without this flush the heartbeat could be published before the server knows of the
  // subscription, and be lost.
  ASSERT_EQ(natsConnection_Flush(ctl_), NATS_OK);
  subs_.nc = a_.bus.Connection().get();
  // The handler takes no payload, so the text sent with the request does not reach it.
  qnats::AddNoPayload(subs_, "agent.hb", [this](const std::string& s, const std::string& r) { a_.Heartbeat(s, r); });
  ASSERT_FALSE(subs_.err);
  ASSERT_FALSE(a_.bus.Connection()->Flush());

  // Sent without a reply subject: the heartbeat comes on the agent's own update subject, not as an
  // answer to this message.
  ASSERT_EQ(natsConnection_PublishString(ctl_, "agent.hb", "ignored"), NATS_OK);
  natsMsg* m = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&m, hb, 10000), NATS_OK);
  // The data is copied into a string before the message that owns it is destroyed.
  json beat = json::parse(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)), nullptr, false);
  natsMsg_Destroy(m);
  natsSubscription_Destroy(hb);
  ASSERT_TRUE(beat.is_object());
  EXPECT_EQ(beat.value("QuorelState", ""), "stopped") << beat.dump();
  EXPECT_NE(beat.value("QuorelVersion", ""), "") << beat.dump();
}

TEST_F(Handlers, QuitRepliesEmptyAndClosesTheQueueOnce) {
  Sub<std::string>("agent.quit", &Agent::Quit);
  // Wait blocks until the queue is closed, so it runs on a thread of its own while the test sends
  // the request.
  auto closed = std::async(std::launch::async, [this] { a_.quit.Wait(); });
  EXPECT_EQ(Ask("agent.quit", "bye"), "");
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(a_.quit.Closed());
  // A repeated request still gets its empty reply, although the queue is closed already.
  EXPECT_EQ(Ask("agent.quit", "again"), "");
  // Close returns false when there is nothing left to close, which shows that the handler did it.
  EXPECT_FALSE(a_.quit.Close());
  // The text of the first message is logged as the reason for the end, and just once.
  EXPECT_EQ(CountLogs(log::kWarning, "agent will terminate, msg from corehub: bye"), 1);
}

}  // namespace
}  // namespace quorel::agent
