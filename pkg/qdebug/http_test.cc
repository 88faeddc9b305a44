// The diagnostic HTTP server against raw sockets: the exact bytes of its
// answers, clients that are slow or send too much, and its port.
#include "qdebug/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::qdebug {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port with a health route and a POST route.
class Served {
 public:
  explicit Served(HTTPLimits limits = {}) {
    s_.SetLimits(limits);
    s_.Handle("GET /healthy", [](const HTTPRequest& r, HTTPResponse& w) {
      w.status = r.Param("check") == "bad" ? 503 : 200;
      w.body = "{}\n";
    });
    s_.Handle("GET /echo", [](const HTTPRequest& r, HTTPResponse& w) {
      w.contentType = "text/plain; charset=utf-8";
      for (const auto& [k, v] : r.query) w.body += k + "=" + v + ";";
    });
    s_.Handle("POST /p", [](const HTTPRequest&, HTTPResponse& w) { w.body = "posted"; });
    t_ = std::thread([this] { err_ = s_.ListenAndServe("127.0.0.1:0"); });
    port_ = s_.WaitListening();
  }
  ~Served() {
    s_.Stop();
    t_.join();
  }
  int port() const { return port_; }

 private:
  HTTPServer s_;
  std::thread t_;
  int port_ = 0;
  Error err_;
};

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

std::string Exchange(int port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return "<no connection>";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = ReadAnswer(fd, request.starts_with("HEAD "));
  ::close(fd);
  return got;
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
