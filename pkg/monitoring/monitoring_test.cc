// The management endpoint over real sockets: plain HTTP and HTTPS with a
// certificate the test makes, the health checks and the profiling routes.
#include "args/names.h"
#include "monitoring/monitoring.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "args/registry.h"
#include "log/log.h"
#include "qdebug/clients_test.h"
#include "qdebug/qdebug.h"

namespace quorel::monitoring {
namespace {

class Lines : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// A self-signed certificate for 127.0.0.1 and its key.
TLSConfig TestCertificate() {
  auto [cert, key] = qdebug::testing::SelfSignedCertificate();
  return TLSConfig{std::move(cert), std::move(key)};
}

// One management endpoint served on a free loopback port.
class Endpoint {
 public:
  Endpoint(Management& m, const TLSConfig* tls) : m_(m) {
    t_ = std::thread([this, tls] { err_ = m_.Serve("127.0.0.1:0", tls); });
    port_ = m_.WaitListening();
  }
  ~Endpoint() {
    m_.Stop();
    t_.join();
  }
  int port() const { return port_; }
  const Error& err() const { return err_; }

 private:
  Management& m_;
  std::thread t_;
  int port_ = 0;
  Error err_;
};

// A client over HTTPS when tls is given, checking the server's certificate
// against it; each GET on a connection of its own, a few seconds at most,
// as a supervisor's probe would wait.
std::unique_ptr<httplib::ClientImpl> Client(int port, const TLSConfig* tls) {
  std::unique_ptr<httplib::ClientImpl> c;
  if (tls) {
    auto s = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    X509_STORE* store = X509_STORE_new();
    BIO* b = BIO_new_mem_buf(tls->certPEM.data(), static_cast<int>(tls->certPEM.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(store, x);
    X509_free(x);
    BIO_free(b);
    s->set_ca_cert_store(store);
    s->enable_server_certificate_verification(true);
    c = std::move(s);
  } else {
    c = std::make_unique<httplib::ClientImpl>("127.0.0.1", port);
  }
  c->set_connection_timeout(5);
  c->set_read_timeout(5);
  c->set_write_timeout(5);
  return c;
}

httplib::Result Get(int port, const TLSConfig* tls, const std::string& path) { return Client(port, tls)->Get(path); }

struct HealthCase {
  std::string query;
  bool natsUp, quorelUp;
  int status;
  std::string body;
};

TEST(Management, HealthyAnswersEachRequestedCheck) {
  log::InitNewLogger(std::make_shared<Lines>(), log::kDebug);
  log::SetHistoryBuffer(100, 1000, log::kDebug);
  std::atomic<bool> nats{true}, quorel{true};
  std::atomic<int> natsRuns{0};
  Management m;
  m.Checks["nats"] = [&](const Request&) {
    ++natsRuns;
    return nats.load();
  };
  m.Checks["quorel"] = [&](const Request&) { return quorel.load(); };
  m.Endpoints["POST /extra"] = [](const Request&, Response& w) { w.body = "extra"; };
  Endpoint e(m, nullptr);
  ASSERT_GT(e.port(), 0);
  httplib::Client c("127.0.0.1", e.port());

  const HealthCase cases[] = {
      {"?check=nats,quorel", true, true, 200, R"({"nats":true,"quorel":true})"},
      {"?check=quorel,nats", false, true, 503, R"({"nats":false,"quorel":true})"},
      {"?check=nats,quorel", true, false, 503, R"({"nats":true,"quorel":false})"},
      {"?check=quorel", false, true, 200, R"({"quorel":true})"},
      {"?check=disk", false, false, 200, "{}"},
      {"?check=disk,quorel", true, false, 503, R"({"quorel":false})"},
      {"", false, false, 200, "{}"},
      {"?check=", false, false, 200, "{}"},
  };
  for (const auto& hc : cases) {
    nats = hc.natsUp;
    quorel = hc.quorelUp;
    auto r = c.Get("/healthy" + hc.query);
    ASSERT_TRUE(r) << hc.query;
    EXPECT_EQ(r->status, hc.status) << hc.query;
    EXPECT_EQ(r->body, hc.body + "\n") << hc.query;
  }
  natsRuns = 0;
  nats = true;
  auto twice = c.Get("/healthy?check=nats,nats");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->body, "{\"nats\":true}\n");
  EXPECT_EQ(natsRuns.load(), 2);

  auto hist = log::GetHistory();
  int warned = 0;
  if (hist.Warnings)
    for (const auto& w : *hist.Warnings)
      if (w.Text.find("requested check not found: disk available: ") != std::string::npos) ++warned;
  EXPECT_EQ(warned, 2);

  auto post = c.Post("/healthy", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto extra = c.Post("/extra", "", "text/plain");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->body, "extra");
  // Without Pprof the profiling routes are not there.
  auto pprof = c.Get("/debug/pprof/");
  ASSERT_TRUE(pprof);
  EXPECT_EQ(pprof->status, 404);
}

TEST(Management, HTTPSOnlyWithTheCertificate) {
  const TLSConfig tls = TestCertificate();
  Management m;
  m.Checks["nats"] = [](const Request&) { return true; };
  Endpoint e(m, &tls);
  ASSERT_GT(e.port(), 0);

  httplib::Client plain("127.0.0.1", e.port());
  auto p = plain.Get("/healthy?check=nats");
  EXPECT_TRUE(!p || p->status != 200);

  auto r = Get(e.port(), &tls, "/healthy?check=nats");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"nats\":true}\n");
}

// A figure of /proc/self/status ("Threads:", "VmRSS:" in KiB).
long Status(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

// Idle clients that connect, send nothing and come back as soon as they are
// cut or refused, of the supervisor's own address or of many others, do not
// keep a supervisor on 127.0.0.1 from its answer, over HTTP and HTTPS alike;
// and they cost the endpoint no thread and little memory.
TEST(Management, IdleClientsDoNotSilenceHealthy) {
  // As in the agent: a probe's write to a connection the server closed
  // fails instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<qdebug::testing::IdleForm> forms = qdebug::testing::IdleForms();
  forms.push_back({"300 of 127.0.0.2 that sent half a request", {"127.0.0.2"}, 300, true});
  constexpr int kProbes = 8;
  const TLSConfig cert = TestCertificate();
  for (const TLSConfig* tls : {static_cast<const TLSConfig*>(nullptr), &cert}) {
    Management m;
    m.Checks["nats"] = [](const Request&) { return true; };
    Endpoint e(m, tls);
    ASSERT_GT(e.port(), 0);
    // One client for all probes, each on a connection of its own: its
    // certificates are read once.
    auto probe = Client(e.port(), tls);
    // A first answer: what the endpoint costs before any flood.
    ASSERT_TRUE(probe->Get("/healthy"));
    const long threadsBefore = Status("Threads:");
    for (const auto& f : forms) {
      SCOPED_TRACE(std::string(tls ? "HTTPS, " : "HTTP, ") + f.name);
      const long rssBefore = Status("VmRSS:");
      const std::string half = !f.half ? "" : tls ? std::string("\x16\x03\x01\x02\x00\x01", 6) : "GET /healthy HTTP/1.1\r\nX-Slow: ";
      qdebug::testing::IdleFlood flood(f.sources, e.port(), f.clients, half);
      ASSERT_TRUE(flood.WaitConnects(f.clients, std::chrono::seconds(60))) << flood.Connects();
      int answered = 0;
      long threads = 0, rss = 0;
      std::string failures;
      for (int i = 0; i < kProbes; ++i) {
        auto r = probe->Get("/healthy?check=nats");
        if (r && r->status == 200 && r->body == "{\"nats\":true}\n") {
          ++answered;
        } else {
          failures += " " + (r ? std::to_string(r->status) : httplib::to_string(r.error()));
        }
        threads = std::max(threads, Status("Threads:"));
        rss = std::max(rss, Status("VmRSS:"));
        // A supervisor's pace, a brisk one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(answered, kProbes) << "failed probes:" << failures << "; flood connects " << flood.Connects();
      // The endpoint's threads do not grow with its connections: the
      // flood's is the one more.
      EXPECT_LE(threads, threadsBefore + 1);
      EXPECT_LE(rss, rssBefore + 32 * 1024);
    }
  }
}

TEST(Management, AKeyThatDoesNotMatchFailsServe) {
  TLSConfig a = TestCertificate(), b = TestCertificate();
  EXPECT_TRUE(X509KeyPair(a.certPEM, a.keyPEM));
  auto mixed = X509KeyPair(a.certPEM, b.keyPEM);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Text(), "tls: private key does not match public key");
  a.keyPEM = b.keyPEM;
  Management m;
  Error e = m.Serve("127.0.0.1:0", &a);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("private key does not match"), std::string::npos) << e.Text();
  TLSConfig junk{"junk", "junk"};
  Management m2;
  EXPECT_TRUE(m2.Serve("127.0.0.1:0", &junk));
}

// The legacy CPU profile of gperftools: a header of five machine words
// 0, 3, 0, the sampling period in microseconds, 0.
bool IsLegacyCPUProfile(const std::string& p) {
  if (p.size() < 5 * sizeof(uintptr_t)) return false;
  uintptr_t w[5];
  std::memcpy(w, p.data(), sizeof w);
  return w[0] == 0 && w[1] == 3 && w[2] == 0 && w[3] > 0 && w[4] == 0;
}

TEST(Management, ProfilingRoutes) {
  args::Registry::ResetForTest("testhost");
  const char* argv[] = {"agent", "-nats-token=tok123", "-private-token", "priv456", "-nats-server",
                        "nats://u:pw789@h:4222", "-agent-name=edge1"};
  args::SetProcessArgs(7, argv);
  Management m;
  m.Pprof = true;
  Endpoint e(m, nullptr);
  ASSERT_GT(e.port(), 0);
  httplib::Client c("127.0.0.1", e.port());
  c.set_read_timeout(60);

  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("profile"), std::string::npos);

  auto cmd = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200);
  EXPECT_EQ(cmd->body, std::string("agent\0-nats-token=[hidden]\0-private-token\0[hidden]\0-nats-server\0"
                                   "nats://u:[hidden]@h:4222\0-agent-name=edge1",
                                   106));

  auto heap = c.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 200);
  EXPECT_NE(heap->body.find("in_use_bytes"), std::string::npos);

  for (const char* missing : {"/debug/pprof/symbol", "/debug/pprof/trace", "/debug/pprof/goroutine"}) {
    auto r = c.Get(missing);
    ASSERT_TRUE(r) << missing;
    EXPECT_EQ(r->status, 404) << missing;
  }

  // Some work to sample while the profile runs.
  std::atomic<bool> stop{false};
  std::thread burn([&] {
    volatile uint64_t x = 0;
    while (!stop.load()) x = x * 31 + 7;
  });
  auto prof = c.Get("/debug/pprof/profile?seconds=1");
  stop = true;
  burn.join();
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->status, 200);
  EXPECT_TRUE(IsLegacyCPUProfile(prof->body)) << prof->body.size();
  // The process's mappings follow the samples, for symbolisation.
  EXPECT_NE(prof->body.find("r-xp"), std::string::npos);
}

TEST(Pprof, ListensOnlyWhereConfigured) {
  EXPECT_EQ(qdebug::StartPprof(""), nullptr);
  log::SetHistoryBuffer(100, 1000, log::kDebug);
  auto s = qdebug::StartPprof("127.0.0.1:0");
  ASSERT_NE(s, nullptr);
  const int port = s->WaitListening();
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto h = c.Get("/healthy");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 404);
  s->Stop();
}

TEST(Pprof, CommandLineRedaction) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"a", "--nats-token", "t", "-x"}, {"a", "--nats-token", "[hidden]", "-x"}},
      {{"a", "--nats-token=t=u"}, {"a", "--nats-token=[hidden]"}},
      {{"a", "-nats-token"}, {"a", "-nats-token"}},
      {{"a", "-nats-tokens=v", "nats-token=v"}, {"a", "-nats-tokens=v", "nats-token=v"}},
      {{"-nats-token=v"}, {"-nats-token=v"}},  // the program path stays
      {{"a", "-nats-server=nats://u:p@h,nats://h2"}, {"a", "-nats-server=nats://u:[hidden]@h,nats://h2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qdebug::RedactCommandLine(c.in, {args::flag::kNatsToken}), c.want) << c.in[0];
}

}  // namespace
}  // namespace quorel::monitoring
