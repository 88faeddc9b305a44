// The diagnostic HTTP server against raw sockets: the exact bytes of its
// answers, clients that are slow, silent, many or send too much, and its
// port.
#include "qdebug/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qdebug/clients_test.h"
#include "qdebug/gate.h"

namespace quorel::qdebug {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port (HTTPS with a certificate and key) with
// a health route, a POST route, a route with an 8 MiB answer, and a route
// whose handler waits until Release.
class Served {
 public:
  explicit Served(HTTPLimits limits = {}, const std::pair<std::string, std::string>& tls = {}) {
    s_.SetLimits(limits);
    if (!tls.first.empty()) {
      EXPECT_FALSE(s_.UseTLS(tls.first, tls.second));
    }
    s_.Handle("GET /healthy", [](const HTTPRequest& r, HTTPResponse& w) {
      w.status = r.Param("check") == "bad" ? 503 : 200;
      w.body = "{}\n";
    });
    s_.Handle("GET /echo", [](const HTTPRequest& r, HTTPResponse& w) {
      w.contentType = "text/plain; charset=utf-8";
      for (const auto& [k, v] : r.query) w.body += k + "=" + v + ";";
    });
    s_.Handle("POST /p", [](const HTTPRequest&, HTTPResponse& w) { w.body = "posted"; });
    s_.Handle("GET /big", [](const HTTPRequest&, HTTPResponse& w) { w.body.assign(size_t{8} << 20, 'b'); });
    s_.Handle("GET /hold", [this](const HTTPRequest&, HTTPResponse& w) {
      std::unique_lock<std::mutex> l(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(l, [this] { return released_; });
      w.body = "held";
    });
    t_ = std::thread([this] { err_ = s_.ListenAndServe("127.0.0.1:0"); });
    port_ = s_.WaitListening();
  }
  ~Served() {
    Release();
    s_.Stop();
    t_.join();
  }
  int port() const { return port_; }
  // Whether n /hold handlers run within the wait.
  bool WaitHolding(std::chrono::milliseconds wait, int n = 1) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, wait, [this, n] { return holding_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  HTTPServer s_;
  std::thread t_;
  int port_ = 0;
  Error err_;
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
};

constexpr std::string_view kHealthy = "GET /healthy HTTP/1.1\r\nHost: x\r\n\r\n";

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether fd gets readable (data or its end) within the wait.
bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// Reads until the peer closes, or until one whole answer (header and the
// body its Content-Length gives) is in, or 10 s passed.
std::string ReadAnswer(int fd, bool head = false) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t cl = got.find("Content-Length: ");
      const size_t len = head || cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + len) return got;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms || !Readable(fd, left)) return got;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Sends the request on the connection and reads its answer.
std::string Ask(int fd, std::string_view request) {
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return ReadAnswer(fd, request.starts_with("HEAD "));
}

std::string Exchange(int port, std::string_view request) {
  const int fd = Connect(port);
  if (fd < 0) return "<no connection>";
  std::string got = Ask(fd, request);
  ::close(fd);
  return got;
}

bool OK(const std::string& answer) { return answer.starts_with("HTTP/1.1 200 OK\r\n"); }

// Threads of this process.
int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// The answers a client sees, byte for byte: the header lines the endpoint
// has always sent, sorted by name, and the length last.
TEST(HTTPServer, AnswersByteForByte) {
  Served s;
  ASSERT_GT(s.port(), 0);
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"GET /healthy HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, max=5\r\nContent-Length: 3\r\n\r\n{}\n"},
      {"GET /healthy?check=bad HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, max=5\r\n"
       "Content-Length: 3\r\n\r\n{}\n"},
      {"HEAD /healthy HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, max=5\r\n"
       "Content-Length: 3\r\n\r\n"},
      {"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
      {"POST /healthy HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Keep-Alive: timeout=5, max=5\r\nContent-Length: 19\r\n\r\nMethod Not Allowed\n"},
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, max=5\r\nContent-Length: 6\r\n\r\n"
       "posted"},
      {"FOO /healthy HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"GET /echo?check=a+b%2cc&x=1&check=2 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nKeep-Alive: timeout=5, max=5\r\n"
       "Content-Length: 24\r\n\r\ncheck=a b,c;x=1;check=2;"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(s.port(), c.request), c.answer) << c.request;
}

// Clients that never finish their request hold no thread for long: while
// many of them hang, a health request is answered, and each of them is cut
// off at the request deadline even when it keeps sending.
TEST(HTTPServer, SlowClientsDoNotStarveTheEndpoint) {
  HTTPLimits limits;
  limits.requestTimeout = 500ms;
  Served s(limits);
  ASSERT_GT(s.port(), 0);
  std::vector<int> slow;
  for (int i = 0; i < 24; ++i) {
    const int fd = Connect(s.port());
    ASSERT_GE(fd, 0);
    const std::string_view part = "GET /healthy HTTP/1.1\r\nX-Slow: ";
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    slow.push_back(fd);
  }
  const std::string answer = Exchange(s.port(), "GET /healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

  // One byte whenever the server has been quiet for 50 ms: never idle, yet
  // it must be cut off, well within the bound of this loop.
  const int drip = slow.front();
  bool cut = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!cut && std::chrono::steady_clock::now() < until) {
    if (Readable(drip, 50ms)) {
      char b[256];
      cut = ::recv(drip, b, sizeof b, 0) <= 0;
      continue;
    }
    if (::send(drip, "a", 1, MSG_NOSIGNAL) != 1) cut = true;
  }
  EXPECT_TRUE(cut) << "a client sending one byte every 50 ms kept its connection for 20 s";
  // The silent ones are cut off as well.
  for (size_t i = 1; i < slow.size(); ++i) {
    ASSERT_TRUE(Readable(slow[i], 20s)) << i;
    char b[256];
    EXPECT_LE(::recv(slow[i], b, sizeof b, 0), 0) << i;
  }
  for (int fd : slow) ::close(fd);
}

// A connection must have sent its first request header within
// headerTimeout of its accept, however it spends the time, TLS handshake
// included; a kept-alive connection waits for its next request the longer
// requestTimeout.
TEST(HTTPServer, AConnectionMustSayWhatItWantsSoon) {
  HTTPLimits limits;
  limits.headerTimeout = 1s;
  limits.requestTimeout = 60s;
  Served plain(limits), tls(limits, testing::SelfSignedCertificate());
  ASSERT_GT(plain.port(), 0);
  ASSERT_GT(tls.port(), 0);
  struct Case {
    std::string name;
    bool tls;
    std::string send;
  } cases[] = {
      {"silent", false, ""},
      {"part of the request line", false, "GET /heal"},
      {"request line, header unfinished", false, "GET /healthy HTTP/1.1\r\nHost: x\r\n"},
      {"silent before the TLS handshake", true, ""},
      {"part of a TLS client hello", true, std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  // All at once, each timed from just before its connect, which is before
  // the server's accept.
  struct Open {
    int fd;
    std::chrono::steady_clock::time_point start;
  };
  std::vector<Open> open;
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = testing::ConnectFrom("127.0.0.1", c.tls ? tls.port() : plain.port());
    ASSERT_GE(fd, 0) << c.name;
    if (!c.send.empty()) {
      ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL), ssize_t(c.send.size())) << c.name;
    }
    open.push_back({fd, start});
  }
  for (size_t i = 0; i < open.size(); ++i) {
    const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(open[i].start + 20s -
                                                                              std::chrono::steady_clock::now());
    EXPECT_TRUE(testing::ClosedWithin(open[i].fd, within))
        << cases[i].name << ": not cut within 20s of its connect, with a header time-out of 1s";
    EXPECT_GE(std::chrono::steady_clock::now() - open[i].start, limits.headerTimeout) << cases[i].name;
    ::close(open[i].fd);
  }

  const int kept = Connect(plain.port());
  ASSERT_GE(kept, 0);
  EXPECT_TRUE(OK(Ask(kept, kHealthy)));
  EXPECT_FALSE(testing::ClosedWithin(kept, 3 * limits.headerTimeout))
      << "a kept-alive connection was cut between requests";
  EXPECT_TRUE(OK(Ask(kept, kHealthy)));
  ::close(kept);
}

// A client that does not take its answer holds up no one: while answers
// too big for the sockets' buffers wait on clients that do not read, others
// are answered.
TEST(HTTPServer, ClientsThatDoNotReadHoldUpNoOne) {
  Served s;
  ASSERT_GT(s.port(), 0);
  std::vector<int> stuck;
  // Enough of them for every polling thread to have some.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(s.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string_view big = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, big.data(), big.size(), MSG_NOSIGNAL), ssize_t(big.size()));
    stuck.push_back(fd);
  }
  // Each has its answer under way before the others ask.
  for (int fd : stuck) ASSERT_TRUE(Readable(fd, 20s));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(OK(Exchange(s.port(), kHealthy))) << i;
  for (int fd : stuck) ::close(fd);
}

// Processor time of this process so far.
std::chrono::microseconds CPUTime() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Clients that stop within their TLS handshake, after their hello or inside
// it, cost the server no processor time while they wait.
TEST(HTTPServer, AStalledTLSHandshakeCostsNoProcessor) {
  HTTPLimits limits;
  limits.headerTimeout = limits.requestTimeout = 60s;  // none is cut for its time here
  Served s(limits, testing::SelfSignedCertificate());
  ASSERT_GT(s.port(), 0);
  const std::string hello = testing::ClientHello();
  ASSERT_GT(hello.size(), 20u);
  std::vector<int> fds;
  // Enough of each for every polling thread to have some.
  for (int i = 0; i < 8; ++i) {
    const int fd = Connect(s.port());
    ASSERT_GE(fd, 0);
    const std::string send = i % 2 ? hello.substr(0, 20) : hello;
    ASSERT_EQ(::send(fd, send.data(), send.size(), MSG_NOSIGNAL), ssize_t(send.size()));
    fds.push_back(fd);
  }
  // The server's flight answers each whole hello: it has them all.
  for (size_t i = 0; i < fds.size(); i += 2) ASSERT_TRUE(Readable(fds[i], 20s)) << i;
  const auto before = CPUTime();
  // A second of waiting clients, this thread asleep meanwhile.
  EXPECT_FALSE(Readable(fds[1], 1000ms));
  EXPECT_LT(CPUTime() - before, 250ms) << "the server kept a processor busy for the stalled handshakes";
  for (int fd : fds) ::close(fd);
}

// Once the connections fill the limit, a newcomer that sends its request
// is answered in the place of one that has not sent its own: a silent one
// before one that sent part of a request, of the address holding the most,
// the one waiting the longest of it; never one whose handler runs. The
// newcomer may be of the address that holds every place. With nothing to
// cut, the newcomer is closed.
TEST(HTTPServer, ANewcomerTakesThePlaceOfAnIdleConnection) {
  enum Kind { kSilent, kHalf, kBusy };
  struct Held {
    const char* source;
    Kind kind;
  };
  struct Case {
    std::string name;
    std::vector<Held> held;  // in the order they connect, filling the limit
    int cut;                 // index of the one cut for the newcomer; -1: none, the newcomer is closed
  } cases[] = {
      {"every place of the newcomer's own address",
       {{"127.0.0.1", kSilent}, {"127.0.0.1", kSilent}, {"127.0.0.1", kSilent}, {"127.0.0.1", kSilent}}, 0},
      {"silent before half a request, of an address holding fewer",
       {{"127.0.0.2", kHalf}, {"127.0.0.2", kHalf}, {"127.0.0.2", kHalf}, {"127.0.0.3", kSilent}}, 3},
      {"of the address holding the most, its longest waiting",
       {{"127.0.0.3", kSilent}, {"127.0.0.2", kSilent}, {"127.0.0.2", kSilent}, {"127.0.0.3", kBusy},
        {"127.0.0.2", kSilent}}, 1},
      {"never one being answered", {{"127.0.0.2", kBusy}, {"127.0.0.2", kBusy}, {"127.0.0.3", kSilent}}, 2},
      {"none to cut", {{"127.0.0.2", kBusy}, {"127.0.0.3", kBusy}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPLimits limits;
    limits.headerTimeout = limits.requestTimeout = 60s;  // none is cut for its time here
    limits.maxConnections = static_cast<unsigned>(c.held.size());
    Served s(limits);
    ASSERT_GT(s.port(), 0);
    std::vector<int> fds;
    int busy = 0;
    for (const Held& h : c.held) {
      const int fd = testing::ConnectFrom(h.source, s.port());
      ASSERT_GE(fd, 0);
      // Half a request on a connection the server has surely taken on: it
      // answered one before.
      if (h.kind == kHalf) {
        ASSERT_TRUE(OK(Ask(fd, kHealthy)));
      }
      const std::string_view send = h.kind == kHalf   ? "GET /healthy HTTP/1.1\r\nX-Slow: "
                                    : h.kind == kBusy ? "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"
                                                      : "";
      ASSERT_EQ(::send(fd, send.data(), send.size(), MSG_NOSIGNAL), ssize_t(send.size()));
      if (h.kind == kBusy) {
        ++busy;
        ASSERT_TRUE(s.WaitHolding(20s, busy));
      }
      fds.push_back(fd);
    }
    const std::string answer = Exchange(s.port(), kHealthy);
    if (c.cut < 0) {
      EXPECT_EQ(answer, "") << "a newcomer was served beyond the limit";
    } else {
      EXPECT_TRUE(OK(answer)) << answer;
    }
    // The place was made before the newcomer was admitted.
    for (size_t i = 0; i < fds.size(); ++i) {
      if (static_cast<int>(i) == c.cut) {
        EXPECT_TRUE(testing::ClosedWithin(fds[i], 20s)) << "connection " << i << " was not cut";
      } else {
        EXPECT_FALSE(Readable(fds[i], 0ms)) << "connection " << i << " was cut";
      }
    }
    s.Release();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (c.held[i].kind == kBusy) {
        EXPECT_TRUE(OK(ReadAnswer(fds[i]))) << "the request of connection " << i;
      }
      ::close(fds[i]);
    }
  }
}

// While idle connections of several addresses, more than the limit, fill
// the server's connections again and again, a client of another address is
// answered: it takes the place of an idle connection, never that of a
// request being answered, and the connections cost no thread.
TEST(HTTPServer, ANewcomerIsAnsweredWhileIdleConnectionsFillTheLimit) {
  HTTPLimits limits;
  limits.headerTimeout = limits.requestTimeout = 60s;
  limits.maxConnections = 32;
  Served s(limits);
  ASSERT_GT(s.port(), 0);
  const int threadsBefore = Threads();
  const int busy = testing::ConnectFrom("127.0.0.9", s.port());
  ASSERT_GE(busy, 0);
  const std::string_view hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(busy, hold.data(), hold.size(), MSG_NOSIGNAL), ssize_t(hold.size()));
  ASSERT_TRUE(s.WaitHolding(20s));

  // Four addresses of ten clients each: 40 connections if they all could.
  testing::IdleFlood flood({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, s.port(), 40);
  ASSERT_TRUE(flood.WaitConnects(40, 20s));
  // At a supervisor's pace, a brisk one: probes back to back on a starved
  // machine can outrun the accepting thread, which reaps their own ended
  // connections and those they cut, and a probe then finds every place,
  // the room included, taken.
  int most = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(OK(Exchange(s.port(), kHealthy))) << i;
    most = std::max(most, Threads());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(most, threadsBefore + 1);  // the flood's own
  s.Release();
  EXPECT_TRUE(OK(ReadAnswer(busy))) << "the request being answered was cut";
  ::close(busy);
}

// Resident memory of this process in bytes.
size_t RSS() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Sends the request line and then up to `total` bytes of header lines of
// `line` bytes each, and returns the answer and the bytes the server took
// before it answered or closed.
std::pair<std::string, size_t> Flood(int port, size_t line, size_t total) {
  const int fd = Connect(port);
  if (fd < 0) return {"<no connection>", 0};
  std::string head = "GET /healthy HTTP/1.1\r\nHost: x\r\n";
  (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk;
  for (size_t i = 0; chunk.size() + line <= 64 * 1024; ++i) {
    std::string l = "X-Pad-" + std::to_string(i) + ": ";
    l.append(line - l.size() - 2, 'a');
    chunk += l + "\r\n";
  }
  size_t sent = 0;
  while (sent < total) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) != 1 || (p.revents & (POLLIN | POLLERR | POLLHUP))) break;
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (sent >= total) (void)!::send(fd, "\r\n", 2, MSG_NOSIGNAL);
  std::string got = ReadAnswer(fd);
  ::close(fd);
  return {got, sent};
}

// A request's header is bounded in lines and bytes, and its body in bytes:
// beyond them the answer is 431 (or 413), and the server stops reading.
TEST(HTTPServer, OversizedRequestsAreRefused) {
  Served s;
  ASSERT_GT(s.port(), 0);
  std::string lines = "GET /healthy HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 150; ++i) lines += "X-" + std::to_string(i) + ": 1\r\n";
  const std::string many = Exchange(s.port(), lines + "\r\n");
  EXPECT_TRUE(many.starts_with("HTTP/1.1 431 ")) << many;

  const std::string longLine = Exchange(s.port(), "GET /healthy HTTP/1.1\r\nX-Long: " + std::string(200000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(longLine.starts_with("HTTP/1.1 431 ")) << longLine.substr(0, 200);

  const std::string body = Exchange(s.port(), "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nabc");
  EXPECT_TRUE(body.starts_with("HTTP/1.1 413 ")) << body;

  // 256 MiB of header lines of 4 KiB each: refused early, and the memory
  // of this process (the server's) stays where it was.
  const size_t before = RSS();
  auto [answer, taken] = Flood(s.port(), 4096, size_t{256} << 20);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 200);
  EXPECT_LT(taken, size_t{16} << 20);
  EXPECT_LT(RSS(), before + (size_t{32} << 20));

  // The server still answers.
  EXPECT_TRUE(Exchange(s.port(), "GET /healthy HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

// The key a client's connections are counted by: an IPv6 host has a whole
// /64 to connect from, and counts by it; an IPv4 address, plain or mapped
// into IPv6, counts as itself.
TEST(HTTPServer, ClientKeyCountsIPv6ByItsSlash64) {
  auto key = [](const char* text) {
    sockaddr_storage ss{};
    if (std::string_view(text).find(':') == std::string_view::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, text, &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, text, &in6->sin6_addr);
    }
    return internal::ClientKey(reinterpret_cast<const sockaddr*>(&ss));
  };
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1", "fe80::2", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
      {"192.0.2.7", "192.0.2.8", false},
      {"127.0.0.1", "127.0.0.2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " " << c.b;
  EXPECT_EQ(internal::ClientKey(nullptr), "");
}

// The port is the server's alone: a second server on it fails to listen.
TEST(HTTPServer, ASecondServerOnThePortFails) {
  Served s;
  ASSERT_GT(s.port(), 0);
  HTTPServer second;
  const std::string address = "127.0.0.1:" + std::to_string(s.port());
  Error e;
  std::thread t([&] { e = second.ListenAndServe(address); });
  EXPECT_EQ(second.WaitListening(), 0);
  second.Stop();
  t.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "listen tcp " + address + ": bind: Address already in use");
  EXPECT_TRUE(Exchange(s.port(), "GET /healthy HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace quorel::qdebug
