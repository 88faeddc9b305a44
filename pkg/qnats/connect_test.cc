// Connection options and events against real nats-server processes: token,
// TLS (server verification, client certificates, insecure), files read on
// each connect, disconnect/reconnect/closed lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "qnats/bustest_test.h"
#include "qnats/options.h"

namespace quorel::qnats {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::NatsServer;
using testing::TempDir;

Result<std::string> RunOpenSSL(const std::vector<std::string>& args, const std::string& dir) {
  proc::Options o;
  o.args = {testing::OpenSSLBinary()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = proc::Environ();
  o.dir = dir;
  o.output = proc::Output::Combined;
  o.timeout = 20s;
  auto r = proc::Run(o);
  if (!r) return Fail(r.error());
  if (Error e = r->Err()) return Fail(Errorf("openssl %v: %w: %s", args, e, r->out));
  return r->out;
}

// A CA, a server certificate for 127.0.0.1, a client certificate, and a
// second CA with a client certificate of its own, made once.
class Certs {
 public:
  static Certs& Get() {
    static Certs c;
    return c;
  }
  Error err;
  std::string Path(std::string_view name) const { return dir_.File(name); }

 private:
  Certs() {
    if (testing::OpenSSLBinary().empty()) {
      err = Error::New("openssl not found");
      return;
    }
    const std::string d = dir_.path();
    dir_.Write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    dir_.Write("client.ext", "extendedKeyUsage=clientAuth\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto ca = [&](const std::string& name) -> Error {
      std::vector<std::string> a = {"req", "-x509"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(), {"-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name,
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"});
      auto r = RunOpenSSL(a, d);
      return r ? Error() : r.error();
    };
    auto leaf = [&](const std::string& name, const std::string& cn, const std::string& issuer,
                    const std::string& ext) -> Error {
      std::vector<std::string> a = {"req"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(), {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
      auto r = RunOpenSSL(a, d);
      if (!r) return r.error();
      r = RunOpenSSL({"x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                      "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", ext},
                     d);
      return r ? Error() : r.error();
    };
    for (Error e : {ca("ca"), ca("otherca"), leaf("server", "127.0.0.1", "ca", "server.ext"),
                    leaf("client", "qnats-client", "ca", "client.ext"),
                    leaf("otherclient", "qnats-other", "otherca", "client.ext")}) {
      if (e && !err) err = e;
    }
  }
  TempDir dir_;
};

Options Opts(std::string_view ca, std::string_view cert, std::string_view key, std::string_view token, bool insecure) {
  auto r = ClientOpts(2s, 50ms, 2min, ca, cert, key, token, "qnats-test", insecure, 2);
  EXPECT_FALSE(r.Err);
  return r.Opts;
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    if (testing::NatsServerBinary().empty()) GTEST_SKIP() << testing::kNoServer;
  }
  void StartServer(const std::string& config) {
    srv_.SetConfig(config);
    Error e = srv_.Start();
    ASSERT_FALSE(e) << e.Text();
  }
  void NeedCerts() {
    if (Certs::Get().err) GTEST_SKIP() << "cannot make test certificates: " << Certs::Get().err.Text();
  }
  std::string TLSConfig(bool verify) {
    const Certs& c = Certs::Get();
    std::string conf = "tls {\n  cert_file: \"" + c.Path("server.pem") + "\"\n  key_file: \"" + c.Path("server.key") +
                       "\"\n  timeout: 2\n";
    if (verify) conf += "  ca_file: \"" + c.Path("ca.pem") + "\"\n  verify: true\n";
    return conf + "}\n";
  }

  NatsServer srv_;
};

TEST_F(ConnectTest, TokenAuthentication) {
  StartServer("authorization {\n  token: \"s3cret\"\n}\n");
  EXPECT_FALSE(Connect(srv_.URL(), Opts("", "", "", "", false)));
  EXPECT_FALSE(Connect(srv_.URL(), Opts("", "", "", "wrong", false)));
  auto nc = Connect(srv_.URL(), Opts("", "", "", "s3cret", false));
  ASSERT_TRUE(nc) << nc.error().Text();
  EXPECT_TRUE((*nc)->IsConnected());
  // a token inside the URL works too, and never reaches a log line
  const std::string url = "nats://s3cret@127.0.0.1:" + std::to_string(srv_.port());
  auto nc2 = Connect(url, Opts("", "", "", "", false));
  ASSERT_TRUE(nc2) << nc2.error().Text();
  auto& logs = LogCapture::Get();
  EXPECT_NE(logs.WaitFor("Connected to NATS: nats:[hidden]@127.0.0.1:" + std::to_string(srv_.port())), "");
  for (const auto& s : (*nc2)->Servers()) EXPECT_EQ(s.find("s3cret"), std::string::npos) << s;
  nc2->reset();
  EXPECT_NE(logs.WaitFor("Closed connection to NATS:"), "");
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(ConnectTest, ServerList) {
  StartServer("authorization {\n  token: \"s3cret\"\n}\n");
  // A cluster's servers, one of them down: the client picks one that
  // answers, and keeps every address for its reconnects.
  const std::string dead = "nats://127.0.0.1:" + std::to_string(testing::FreePort());
  for (const std::string& list : {dead + "," + srv_.URL(), srv_.URL() + ", " + dead + ",", " " + dead + " , " + srv_.URL()}) {
    auto nc = Connect(list, Opts("", "", "", "s3cret", false));
    ASSERT_TRUE(nc) << list << ": " << nc.error().Text();
    EXPECT_TRUE((*nc)->IsConnected()) << list;
    EXPECT_GE((*nc)->Servers().size(), 2u) << list;
  }
  EXPECT_FALSE(Connect(dead + "," + dead, Opts("", "", "", "s3cret", false)));
}

TEST_F(ConnectTest, ServerVerification) {
  NeedCerts();
  const Certs& c = Certs::Get();
  StartServer(TLSConfig(false));
  // a CA file alone turns TLS on
  auto nc = Connect(srv_.URL(), Opts(c.Path("ca.pem"), "", "", "", false));
  ASSERT_TRUE(nc) << nc.error().Text();
  EXPECT_TRUE((*nc)->IsConnected());
  // plain client, server that requires TLS
  EXPECT_FALSE(Connect(srv_.URL(), Opts("", "", "", "", false)));
  // a CA that did not sign the server's certificate
  EXPECT_FALSE(Connect(srv_.URL(), Opts(c.Path("otherca.pem"), "", "", "", false)));
  // insecure alone: TLS without verifying the server
  auto insecure = Connect(srv_.URL(), Opts("", "", "", "", true));
  ASSERT_TRUE(insecure) << insecure.error().Text();
  // insecure with the wrong CA still connects
  EXPECT_TRUE(Connect(srv_.URL(), Opts(c.Path("otherca.pem"), "", "", "", true)));
}

TEST_F(ConnectTest, CAFileIsReadOnEachConnect) {
  NeedCerts();
  const Certs& c = Certs::Get();
  StartServer(TLSConfig(false));
  TempDir d;
  const std::string ca = d.File("ca.pem");
  // unreadable: the option list is made, the connect attempt fails
  auto r = ClientOpts(2s, 50ms, 2min, ca, "", "", "", "qnats-test", false, 2);
  ASSERT_FALSE(r.Err);
  auto nc = Connect(srv_.URL(), r.Opts);
  ASSERT_FALSE(nc);
  EXPECT_NE(nc.error().Text().find("Error loading trusted certificates"), std::string::npos) << nc.error().Text();
  // the wrong CA, then the right one: the same list picks up the change
  d.Write("ca.pem", testing::ReadFile(c.Path("otherca.pem")));
  EXPECT_FALSE(Connect(srv_.URL(), r.Opts));
  d.Write("ca.pem", testing::ReadFile(c.Path("ca.pem")));
  nc = Connect(srv_.URL(), r.Opts);
  EXPECT_TRUE(nc) << nc.error().Text();
}

TEST_F(ConnectTest, ClientCertificates) {
  NeedCerts();
  const Certs& c = Certs::Get();
  StartServer(TLSConfig(true));
  const std::string ca = c.Path("ca.pem");
  EXPECT_FALSE(Connect(srv_.URL(), Opts(ca, "", "", "", false)));
  // only one of certificate and key: no certificate is presented
  EXPECT_FALSE(Connect(srv_.URL(), Opts(ca, c.Path("client.pem"), "", "", false)));
  // a certificate the server's CA did not sign
  EXPECT_FALSE(Connect(srv_.URL(), Opts(ca, c.Path("otherclient.pem"), c.Path("otherclient.key"), "", false)));
  auto nc = Connect(srv_.URL(), Opts(ca, c.Path("client.pem"), c.Path("client.key"), "", false));
  ASSERT_TRUE(nc) << nc.error().Text();
  EXPECT_TRUE((*nc)->IsConnected());

  // replaced certificate files take effect on the next connect
  TempDir d;
  const std::string cert = d.Write("c.pem", testing::ReadFile(c.Path("otherclient.pem")));
  const std::string key = d.Write("c.key", testing::ReadFile(c.Path("otherclient.key")));
  const Options opts = Opts(ca, cert, key, "", false);
  EXPECT_FALSE(Connect(srv_.URL(), opts));
  d.Write("c.pem", testing::ReadFile(c.Path("client.pem")));
  d.Write("c.key", testing::ReadFile(c.Path("client.key")));
  auto again = Connect(srv_.URL(), opts);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST_F(ConnectTest, DisconnectAndReconnectLines) {
  StartServer("");
  auto nc = Connect(srv_.URL(), Opts("", "", "", "", false));
  ASSERT_TRUE(nc) << nc.error().Text();
  auto& logs = LogCapture::Get();
  const std::string url = srv_.URL();
  EXPECT_NE(logs.WaitFor("INFO "), "");
  EXPECT_NE(logs.WaitFor("Connected to NATS: " + url), "");
  testing::Collector<std::string> got;
  auto sub = (*nc)->Subscribe("after.reconnect", [&](const Msg& m) { got.Add(m.Data); });
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*nc)->Flush());

  srv_.Stop();
  const std::string disc = logs.WaitFor("Disconnected from NATS: ");
  EXPECT_NE(disc.find("WARNING "), std::string::npos) << disc;
  EXPECT_NE(disc.find("Disconnected from NATS: connection lost"), std::string::npos) << disc;
  EXPECT_FALSE((*nc)->IsConnected());

  ASSERT_FALSE(srv_.Start());
  const std::string reco = logs.WaitFor("Reconnected to NATS: ");
  EXPECT_NE(reco.find("INFO "), std::string::npos) << reco;
  EXPECT_NE(reco.find("Reconnected to NATS: " + url), std::string::npos) << reco;
  for (int i = 0; i < 200 && !(*nc)->IsConnected(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE((*nc)->IsConnected());
  EXPECT_EQ((*nc)->Stats().Reconnects, 1u);
  // subscriptions live on over the reconnect
  ASSERT_FALSE((*nc)->Publish("after.reconnect", "back"));
  EXPECT_EQ(got.Wait(1), std::vector<std::string>{"back"});
}

TEST_F(ConnectTest, CloseLogsClosedLineOnly) {
  StartServer("");
  auto nc = Connect(srv_.URL(), Opts("", "", "", "", false));
  ASSERT_TRUE(nc) << nc.error().Text();
  auto& logs = LogCapture::Get();
  ASSERT_NE(logs.WaitFor("Connected to NATS: "), "");
  (*nc)->Close();
  const std::string closed = logs.WaitFor("Closed connection to NATS: ");
  EXPECT_NE(closed.find("WARNING "), std::string::npos) << closed;
  // no server is connected any more, and the connection holds no error
  EXPECT_NE(closed.find("Closed connection to NATS:  <nil>"), std::string::npos) << closed;
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logs.Matching("Disconnected from NATS").empty());
}

TEST_F(ConnectTest, ConnectionErrorsAndURLCredentials) {
  StartServer(
      "authorization {\n  users = [ { user: \"u\", password: \"pw-s3cret\",\n"
      "    permissions: { publish: { deny: [\"forbidden\"] } } } ]\n}\n");
  const std::string port = std::to_string(srv_.port());
  auto nc = Connect("nats://u:pw-s3cret@127.0.0.1:" + port, Opts("", "", "", "", false));
  ASSERT_TRUE(nc) << nc.error().Text();
  auto& logs = LogCapture::Get();
  EXPECT_NE(logs.WaitFor("Connected to NATS: nats://u:[hidden]@127.0.0.1:" + port), "");
  // an error of the connection as a whole belongs to no subscription
  ASSERT_FALSE((*nc)->Publish("forbidden", "x"));
  const std::string line = logs.WaitFor("NATS async error on subject ");
  EXPECT_NE(line.find("WARNING "), std::string::npos) << line;
  EXPECT_NE(line.find("NATS async error on subject <none> "), std::string::npos) << line;
  EXPECT_NE(line.find("forbidden"), std::string::npos) << line;
  EXPECT_TRUE((*nc)->IsConnected());
  nc->reset();
  EXPECT_NE(logs.WaitFor("Closed connection to NATS:"), "");
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("pw-s3cret"), std::string::npos) << l;
}

TEST_F(ConnectTest, ConnectFailureNamesTheServersMasked) {
  // The client's error, and the servers it was given as the reported
  // settings show them: an operator sees where the agent tried to go.
  const std::string a = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::string b = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string servers, shown;
  } cases[] = {
      {"nats://" + a, "nats://" + a},
      {"nats://u:pw-s3cret@" + a + ", nats://tok3n@" + b,
       "nats://u:[hidden]@" + a + ", nats:[hidden]@" + b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers);
    auto nc = Connect(c.servers, Opts("", "", "", "", false));
    ASSERT_FALSE(nc);
    EXPECT_EQ(nc.error().Text(), "No server available for connection (servers: " + c.shown + ")");
    EXPECT_EQ(HidePassword(c.servers), c.shown) << "the option's own display";
  }
}

}  // namespace
}  // namespace quorel::qnats
