#include "quoreladm/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace quorel::quoreladm::detail {

const Error ErrEOF = Error::New("EOF");
const Error ErrLineTooLong = Error::New("line too long");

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

// A socket timeout: d rounded up to microseconds, at least one (zero
// would mean none at all).
timeval Timeval(Clock::duration d) {
  const auto us = std::max<int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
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

Conn::Conn(Conn&& o) noexcept
    : fd_(o.fd_),
      deadline_(o.deadline_),
      peer_(std::move(o.peer_)),
      buf_(std::move(o.buf_)),
      begin_(o.begin_),
      end_(o.end_),
      rcvTimeout_(o.rcvTimeout_) {
  o.fd_ = -1;
  o.begin_ = o.end_ = 0;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    deadline_ = o.deadline_;
    peer_ = std::move(o.peer_);
    buf_ = std::move(o.buf_);
    begin_ = o.begin_;
    end_ = o.end_;
    rcvTimeout_ = o.rcvTimeout_;
    o.fd_ = -1;
    o.begin_ = o.end_ = 0;
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error Conn::Wait(short events, Clock::time_point deadline, std::string_view op, short* revents) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Errorf("%s tcp %s: i/o timeout", op, peer_);
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, PollMillis(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("%s tcp %s: %s", op, peer_, ErrnoText(errno));
    }
    if (n > 0) {  // ready, or an error/hang-up the next call reports
      if (revents) *revents = p.revents;
      return {};
    }
  }
}

Result<Conn> Conn::Dial(const Endpoint& ep, Clock::time_point limit) {
  Conn c;
  c.peer_ = EndpointText(ep);
  // A blocking socket: receives wait in the kernel (under the receive
  // timeout, see Receive) and sends never block (MSG_DONTWAIT, then a wait
  // for room).
  c.fd_ = ::socket(ep.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd_ < 0) return Fail(Errorf("dial tcp %s: %s", c.peer_, ErrnoText(errno)));
  const auto left = limit - Clock::now();
  if (left <= Clock::duration::zero()) return Fail(Errorf("dial tcp %s: i/o timeout", c.peer_));
  // The connect waits one slice at most (the send timeout bounds it); a
  // connection still under way after it is waited for up to the limit.
  timeval tv = Timeval(std::min<Clock::duration>(left, kSlice));
  if (::setsockopt(c.fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) {
    return Fail(Errorf("dial tcp %s: %s", c.peer_, ErrnoText(errno)));
  }
  if (::connect(c.fd_, reinterpret_cast<const sockaddr*>(&ep.ss), ep.len) == 0) return c;
  if (errno != EINPROGRESS && errno != EINTR) return Fail(Errorf("dial tcp %s: %s", c.peer_, ErrnoText(errno)));
  short revents = 0;
  if (Error e = c.Wait(POLLOUT, limit, "dial", &revents)) return Fail(e);
  // Writable without error or hang-up: connected. Otherwise the socket
  // holds the cause.
  if (revents & (POLLERR | POLLHUP)) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(c.fd_, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
    return Fail(Errorf("dial tcp %s: %s", c.peer_, ErrnoText(soerr != 0 ? soerr : ECONNREFUSED)));
  }
  // Nagle's algorithm is left on: each side writes once and then waits for
  // the other, so nothing is ever held back waiting for an acknowledgement.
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
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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

Result<size_t> Conn::Receive(char* p, size_t n) {
  if (fd_ < 0) return Fail(Errorf("read tcp %s: use of closed network connection", peer_));
  for (;;) {
    const auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return Fail(Errorf("read tcp %s: i/o timeout", peer_));
    // The receive blocks in the kernel, as long as the socket's receive
    // timeout at most. That timeout never reaches past the deadline, and it
    // is at most kSlice long so that the coarse timers behind it are late by
    // a few milliseconds at most; while it fits, it is not set again.
    if (rcvTimeout_ == Clock::duration::zero() || rcvTimeout_ > left) {
      const timeval tv = Timeval(std::min<Clock::duration>(left, kSlice));
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        return Fail(Errorf("read tcp %s: %s", peer_, ErrnoText(errno)));
      }
      rcvTimeout_ = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    }
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return Fail(ErrEOF);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the deadline decides
    return Fail(Errorf("read tcp %s: %s", peer_, ErrnoText(errno)));
  }
}

Result<std::string_view> Conn::ReadLine(size_t max, std::optional<char> pad) {
  if (max > kBufferSize) max = kBufferSize;
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  if (begin_ == end_) begin_ = end_ = 0;  // the whole buffer for what comes
  size_t scanned = 0;    // bytes of buf_[begin_, end_) known to hold no newline
  bool dropped = false;  // pad bytes were dropped: only pad may come before the newline
  // The bytes of s before its run of trailing pad bytes.
  auto unpadded = [&pad](const char* s, size_t n) {
    while (pad && n > 0 && s[n - 1] == *pad) --n;
    return n;
  };
  for (;;) {
    const char* start = buf_.get() + begin_;
    const size_t have = end_ - begin_;
    const void* nl = std::memchr(start + scanned, '\n', have - scanned);
    const size_t upto = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : have;
    // Something other than padding after dropped padding: the line is
    // longer than max.
    if (dropped && unpadded(start + scanned, upto - scanned) > 0) return Fail(ErrLineTooLong);
    if (nl) {
      const size_t len = unpadded(start, upto);
      if (len + 1 > max) return Fail(ErrLineTooLong);
      begin_ += upto + 1;
      return std::string_view(start, len);
    }
    scanned = have;
    if (have >= max) {
      const size_t len = unpadded(start, have);
      if (len + 1 > max) return Fail(ErrLineTooLong);
      end_ = begin_ + len;  // the padding so far, dropped
      scanned = len;
      dropped = true;
    }
    if (end_ == kBufferSize) {  // room for the rest of the line at the front
      std::memmove(buf_.get(), start, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto n = Receive(buf_.get() + end_, kBufferSize - end_);
    if (!n) {
      if ((end_ > begin_ || dropped) && n.error() == ErrEOF) return Fail(Error::New("unexpected EOF"));
      return Fail(n.error());
    }
    end_ += *n;
  }
}

Result<std::string> Conn::ReadFull(size_t n) {
  // The rest is received straight into the result, which grows with what
  // arrives (by 64 KiB, or doubling once larger) rather than with what was
  // announced.
  constexpr size_t kStep = 64 * 1024;
  const size_t buffered = std::min(n, end_ - begin_);
  std::string out;
  out.reserve(std::min(n, buffered + kStep));
  if (buffered > 0) {
    out.assign(buf_.get() + begin_, buffered);
    begin_ += buffered;
  }
  while (out.size() < n) {
    const size_t old = out.size();
    const size_t want = std::min(n - old, std::max(old, kStep));
    Error err;
    out.resize_and_overwrite(old + want, [&](char* p, size_t) -> size_t {
      auto got = Receive(p + old, want);
      if (!got) {
        err = got.error() == ErrEOF ? Error::New("unexpected EOF") : got.error();
        return old;
      }
      return old + *got;
    });
    if (err) return Fail(err);
  }
  return out;
}

}  // namespace quorel::quoreladm::detail
