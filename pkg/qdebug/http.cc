// The diagnostic HTTP server over cpp-httplib.
#include "qdebug/http.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "core/format.h"

namespace quorel::qdebug {

std::string HTTPRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

bool HTTPRequest::HasParam(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return true;
  return false;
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

struct Route {
  std::string method;
  std::string path;
  HTTPHandler handler;
};

std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Sprintf("%s: %s", what, buf);
}

}  // namespace

struct HTTPServer::Impl {
  std::vector<Route> routes;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;

  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<httplib::Server> server;  // while ListenAndServe runs
  bool stopped = false;
  bool done = false;  // listening started or failed
  int port = 0;

  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
    for (X509* c : chain) X509_free(c);
  }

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

  void Dispatch(const httplib::Request& req, httplib::Response& res) const {
    const auto routesFound = Match(req.path);
    if (routesFound.empty()) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* route = nullptr;
    std::string allowed;
    for (const Route* r : routesFound) {
      if (r->method == method) route = r;
      if (allowed.find(r->method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + r->method;
    }
    if (!route) {
      res.status = 405;
      res.set_header("Allow", allowed);
      res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
      return;
    }
    HTTPRequest in;
    in.method = req.method;
    in.path = req.path;
    for (const auto& [k, v] : req.params) in.query.emplace_back(k, v);
    HTTPResponse out;
    route->handler(in, out);
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (!out.contentType.empty()) res.set_header("Content-Type", out.contentType);
    res.body = std::move(out.body);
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

Error HTTPServer::UseTLS(std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  std::vector<X509*> chain;
  while (cert) {
    X509* more = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (!more) break;
    chain.push_back(more);
  }
  BIO_free(cb);
  ERR_clear_error();
  if (!cert) return Error::New("tls: failed to find any PEM data in certificate input");
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  auto drop = [&] {
    X509_free(cert);
    EVP_PKEY_free(key);
    for (X509* c : chain) X509_free(c);
  };
  if (!key) {
    Error e = Error::New(OpenSSLError("tls: failed to find any PEM data in key input"));
    drop();
    return e;
  }
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    drop();
    return Error::New("tls: private key does not match public key");
  }
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  for (X509* c : impl_->chain) X509_free(c);
  impl_->cert = cert;
  impl_->key = key;
  impl_->chain = std::move(chain);
  return {};
}

Error HTTPServer::ListenAndServe(std::string_view address) {
  auto finish = [this](int port) {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->done = true;
    impl_->port = port;
    impl_->cv.notify_all();
  };
  auto hp = SplitHostPort(address);
  if (!hp) {
    finish(0);
    return Errorf("listen tcp %s: %w", address, hp.error());
  }
  std::unique_ptr<httplib::Server> s;
  if (impl_->cert) {
    auto ssl = std::make_unique<httplib::SSLServer>(impl_->cert, impl_->key);
    if (!ssl->is_valid()) {
      finish(0);
      return Error::New(OpenSSLError("tls: could not set up the server context"));
    }
    SSL_CTX* ctx = ssl->ssl_context();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    for (X509* c : impl_->chain) {
      X509_up_ref(c);
      SSL_CTX_add_extra_chain_cert(ctx, c);
    }
    s = std::move(ssl);
  } else {
    s = std::make_unique<httplib::Server>();
  }
  s->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    impl_->Dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  httplib::Server* raw = s.get();
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->stopped) {
      impl_->done = true;
      impl_->cv.notify_all();
      return Error::New("http: Server closed");
    }
    impl_->server = std::move(s);
  }
  const auto& [host, port] = *hp;
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  int bound = port;
  bool ok = port == 0 ? (bound = raw->bind_to_any_port(bindHost)) > 0 : raw->bind_to_port(bindHost, port);
  if (!ok) {
    const int err = errno;
    finish(0);
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->server.reset();
    return Errorf("listen tcp %s: bind: %s", address, std::string(std::strerror(err ? err : EADDRINUSE)));
  }
  finish(bound);
  bool stoppedBefore;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    stoppedBefore = impl_->stopped;
  }
  if (!stoppedBefore) raw->listen_after_bind();
  std::unique_ptr<httplib::Server> keep;
  bool stopped;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    keep = std::move(impl_->server);
    stopped = impl_->stopped;
  }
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
  if (impl_->server) impl_->server->stop();
  impl_->done = true;
  impl_->cv.notify_all();
}

}  // namespace quorel::qdebug
