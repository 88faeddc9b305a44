// Clients of the diagnostic HTTP server from chosen loopback addresses, for
// the tests of the server and of the endpoints built on it. Linux answers
// the whole of 127.0.0.0/8 on the loopback device, so a client bound to
// 127.0.0.2 reaches a server on 127.0.0.1 as another address would.
//
//   int fd = testing::ConnectFrom("127.0.0.2", port);   // -1 when it fails
//   testing::IdleFlood flood({"127.0.0.2"}, port, 300); // 300 idle clients
//   flood.WaitConnects(600, 30s);                        // all in, many twice
//   auto [cert, key] = testing::SelfSignedCertificate(); // for HTTPS
//   std::string hello = testing::ClientHello();          // a TLS client's first bytes
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorel::qdebug::testing {

// A self-signed certificate for 127.0.0.1 and its key, PEM.
inline std::pair<std::string, std::string> SelfSignedCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(len));
    BIO_free(b);
    return s;
  };
  std::pair<std::string, std::string> out;
  out.first = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.second = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The first flight of a TLS client: its whole client hello, as OpenSSL
// sends it.
inline std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);  // wants the server's answer: it has written the hello
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(len));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// A socket bound to source (any free port) and, with connect, connected to
// 127.0.0.1:port; non-blocking when asked (the connect then may be under
// way). -1 when it fails.
inline int SocketFrom(const char* source, int port, bool nonBlocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  // The port is picked at connect, for this destination: many short
  // connections do not run out of ports held by closed ones.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && !(nonBlocking && errno == EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int ConnectFrom(const char* source, int port) { return SocketFrom(source, port, false); }

// Whether the server ends the connection (or resets it) within the wait;
// what it sends before that is read and dropped.
inline bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left < std::chrono::milliseconds(0)) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char b[4096];
    const ssize_t got = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN)) return true;
  }
}

// n loopback addresses other than 127.0.0.1: 127.0.1.1, 127.0.1.2, ...
inline std::vector<std::string> LoopbackAddresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200));
  return out;
}

// The floods of idle clients that a supervisor on 127.0.0.1 must be
// answered through: many of its own address, many of another, and one or
// two each of many addresses.
struct IdleForm {
  std::string name;
  std::vector<std::string> sources;
  int clients;
  bool half = false;  // each sends the start of a request (of a TLS handshake), then nothing
};
inline std::vector<IdleForm> IdleForms() {
  return {
      {"8 of 127.0.0.1", {"127.0.0.1"}, 8},
      {"64 of 127.0.0.1", {"127.0.0.1"}, 64},
      {"300 of 127.0.0.2", {"127.0.0.2"}, 300},
      {"one each of 130 addresses", LoopbackAddresses(130), 130},
      {"one each of 300 addresses", LoopbackAddresses(300), 300},
      {"two each of 130 addresses", LoopbackAddresses(130), 260},
  };
}

// n clients that connect, send nothing (or only the greeting, once
// connected), and connect again as soon as the server ends (or refuses)
// their connection, on one thread of their own, until the object goes.
// Client i is of the address sources[i % size], and they first connect in
// the order of i, so the addresses take turns.
class IdleFlood {
 public:
  IdleFlood(std::vector<std::string> sources, int port, int n, std::string greeting = "")
      : sources_(std::move(sources)), port_(port), greeting_(std::move(greeting)), fds_(static_cast<size_t>(n), -1) {
    t_ = std::thread([this] { Run(); });
  }
  ~IdleFlood() {
    stop_ = true;
    t_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  // Connections made so far, and those the server ended.
  long Connects() const { return connects_.load(); }
  long Cuts() const { return cuts_.load(); }
  // Whether n connections were made within the wait.
  bool WaitConnects(long n, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, wait, [&] { return connects_.load() >= n; });
  }

 private:
  void Run() {
    std::vector<bool> connecting(fds_.size(), false);
    std::vector<pollfd> p;
    std::vector<size_t> slot;
    while (!stop_) {
      p.clear();
      slot.clear();
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          fds_[i] = SocketFrom(sources_[i % sources_.size()].c_str(), port_, true);
          connecting[i] = true;
        }
        if (fds_[i] < 0) continue;
        p.push_back({fds_[i], static_cast<short>(connecting[i] ? POLLOUT : POLLIN), 0});
        slot.push_back(i);
      }
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t k = 0; k < p.size(); ++k) {
        if (p[k].revents == 0) continue;
        const size_t i = slot[k];
        bool end = false;
        if (connecting[i]) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fds_[i], SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0) {
            connecting[i] = false;
            if (!greeting_.empty()) (void)!::send(fds_[i], greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
            Count(connects_);
          } else {
            end = true;
          }
        } else {
          char b[4096];
          const ssize_t got = ::recv(fds_[i], b, sizeof b, MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN)) {
            end = true;
            Count(cuts_);
          }
        }
        if (end) {
          ::close(fds_[i]);
          fds_[i] = -1;
        }
      }
    }
  }
  void Count(std::atomic<long>& c) {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++c;
    }
    cv_.notify_all();
  }

  const std::vector<std::string> sources_;
  const int port_;
  const std::string greeting_;
  std::vector<int> fds_;  // the flood thread's own
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0}, cuts_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread t_;
};

}  // namespace quorel::qdebug::testing
