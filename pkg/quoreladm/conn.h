// A TCP connection with an absolute deadline, as the admin CLI client uses
// it: every read and write waits until the deadline that was last set at
// most, however many system calls it takes, and one begun after the deadline
// fails at once with an "i/o timeout" error. (A read waits in the kernel
// under the socket's receive timeout, whose coarse timer may end it a few
// milliseconds late.) Reads are buffered: one receive takes whatever has
// arrived, and lines and counted blocks are cut from it. Internal to the
// package.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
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
// The error of a line longer than the reader's limit.
extern const Error ErrLineTooLong;

class Conn {
 public:
  Conn() = default;
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept;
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
  // Reads one line and returns it without its newline; the view stays valid
  // until the next read. ErrEOF when the peer closed the connection before
  // any byte of it, "unexpected EOF" when in the middle, ErrLineTooLong when
  // no newline comes within max bytes (the newline counted; max is at most
  // kBufferSize). What follows the newline stays for later reads.
  // With pad, a run of pad bytes just before the newline, however long,
  // neither counts towards max nor is kept: it is dropped as it arrives, so
  // the buffer never holds more of the line than max, and the line is
  // returned without it. Only what comes before that run must fit.
  Result<std::string_view> ReadLine(size_t max, std::optional<char> pad = std::nullopt);
  // Reads exactly n bytes; "unexpected EOF" when the peer closes first. The
  // result grows with what arrives, so a large n alone allocates little.
  Result<std::string> ReadFull(size_t n);
  void Close();

  // The size of the read buffer; a line must fit in it.
  static constexpr size_t kBufferSize = 4 * 1024;
  // The longest a single blocking connect or receive waits; the deadline is
  // checked again after it.
  static constexpr Clock::duration kSlice = std::chrono::milliseconds(200);

 private:
  // Waits until fd_ is ready for events or the deadline passes; the events
  // that happened go to revents.
  Error Wait(short events, Clock::time_point deadline, std::string_view op, short* revents = nullptr);
  // One receive of at most n bytes into p, waiting until the deadline at
  // most.
  Result<size_t> Receive(char* p, size_t n);

  int fd_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string peer_;
  // Bytes received and not yet taken: buf_[begin_, end_).
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  // The receive timeout set on the socket (zero: none yet).
  Clock::duration rcvTimeout_{};
};

}  // namespace quorel::quoreladm::detail
