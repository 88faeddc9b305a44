// The stand-in program against a real nats-server, with this test playing
// the agent through nats.c: the version ping (refused, then accepted, on a
// "_INBOX.controller." reply subject), heartbeats signed here with OpenSSL
// over bytes written out by hand, and the mismatches that end the script.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nats/nats.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/run.h"
#include "token.h"

namespace quorel::corehub {
namespace {

using namespace std::chrono_literals;

// Binds a loopback socket to port 0, lets the kernel choose a port and reads the choice back. The
// socket is closed before the return so that the server started next can bind the same number. The
// result is 0 when bind or getsockname fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// One HTTP GET on the server's monitoring port; the body, or empty.
std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 without keep-alive means the server closes the connection after its answer, and
    // that close is what ends the read loop below.
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The two seconds limit one silence, not the whole transfer, since each turn of the loop
      // waits afresh. On a timeout, what has arrived so far is still used.
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // The first blank line parts the headers from the body. With no blank line, as after a failed
  // connect, the result is empty, which Subscriptions turns into -1.
  size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : got.substr(body + 4);
}

// An Ed25519 private key is a 32-byte seed. Start hands these same bytes to the program in
// --private-token, so signatures made by Sign match the key it was given.
const std::string kSeed(32, '\x07');
// Goes in front of the raw bytes of both the signatures and the private token before Base32. 0x2a
// is 42, the number in the subjects "v1.agent.42-edge1."; the two have to agree. The length is
// given because the constructor would otherwise rely on a terminator.
const std::string kLayoutHead("\x31\x2a", 2);  // type 3, one id byte: 42

// Signs msg with kSeed and returns the text form the JSON carries: the 2 head bytes and the 64
// signature bytes, 66 in all, as one Base32 string.
std::string Sign(std::string_view msg) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(kSeed.data()), kSeed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
  // message goes through the one-shot EVP_DigestSign rather than update and final calls.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return Base32Encode(kLayoutHead + std::string(reinterpret_cast<char*>(sig), len));
}

// A heartbeat as the agent sends it, signed over its bytes written out by
// hand; `tamper` changes the state after signing.
std::string Heartbeat(int state, const std::string& quorel_state = "", bool tamper = false) {
  // Each field name is followed directly by its value, with no separator, and an empty or null
  // value leaves the bare name. Heartbeat(3) therefore signs
  // "State3Mbps0.5Score0UIDVersion7.6.0..." and so on. Names the JSON leaves out, such as
  // StaticTags, still stand in the signed bytes.
  const std::string bytes = Sprintf(
      "State%dMbps0.5Score0UIDVersion7.6.0SignatureUptimeSeconds3TimeSHAConfigSHAQuorelState%sQuorelVersion"
      "StaticTagsLoadedQCLsBaseURLCertificateSHAGRPCHealthRoutingHealthHealthFullfalseHealthSHA",
      state, quorel_state);
  // Only the JSON sees the tampering: Heartbeat(1, "", true) signs "State1" but sends "State":2.
  // QuorelState is left out of the JSON when empty, while its name stays in the signed bytes.
  return Sprintf(
      R"({"State":%d,"Mbps":0.5,"Score":0,"UID":"","Version":"7.6.0","Signature":"%s","UptimeSeconds":3,"Time":null,"SHA":"","ConfigSHA":""%s})",
      tamper ? state + 1 : state, Sign(bytes),
      quorel_state.empty() ? std::string() : Sprintf(R"(,"QuorelState":"%s")", quorel_state));
}

// Gives each test its own server, a client connection that plays the agent, and helpers to start
// the program and talk to it. The members are public because the case table in
// FirstMismatchEndsTheScript reaches them through a CorehubScript reference, which protected
// access would not allow from a derived test class.
class CorehubScript : public ::testing::Test {
 public:
  void SetUp() override {
    // The fixed places come first and PATH is the fallback, so a server in /usr/sbin is found even
    // when PATH lacks that directory.
    const std::string bin = [] {
      for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
        if (::access(p, X_OK) == 0) return std::string(p);
      }
      auto p = proc::LookPath("nats-server", proc::Environ());
      return p ? *p : std::string();
    }();
    // A skip here keeps the test body from running, but TearDown still runs, with every handle
    // unset.
    if (bin.empty()) GTEST_SKIP() << "nats-server not installed";
    port_ = FreePort();
    mport_ = FreePort();
    proc::Options o;
    o.args = {bin, "-a", "127.0.0.1", "-p", std::to_string(port_), "-m", std::to_string(mport_), "--auth", "s3cret"};
    if (UseTLS()) {
      // An ASSERT inside a helper only leaves the helper. This wrapper makes SetUp stop too,
      // before the server is started with certificate files that were not made.
      ASSERT_NO_FATAL_FAILURE(MakeCerts());
      o.args.insert(o.args.end(), {"--tls", "--tlscert", dir_ + "/server.pem", "--tlskey", dir_ + "/server.key"});
    }
    o.env = proc::Environ();
    o.output = proc::Output::Discard;
    auto p = proc::Start(o);
    ASSERT_TRUE(p) << p.error().Text();
    server_.emplace(std::move(*p));
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url().c_str());
    natsOptions_SetToken(opts, "s3cret");
    if (UseTLS()) {
      natsOptions_SetSecure(opts, true);
      natsOptions_LoadCATrustedCertificates(opts, (dir_ + "/ca.pem").c_str());
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The process exists before it listens, so early attempts fail and are repeated with the same
    // options until one succeeds or ten seconds are over.
    while (natsConnection_Connect(&nc_, opts) != NATS_OK) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nats-server did not come up";
      std::this_thread::sleep_for(20ms);  // polling the server's start, not ordering threads
    }
    natsOptions_Destroy(opts);
    // The trailing ">" takes in every reply subject below "_INBOX.controller.test.", so one
    // subscription serves ".1" and ".2" alike.
    ASSERT_EQ(natsConnection_SubscribeSync(&inbox_, nc_, "_INBOX.controller.test.>"), NATS_OK);
    // Subscribed before any program starts, because core NATS does not keep a message for a
    // subscriber that comes later.
    ASSERT_EQ(natsConnection_SubscribeSync(&hbreq_, nc_, "v1.agent.42-edge1.agent.hb"), NATS_OK);
    // The flush waits for the server's reply, so both subscriptions have been processed there
    // before they are counted.
    ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
    // Counts what is there without the program, this test's two subscriptions included. Start
    // measures against this number, so a test that subscribes to more must take it again before
    // calling Start.
    baseline_ = Subscriptions();
    ASSERT_GT(baseline_, 0);
  }

  // SetUp may have stopped at any step, so each handle is checked first. Subscriptions go before
  // their connection, and the connection before the server; Wait then collects the killed process.
  void TearDown() override {
    if (inbox_) natsSubscription_Destroy(inbox_);
    if (hbreq_) natsSubscription_Destroy(hbreq_);
    if (nc_) natsConnection_Destroy(nc_);
    if (server_) {
      server_->Kill();
      server_->Wait();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // SetUp and url ask this, so one override moves the server, the test's own connection and the
  // program's address to TLS together.
  virtual bool UseTLS() const { return false; }

  std::string url() const { return Sprintf("%s://127.0.0.1:%d", UseTLS() ? "tls" : "nats", port_); }

  // A test CA and a server certificate for 127.0.0.1, made with the openssl
  // tool.
  void MakeCerts() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/corehub-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto openssl = proc::LookPath("openssl", proc::Environ());
    if (!openssl) GTEST_SKIP() << "openssl tool not installed";
    // The order matters: the first command makes the CA, the second the server's key and request,
    // and the third signs that request with the CA and so needs the output of both.
    const std::vector<std::vector<std::string>> runs = {
        {*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=corehub test CA", "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.pem"},
        {*openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
         "-keyout", dir_ + "/server.key", "-out", dir_ + "/server.csr"},
        {*openssl, "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem", "-CAkey", dir_ + "/ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", dir_ + "/san.ext", "-out", dir_ + "/server.pem"},
    };
    {
      FILE* f = fopen((dir_ + "/san.ext").c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs("subjectAltName=IP:127.0.0.1\n", f);
      fclose(f);
    }
    for (const auto& args : runs) {
      proc::Options o;
      o.args = args;
      o.env = proc::Environ();
      o.output = proc::Output::Combined;
      auto r = proc::Run(o);
      ASSERT_TRUE(r && r->Success()) << (r ? r->out : r.error().Text());
    }
  }

  int Subscriptions() {
    // Parsing without exceptions turns an empty or broken answer into a discarded value, which is
    // not an object and so ends up as -1.
    auto j = nlohmann::json::parse(HttpGet(mport_, "/subsz"), nullptr, false);
    return j.is_object() ? j.value("num_subscriptions", -1) : -1;
  }

  // Starts the stand-in as agent edge1 with token 42 and waits until its
  // five subscriptions are in place (those of an earlier run gone first).
  proc::Process Start(std::vector<std::string> extra) {
    // Needed when one test starts the program several times. Five subscriptions left from the run
    // before would satisfy the wait below at once, and messages could then be published before the
    // new process listens.
    WaitSubscriptions([&](int n) { return n == baseline_; });
    proc::Options o;
    o.args = {COREHUB_SIM_BIN, "--nats", url(), "--nats-token", "s3cret", "--agent-name", "edge1",
              "--private-token", "PRIVATE-" + Base32Encode(kLayoutHead + kSeed), "--timeout", "20s",
              "--ping-timeout", "20s", "--ping-gap", "0s"};
    // The extras come last, so a test may give an option again, as the burst test does with
    // --timeout.
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = proc::Environ();
    o.output = proc::Output::Combined;
    o.timeout = 120s;
    auto p = proc::Start(o);
    EXPECT_TRUE(p) << p.error().Text();
    // Messages published before the program has subscribed would be lost, so the process is handed
    // over only after this wait.
    WaitSubscriptions([&](int n) { return n >= baseline_ + 5; });
    return std::move(*p);
  }

  // Returns void because ASSERT macros need that. A count of -1 meets neither condition used by
  // Start while baseline_ is above zero, so a failed read is simply tried again until the
  // deadline.
  void WaitSubscriptions(const std::function<bool(int)>& ok) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ok(Subscriptions())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "subscriptions at the server: " << Subscriptions();
      std::this_thread::sleep_for(20ms);  // polling the server's count
    }
  }

  // A version ping as the agent sends it; the answer's body, or nullopt.
  std::optional<nlohmann::json> Ping(const std::string& reply = "_INBOX.controller.test.1",
                                     const std::string& body = R"({"Component":"agent","ComponentID":"","Hostname":"","Valid":false,"Version":"7.6.0"})",
                                     bool wait = true) {
    EXPECT_EQ(natsConnection_PublishRequestString(nc_, "v1.ping.ping", reply.c_str(), body.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
    // For pings that get no answer because the script ends on them; waiting would cost the full 20
    // seconds.
    if (!wait) return std::nullopt;
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, inbox_, 20000) != NATS_OK) return std::nullopt;
    // An answer that is not JSON comes back as a discarded value, not as nullopt; nullopt means
    // that no answer was read.
    auto j = nlohmann::json::parse(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)), nullptr, false);
    natsMsg_Destroy(m);
    return j;
  }

  // Sends as the agent of this fixture: "agent.hbupdate" goes out on
  // "v1.agent.42-edge1.agent.hbupdate". A case that needs another token in the subject has to
  // publish directly.
  void Publish(const std::string& task, const std::string& body) {
    const std::string subj = "v1.agent.42-edge1." + task;
    ASSERT_EQ(natsConnection_PublishString(nc_, subj.c_str(), body.c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
  }

  int port_ = 0, mport_ = 0, baseline_ = 0;
  // Stays empty unless MakeCerts ran, which is how TearDown knows whether there is a directory to
  // remove.
  std::string dir_;
  std::optional<proc::Process> server_;
  natsConnection* nc_ = nullptr;
  natsSubscription* inbox_ = nullptr;
  natsSubscription* hbreq_ = nullptr;
};

TEST_F(CorehubScript, RefusesThenAcceptsThePingAndVerifiesHeartbeats) {
  // With one refusal asked for, the first ping must get Valid=false and the second Valid=true.
  auto p = Start({"--steps", "ping,hb", "--refusals", "1"});
  auto first = Ping();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["Valid"], false);
  auto second = Ping("_INBOX.controller.test.2");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["Valid"], true);
  EXPECT_EQ((*second)["Component"], "corehub");
  // Not running yet, then running; the script waits for the latter.
  Publish("agent.hbupdate", Heartbeat(3));
  Publish("agent.hbupdate", Heartbeat(1));
  natsMsg* req = nullptr;
  // The last heartbeat is held back until the script has asked for one. It is sent on the hbupdate
  // subject, not to a reply subject of the request.
  ASSERT_EQ(natsSubscription_NextMsg(&req, hbreq_, 20000), NATS_OK) << "no agent.hb request";
  natsMsg_Destroy(req);
  Publish("agent.hbupdate", Heartbeat(1, "running"));
  proc::Outcome out = p.Wait();
  EXPECT_EQ(out.exit_code, 0) << out.out;
  EXPECT_NE(out.out.find("answered Valid=false (refused)"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("answered Valid=true (accepted)"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("QuorelState=\"running\""), std::string::npos) << out.out;
  // The three are the State 3 one, the State 1 one and the requested one with QuorelState
  // "running".
  EXPECT_NE(out.out.find("PASS: 2 steps; signatures verified on 3 heartbeats"), std::string::npos) << out.out;
}

TEST_F(CorehubScript, FirstMismatchEndsTheScript) {
  struct Case {
    const char* name;
    std::function<void(CorehubScript&)> agent;
    const char* want;
  };
  const Case cases[] = {
      {"reply subject outside the controller's inbox",
       [](CorehubScript& t) {
         natsSubscription* other = nullptr;
         natsConnection_SubscribeSync(&other, t.nc_, "_INBOX.other");
         natsConnection_PublishRequestString(t.nc_, "v1.ping.ping", "_INBOX.other",
                                             R"({"Component":"agent","Version":"7.6.0"})");
         natsConnection_Flush(t.nc_);
         // Has to go before the next case: one subscription too many would keep the count from
         // returning to baseline_, and the next Start would wait in vain.
         natsSubscription_Destroy(other);
       },
       "does not start with \"_INBOX.controller.\""},
      {"another version in the ping",
       [](CorehubScript& t) { t.Ping("_INBOX.controller.test.1", R"({"Component":"agent","Version":"7.5.0"})", false); },
       "expected Component \"agent\" and Version \"7.6.0\""},
      {"heartbeat before the version was accepted",
       [](CorehubScript& t) { t.Publish("agent.hbupdate", Heartbeat(1)); },
       "heartbeat before the version check was accepted"},
      {"heartbeat altered after signing",
       [](CorehubScript& t) {
         // The version is accepted first, so that the signature is what ends the script and not a
         // heartbeat that came too early.
         auto a = t.Ping();
         EXPECT_TRUE(a && (*a)["Valid"] == true);
         t.Publish("agent.hbupdate", Heartbeat(1, "", true));
       },
       "signature check failed: Ed25519 signature does not match the canonical bytes"},
      {"heartbeat under the name of a token the agent was never given",
       [](CorehubScript& t) {
         auto a = t.Ping();
         EXPECT_TRUE(a && (*a)["Valid"] == true);
         // The heartbeat itself is properly signed; only the 43 in the subject is wrong, so the
         // message about the token is the one expected.
         natsConnection_PublishString(t.nc_, "v1.agent.43-edge1.agent.hbupdate", Heartbeat(1).c_str());
         natsConnection_Flush(t.nc_);
       },
       "hb on v1.agent.43-edge1.agent.hbupdate: the subject names token 43, which the agent was never given"},
  };
  // The cases share one server and connection but each gets a new process, since a mismatch ends
  // the program with exit code 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start({"--steps", "ping,hb", "--refusals", "0"});
    c.agent(*this);
    proc::Outcome out = p.Wait();
    EXPECT_EQ(out.exit_code, 1) << out.out;
    EXPECT_NE(out.out.find(c.want), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("PASS"), std::string::npos) << out.out;
  }
}

// The bus behind TLS with a test CA: the stand-in connects with the CA file.
class CorehubScriptTLS : public CorehubScript {
 public:
  bool UseTLS() const override { return true; }
};

TEST_F(CorehubScriptTLS, AnswersThePingOverTLS) {
  auto p = Start({"--steps", "ping", "--refusals", "0", "--nats-ca", dir_ + "/ca.pem"});
  auto a = Ping();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["Valid"], true);
  Publish("agent.hbupdate", Heartbeat(1));
  proc::Outcome out = p.Wait();
  EXPECT_EQ(out.exit_code, 0) << out.out;
}

// A refused agent: every ping is refused and a heartbeat would be a fault.
TEST_F(CorehubScript, RefusedAgentStaysSilent) {
  auto p = Start({"--steps", "ping", "--refusals", "2", "--no-accept", "--silence", "300ms"});
  // Both pings are answered, so the refusals are seen here as well as in the program's output.
  // Nothing is sent afterwards, which leaves the silence the script waits for unbroken.
  for (const char* reply : {"_INBOX.controller.test.1", "_INBOX.controller.test.2"}) {
    auto a = Ping(reply);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["Valid"], false);
  }
  proc::Outcome out = p.Wait();
  EXPECT_EQ(out.exit_code, 0) << out.out;
  EXPECT_NE(out.out.find("2 version checks refused, no heartbeat came meanwhile"), std::string::npos) << out.out;
}

// 64-bit FNV-1a: each byte is mixed in by xor before the multiplication, and the product wraps
// modulo 2^64. The bytes are taken as unsigned so that values above 0x7f are not sign-extended.
// The tests feed it a deployment's SHA followed by the group number, such as sha + "101".
std::string Fnv(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return Sprintf("%x", h);
}

// A deploy result as the agent signs it, over its bytes written out by hand.
std::string DeployResult(const std::string& trace, int64_t group, const std::string& sha, const std::string& status,
                         bool tamper = false) {
  // The same name-then-value layout as in Heartbeat, with the fields of MainQCL written straight
  // after its name. Group 101 with status "active" gives
  // "QCLGroupID101QCLGroupNameErrorStatusactiveCompileTimeout0".
  const std::string bytes =
      "TraceID" + trace +
      "MainQCLFileID0NameDescriptionLabelVersion0SourceSHADirGitSHACreatedAtIncludesDomainsReloads0RootfalseDeployedtrue"
      "QCLGroupID" + std::to_string(group) + "QCLGroupNameErrorStatus" + status + "CompileTimeout0UIDSignatureSHA" + sha;
  // Tampering sends "available" as the status while the signature still covers the status passed
  // in.
  return Sprintf(
      R"({"TraceID":"%s","MainQCL":{"fileId":0,"name":"","description":"","label":"","version":0,"source":"","sha":"","dir":"",)"
      R"("gitSHA":"","createdAt":null},"Includes":null,"Domains":null,"Reloads":0,"Root":false,"Deployed":true,"QCLGroupID":%d,)"
      R"("QCLGroupName":"","Error":"","Status":"%s","CompileTimeout":0,"UID":"","Signature":"%s","SHA":"%s"})",
      trace, group, tamper ? "available" : status, Sign(bytes), sha);
}

// A running agent's heartbeat with the deployment digest sha.
std::string DigestHeartbeat(const std::string& uid, const std::string& sha) {
  // For uid-9 this begins "State1Mbps0Score0UIDuid-9Version7.6.0". An empty sha leaves
  // "TimeSHAConfigSHA", which is how a heartbeat without any deployed group is signed.
  const std::string bytes =
      "State1Mbps0Score0UID" + uid + "Version7.6.0SignatureUptimeSeconds9TimeSHA" + sha +
      "ConfigSHAQuorelStateQuorelVersionStaticTagsLoadedQCLsBaseURLCertificateSHAGRPCHealthRoutingHealthHealthFullfalseHealthSHA";
  return Sprintf(
      R"({"State":1,"Mbps":0,"Score":0,"UID":"%s","Version":"7.6.0","Signature":"%s","UptimeSeconds":9,"Time":null,"SHA":"%s","ConfigSHA":""})",
      uid, Sign(bytes), sha);
}

// A timeout gives a null value and unreadable text a discarded one. Neither is an object, so
// callers need only check is_object.
nlohmann::json NextJSON(natsSubscription* sub) {
  natsMsg* m = nullptr;
  if (natsSubscription_NextMsg(&m, sub, 20000) != NATS_OK) return nlohmann::json();
  auto j = nlohmann::json::parse(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)), nullptr, false);
  natsMsg_Destroy(m);
  return j;
}

// The deploy step against this test as the agent: the deployment it
// receives, a signed result, and the heartbeat with the deployment digest.
TEST_F(CorehubScript, DeployChecksTheSignedResultAndTheHeartbeatDigest) {
  natsSubscription* deploy = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&deploy, nc_, "v1.agent.42-edge1.agent.deploy"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
  // The extra subscription raises the count by one; with the old baseline the first wait in Start
  // could not be met.
  baseline_ = Subscriptions();
  for (bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "result altered after signing" : "result as signed");
    auto p = Start({"--steps", "deploy", "--uid", "uid-9", "--group", "101"});
    auto d = NextJSON(deploy);
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["UID"], "uid-9");
    EXPECT_EQ(d["QCLGroupID"], 101);
    EXPECT_EQ(d["Domains"][0]["fqdn"], "www.example.test");
    EXPECT_EQ(d["MainQCL"]["sha"].get<std::string>().size(), 64u);
    // Both values are made by the program for each run, so the result has to carry back the ones
    // just received.
    const std::string trace = d["TraceID"], sha = d["SHA"];
    Publish("agent.deployed", DeployResult(trace, 101, sha, "active", tamper));
    // The digest covers the deployment's SHA directly followed by its group number, the same 101
    // that went into --group.
    const std::string digest = Fnv(sha + "101");
    Publish("agent.hbupdate", DigestHeartbeat("uid-9", digest));
    proc::Outcome out = p.Wait();
    if (tamper) {
      EXPECT_EQ(out.exit_code, 1) << out.out;
      EXPECT_NE(out.out.find("deployed on v1.agent.42-edge1.agent.deployed: signature check failed"), std::string::npos) << out.out;
    } else {
      EXPECT_EQ(out.exit_code, 0) << out.out;
      EXPECT_NE(out.out.find("result Deployed=true Status=\"active\""), std::string::npos) << out.out;
      EXPECT_NE(out.out.find("heartbeat reports SHA=" + digest), std::string::npos) << out.out;
    }
  }
  natsSubscription_Destroy(deploy);
}

// The bus delivers at most once. An undeploy whose result is lost cannot
// be answered again (the group is gone when the resend comes), so the
// burst settles it by the deployment digest of a later heartbeat; an
// undeploy that the agent never ran is not settled by a heartbeat that
// still shows the group.
TEST_F(CorehubScript, BurstSettlesAnUndeployWhoseResultWasLostByTheHeartbeatDigest) {
  // Seeds whose second operation on the one group is an undeploy, one for
  // each case, so that what a case sent is told apart by its trace ids.
  std::vector<uint64_t> seeds;
  // Replays the random draws the program makes from --seed: three are thrown away and the fourth,
  // divisible by 3, means an undeploy. The standard fixes the output of mt19937_64, so the same
  // seeds are found on every run. A change to the order of draws in the burst step has to be
  // followed here.
  for (uint64_t seed = 1; seeds.size() < 2; ++seed) {
    std::mt19937_64 rng(seed);
    for (int draw = 0; draw < 3; ++draw) rng();  // the first operation (a deploy) and the second's group
    if (rng() % 3 == 0) seeds.push_back(seed);
  }
  natsSubscription* deploy = nullptr;
  natsSubscription* undeploy = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&deploy, nc_, "v1.agent.42-edge1.agent.deploy"), NATS_OK);
  ASSERT_EQ(natsConnection_SubscribeSync(&undeploy, nc_, "v1.agent.42-edge1.agent.undeploy"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
  baseline_ = Subscriptions();
  for (bool ran : {true, false}) {
    SCOPED_TRACE(ran ? "undeploy ran, its result lost" : "undeploy never ran");
    const uint64_t seed = seeds[ran ? 0 : 1];
    // The next request of this case's burst (one of an earlier case may
    // still be queued).
    auto next = [&](natsSubscription* sub) {
      // The seed is part of each trace id, and the two cases use different seeds, so the prefix
      // tells their requests apart on subscriptions that live through both.
      const std::string prefix = Sprintf("corehub-burst-%d-", static_cast<int64_t>(seed));
      for (;;) {
        auto j = NextJSON(sub);
        // A value that is not an object is returned as well, so that a timeout fails the caller's
        // check instead of keeping the loop going.
        if (!j.is_object() || j.value("TraceID", "").starts_with(prefix)) return j;
      }
    };
    // Two operations on a single group make the second one act on what the first deployed. One
    // resend allows two tries of the undeploy, which is the bound of the loop below.
    auto p = Start({"--steps", "burst", "--burst", "2", "--burst-groups", "1", "--group", "101", "--uid", "uid-9",
                    "--seed", std::to_string(seed), "--burst-resends", "1", "--burst-resend-after", "2s", "--timeout",
                    "3s"});
    auto d = next(deploy);
    ASSERT_TRUE(d.is_object());
    const std::string sha = d["SHA"];
    Publish("agent.deployed", DeployResult(d["TraceID"], 101, sha, "active"));
    // Each try of the undeploy goes unanswered, as when its result was
    // lost on the bus; each request for a heartbeat gets one, with the
    // group gone when the undeploy ran.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto u = next(undeploy);
      ASSERT_TRUE(u.is_object());
      EXPECT_EQ(u["QCLGroupID"], 101);
      natsMsg* req = nullptr;
      ASSERT_EQ(natsSubscription_NextMsg(&req, hbreq_, 20000), NATS_OK) << "no agent.hb request";
      natsMsg_Destroy(req);
      // An empty digest says that no group is left, so the undeploy took effect; the digest of sha
      // + "101" says that group 101 is still there.
      Publish("agent.hbupdate", DigestHeartbeat("uid-9", ran ? "" : Fnv(sha + "101")));
      // The empty digest settles the operation, so no second try is awaited. In the other case the
      // loop goes on to the resend, and after that the program must give up.
      if (ran) break;
    }
    proc::Outcome out = p.Wait();
    if (ran) {
      EXPECT_EQ(out.exit_code, 0) << out.out;
      EXPECT_NE(out.out.find("heartbeat deployment SHA=\"\" shows it done (result lost on the bus)"), std::string::npos)
          << out.out;
      EXPECT_NE(out.out.find("1 undeploys, every result signed and verified (1 undeploys whose result was lost settled"),
                std::string::npos)
          << out.out;
    } else {
      EXPECT_EQ(out.exit_code, 1) << out.out;
      EXPECT_NE(out.out.find("no undeployed result"), std::string::npos) << out.out;
    }
  }
  // Destroyed here because TearDown knows only inbox_ and hbreq_, and before it closes the
  // connection they belong to.
  natsSubscription_Destroy(deploy);
  natsSubscription_Destroy(undeploy);
}

}  // namespace
}  // namespace quorel::corehub
