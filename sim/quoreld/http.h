// The stand-in's HTTP side: the port the cache server takes invalidation
// requests on, plain and TLS.
//
// Each listener serves HTTP/1.1 with keep-alive, one thread per connection.
// Every request is recorded (connection, TLS, method, Host, the server name
// the client sent during the handshake, target, User-Agent) and answered by
// the script of its path (the target without query): a status, an optional
// "X-Invalidated-Objects" value, a delay, or a closed connection instead of
// an answer. Any method is taken, HEAD answers without a body.
//
//   quoreld::HTTPOptions o;
//   o.certFile = cert; o.keyFile = key;       // also a TLS listener
//   quoreld::HTTPServer http(o);
//   if (Error e = http.Start()) ...;
//   http.Script("/a", {.status = 200, .invalidated = "5"});
//   ... requests to 127.0.0.1:http.Port() or :http.TLSPort() ...
//   for (auto& r : http.Requests()) ...;
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorel::sim::quoreld {

struct HTTPOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;     // plain listener; 0 picks a free port
  uint16_t tlsPort = 0;  // TLS listener, only with a certificate
  bool plain = true;     // serve the plain listener
  // PEM files of the TLS listener; empty: no TLS listener.
  std::string certFile, keyFile;
};

// How the requests of one path are answered.
struct HTTPScript {
  int status = 200;
  // The "X-Invalidated-Objects" value sent as it is; none: no such header.
  std::optional<std::string> invalidated;
  // Wait this long before answering (Stop cuts it short).
  std::chrono::milliseconds delay{0};
  // Close the connection instead of answering.
  bool close = false;
};

struct HTTPRequest {
  uint64_t connection = 0;  // numbered from 1 in the order of acceptance
  bool tls = false;
  std::string method, host, sni, target, userAgent;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPOptions opts);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds the listeners and serves on threads of its own.
  Error Start();
  // Closes every listener and connection and joins the threads.
  void Stop();
  uint16_t Port() const;
  uint16_t TLSPort() const;

  // The answer for requests whose path (target up to "?") is path; "*" is
  // the default for paths without a script of their own (200, no header).
  void Script(const std::string& path, HTTPScript s);
  void ClearScripts();

  // Requests wait before being answered until n of them are in flight at
  // once, or until max has passed since the first of them waited; 0 turns
  // the gate off and lets the waiting ones go. Shows that a client runs n
  // requests side by side, or holds one request open as long as a test
  // needs.
  void HoldUntil(size_t n, std::chrono::milliseconds max);

  // Off: requests are counted but not recorded (long benchmark runs).
  void SetRecording(bool on);
  std::vector<HTTPRequest> Requests() const;
  void ClearRequests();
  uint64_t RequestCount() const;
  // Waits until n requests arrived since the last clear, at most max;
  // whether they did.
  bool WaitRequests(uint64_t n, std::chrono::milliseconds max) const;
  // The most requests that were in flight at once since the last clear.
  size_t MaxInFlight() const;
  // Connections accepted so far.
  uint64_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::sim::quoreld
