// A small HTTP(S) server for the diagnostic endpoints: routes by method and
// path. A connection costs no thread of its own: one thread accepts them
// all and keeps each until its client has begun (its first byte; over TLS
// its whole client hello), two polling threads then read the requests and
// write the answers without ever waiting on one client, the TLS handshakes
// included, and four threads run the handlers, so that a slow handler holds
// up no other request. A client that does not send its request (or take its
// answer) in time is disconnected, and the memory of a request is bounded
// (HTTPLimits).
//
// Clients that only hold connections cannot keep others out: a connection
// that has not sent its request header soon after its accept is cut, and
// once the connections fill the limit, a newcomer takes the place of one
// that has not sent its whole request, of the address holding the most (an
// IPv6 address counts by its /64). A client that sends its request promptly
// is thus answered whatever idle clients do.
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

#include <chrono>
#include <cstddef>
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
};

struct HTTPResponse {
  int status = 200;
  std::string contentType;  // none when empty
  std::map<std::string, std::string> headers;
  std::string body;
};

using HTTPHandler = std::function<void(const HTTPRequest&, HTTPResponse&)>;

// What one client may cost the server.
struct HTTPLimits {
  // From a connection's accept to the end of its first request header,
  // the TLS handshake included: a client is cut soon when it is silent or
  // slow before it has said what it wants.
  std::chrono::milliseconds headerTimeout{2000};
  // From the connection's start, or the end of the last answer on it, to
  // the end of the next request (header and body); also the idle time of a
  // kept-alive connection.
  std::chrono::milliseconds requestTimeout{5000};
  // For taking one answer.
  std::chrono::milliseconds writeTimeout{30000};
  // Memory of a connection for its request line and header: a longer
  // request answers 431 (414 for a request line alone that long).
  size_t maxHeaderBytes = size_t{64} << 10;
  // Header lines of a request; more answer 431.
  size_t maxHeaderLines = 100;
  // A body (read and dropped) beyond this answers 413, or ends the
  // connection when its length was not announced.
  size_t maxBodyBytes = size_t{64} << 10;
  // Connections at once, at most half the process's descriptors. Beyond
  // them a newcomer takes the place of a connection that has not sent its
  // whole request: one that has not begun (see above) before one that is
  // still sending; among those, one of the address that holds the most
  // connections, and of that address the one waiting the longest. A
  // connection whose handler runs or whose answer goes out is never cut for
  // a newcomer; while all of them are such, newcomers are closed at once.
  // Cut connections may take an eighth more descriptors on their way out.
  unsigned maxConnections = 512;
};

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
  // Replaces the limits; call before ListenAndServe.
  void SetLimits(const HTTPLimits& limits);
  // Serves HTTPS with this certificate (chain) and key, both PEM. Errors
  // when they cannot be read or do not belong together.
  Error UseTLS(std::string_view certPEM, std::string_view keyPEM);
  // Binds "host:port" (port 0: a free port, see Port) and serves until
  // Stop or a failure; returns the failure ("http: Server closed" after
  // Stop). The port is not shared: while a server listens on it, another
  // one fails to bind.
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
