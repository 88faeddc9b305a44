// Clients of the agent's management endpoint for the shapes step: many that
// connect from chosen loopback addresses, say nothing and connect again as
// soon as they are cut, and a supervisor's probe of "GET /healthy", over
// plain HTTP or TLS. Linux answers the whole of 127.0.0.0/8 on the loopback
// device, so a client bound to 127.0.0.2 reaches 127.0.0.1 as another
// address would.
//
//   IdleClients flood({"127.0.0.2"}, "127.0.0.1:8092", 300);   // its own thread
//   flood.WaitConnected(std::chrono::seconds(10));
//   std::string status = ProbeHealthy("127.0.0.1:8092", tls, std::chrono::seconds(2));
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorel::corehub {

class IdleClients {
 public:
  // n clients towards host:port (an IPv4 address); client i connects from
  // sources[i % size].
  IdleClients(std::vector<std::string> sources, const std::string& hostport, int n);
  ~IdleClients();
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;

  // Whether every client has been connected once within the wait.
  bool WaitConnected(std::chrono::milliseconds wait) const;
  long Connects() const { return connects_.load(); }
  long Cuts() const { return cuts_.load(); }

 private:
  void Run();

  const std::vector<std::string> sources_;
  std::string host_;
  int port_ = 0;
  const int n_;
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0}, cuts_{0};
  std::atomic<int> connectedOnce_{0};
  std::thread t_;
};

// A TLS client context that takes any certificate: the probe asks whether
// the endpoint answers, not who it is. Null when OpenSSL fails.
SSL_CTX* NewProbeContext();

// "GET /healthy" on a connection of its own from 127.0.0.1, over TLS when a
// context is given, within the wait: the status line of the answer, or what
// went wrong ("no connection", "no answer within 2s", ...).
std::string ProbeHealthy(const std::string& hostport, SSL_CTX* tls, std::chrono::milliseconds wait);

}  // namespace quorel::corehub
