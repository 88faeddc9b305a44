// The diagnostic HTTP server over libmicrohttpd: a thread per connection up
// to a limit, a bounded memory pool per connection, a watchdog that ends a
// connection whose client takes too long to send its request or to take its
// answer, and an admission step on the accepting thread that bounds the
// connections of one address and makes room for newcomers.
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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/format.h"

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

// What the server keeps of one request between the calls of the handler.
struct RequestState {
  size_t bodyBytes = 0;
  bool refused = false;  // answered before its body was read
};

// Where a connection is in its current request.
enum class Phase {
  kHeader,   // waiting for the request line and header: idle, may be cut for a newcomer
  kBody,     // header complete, body being read
  kHandler,  // a handler runs; no deadline
  kAnswer,   // the answer goes out
};

// What the watchdog and the admission keep of one connection.
struct ConnState {
  int fd = -1;
  std::string address;            // the client's, see AddressKey
  int requests = 0;               // answered so far
  Phase phase = Phase::kHeader;
  Clock::time_point since;        // accept, or the end of the last answer
  Clock::time_point requestEnd;   // the whole request is in by then
  Clock::time_point deadline;     // the client's part of the phase ends here
  bool cut = false;               // shut down, on its way out
};

// The client's address as bytes; an IPv4 address mapped into IPv6 is the
// IPv4 address, so a dual-stack listener counts it once.
std::string AddressKey(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const char*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::string(b + 12, 4);
    return std::string(b, sizeof in6->sin6_addr);
  }
  return {};
}

}  // namespace

struct HTTPServer::Impl {
  std::vector<Route> routes;
  HTTPLimits limits;
  std::string certPEM, keyPEM;  // HTTPS when not empty

  std::mutex mu;
  std::condition_variable cv;
  MHD_Daemon* daemon = nullptr;  // while ListenAndServe runs
  bool stopped = false;
  bool done = false;  // listening started or failed
  int port = 0;

  // The connections, their deadlines and the count of each address;
  // guarded by connMu. A connection is removed before its socket is
  // closed, so neither the watchdog nor the admission ever shuts a
  // descriptor that was reused. The library admits, starts and removes
  // connections on its accepting thread, one after the other, so the
  // counts the admission reads are those of the connections that exist.
  std::mutex connMu;
  std::condition_variable connCv;
  std::unordered_map<MHD_Connection*, ConnState> conns;
  std::unordered_map<std::string, unsigned> perAddress;
  size_t cutCount = 0;  // entries of conns that are cut
  bool watchdogStop = false;
  std::thread watchdog;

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

  // Moves the connection to the phase; when the client has a part in it,
  // that part ends at the deadline. Returns the requests answered on the
  // connection so far.
  int Enter(MHD_Connection* c, Phase p, Clock::time_point deadline = {}) {
    int served = 0;
    {
      std::lock_guard<std::mutex> l(connMu);
      auto it = conns.find(c);
      if (it == conns.end()) return 0;
      ConnState& s = it->second;
      s.phase = p;
      served = s.requests;
      switch (p) {
        case Phase::kHeader:
          s.since = Clock::now();
          s.requestEnd = s.deadline = s.since + limits.requestTimeout;
          break;
        case Phase::kBody:
          s.deadline = s.requestEnd;
          break;
        case Phase::kHandler:
          return served;  // no deadline: nothing for the watchdog
        case Phase::kAnswer:
          s.deadline = deadline;
          served = ++s.requests;
          break;
      }
    }
    connCv.notify_all();
    return served;
  }

  // The connection's thread sees the end of its socket and closes it.
  // REQUIRES: connMu held.
  void Cut(ConnState& s) {
    ::shutdown(s.fd, SHUT_RDWR);
    s.cut = true;
    ++cutCount;
  }

  unsigned Held(const std::string& address) const {
    const auto it = perAddress.find(address);
    return it == perAddress.end() ? 0 : it->second;
  }

  // Whether a new connection from the address is served; near the limit
  // only in the place of an idle one that it cuts. On the accepting
  // thread, before the connection is started.
  bool Admit(const std::string& address) {
    std::lock_guard<std::mutex> l(connMu);
    const unsigned held = Held(address);
    if (held >= limits.maxPerAddress) return false;
    const size_t total = conns.size();
    if (total >= limits.maxConnections) return false;
    const size_t room = std::max<size_t>(1, limits.maxConnections / 8);
    if (total - cutCount + room >= limits.maxConnections) {
      // Only for an address that holds fewer than the one it takes from, so
      // that clients of equal shares do not cut each other in turn, which
      // would fill the room with connections on their way out.
      ConnState* idle = Idlest();
      if (!idle || Held(idle->address) <= held + 1) return false;
      Cut(*idle);
    }
    return true;
  }

  // The idle connection a newcomer may cut, one waiting for its request:
  // of the address that holds the most connections, the longest waiting of
  // them; none when every connection is busy. REQUIRES: connMu held.
  ConnState* Idlest() {
    ConnState* best = nullptr;
    unsigned bestCount = 0;
    for (auto& [c, s] : conns) {
      if (s.cut || s.phase != Phase::kHeader) continue;
      const unsigned n = Held(s.address);
      if (!best || n > bestCount || (n == bestCount && s.since < best->since)) {
        best = &s;
        bestCount = n;
      }
    }
    return best;
  }

  // Shuts every connection whose client's part is over, until stopped.
  void Watch() {
    std::unique_lock<std::mutex> l(connMu);
    while (!watchdogStop) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto& [c, s] : conns) {
        if (s.cut || s.phase == Phase::kHandler) continue;
        if (s.deadline <= now) {
          Cut(s);
        } else if (s.deadline < next) {
          next = s.deadline;
        }
      }
      if (next == Clock::time_point::max()) {
        connCv.wait(l);
      } else {
        connCv.wait_until(l, next);
      }
    }
  }

  static MHD_Result OnAccept(void* cls, const sockaddr* addr, socklen_t) {
    return static_cast<Impl*>(cls)->Admit(AddressKey(addr)) ? MHD_YES : MHD_NO;
  }

  static void OnConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* addr = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      ConnState s;
      s.fd = fd ? fd->connect_fd : -1;
      s.address = AddressKey(addr ? addr->client_addr : nullptr);
      s.since = Clock::now();
      s.requestEnd = s.since + self->limits.requestTimeout;
      s.deadline = std::min(s.since + self->limits.headerTimeout, s.requestEnd);
      {
        std::lock_guard<std::mutex> l(self->connMu);
        ++self->perAddress[s.address];
        self->conns[c] = std::move(s);
      }
      self->connCv.notify_all();
    } else {
      std::lock_guard<std::mutex> l(self->connMu);
      auto it = self->conns.find(c);
      if (it == self->conns.end()) return;
      if (auto n = self->perAddress.find(it->second.address); n != self->perAddress.end() && --n->second == 0)
        self->perAddress.erase(n);
      if (it->second.cut) --self->cutCount;
      self->conns.erase(it);
    }
  }

  static void OnCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<RequestState*>(*reqCls);
    *reqCls = nullptr;
    // The next request of a kept-alive connection.
    self->Enter(c, Phase::kHeader);
  }

  // Queues the answer; the connection closes after it when asked or when
  // it has served its share.
  MHD_Result Answer(MHD_Connection* c, const std::string& method, const HTTPResponse& out, bool close) {
    // The answer goes out in the client's turn again.
    const int served = Enter(c, Phase::kAnswer, Clock::now() + limits.writeTimeout);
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
      self->Enter(c, Phase::kBody);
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
    self->Enter(c, Phase::kHandler);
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
    HTTPResponse out;
    try {
      out = self->Dispatch(std::move(in));
    } catch (...) {
      out = HTTPResponse{};
      out.status = 500;
    }
    return self->Answer(c, method, out, false);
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

  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
                   MHD_USE_SUPPRESS_DATE_NO_CLOCK;
  std::vector<MHD_OptionItem> opts = {
      {MHD_OPTION_LISTEN_SOCKET, *fd, nullptr},
      // Admission (Impl::Admit) keeps within it; the library's own count
      // is the last guard of the threads.
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(d.limits.maxConnections), nullptr},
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

  {
    std::lock_guard<std::mutex> l(d.connMu);
    d.watchdogStop = false;
  }
  d.watchdog = std::thread([&d] { d.Watch(); });
  auto stopWatchdog = [&d] {
    {
      std::lock_guard<std::mutex> l(d.connMu);
      d.watchdogStop = true;
    }
    d.connCv.notify_all();
    if (d.watchdog.joinable()) d.watchdog.join();
  };
  MHD_Daemon* daemon = MHD_start_daemon(flags, 0, &Impl::OnAccept, &d, &Impl::OnRequest, &d, MHD_OPTION_ARRAY,
                                        opts.data(), MHD_OPTION_END);
  if (!daemon) {
    ::close(*fd);
    stopWatchdog();
    finish(0);
    return Error::New(d.certPEM.empty() ? Sprintf("http: cannot serve on %s", address)
                                        : Sprintf("tls: cannot serve on %s with this certificate", address));
  }
  bool stopped;
  {
    std::unique_lock<std::mutex> l(d.mu);
    d.daemon = daemon;
    d.done = true;
    d.port = bound;
    d.cv.notify_all();
    d.cv.wait(l, [&d] { return d.stopped; });
    d.daemon = nullptr;
    stopped = d.stopped;
  }
  // Ends the connections' threads, then the listening socket.
  const MHD_socket listening = MHD_quiesce_daemon(daemon);
  MHD_stop_daemon(daemon);
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
  stopWatchdog();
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
