#include "quoreladm/quoreladm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/textform.h"
#include "log/log.h"

namespace quorel::quoreladm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// Error lines logged so far that contain needle.
std::vector<std::string> LoggedErrors(std::string_view needle) {
  std::vector<std::string> out;
  log::Saved s = log::GetHistory();
  if (!s.Errors) return out;
  for (const auto& m : *s.Errors) {
    if (m.Text.find(needle) != std::string::npos) out.push_back(m.Text);
  }
  return out;
}

std::string Sha256Hex(std::string_view in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  return text::Hex(std::string_view(reinterpret_cast<char*>(md), n));
}

// One accepted connection of the scripted server.
class Peer {
 public:
  Peer(int fd, int index) : fd_(fd), index_(index) {}
  ~Peer() { ::close(fd_); }

  // The connection's place in the order of acceptance, from 0. Handlers run
  // on threads of their own and may finish in any order; this does not.
  int index() const { return index_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // One line with its "\n"; what arrived before the end of the stream when
  // the peer closes first (empty: nothing).
  std::string ReadLine() {
    std::string line;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  int fd() const { return fd_; }
  // Ends the server's side of the stream: the client reads end of file.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Waits until the client closes its side; everything it still sent.
  std::string ReadToEOF() {
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  int fd_;
  int index_;
};

// A loopback TCP server that runs a handler for each connection on a thread
// of its own.
class ScriptServer {
 public:
  using Handler = std::function<void(Peer&)>;

  ScriptServer(Handler h, int backlog = 16) : handler_(std::move(h)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe(stop_), 0);
    if (handler_) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptServer() {
    ::close(stop_[1]);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(stop_[0]);
    ::close(lfd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int listenFd() const { return lfd_; }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{lfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int index = accepted_++;
      conns_.emplace_back([this, fd, index] {
        Peer peer(fd, index);
        handler_(peer);
      });
    }
  }

  Handler handler_;
  int lfd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// An answer as the cache server frames it: status, length, body, newline.
std::string Frame(int status, std::string_view body) { return Sprintf("%d %d\n%s\n", status, body.size(), body); }

constexpr std::string_view kChallenge = "c0ffee42";
constexpr std::string_view kSecret = "s3cret\n";  // as read from a secret file

// What one connection of the server saw.
struct Seen {
  std::string auth;     // the auth line
  std::string command;  // the command line ("" when none came)
};

// What the connections saw, by their order of acceptance.
using SeenByConnection = std::map<int, Seen>;

// The cache server's side: challenge, check of the auth line, then one
// command answered with answer(line), after which the server ends its side
// of the stream (unless hold is set: then it stays silent until the client
// closes). The lines received go to seen.
ScriptServer::Handler CLI(std::function<std::string(const std::string&)> answer, SeenByConnection* seen = nullptr,
                          std::mutex* mu = nullptr, bool hold = false) {
  return [answer = std::move(answer), seen, mu, hold](Peer& p) {
    p.Send(Frame(107, std::string(kChallenge) + "\n\nAuthentication required."));
    Seen s;
    s.auth = p.ReadLine();
    std::string want = "auth " + Sha256Hex(std::string(kChallenge) + "\n" + std::string(kSecret) +
                                           std::string(kChallenge) + "\n") + "\n";
    if (s.auth != want) {
      p.Send(Frame(107, std::string(kChallenge)));
    } else {
      p.Send(Frame(200, ""));
      s.command = p.ReadLine();
      if (!s.command.empty()) p.Send(answer(s.command));
    }
    if (!hold) p.CloseWrite();
    p.ReadToEOF();
    if (seen) {
      std::lock_guard<std::mutex> l(*mu);
      (*seen)[p.index()] = s;
    }
  };
}

class QuoreladmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::InitNewLogger(std::make_shared<NullWriter>(), log::kDebug);
    log::SetHistoryBuffer(100, 20000, log::kDebug);  // room to see an uncut peer text
    log::SetLogTimestamp(false);
  }

  // A client for the server, Init already run.
  static Quoreladm Client(int port, std::string secret = std::string(kSecret)) {
    Quoreladm adm("localhost", port, std::move(secret));
    EXPECT_FALSE(adm.Init());
    return adm;
  }
  static std::string NoConnection(int port) {
    return Sprintf("No Quorel admin interface connection available (127.0.0.1:%d), is quorel running?", port);
  }
};

TEST_F(QuoreladmTest, Init) {
  Quoreladm a("LocalHost", 6082, "x");
  EXPECT_FALSE(a.Init());
  EXPECT_EQ(a.Host, "127.0.0.1");
  EXPECT_EQ(a.Address(), "127.0.0.1:6082");

  Quoreladm v6("::1", 65535, "x");
  EXPECT_FALSE(v6.Init());
  EXPECT_EQ(v6.Address(), "[::1]:65535");

  struct Case {
    std::string host;
    int port;
    std::string err;
  } cases[] = {
      {"127.0.0.1", 0, "invalid port number 0"},
      {"127.0.0.1", 65536, "invalid port number 65536"},
      {"localhost", -1, "invalid port number -1"},
      {"", 6082, "IP lookup failed for host \"\""},
      {std::string("127.0.0.1\0evil", 14), 6082, "IP lookup failed for host \"127.0.0.1\\x00evil\""},
  };
  for (const auto& c : cases) {
    Quoreladm q(c.host, c.port, "x");
    Error e = q.Init();
    EXPECT_EQ(e.Text(), c.err) << c.host << " " << c.port;
    EXPECT_EQ(q.Address(), "");
    auto [resp, err] = q.Exec("ping", "", 100ms);
    EXPECT_EQ(resp.StatusCode, 400);
  }
}

TEST_F(QuoreladmTest, Timeouts) {
  EXPECT_EQ(detail::CommandTimeout(0s), 30s);
  EXPECT_EQ(detail::ConnectLimit(0s), 10s);
  EXPECT_EQ(detail::CommandTimeout(5s), 5s);
  EXPECT_EQ(detail::ConnectLimit(5s), 5s);
  EXPECT_EQ(detail::CommandTimeout(120s), 120s);
  EXPECT_EQ(detail::ConnectLimit(120s), 10s);

  // 0 waits for a slow answer instead of giving up at once; a short timeout
  // does give up.
  ScriptServer srv(CLI([](const std::string&) {
    std::this_thread::sleep_for(700ms);
    return Frame(200, "late");
  }));
  Quoreladm adm = Client(srv.port());
  auto [resp, err] = adm.Exec("status", "", 0s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.Payload, "late\n");

  auto t0 = Clock::now();
  auto [r2, e2] = adm.Exec("status", "", 200ms);
  EXPECT_NE(e2.Text().find("i/o timeout"), std::string::npos) << e2.Text();
  EXPECT_EQ(r2.StatusCode, 0);
  EXPECT_EQ(r2.Payload, "");
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(QuoreladmTest, ConnectLimitFollowsShortTimeout) {
  // A listener whose queue is full and that never accepts: connects hang.
  ScriptServer srv(nullptr, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(srv.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Once one of them is established the queue is full.
  pollfd first{fillers[0], POLLOUT, 0};
  ASSERT_EQ(::poll(&first, 1, 10000), 1);
  Quoreladm adm = Client(srv.port());
  auto t0 = Clock::now();
  auto [resp, err] = adm.Exec("ping", "", 300ms);
  auto took = Clock::now() - t0;
  for (int fd : fillers) ::close(fd);
  EXPECT_EQ(resp.StatusCode, 400);
  EXPECT_EQ(err.Text(), NoConnection(srv.port()));
  EXPECT_LT(took, 2s);
}

TEST_F(QuoreladmTest, RequestLineAndAuthentication) {
  SeenByConnection seen;
  std::mutex mu;
  {
    ScriptServer srv(CLI([](const std::string&) { return Frame(200, "PONG 1 1.0"); }, &seen, &mu));
    Quoreladm adm = Client(srv.port());
    auto [resp, err] = adm.Exec("ping", "", 2s);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.StatusCode, 200);
    EXPECT_EQ(resp.Payload, "PONG 1 1.0\n");

    EXPECT_FALSE(adm.Exec("qcl.list", "-j", 2s).Err);

    // An empty command, or one of blanks only (which the server would leave
    // unanswered), is refused after the authentication, nothing sent.
    for (std::string_view command : {"", " ", " \t  "}) {
      auto [r, e] = adm.Exec(command, "x", 2s);
      EXPECT_EQ(r.StatusCode, 100) << "command \"" << command << "\"";
      EXPECT_EQ(e.Text(), "empty command given");
    }
  }  // the server's threads have ended here
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(seen.size(), 5u);
  // The digest input keeps the secret file's newline between the secret and
  // the second copy of the challenge (digest computed independently).
  EXPECT_EQ(seen[0].auth, "auth f17563b79d0767a65d66a8fd94c5429e327f1eb04f3e0e9b3d03c509ce7d1d52\n");
  EXPECT_EQ(seen[0].command, "ping \n");
  EXPECT_EQ(seen[1].command, "qcl.list -j\n");
  for (int i = 2; i < 5; ++i) EXPECT_EQ(seen[i].command, "") << i;
}

TEST_F(QuoreladmTest, Answers) {
  const std::string big(5000, 'x');
  std::string huge(300000, 'y');
  for (size_t i = 0; i < huge.size(); i += 977) huge[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string wire;  // what the server sends after the command line
    int status;
    std::string payload;
    std::string err;  // "" none; otherwise a part of the error text
  } cases[] = {
      {"empty body", "200 0\n\n", 200, "\n", ""},
      {"padded header", "200 5      \nhello\n", 200, "hello\n", ""},
      {"blanks between", "200   5\nhello\n", 200, "hello\n", ""},
      {"lines in body", "200 11\nline1\nline2\n", 200, "line1\nline2\n", ""},
      {"large body", "200 5000\n" + big + "\n", 200, big + "\n", ""},
      {"body of several buffers", "200 300000\n" + huge + "\n", 200, huge + "\n", ""},
      {"other status", Frame(300, "Syntax error"), 300, "Syntax error\n", ""},
      {"truncated", "201 5\nhello\n", 201, "",
       "CLI response is truncated, consider increasing the cli_limit parameter value"},
      {"status not a number", "2x0 5\nhello\n", 0, "", "invalid CLI response header \"2x0 5\""},
      {"no length", "200\n", 200, "", "no body length"},
      {"length not a number", "200 five\n", 200, "", "invalid CLI response header \"200 five\""},
      {"three fields", "200 5 5\nhello\n", 200, "", "more than two fields"},
      {"empty header", "\n", 0, "", "no status"},
      {"negative length", "200 -1\n\n", 200, "", "body length -1 outside 0..99999999"},
      {"length above limit", "200 100000000\n", 200, "", "body length 100000000 outside 0..99999999"},
      {"length at limit, then close", "200 99999999\nabc", 200, "", "unexpected EOF"},
      {"close in body", "200 10\nabc", 200, "", "unexpected EOF"},
      {"close before closing newline", "200 3\nabc", 200, "", "unexpected EOF"},
      {"close in header", "200 1", 0, "", "unexpected EOF"},
      {"close before header", "", 0, "", "EOF"},  // checked exactly below
      {"header too long", "200" + std::string(2000, ' ') + "5\nhello\n", 0, "",
       "CLI response header longer than 1024 bytes"},
      // Blanks after the length are read and dropped, however many; what
      // is not a blank still counts towards the limit.
      {"padding past the header limit", "200 5" + std::string(size_t{1} << 20, ' ') + "\nhello\n", 200, "hello\n",
       ""},
      {"padding, then more header", "200 5" + std::string(2000, ' ') + "5\nhello\n", 0, "",
       "CLI response header longer than 1024 bytes"},
      // A 201 is the truncation whatever length it announces; nothing more
      // is read.
      {"truncated, length above limit", "201 100000000\n", 201, "",
       "CLI response is truncated, consider increasing the cli_limit parameter value"},
      {"truncated, negative length", "201 -1\n", 201, "",
       "CLI response is truncated, consider increasing the cli_limit parameter value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer srv(CLI([&c](const std::string&) { return c.wire; }));
    Quoreladm adm = Client(srv.port());
    auto [resp, err] = adm.Exec("status", "", 2s);
    EXPECT_EQ(resp.StatusCode, c.status);
    EXPECT_EQ(resp.Payload, c.payload);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
      if (c.err == "EOF") {
        EXPECT_EQ(err.Text(), "EOF");
      }
    }
  }
}

TEST_F(QuoreladmTest, HeaderReadLeavesBody) {
  // Header and body arrive in one segment; the header read must not eat
  // into the body, whose first bytes look like a header themselves.
  ScriptServer srv(CLI([](const std::string&) { return std::string("200 9\n200 5\nab\n\n"); }));
  Quoreladm adm = Client(srv.port());
  auto [resp, err] = adm.Exec("x", "", 2s);
  EXPECT_FALSE(err);
  EXPECT_EQ(resp.Payload, "200 5\nab\n\n");
}

TEST_F(QuoreladmTest, AnswerInSmallPieces) {
  // Every byte in a segment of its own: the header is put together from
  // many receives, and the body from what follows.
  ScriptServer dribble([](Peer& p) {
    int one = 1;
    ::setsockopt(p.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto dribbled = [&p](std::string_view s) {
      for (char c : s) p.Send(std::string_view(&c, 1));
    };
    dribbled(Frame(107, std::string(kChallenge)));
    p.ReadLine();
    dribbled(Frame(200, ""));
    p.ReadLine();
    dribbled("200    6   \nab\ncd\n\n");
    p.CloseWrite();
    p.ReadToEOF();
  });
  Quoreladm adm = Client(dribble.port());
  auto [resp, err] = adm.Exec("x", "", 5s);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Payload, "ab\ncd\n\n");
}

TEST_F(QuoreladmTest, Silence) {
  // The server authenticates and then never answers the command.
  ScriptServer srv(CLI([](const std::string&) { return std::string(); }, nullptr, nullptr, true));
  Quoreladm adm = Client(srv.port());
  auto [resp, err] = adm.Exec("ping", "", 200ms);
  EXPECT_EQ(resp.StatusCode, 0);
  EXPECT_NE(err.Text().find("i/o timeout"), std::string::npos) << err.Text();

  // Silence in the middle of a body keeps the header's status.
  ScriptServer srv2(CLI([](const std::string&) { return std::string("404 10\nabc"); }, nullptr, nullptr, true));
  Quoreladm adm2 = Client(srv2.port());
  auto [r2, e2] = adm2.Exec("ping", "", 200ms);
  EXPECT_EQ(r2.StatusCode, 404);
  EXPECT_EQ(r2.Payload, "");
  EXPECT_NE(e2.Text().find("i/o timeout"), std::string::npos) << e2.Text();
}

TEST_F(QuoreladmTest, AuthenticationFailures) {
  struct Case {
    const char* name;
    std::string secret;
    ScriptServer::Handler handler;
    std::string logged;  // after "Failed to authorize connection (127.0.0.1:<port>): "
  } cases[] = {
      {"wrong secret", "wrong\n", CLI([](const std::string&) { return Frame(200, "no"); }),
       "Invalid secret, authentication with Quorel failed"},
      // The secret file's newline counts: the same text without it is wrong.
      {"secret without its newline", "s3cret", CLI([](const std::string&) { return Frame(200, "no"); }),
       "Invalid secret, authentication with Quorel failed"},
      {"first answer not 107", std::string(kSecret),
       [](Peer& p) {
         p.Send(Frame(200, "\nhello world\n"));
         p.ReadToEOF();
       },
       "authentication to Quorel admin interface (127.0.0.1:%d) failed with message: hello world (statusCode: 200)"},
      // A peer's text is cut in the log, at the start of a character, with
      // a note of its length.
      {"huge greeting", std::string(kSecret),
       [](Peer& p) {
         std::string body = "a";
         for (int i = 0; i < 500000; ++i) body += "\u00e9";
         p.Send(Frame(300, body));
         p.ReadToEOF();
       },
       "authentication to Quorel admin interface (127.0.0.1:%d) failed with message: a" + [] {
         std::string s;
         for (int i = 0; i < 2047; ++i) s += "\u00e9";
         return s;
       }() + "... (1000001 bytes in all) (statusCode: 300)"},
      {"closed before the challenge", std::string(kSecret), [](Peer&) {}, "EOF"},
      {"truncated challenge", std::string(kSecret),
       [](Peer& p) {
         p.Send("201 3\nabc\n");
         p.ReadToEOF();
       },
       "CLI response is truncated, consider increasing the cli_limit parameter value"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer srv(c.handler);
    Quoreladm adm = Client(srv.port(), c.secret);
    auto [resp, err] = adm.Exec("ping", "", 2s);
    EXPECT_EQ(resp.StatusCode, 400);
    EXPECT_EQ(resp.Payload, "");
    EXPECT_EQ(err.Text(), NoConnection(srv.port()));
    std::string prefix = Sprintf("Failed to authorize connection (127.0.0.1:%d): ", srv.port());
    std::vector<std::string> lines = LoggedErrors(prefix);
    ASSERT_EQ(lines.size(), 1u);
    std::string want = prefix + (c.logged.find("%d") != std::string::npos ? Sprintf(c.logged, srv.port()) : c.logged);
    EXPECT_EQ(lines[0].substr(0, want.size()), want);
    EXPECT_LT(lines[0].size(), 8192u);
    EXPECT_EQ(lines[0].find(c.secret), std::string::npos);  // the secret is never logged
  }
}

TEST_F(QuoreladmTest, ConnectFailureIsNotLogged) {
  int port;
  {
    ScriptServer gone(nullptr);
    port = gone.port();
  }
  Quoreladm adm = Client(port);
  auto [resp, err] = adm.Exec("ping", "", 1s);
  EXPECT_EQ(resp.StatusCode, 400);
  EXPECT_EQ(err.Text(), NoConnection(port));
  EXPECT_TRUE(LoggedErrors(Sprintf("127.0.0.1:%d", port)).empty());
}

TEST_F(QuoreladmTest, LineBreaksAreRefusedBeforeConnecting) {
  ScriptServer srv(CLI([](const std::string&) { return Frame(200, ""); }));
  Quoreladm adm = Client(srv.port());
  struct Case {
    std::string command, args, err;
  } cases[] = {
      {"ping\nqcl.discard x", "", "CLI command \"ping\\nqcl.discard x\" with args \"\" not sent"},
      {"qcl.use", "a\r\nstop", "CLI command \"qcl.use\" with args \"a\\r\\nstop\" not sent"},
      {"qcl.use", std::string("a\0b", 3), "CLI command \"qcl.use\" with args \"a\\x00b\" not sent"},
      {"ping", "\n", "CLI command \"ping\" with args \"\\n\" not sent"},
      {"ping", std::string(100000, 'a') + "\n",
       "CLI command \"ping\" with args \"" + std::string(4096, 'a') + "... (100001 bytes in all)\" not sent"},
  };
  for (const auto& c : cases) {
    auto [resp, err] = adm.Exec(c.command, c.args, 2s);
    EXPECT_EQ(resp.StatusCode, 100);
    EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err) << err.Text();
  }
  EXPECT_EQ(srv.accepted(), 0);
}

TEST_F(QuoreladmTest, CommandsOfTheProcessDoNotInterleave) {
  // Each connection records when it was accepted and when its command came
  // in; the answer is held back so that an unserialised second command
  // would connect in the meantime.
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
  };
  auto answer = [](const std::string&) {
    std::this_thread::sleep_for(150ms);
    return Frame(200, "ok");
  };
  ScriptServer srv([&](Peer& p) {
    note("open");
    // Wrap the scripted server: the command line is noted when it arrives.
    p.Send(Frame(107, std::string(kChallenge)));
    p.ReadLine();
    p.Send(Frame(200, ""));
    std::string line = p.ReadLine();
    note(line);
    p.Send(answer(line));
    p.ReadToEOF();
  });
  // Two client objects: the lock is the process's, not the object's.
  Quoreladm a = Client(srv.port());
  Quoreladm b = Client(srv.port());
  std::thread t1([&] { EXPECT_FALSE(a.Exec("one", "", 2s).Err); });
  std::thread t2([&] { EXPECT_FALSE(b.Exec("two", "", 2s).Err); });
  t1.join();
  t2.join();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "open");
  EXPECT_TRUE(events[1] == "one \n" || events[1] == "two \n") << events[1];
  EXPECT_EQ(events[2], "open");
  EXPECT_NE(events[3], events[1]);
}

}  // namespace
}  // namespace quorel::quoreladm
