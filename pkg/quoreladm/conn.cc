#include "quoreladm/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace quorel::quoreladm::detail {

const Error ErrEOF = Error::New("EOF");

namespace {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : Sprintf("errno %d", err);
}

// Milliseconds for poll: rounded up, so that a wait never ends before the
// deadline and the loop does not spin.
int PollMillis(Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms > 1000 * 60 * 60) ms = 1000 * 60 * 60;  // re-checked after each wait
  return static_cast<int>(ms);
}

}  // namespace

std::string EndpointText(const Endpoint& ep) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ep.ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ep.ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (ep.ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ep.ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return "?";
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    deadline_ = o.deadline_;
    peer_ = std::move(o.peer_);
    o.fd_ = -1;
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error Conn::Wait(short events, Clock::time_point deadline, std::string_view op) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Errorf("%s tcp %s: i/o timeout", op, peer_);
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, PollMillis(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("%s tcp %s: %s", op, peer_, ErrnoText(errno));
    }
    if (n > 0) return {};  // ready, or an error/hang-up the next call reports
  }
}

Result<Conn> Conn::Dial(const Endpoint& ep, Clock::time_point limit) {
  Conn c;
  c.peer_ = EndpointText(ep);
  c.fd_ = ::socket(ep.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd_ < 0) return Fail(Errorf("dial tcp %s: %s", c.peer_, ErrnoText(errno)));
  if (Clock::now() >= limit) return Fail(Errorf("dial tcp %s: i/o timeout", c.peer_));
  int rc;
  do {
    rc = ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&ep.ss), ep.len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != EINPROGRESS) return Fail(Errorf("dial tcp %s: %s", c.peer_, ErrnoText(errno)));
  if (rc < 0) {
    if (Error e = c.Wait(POLLOUT, limit, "dial")) return Fail(e);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(c.fd_, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
    if (soerr != 0) return Fail(Errorf("dial tcp %s: %s", c.peer_, ErrnoText(soerr)));
  }
  int one = 1;
  ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // best effort
  return c;
}

Error Conn::SetDeadline(Clock::time_point deadline) {
  if (fd_ < 0) return Error::New("use of closed network connection");
  deadline_ = deadline;
  return {};
}

Error Conn::Write(std::string_view data) {
  if (fd_ < 0) return Errorf("write tcp %s: use of closed network connection", peer_);
  if (Clock::now() >= deadline_) return Errorf("write tcp %s: i/o timeout", peer_);
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("write tcp %s: %s", peer_, ErrnoText(errno));
    if (Error e = Wait(POLLOUT, deadline_, "write")) return e;
  }
  return {};
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(Errorf("read tcp %s: use of closed network connection", peer_));
  if (n == 0) return size_t{0};
  if (Clock::now() >= deadline_) return Fail(Errorf("read tcp %s: i/o timeout", peer_));
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errorf("read tcp %s: %s", peer_, ErrnoText(errno)));
    if (Error e = Wait(POLLIN, deadline_, "read")) return Fail(e);
  }
}

}  // namespace quorel::quoreladm::detail
