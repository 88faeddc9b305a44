// A small HTTP(S) server for the diagnostic endpoints: routes by method and
// path, each request on a thread of the server's pool, no time-outs of its
// own. The HTTP library stays inside http.cc.
//
//   qdebug::HTTPServer s;
//   s.Handle("GET", "/healthy", [](const HTTPRequest& r, HTTPResponse& w) { w.body = "{}"; });
//   if (Error e = s.UseTLS(certPEM, keyPEM)) ...;   // optional: HTTPS
//   Error e = s.ListenAndServe("127.0.0.1:8092");   // blocks until Stop or a failure
//
// Routing: a path ending in "/" matches itself and everything below it, the
// longest such prefix winning; any other path matches exactly. A path that
// has routes, but none for the request's method, answers 405; a path without
// any route 404.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::qdebug {

struct HTTPRequest {
  std::string method;
  std::string path;
  // Query parameters in order; a name given twice appears twice.
  std::vector<std::pair<std::string, std::string>> query;

  // The first value of the query parameter; empty when it is missing.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  std::string contentType;  // none when empty
  std::map<std::string, std::string> headers;
  std::string body;
};

using HTTPHandler = std::function<void(const HTTPRequest&, HTTPResponse&)>;

class HTTPServer {
 public:
  HTTPServer();
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Adds a route; call before ListenAndServe. A later route for the same
  // method and path replaces the earlier one.
  void Handle(std::string method, std::string path, HTTPHandler h);
  // The same for a pattern "METHOD /path", or "/path" for GET.
  void Handle(std::string_view pattern, HTTPHandler h);
  // Serves HTTPS with this certificate (chain) and key, both PEM. Errors
  // when they cannot be read or do not belong together.
  Error UseTLS(std::string_view certPEM, std::string_view keyPEM);
  // Binds "host:port" (port 0: a free port, see Port) and serves until
  // Stop or a failure; returns the failure ("http: Server closed" after
  // Stop).
  Error ListenAndServe(std::string_view address);
  // Blocks until the server listens or ListenAndServe failed; the bound
  // port, or 0 after a failure.
  int WaitListening();
  // Ends ListenAndServe (also before it started: it then returns at once).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" ("[::1]:80", ":6060"); errors for a missing or bad
// port.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);

}  // namespace quorel::qdebug
