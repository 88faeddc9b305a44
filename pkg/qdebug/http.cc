// The diagnostic HTTP server over libmicrohttpd. The gate (gate.h) accepts
// every connection, admits it or makes room for it, and keeps it until its
// opening is in; the library's polling threads then read each request and
// write its answer, none of them ever waiting on one client; the handlers
// run on a small pool of their own, the connection suspended meanwhile, so
// that a slow handler holds up no other client.
#include "qdebug/http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/format.h"
#include "qdebug/gate.h"

namespace quorel::qdebug {

std::string HTTPRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("address %s: missing port in address", address));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = -1;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 0 || p > 65535)
    return Fail(Errorf("address %s: invalid port", address));
  return std::pair<std::string, int>(std::string(host), p);
}

namespace {

using Clock = std::chrono::steady_clock;

struct Route {
  std::string method;
  std::string path;
  HTTPHandler handler;
};

// Requests answered on one connection before it is closed, as the
// "Keep-Alive" header of every answer says.
constexpr int kKeepAliveMax = 5;

std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Sprintf("%s: %s", what, buf);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" and "+" in place; returns the new length.
size_t Unescape(void*, struct MHD_Connection*, char* s) {
  char* out = s;
  for (const char* in = s; *in;) {
    if (*in == '%' && HexValue(in[1]) >= 0 && HexValue(in[2]) >= 0) {
      *out++ = static_cast<char>(HexValue(in[1]) * 16 + HexValue(in[2]));
      in += 3;
    } else if (*in == '+') {
      *out++ = ' ';
      ++in;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - s);
}

// The methods the server knows; others answer 400.
bool KnownMethod(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
    if (m == k) return true;
  return false;
}

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// Threads that poll the connections (each a library daemon of its own),
// and threads that run the handlers.
constexpr int kPollingThreads = 2;
constexpr int kHandlerThreads = 4;

// What the server keeps of one request between the calls of the handler.
struct RequestState {
  size_t bodyBytes = 0;
  bool refused = false;   // answered before its body was read
  bool answered = false;  // the handler has run: out is the answer
  HTTPResponse out;
};

// A request for the handler threads.
struct Job {
  MHD_Connection* connection;
  RequestState* state;
  HTTPRequest request;
};

// The gate's record of a library connection.
void* Record(MHD_Connection* c) {
  const MHD_ConnectionInfo* i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return i ? i->socket_context : nullptr;
}

// The connections the server may hold: the limit, and at most half the
// process's descriptors.
unsigned ConnectionCap(unsigned wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  return static_cast<unsigned>(std::min<rlim_t>(wanted, std::max<rlim_t>(8, rl.rlim_cur / 2)));
}

}  // namespace

struct HTTPServer::Impl {
  std::vector<Route> routes;
  HTTPLimits limits;
  std::string certPEM, keyPEM;  // HTTPS when not empty

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool done = false;  // listening started or failed
  int port = 0;

  // While ListenAndServe serves.
  std::unique_ptr<internal::Gate> gate;
  std::vector<MHD_Daemon*> daemons;
  std::atomic<unsigned> nextDaemon{0};

  // The handler threads and their queue; a job is in flight from its
  // connection's suspension until it is resumed.
  std::mutex jobMu;
  std::condition_variable jobCv, jobsDone;
  std::deque<Job> jobs;
  size_t inFlight = 0;
  bool taking = false;  // new jobs are taken
  bool workersStop = false;
  std::vector<std::thread> workers;

  // The routes of the exact path, else those of the longest prefix path.
  std::vector<const Route*> Match(const std::string& path) const {
    std::vector<const Route*> exact, prefix;
    size_t bestLen = 0;
    for (const auto& r : routes) {
      if (r.path == path) {
        exact.push_back(&r);
      } else if (!r.path.empty() && r.path.back() == '/' && path.starts_with(r.path) && r.path.size() >= bestLen) {
        if (r.path.size() > bestLen) prefix.clear();
        bestLen = r.path.size();
        prefix.push_back(&r);
      }
    }
    return exact.empty() ? prefix : exact;
  }

  HTTPResponse Dispatch(HTTPRequest in) const {
    HTTPResponse out;
    const auto routesFound = Match(in.path);
    if (routesFound.empty()) {
      out.status = 404;
      out.contentType = "text/plain; charset=utf-8";
      out.body = "404 page not found\n";
      return out;
    }
    const std::string method = in.method == "HEAD" ? "GET" : in.method;
    const Route* route = nullptr;
    std::string allowed;
    for (const Route* r : routesFound) {
      if (r->method == method) route = r;
      if (allowed.find(r->method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + r->method;
    }
    if (!route) {
      out.status = 405;
      out.headers["Allow"] = allowed;
      out.contentType = "text/plain; charset=utf-8";
      out.body = "Method Not Allowed\n";
      return out;
    }
    route->handler(in, out);
    return out;
  }

  // Tells the gate where the connection is (gate.h).
  int Enter(MHD_Connection* c, internal::Phase p, Clock::time_point answerDeadline = {}) {
    return gate->Enter(Record(c), p, answerDeadline);
  }

  // Gives a connection whose opening is in to one of the library's
  // daemons, in turn.
  bool Hand(int fd, const sockaddr* peer, socklen_t len) {
    MHD_Daemon* d = daemons[nextDaemon++ % daemons.size()];
    return MHD_add_connection(d, fd, peer, len) == MHD_YES;
  }

  static void OnConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      *socketContext = fd ? self->gate->Started(fd->connect_fd) : nullptr;
    } else {
      self->gate->Closed(*socketContext);
      *socketContext = nullptr;
    }
  }

  static void OnCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<RequestState*>(*reqCls);
    *reqCls = nullptr;
    // The next request of a kept-alive connection.
    self->Enter(c, internal::Phase::kHeader);
  }

  // Runs the handler of the request on a handler thread, the connection
  // suspended until it is done.
  MHD_Result Offload(MHD_Connection* c, RequestState* st, HTTPRequest in) {
    {
      std::lock_guard<std::mutex> l(jobMu);
      if (!taking) return MHD_NO;  // stopping
      ++inFlight;
      MHD_suspend_connection(c);
      jobs.push_back({c, st, std::move(in)});
    }
    jobCv.notify_one();
    return MHD_YES;
  }

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> l(jobMu);
        jobCv.wait(l, [this] { return workersStop || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      HTTPResponse out;
      try {
        out = Dispatch(std::move(job.request));
      } catch (...) {
        out = HTTPResponse{};
        out.status = 500;
      }
      job.state->out = std::move(out);
      job.state->answered = true;
      // The library calls OnRequest again, which queues the answer.
      MHD_resume_connection(job.connection);
      {
        std::lock_guard<std::mutex> l(jobMu);
        --inFlight;
      }
      jobsDone.notify_all();
    }
  }

  // Queues the answer; the connection closes after it when asked or when
  // it has served its share.
  MHD_Result Answer(MHD_Connection* c, const std::string& method, const HTTPResponse& out, bool close) {
    // The answer goes out in the client's turn again.
    const int served = Enter(c, internal::Phase::kAnswer, Clock::now() + limits.writeTimeout);
    if (served >= kKeepAliveMax) close = true;
    if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONNECTION);
        v && strcasecmp(v, "close") == 0)
      close = true;
    // Every header line in the spelling clients of this endpoint have
    // always seen, sorted by name regardless of case; the library adds
    // Content-Length last.
    std::map<std::string, std::string, CaseLess> headers(out.headers.begin(), out.headers.end());
    if (!out.contentType.empty()) {
      headers["Content-Type"] = out.contentType;
    } else if (!out.body.empty()) {
      headers.emplace("Content-Type", "text/plain");
    }
    if (method == "HEAD") headers.emplace("Accept-Ranges", "bytes");
    if (close) {
      headers["Connection"] = "close";
    } else {
      headers["Keep-Alive"] = Sprintf(
          "timeout=%d, max=%d", std::chrono::duration_cast<std::chrono::seconds>(limits.requestTimeout).count(),
          kKeepAliveMax);
    }
    MHD_Response* res = MHD_create_response_from_buffer(out.body.size(), const_cast<char*>(out.body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (!res) return MHD_NO;
    for (const auto& [k, v] : headers) MHD_add_response_header(res, k.c_str(), v.c_str());
    const MHD_Result r = MHD_queue_response(c, static_cast<unsigned>(out.status), res);
    MHD_destroy_response(res);
    return r;
  }

  // Answers a request that is not served; with close, the connection ends
  // after the answer, whatever of the request is left unread.
  MHD_Result Refuse(MHD_Connection* c, const std::string& method, int status, std::string body, bool close) {
    HTTPResponse out;
    out.status = status;
    if (!body.empty()) out.contentType = "text/plain; charset=utf-8";
    out.body = std::move(body);
    return Answer(c, method, out, close);
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* methodText, const char*,
                              const char*, size_t* uploadSize, void** reqCls) {
    auto* self = static_cast<Impl*>(cls);
    const std::string method = methodText ? methodText : "";
    auto* st = static_cast<RequestState*>(*reqCls);
    if (!st) {
      // The header is complete: check it before any body is read.
      st = new RequestState;
      *reqCls = st;
      self->Enter(c, internal::Phase::kBody);
      if (!KnownMethod(method)) {
        st->refused = true;
        return self->Refuse(c, method, 400, "", true);
      }
      const int lines = MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr);
      if (lines < 0 || static_cast<size_t>(lines) > self->limits.maxHeaderLines) {
        st->refused = true;
        return self->Refuse(c, method, 431, "431 Request Header Fields Too Large\n", true);
      }
      if (const char* cl = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        uint64_t n = 0;
        const std::string_view v(cl);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || n > self->limits.maxBodyBytes) {
          st->refused = true;
          return self->Refuse(c, method, 413, "413 Request Entity Too Large\n", true);
        }
      }
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      // The body is read and dropped: no route reads one.
      st->bodyBytes += *uploadSize;
      *uploadSize = 0;
      if (st->refused || st->bodyBytes > self->limits.maxBodyBytes) return MHD_NO;
      return MHD_YES;
    }
    if (st->refused) return MHD_YES;
    if (st->answered) return self->Answer(c, method, st->out, false);
    self->Enter(c, internal::Phase::kHandler);
    HTTPRequest in;
    in.method = method;
    in.path = url ? url : "";
    MHD_get_connection_values(
        c, MHD_GET_ARGUMENT_KIND,
        [](void* q, MHD_ValueKind, const char* k, const char* v) {
          static_cast<HTTPRequest*>(q)->query.emplace_back(k ? k : "", v ? v : "");
          return MHD_YES;
        },
        &in);
    return self->Offload(c, st, std::move(in));
  }
};

HTTPServer::HTTPServer() : impl_(std::make_unique<Impl>()) {}
HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Handle(std::string method, std::string path, HTTPHandler h) {
  for (auto& r : impl_->routes) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(h);
      return;
    }
  }
  impl_->routes.push_back({std::move(method), std::move(path), std::move(h)});
}

void HTTPServer::Handle(std::string_view pattern, HTTPHandler h) {
  const size_t blank = pattern.find(' ');
  if (blank == std::string_view::npos) {
    Handle("GET", std::string(pattern), std::move(h));
  } else {
    Handle(std::string(pattern.substr(0, blank)), std::string(pattern.substr(blank + 1)), std::move(h));
  }
}

void HTTPServer::SetLimits(const HTTPLimits& limits) { impl_->limits = limits; }

Error HTTPServer::UseTLS(std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  ERR_clear_error();
  if (!cert) return Error::New("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!key) {
    Error e = Error::New(OpenSSLError("tls: failed to find any PEM data in key input"));
    X509_free(cert);
    return e;
  }
  const bool match = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!match) return Error::New("tls: private key does not match public key");
  impl_->certPEM = std::string(certPEM);
  impl_->keyPEM = std::string(keyPEM);
  return {};
}

namespace {

// A listening socket on host:port (port 0: a free one), made without
// SO_REUSEPORT, so that a second server on the same port fails to bind.
Result<int> Listen(const std::string& host, int port, int* bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Fail(Error::New(Sprintf("lookup %s: %s", host, std::string(::gai_strerror(rc)))));
  int err = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // A restart finds the port free while connections of the last run
    // linger.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Fail(Error::New(std::strerror(err)));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

Error HTTPServer::ListenAndServe(std::string_view address) {
  Impl& d = *impl_;
  auto finish = [&d](int port) {
    std::lock_guard<std::mutex> l(d.mu);
    d.done = true;
    d.port = port;
    d.cv.notify_all();
  };
  auto hp = SplitHostPort(address);
  if (!hp) {
    finish(0);
    return Errorf("listen tcp %s: %w", address, hp.error());
  }
  {
    std::lock_guard<std::mutex> l(d.mu);
    if (d.stopped) {
      d.done = true;
      d.cv.notify_all();
      return Error::New("http: Server closed");
    }
  }
  const auto& [host, port] = *hp;
  int bound = 0;
  auto fd = Listen(host.empty() ? "0.0.0.0" : host, port, &bound);
  if (!fd) {
    finish(0);
    return Errorf("listen tcp %s: bind: %s", address, fd.error().Text());
  }

  // The library gets no listening socket: the gate accepts and hands each
  // connection on. Each daemon polls with poll(), not epoll: with epoll the
  // library spins on a TLS handshake that waits for its client, a whole
  // processor for as long as the client stalls.
  const unsigned cap = ConnectionCap(d.limits.maxConnections);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_NO_LISTEN_SOCKET |
                   MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC | MHD_USE_SUPPRESS_DATE_NO_CLOCK;
  std::vector<MHD_OptionItem> opts = {
      // The gate keeps within its cap; the library's own limit is a last
      // guard, above what the gate lets through.
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(2 * cap + 1), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(d.limits.maxHeaderBytes), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, 0, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::OnConnection), &d},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), &d},
      {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&Unescape), nullptr},
  };
  if (!d.certPEM.empty()) {
    flags |= MHD_USE_TLS;
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(d.certPEM.c_str())});
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(d.keyPEM.c_str())});
    opts.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                    const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
  }
  opts.push_back({MHD_OPTION_END, 0, nullptr});

  d.gate = std::make_unique<internal::Gate>(
      d.limits, !d.certPEM.empty(), cap,
      [&d](int c, const sockaddr* peer, socklen_t len) { return d.Hand(c, peer, len); });
  // Ends what was started, in the order that lets each part finish: the
  // gate (no newcomer), the handlers (every suspended connection resumed),
  // the library's daemons (their connections), the listening socket.
  auto teardown = [&d, &fd] {
    d.gate->Stop();
    {
      std::unique_lock<std::mutex> l(d.jobMu);
      d.taking = false;
      d.jobsDone.wait(l, [&d] { return d.inFlight == 0; });
      d.workersStop = true;
    }
    d.jobCv.notify_all();
    for (auto& t : d.workers) t.join();
    d.workers.clear();
    for (MHD_Daemon* daemon : d.daemons) MHD_stop_daemon(daemon);
    d.daemons.clear();
    d.gate.reset();
    ::close(*fd);
  };
  {
    std::lock_guard<std::mutex> l(d.jobMu);
    d.taking = true;
    d.workersStop = false;
  }
  bool started = true;
  for (int i = 0; i < kPollingThreads && started; ++i) {
    MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::OnRequest, &d, MHD_OPTION_ARRAY,
                                          opts.data(), MHD_OPTION_END);
    if (daemon) {
      d.daemons.push_back(daemon);
    } else {
      started = false;
    }
  }
  for (int i = 0; i < kHandlerThreads && started; ++i) d.workers.emplace_back([&d] { d.Work(); });
  started = started && d.gate->Start(*fd);
  if (!started) {
    teardown();
    finish(0);
    return Error::New(d.certPEM.empty() ? Sprintf("http: cannot serve on %s", address)
                                        : Sprintf("tls: cannot serve on %s with this certificate", address));
  }
  bool stopped;
  {
    std::unique_lock<std::mutex> l(d.mu);
    d.done = true;
    d.port = bound;
    d.cv.notify_all();
    d.cv.wait(l, [&d] { return d.stopped; });
    stopped = d.stopped;
  }
  teardown();
  if (stopped) return Error::New("http: Server closed");
  return Errorf("http: serving on %s ended", address);
}

int HTTPServer::WaitListening() {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->done; });
  return impl_->port;
}

void HTTPServer::Stop() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->stopped = true;
  impl_->done = true;
  impl_->cv.notify_all();
}

}  // namespace quorel::qdebug
