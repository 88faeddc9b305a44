// One HTTP client of the invalidation pool, the request it sends and the
// easy handles (libcurl) behind it.
//
// A client stands for one domain during one invalidation: it always dials
// the configured address (the request's host only names the server), sends
// the domain as server name and checks the certificate against it when
// verification is on. Every concurrent request uses an easy handle of its
// own; a thread takes one handle per client it talks to (Handles) and gives
// it back to the client when done, so the handles and the connections they
// keep open are reused by the next invalidation of the client. A handle is
// never used by two threads.
//
//   auto c = std::make_shared<Client>(kMaxConnsPerHost);
//   c->Configure({.dial = "127.0.0.1:6081", .serverName = "a.example.com", .verify = true, .limit = 30s});
//   Handles h;
//   Response r = Perform(*c, h.For(*c), request, 30s);
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/invalidate/pool.h"
#include "core/format.h"

namespace quorel::agent::invalidate {

// What a client is set to while it is reserved.
struct Settings {
  std::string dial;        // "host:port" every connection goes to
  std::string serverName;  // the domain: URL host, server name, certificate name
  bool verify = true;
  std::string caFile;  // empty: the system's authorities
  Duration limit{};    // dial time-out and overall time-out
};

class Client {
 public:
  explicit Client(int64_t maxConnsPerHost) : maxConnsPerHost_(maxConnsPerHost) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // REQUIRES: the client is reserved by the caller and no request of it is
  // running.
  void Configure(Settings s) { settings_ = std::move(s); }
  const Settings& settings() const { return settings_; }
  int64_t maxConnsPerHost() const { return maxConnsPerHost_; }

  // A free easy handle of this client, or a new one; null when libcurl
  // cannot make one.
  void* TakeHandle();
  void GiveHandle(void* handle);

 private:
  const int64_t maxConnsPerHost_;
  Settings settings_;
  std::mutex mu_;  // free_
  std::vector<void*> free_;
};

// One prepared request: what is sent, and the result fields it fills.
struct Request {
  std::string method;  // as given; empty: GET
  std::string target;  // the path text, sent as it is
  std::string scheme;  // "http" or "https"
  // Every header in order, "User-Agent" and "Host" first unless replaced.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string host;       // the final Host header
  std::string path;       // target without query, "/" when empty
  std::string agentName;  // for the result
  // Why the request cannot be sent as it is; empty when it can.
  std::string invalid;
};

// The answer to one request, or the failure that stood in its way.
struct Response {
  int64_t status = 0;
  std::optional<std::string> invalidated;  // "X-Invalidated-Objects" as received
  std::string error;                       // empty on an answer
};

// Sends the request through handle, one of client's. Never throws.
Response Perform(Client& client, void* handle, const Request& req, Duration limit);

// The easy handles one thread uses, one per client, given back to their
// clients when the object goes. The clients must outlive it.
class Handles {
 public:
  Handles() = default;
  ~Handles();
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  // The thread's handle of client; null when none can be made.
  void* For(Client& client);

 private:
  std::vector<std::pair<Client*, void*>> taken_;
};

}  // namespace quorel::agent::invalidate
