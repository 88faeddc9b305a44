// A TCP connection with an absolute deadline, as the admin CLI client uses
// it: every read and write waits at most until the deadline that was last
// set, however many system calls it takes, and one begun after the deadline
// fails at once with an "i/o timeout" error. Internal to the package.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorel::quoreladm::detail {

using Clock = std::chrono::steady_clock;

// A socket address as getaddrinfo gives it.
struct Endpoint {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// "127.0.0.1:6082", "[::1]:6082".
std::string EndpointText(const Endpoint& ep);

// The error a read returns when the peer closed the connection before any
// byte of what was asked for arrived.
extern const Error ErrEOF;

class Conn {
 public:
  Conn() = default;
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_), peer_(std::move(o.peer_)) { o.fd_ = -1; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to ep, waiting at most until limit.
  static Result<Conn> Dial(const Endpoint& ep, Clock::time_point limit);

  // Sets the deadline of every later read and write. Fails only on a closed
  // connection.
  Error SetDeadline(Clock::time_point deadline);
  // Writes all of data (one logical write; partial sends are continued).
  Error Write(std::string_view data);
  // Reads at least one and at most n bytes; ErrEOF when the peer closed the
  // connection first.
  Result<size_t> Read(char* buf, size_t n);
  void Close();

 private:
  // Waits until fd_ is ready for events or the deadline passes.
  Error Wait(short events, Clock::time_point deadline, std::string_view op);

  int fd_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string peer_;
};

}  // namespace quorel::quoreladm::detail
