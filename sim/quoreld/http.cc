// The HTTP side of the stand-in: listeners, one thread per connection, a
// small HTTP/1.1 reader and the scripted answers.
#include "sim/quoreld/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "core/format.h"

namespace quorel::sim::quoreld {

namespace {

// Serves scripted HTTP/1.1 answers on a plain and a TLS listener and records what was asked. Start
// opens the sockets and runs one AcceptLoop per listener; each accepted connection gets a thread
// in Serve, which parses requests and asks Answer for the bytes to send. connMu guards the
// connection list and mu the scripts, records and counters; where both are held, connMu is taken
// first. Stop wakes the waiting requests, ends the accept threads and only then shuts down and
// joins the connections.
constexpr size_t kMaxHead = 64 * 1024;

bool IEquals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads b for the full length of a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into the caller's buffer and lives no longer than it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Binds and listens on host:port; the bound port comes back in port.
Result<int> Listen(const std::string& host, uint16_t& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST rules out name lookups, so host must be a literal IPv4 or IPv6 address.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("listen %s: %s", host, ::gai_strerror(rc)));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The tests stop at the first failing call, so errno still belongs to it when the message is
  // built. That happens before close, which could overwrite errno.
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
    Error e = Errorf("listen %s:%d: %s", host, port, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return Fail(e);
  }
  ::freeaddrinfo(res);
  // Port 0 lets the system choose, so the real number has to be read back from the socket.
  // sockaddr_storage is large enough for either address family.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

// The threads work on this object through plain pointers and references, so it must outlive them;
// the destructor of HTTPServer joins them through Stop.
struct HTTPServer::Impl {
  HTTPOptions opts;
  SSL_CTX* ctx = nullptr;
  int plainFd = -1, tlsFd = -1;
  // An eventfd that wakes the accept threads; -1 also tells Stop that there is nothing to end.
  int stopFd = -1;
  std::vector<std::thread> acceptThreads;

  struct Conn {
    // Closed only after the thread is joined, by AcceptLoop or Stop, so the number cannot be
    // reused for another socket while the connection is still listed.
    int fd = -1;
    bool tls = false;
    uint64_t id = 0;
    std::thread thread;
    // Set as the thread's last act, so that AcceptLoop can join it without waiting for a
    // connection still in use.
    std::atomic<bool> done{false};
  };
  std::mutex connMu;
  std::list<std::unique_ptr<Conn>> conns;

  mutable std::mutex mu;  // everything below
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, HTTPScript, std::less<>> scripts;
  bool recording = true;
  std::vector<HTTPRequest> requests;
  uint64_t requestCount = 0;
  size_t inFlight = 0, maxInFlight = 0;
  uint64_t accepted = 0;
  // Zero means no hold; otherwise the number of requests that must be in flight together.
  size_t holdN = 0;
  std::chrono::milliseconds holdMax{0};
  bool holdReached = false, holdStarted = false;
  std::chrono::steady_clock::time_point holdStart;

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }

  void AcceptLoop(int listenFd, bool tls) {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Nothing reads the eventfd, so one write keeps it readable and both accept threads see it.
      if (p[1].revents) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // A client may be gone between poll and accept; the loop then simply waits again.
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> cl(connMu);
      // Finished connections are collected here, at the next accept, or else in Stop. connMu stays
      // held until the new one is in the list.
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done.load()) {
          (*it)->thread.join();
          ::close((*it)->fd);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->tls = tls;
      {
        std::lock_guard<std::mutex> l(mu);
        // Ids start at 1 and run across both listeners in the order of acceptance.
        c->id = ++accepted;
      }
      // The thread gets the plain pointer because c is moved into the list below; the Conn itself
      // stays at its address.
      Conn* raw = c.get();
      raw->thread = std::thread([this, raw] {
        Serve(*raw);
        raw->done.store(true);
      });
      conns.push_back(std::move(c));
    }
  }

  // One connection: its requests one after another while it stays open.
  void Serve(Conn& c) {
    SSL* ssl = nullptr;
    std::string sni;
    if (c.tls) {
      ssl = SSL_new(ctx);
      if (!ssl) return;
      SSL_set_fd(ssl, c.fd);
      // The handshake runs on the connection's own thread, so a slow client does not keep others
      // from being accepted.
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        return;
      }
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni = name;
    }
    auto readSome = [&](std::string& buf) -> bool {
      char chunk[16384];
      int n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(::recv(c.fd, chunk, sizeof chunk, 0));
      // An orderly end and an error are treated alike: either way the connection is over.
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    auto writeAll = [&](std::string_view out) -> bool {
      while (!out.empty()) {
        // A write may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed plain socket into an error return instead of SIGPIPE.
        int n = ssl ? SSL_write(ssl, out.data(), static_cast<int>(out.size()))
                    : static_cast<int>(::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL));
        if (n <= 0) return false;
        out.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    // Lives as long as the connection: bytes read beyond one request are the start of the next and
    // must not be lost.
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // The limit is tested before each read, so the buffer can pass it by one chunk: at exactly
        // 65536 bytes another 16384 may still be added.
        if (buf.size() > kMaxHead || !readSome(buf)) goto done;
      }
      {
        HTTPRequest req;
        req.connection = c.id;
        req.tls = c.tls;
        req.sni = sni;
        std::string_view head(buf.data(), end);
        size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        // The target is what lies between the first and the last space, so "GET /a b HTTP/1.1"
        // gives "/a b". With a single space both positions are equal and the answer is 400.
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) {
          writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          goto done;
        }
        req.method = std::string(line.substr(0, sp1));
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        std::string_view version = line.substr(sp2 + 1);
        // HTTP/1.1 connections stay open by default, others do not; a Connection header below can
        // override either.
        bool keepAlive = version == "HTTP/1.1";
        size_t length = 0;
        bool chunked = false;
        std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        while (!rest.empty()) {
          size_t e = rest.find("\r\n");
          std::string_view h = rest.substr(0, e);
          rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
          size_t colon = h.find(':');
          // A line without a colon is passed over and not recorded.
          if (colon == std::string_view::npos) continue;
          std::string_view name = h.substr(0, colon), value = Trim(h.substr(colon + 1));
          req.headers.emplace_back(std::string(name), std::string(value));
          if (IEquals(name, "Host")) req.host = std::string(value);
          if (IEquals(name, "User-Agent")) req.userAgent = std::string(value);
          // If no number can be read, from_chars leaves length as it was.
          if (IEquals(name, "Content-Length")) std::from_chars(value.data(), value.data() + value.size(), length);
          // Any transfer coding counts, whatever its value: this reader finds the end of a body by
          // Content-Length only and answers 501 below.
          if (IEquals(name, "Transfer-Encoding")) chunked = true;
          if (IEquals(name, "Connection")) {
            if (IEquals(value, "close")) keepAlive = false;
            if (IEquals(value, "keep-alive")) keepAlive = true;
          }
        }
        // head, line and the header views point into buf and are invalid from here on; what is
        // needed later has been copied into req by now.
        buf.erase(0, end + 4);
        if (chunked) {
          writeAll("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          goto done;
        }
        // The body is read in full though it is not kept, because the next request starts right
        // after it.
        while (buf.size() < length) {
          if (!readSome(buf)) goto done;
        }
        buf.erase(0, length);
        std::string out;
        // A false result means that the script wants the connection closed without a single byte
        // of answer.
        if (!Answer(std::move(req), keepAlive, out)) goto done;
        if (!writeAll(out) || !keepAlive) goto done;
      }
    }
  done:
    if (ssl) {
      // The TLS close message needs the socket, so it goes out before the shutdown below.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(c.fd, SHUT_RDWR);
  }

  // Records the request and builds the answer; false: close instead.
  bool Answer(HTTPRequest req, bool keepAlive, std::string& out) {
    const bool head = req.method == "HEAD";
    std::string_view path = req.target;
    // Scripts are looked up without the query: "/a?x=1" finds the script for "/a", while the
    // recorded target stays whole.
    path = path.substr(0, path.find('?'));
    std::unique_lock<std::mutex> l(mu);
    HTTPScript s;
    // An exact path wins over "*", and with neither a default HTTPScript applies. The script is
    // copied because the waits below release mu and the map may change meanwhile.
    if (auto it = scripts.find(path); it != scripts.end()) {
      s = it->second;
    } else if (auto def = scripts.find("*"); def != scripts.end()) {
      s = def->second;
    }
    ++requestCount;
    // Moves req away, so the method test and the lookup through path, a view into req.target, must
    // come before. The count above goes up even when recording is off.
    if (recording) requests.push_back(std::move(req));
    // Wakes WaitRequests before any hold or delay, so a caller can see requests that are still
    // waiting for their answer.
    cv.notify_all();
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    // Under HoldUntil(3, 200 ms) the first two requests wait and the third releases them all. If
    // it does not come, the wait ends 200 ms after the first one began.
    if (holdN > 0 && !holdReached) {
      if (inFlight >= holdN) {
        holdReached = true;
        cv.notify_all();
      } else {
        if (!holdStarted) {
          holdStarted = true;
          holdStart = std::chrono::steady_clock::now();
        }
        // The deadline is shared, not per request: once it has passed, later requests go straight
        // through until HoldUntil sets a new hold. The wait releases mu, which lets the other
        // requests arrive.
        cv.wait_until(l, holdStart + holdMax, [&] { return holdN == 0 || holdReached || stopping; });
      }
    }
    // Also releases mu, so a delayed answer does not hold up other connections, and ends early
    // when the server stops.
    if (s.delay.count() > 0) cv.wait_for(l, s.delay, [&] { return stopping; });
    --inFlight;
    if (s.close) return false;
    const bool noBody = head || s.status == 204 || s.status == 304;
    const std::string_view body = noBody ? std::string_view() : std::string_view("ok\n");
    // For HEAD the length is 3, the size of "ok\n", which a GET would receive, although no body
    // follows.
    out = Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n", s.status, Reason(s.status),
                  static_cast<int>(head ? 3 : body.size()));
    if (s.invalidated) out += "X-Invalidated-Objects: " + *s.invalidated + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return true;
  }
};

HTTPServer::HTTPServer(HTTPOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

// Harmless after an explicit Stop, which leaves stopFd at -1 and makes the second call return at
// once.
HTTPServer::~HTTPServer() { Stop(); }

// On an error the sockets opened so far stay in Impl with stopFd set, so Stop or the destructor
// still closes them.
Error HTTPServer::Start() {
  Impl& m = *impl_;
  m.stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (m.stopFd < 0) return Errorf("eventfd: %s", std::strerror(errno));
  if (m.opts.plain) {
    // Listen writes the bound port back into opts, which is where Port() reads it.
    auto fd = Listen(m.opts.host, m.opts.port);
    if (!fd) return fd.error();
    m.plainFd = *fd;
  }
  if (!m.opts.certFile.empty()) {
    m.ctx = SSL_CTX_new(TLS_server_method());
    if (!m.ctx || SSL_CTX_use_certificate_chain_file(m.ctx, m.opts.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m.ctx, m.opts.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(m.ctx) != 1) {
      char err[256];
      ERR_error_string_n(ERR_get_error(), err, sizeof err);
      return Errorf("TLS listener: %s", err);
    }
    auto fd = Listen(m.opts.host, m.opts.tlsPort);
    if (!fd) return fd.error();
    m.tlsFd = *fd;
  }
  // Threads start only after both listeners are set up, so a failed Start leaves none running.
  if (m.plainFd >= 0) m.acceptThreads.emplace_back([&m] { m.AcceptLoop(m.plainFd, false); });
  if (m.tlsFd >= 0) m.acceptThreads.emplace_back([&m] { m.AcceptLoop(m.tlsFd, true); });
  return Error();
}

void HTTPServer::Stop() {
  Impl& m = *impl_;
  if (m.stopFd < 0) return;
  {
    std::lock_guard<std::mutex> l(m.mu);
    // Set under mu so that a request about to wait cannot miss it; held and delayed requests then
    // finish early.
    m.stopping = true;
    m.cv.notify_all();
  }
  const uint64_t one = 1;
  (void)!::write(m.stopFd, &one, sizeof one);
  // Joined before the connections are touched, so that none can be added to the list afterwards.
  for (auto& t : m.acceptThreads) t.join();
  m.acceptThreads.clear();
  std::lock_guard<std::mutex> cl(m.connMu);
  // All sockets are shut down before the first join, which ends blocked reads everywhere at once.
  // Connection threads do not take connMu, so joining them while holding it cannot deadlock.
  for (auto& c : m.conns) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : m.conns) {
    c->thread.join();
    ::close(c->fd);
  }
  m.conns.clear();
  for (int* fd : {&m.plainFd, &m.tlsFd, &m.stopFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

uint16_t HTTPServer::Port() const { return impl_->opts.port; }
uint16_t HTTPServer::TLSPort() const { return impl_->opts.tlsPort; }

void HTTPServer::Script(const std::string& path, HTTPScript s) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Replaces an earlier script for the path; a request already being answered keeps its copy of
  // the old one.
  impl_->scripts[path] = std::move(s);
}

void HTTPServer::ClearScripts() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->scripts.clear();
}

void HTTPServer::HoldUntil(size_t n, std::chrono::milliseconds max) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->holdN = n;
  impl_->holdMax = max;
  impl_->holdReached = false;
  impl_->holdStarted = false;
  // Makes waiting requests test their condition again; with n = 0 they are released at once.
  impl_->cv.notify_all();
}

void HTTPServer::SetRecording(bool on) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->recording = on;
}

std::vector<HTTPRequest> HTTPServer::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Returns a copy, so the caller can go through it while new requests come in.
  return impl_->requests;
}

void HTTPServer::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->requests.clear();
  impl_->requestCount = 0;
  // Restarts from the requests now in flight rather than zero, because they still count towards
  // the next peak.
  impl_->maxInFlight = impl_->inFlight;
}

uint64_t HTTPServer::RequestCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requestCount;
}

bool HTTPServer::WaitRequests(uint64_t n, std::chrono::milliseconds max) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  // Counts from the last ClearRequests and returns true at once if n has been reached; on a
  // timeout the result is false.
  return impl_->cv.wait_for(l, max, [&] { return impl_->requestCount >= n; });
}

size_t HTTPServer::MaxInFlight() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->maxInFlight;
}

uint64_t HTTPServer::Connections() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Includes connections whose TLS handshake failed, as they are counted on acceptance;
  // ClearRequests does not reset it.
  return impl_->accepted;
}

}  // namespace quorel::sim::quoreld
