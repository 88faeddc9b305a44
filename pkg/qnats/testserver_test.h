// A real nats-server on a free loopback port for the tests and benchmarks
// of the bus package. No GoogleTest in here, so benchmarks can use it.
//
//   testing::NatsServer srv;
//   if (Error e = srv.Start()) ...;
//   auto nc = qnats::Connect(srv.URL(), opts);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/run.h"

namespace quorel::qnats::testing {

// A fresh directory under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorel-qnats-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes a file in the directory and returns its path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string p = File(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Connects to 127.0.0.1:port, sends request (if any) and returns what the
// peer sent until it closed or until deadline; nullopt when the connect
// failed.
inline std::optional<std::string> TalkTCP(int port, std::string_view request, std::chrono::milliseconds wait,
                                          std::string_view until = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (!request.empty()) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  ::close(fd);
  return got;
}

// The nats-server program: on the PATH, or where Debian puts it.
inline std::string NatsServerBinary() {
  if (auto p = proc::LookPath("nats-server", proc::Environ())) return *p;
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return std::string();
}

inline std::string OpenSSLBinary() {
  if (auto p = proc::LookPath("openssl", proc::Environ())) return *p;
  return std::string();
}

inline constexpr const char* kNoServer =
    "nats-server not found (install the Debian package nats-server); skipping the tests that need a server";

// One nats-server process on 127.0.0.1. Stop() kills it at once (SIGKILL),
// Start() again brings it back on the same port with the same settings.
class NatsServer {
 public:
  NatsServer() = default;
  ~NatsServer() { Stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Extra configuration (nats-server's own format), e.g. a tls block.
  void SetConfig(std::string config) { config_ = std::move(config); }

  Error Start() {
    const std::string bin = NatsServerBinary();
    if (bin.empty()) return Error::New(kNoServer);
    // Ports picked here were free a moment ago, but another test may take
    // one before the server binds it: then the server ends at once, and a
    // first start tries again on fresh ports. A start again after Stop()
    // keeps its ports.
    const bool picked = port_ == 0 || monitor_port_ == 0;
    Error last;
    for (int attempt = 0; attempt < (picked ? 5 : 1); ++attempt) {
      if (picked && attempt > 0) port_ = monitor_port_ = 0;
      if (port_ == 0) port_ = FreePort();
      if (monitor_port_ == 0) monitor_port_ = FreePort();
      if (port_ == 0 || monitor_port_ == 0) return Error::New("no free port");
      last = startOnce(bin);
      if (!last) return last;
    }
    return last;
  }

  void Stop() {
    if (!proc_) return;
    proc_->Kill();
    (void)proc_->Wait();
    proc_.reset();
  }

  int port() const { return port_; }
  std::string URL() const { return Sprintf("nats://127.0.0.1:%d", port_); }
  std::string TLSURL() const { return Sprintf("tls://127.0.0.1:%d", port_); }
  const TempDir& dir() const { return dir_; }

  // The server's count of subscriptions (its monitoring endpoint);
  // -1 when it cannot be read.
  int NumSubscriptions() const {
    auto got = TalkTCP(monitor_port_, "GET /subsz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::seconds(2));
    if (!got) return -1;
    const std::string key = "\"num_subscriptions\":";
    size_t at = got->find(key);
    if (at == std::string::npos) return -1;
    at += key.size();
    while (at < got->size() && (*got)[at] == ' ') ++at;
    return std::atoi(got->c_str() + at);
  }

 private:
  // Starts the server on the ports chosen and waits until it greets a
  // client with its INFO line. The wait is a bound for a server that
  // cannot start, generous for a loaded machine; a server that ended (its
  // port taken) is not waited for.
  Error startOnce(const std::string& bin) {
    const std::string conf = dir_.Write("server.conf", config_);
    const std::string logf = dir_.File("server.log");
    std::error_code ec;
    std::filesystem::remove(logf, ec);
    proc::Options o;
    o.args = {bin, "-a", "127.0.0.1", "-p", std::to_string(port_), "-m", std::to_string(monitor_port_),
              "-c", conf, "-l", logf};
    o.env = proc::Environ();
    o.output = proc::Output::Discard;
    auto p = proc::Start(o);
    if (!p) return p.error();
    proc_.emplace(std::move(*p));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = TalkTCP(port_, "", std::chrono::milliseconds(200), "\r\n");
      if (got && got->starts_with("INFO ")) return Error();
      if (ReadFile(logf).find("[FTL]") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return Errorf("nats-server did not come up on port %d: %s", port_, ReadFile(logf));
  }

  TempDir dir_;
  std::string config_;
  int port_ = 0;
  int monitor_port_ = 0;
  std::optional<proc::Process> proc_;
};

}  // namespace quorel::qnats::testing
