// One admin CLI command round trip over loopback: connect, challenge
// authentication, one command, one answer, close. The client of the package
// runs beside a plain blocking client of the same protocol (blocking socket,
// no deadlines, a small buffer for the header and the body received into a
// block of its size), against the same peer, so the two figures compare
// directly:
//   build/bench/quoreladm_bench --benchmark_repetitions=3
// BM_Ratio runs both in alternation and reports the ratio itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
// command with a body of the given size. Each answer goes out in one send.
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

// One peer per answer size for the whole run, shared by both clients.
Peer& PeerFor(size_t bodySize) {
  static std::map<size_t, std::unique_ptr<Peer>> peers;
  auto& p = peers[bodySize];
  if (!p) p = std::make_unique<Peer>(bodySize);
  return *p;
}

// ---- The plain blocking client ----------------------------------------------
// As such a client is usually written: one receive into a small buffer takes
// the header (and what follows it), the body is received straight into a
// block of the announced size.

struct PlainBuf {
  char data[4096];
  size_t len = 0;
};

// Reads one answer (header "status length", body, newline); returns the
// status, or -1. The body with its newline goes to body when given.
int PlainAnswer(int fd, PlainBuf& b, std::string* body) {
  b.len = 0;
  char* nl = nullptr;
  while ((nl = static_cast<char*>(std::memchr(b.data, '\n', b.len))) == nullptr) {
    if (b.len == sizeof b.data) return -1;
    ssize_t n = ::recv(fd, b.data + b.len, sizeof b.data - b.len, 0);
    if (n <= 0) return -1;
    b.len += static_cast<size_t>(n);
  }
  char* end = nullptr;
  const int status = static_cast<int>(std::strtol(b.data, &end, 10));
  const long length = std::strtol(end, nullptr, 10);
  if (length < 0 || length > 99999999) return -1;
  const size_t size = static_cast<size_t>(length) + 1;
  const size_t off = static_cast<size_t>(nl - b.data) + 1;
  std::string local;
  std::string& out = body ? *body : local;
  bool ok = true;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    size_t have = std::min(size, b.len - off);
    std::memcpy(p, b.data + off, have);
    while (have < size) {
      ssize_t n = ::recv(fd, p + have, size - have, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      have += static_cast<size_t>(n);
    }
    return have;
  });
  return ok ? status : -1;
}

bool PlainSend(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One command; the body with its newline goes to payload. False on any
// failure.
bool PlainExec(const sockaddr_in& addr, const char* command, std::string* payload) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  PlainBuf b;
  std::string greeting;
  do {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) break;
    if (PlainAnswer(fd, b, &greeting) != 107) break;
    const size_t clen = std::min(greeting.find('\n'), greeting.size());
    char input[512];
    if (2 * clen + kSecret.size() + 2 > sizeof input) break;
    size_t in = 0;
    std::memcpy(input + in, greeting.data(), clen), in += clen;
    input[in++] = '\n';
    std::memcpy(input + in, kSecret.data(), kSecret.size()), in += kSecret.size();
    std::memcpy(input + in, greeting.data(), clen), in += clen;
    input[in++] = '\n';
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(input, in, md, &mdLen, sha256, nullptr) != 1) break;
    char line[128] = "auth ";
    static const char hex[] = "0123456789abcdef";
    size_t l = 5;
    for (unsigned i = 0; i < mdLen; ++i) {
      line[l++] = hex[md[i] >> 4];
      line[l++] = hex[md[i] & 15];
    }
    line[l++] = '\n';
    if (!PlainSend(fd, line, l)) break;
    if (PlainAnswer(fd, b, nullptr) != 200) break;
    l = static_cast<size_t>(std::snprintf(line, sizeof line, "%s \n", command));
    if (!PlainSend(fd, line, l)) break;
    if (PlainAnswer(fd, b, payload) != 200) break;
    ok = true;
  } while (false);
  ::close(fd);
  return ok;
}

// ---- Benchmarks ---------------------------------------------------------------

class NullWriter : public quorel::log::Writer {
 public:
  void Write(std::string_view) override {}
};

void BM_ExecRoundTrip(benchmark::State& state) {
  quorel::log::InitNewLogger(std::make_shared<NullWriter>(), quorel::log::kError);
  Peer& peer = PeerFor(static_cast<size_t>(state.range(0)));
  Quoreladm adm("127.0.0.1", peer.port(), std::string(kSecret));
  if (quorel::Error e = adm.Init()) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto [resp, err] = adm.Exec("ping", "", 2s);
    if (err || resp.StatusCode != 200 || resp.Payload.size() != static_cast<size_t>(state.range(0)) + 1) {
      state.SkipWithError(err ? err.Text().c_str() : "unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(resp.Payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ExecRoundTrip)->Arg(16)->Arg(64 << 10)->UseRealTime();

void BM_PlainRoundTrip(benchmark::State& state) {
  Peer& peer = PeerFor(static_cast<size_t>(state.range(0)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(peer.port()));
  for (auto _ : state) {
    std::string payload;
    if (!PlainExec(addr, "ping", &payload) || payload.size() != static_cast<size_t>(state.range(0)) + 1) {
      state.SkipWithError("plain client failed");
      break;
    }
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlainRoundTrip)->Arg(16)->Arg(64 << 10)->UseRealTime();

// The two clients in alternation, each command timed on its own, so that
// the load of a shared machine falls on both alike. Counters: the median
// round trip of each (µs) and their ratio, ours / plain.
void BM_Ratio(benchmark::State& state) {
  quorel::log::InitNewLogger(std::make_shared<NullWriter>(), quorel::log::kError);
  const size_t size = static_cast<size_t>(state.range(0));
  Peer& peer = PeerFor(size);
  Quoreladm adm("127.0.0.1", peer.port(), std::string(kSecret));
  if (quorel::Error e = adm.Init()) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(peer.port()));
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours, plain;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto [resp, err] = adm.Exec("ping", "", 2s);
    auto t1 = Clock::now();
    std::string payload;
    bool ok = PlainExec(addr, "ping", &payload);
    auto t2 = Clock::now();
    if (err || resp.Payload.size() != size + 1 || !ok || payload.size() != size + 1) {
      state.SkipWithError("round trip failed");
      break;
    }
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    plain.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  if (ours.empty()) return;
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double o = median(ours), p = median(plain);
  state.counters["ours_us"] = o;
  state.counters["plain_us"] = p;
  state.counters["ratio"] = o / p;
}
BENCHMARK(BM_Ratio)->Arg(16)->Arg(64 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
