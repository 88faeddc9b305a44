// One admin CLI command round trip over loopback: connect, challenge
// authentication, one command, one answer, close.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/textform.h"
#include "log/log.h"
#include "quoreladm/quoreladm.h"

namespace {

using namespace std::chrono_literals;
using quorel::quoreladm::Quoreladm;

constexpr std::string_view kChallenge = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSecret = "bench-secret\n";

std::string Frame(int status, std::string_view body) {
  return std::to_string(status) + " " + std::to_string(body.size()) + "\n" + std::string(body) + "\n";
}

// A minimal admin CLI peer on a loopback port, one connection at a time:
// greets with 107 and a challenge, accepts any auth line, answers every
// command with a body of the given size.
class Peer {
 public:
  explicit Peer(size_t bodySize) : answer_(Frame(200, std::string(bodySize, 'x'))) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Peer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  int port() const { return port_; }

 private:
  static bool ReadLine(int fd) {
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (buf[n - 1] == '\n') return true;
    }
  }
  static void Send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  void loop() {
    const std::string greeting = Frame(107, std::string(kChallenge) + "\n\nAuthentication required.");
    const std::string ok = Frame(200, "");
    while (!stop_) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Send(fd, greeting);
      if (ReadLine(fd)) {
        Send(fd, ok);
        if (ReadLine(fd)) Send(fd, answer_);
      }
      ::close(fd);
    }
  }

  std::string answer_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NullWriter : public quorel::log::Writer {
 public:
  void Write(std::string_view) override {}
};

void BM_ExecRoundTrip(benchmark::State& state) {
  quorel::log::InitNewLogger(std::make_shared<NullWriter>(), quorel::log::kError);
  Peer peer(static_cast<size_t>(state.range(0)));
  Quoreladm adm("127.0.0.1", peer.port(), std::string(kSecret));
  if (quorel::Error e = adm.Init()) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto [resp, err] = adm.Exec("ping", "", 2s);
    if (err || resp.StatusCode != 200) {
      state.SkipWithError(err ? err.Text().c_str() : "unexpected status");
      break;
    }
    benchmark::DoNotOptimize(resp.Payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ExecRoundTrip)->Arg(16)->Arg(64 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
