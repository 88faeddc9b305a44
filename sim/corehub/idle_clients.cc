/*
 * Opens one TCP connection, wraps it in TLS when a context is given, sends a single request and
 * cuts the status line out of the answer. The connect wait, the socket timeouts and the read loop
 * all draw on one deadline fixed at entry, so a slow connect leaves less time for the rest. A
 * stage that fails returns a short phrase in place of the status line. The probe borrows the
 * context and does not free it, so one context can serve many probes.
 */
#include "idle_clients.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qdebug/clients_test.h"

namespace quorel::corehub {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

}  // namespace

SSL_CTX* NewProbeContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx) SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

std::string ProbeHealthy(int port, SSL_CTX* tls, milliseconds wait) {
  const auto until = steady_clock::now() + wait;
  auto left = [&] { return std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(until - steady_clock::now()).count()); };
  const int fd = qdebug::testing::SocketFrom("127.0.0.1", port, true);
  if (fd < 0) return "no connection";
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  // A refused connect also makes poll return 1, so only SO_ERROR tells whether the connection was
  // made.
  if (::poll(&p, 1, static_cast<int>(left())) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    ::close(fd);
    return "no connection";
  }
  // From here on a blocking socket, each read and write bounded by what is
  // left of the wait.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A zero timeval would mean no timeout at all, hence the floor of 1 ms. With 1500 ms left, tv
  // becomes 1 s and 500000 us.
  const int64_t ms = std::max<int64_t>(1, left());
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls);
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) {
      if (ssl) SSL_free(ssl);
      ::close(fd);
      return "no TLS handshake";
    }
  }
  const std::string req = "GET /healthy HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const bool sent = ssl ? SSL_write(ssl, req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size())
                        : ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  while (sent && got.find("\r\n") == std::string::npos && left() > 0) {
    char b[4096];
    const int n = ssl ? SSL_read(ssl, b, sizeof b) : static_cast<int>(::recv(fd, b, sizeof b, 0));
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the close
  // below is still needed.
  if (ssl) SSL_free(ssl);
  ::close(fd);
  if (!sent) return "request not sent";
  const size_t eol = got.find("\r\n");
  if (eol == std::string::npos) return got.empty() ? "no answer" : "a torn answer";
  return got.substr(0, eol);
}

}  // namespace quorel::corehub
