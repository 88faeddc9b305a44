// The HTTP side of invalidations (libcurl): the per-domain client settings,
// the request sent, and the engines that carry the requests.
//
// A client stands for one domain during one invalidation: it always dials
// the configured address (the request's host only names the server), sends
// the domain as server name and checks the certificate against it when
// verification is on. A client holds no connection.
//
// An engine holds the connections: a libcurl multi handle with a few lanes
// (easy handles), each lane one request in flight, all driven by the thread
// that runs the engine. Connections go to the one configured address, so
// over plain HTTP every domain shares them (the domain is the Host header);
// over TLS a connection is one domain's, the server name being part of it.
// An engine keeps at most kLanes connections; the agent keeps at most
// kEngines engines (Engines), lends each to one invalidation at a time and
// closes those left idle for kIdle. So the descriptors held for
// invalidations are bounded whatever the domains, and connections outlive
// an invalidation for the next one to reuse.
//
//   Engines engines;
//   Handles h(engines);                   // waits for a free engine
//   h.engine()->Run(lanes, limit, work);  // work: Next / Done per lane
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/format.h"

namespace quorel::agent::invalidate {

// Requests one invalidation has in flight at most, and connections one
// engine keeps.
inline constexpr size_t kLanes = 8;
// Engines the agent keeps (invalidations running side by side).
inline constexpr size_t kEngines = 4;
// An engine unused this long is closed with its connections.
inline constexpr std::chrono::seconds kIdle{30};

// What a client is set to while it is reserved.
struct Settings {
  std::string dial;        // "host:port" every connection goes to
  std::string serverName;  // the domain: server name, certificate name
  bool verify = true;
  std::string caFile;  // empty: the system's authorities
  Duration limit{};    // dial time-out and overall time-out
};

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // REQUIRES: the client is reserved by the caller and no request of it is
  // running.
  void Configure(Settings s) { settings_ = std::move(s); }
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One prepared request: what is sent, and the result fields it fills.
struct Request {
  std::string method;  // as given; empty: GET
  std::string target;  // the path text, sent as it is
  std::string scheme;  // "http" or "https"
  // Every header in order, "User-Agent" and "Host" first unless replaced.
  // Requests of one domain share one list.
  std::shared_ptr<const Headers> headers;
  // The same nonzero key as the lane's previous request: the same headers;
  // 0: unknown.
  uint64_t headersKey = 0;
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

// What an engine runs: each lane asks for its next request when it is free
// and hands over the response when it is done. Called on the thread that
// runs the engine (through RunSpread, on either engine's thread), never at
// once.
class Work {
 public:
  virtual ~Work() = default;
  // The lane's next request and the client it goes through, or false when
  // the lane has no more. Both stay valid until Done of the lane.
  virtual bool Next(size_t lane, const Client*& client, const Request*& req) = 0;
  virtual void Done(size_t lane, Response r) = 0;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs lanes (at most kLanes) side by side until each has no more
  // requests, each request within limit. Never throws.
  void Run(size_t lanes, Duration limit, Work& work);

  // The sockets libcurl waits on (an epoll set) and when it next wants to
  // be called without one being ready (-1: no time set).
  //
  // A connection's socket stays in the set between its requests, with the
  // events it was last watched for: libcurl drops a socket from its watch
  // when a request ends and takes it up again for the next request on the
  // same connection, and the set is changed only when the events differ.
  // A socket that becomes ready while no request watches it leaves the set
  // then; one that libcurl closes leaves it as it is closed.
  struct Events {
    int fd = -1;
    void* multi = nullptr;
    long timeoutMs = -1;
    struct Socket {
      int fd = -1;
      uint32_t events = 0;   // in the epoll set with these
      bool watched = false;  // by libcurl now
    };
    std::vector<Socket> sockets;  // one per connection: a few
    Socket* Find(int s);
    void Forget(int s);
  };

 private:
  struct Lane;
  Events events_;
  void* multi_ = nullptr;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::chrono::steady_clock::time_point lastUse_{};
  friend class Engines;
};

// The agent's engines: at most max at once, each lent to one invalidation
// at a time; those idle for idle are closed by a thread of their own.
class Engines {
 public:
  explicit Engines(size_t max = kEngines, std::chrono::milliseconds idle = kIdle);
  ~Engines();
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  // A free engine, or a new one while fewer than max exist; otherwise waits
  // for one. Null only when libcurl cannot make one.
  std::unique_ptr<Engine> Take();
  // The same without waiting: null when none is free and max exist.
  std::unique_ptr<Engine> TryTake();
  void Give(std::unique_ptr<Engine> e);
  // Engines in existence (lent or idle).
  size_t Count() const;
  // Waits until at most n engines exist, at most max; whether they did.
  bool WaitCountAtMost(size_t n, std::chrono::milliseconds max) const;

 private:
  void reap();
  std::unique_ptr<Engine> take(bool wait);

  const size_t max_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // an engine came back or was closed
  std::vector<std::unique_ptr<Engine>> free_;  // the last one used last
  size_t count_ = 0;
  bool stop_ = false;
  std::thread reaper_;  // started with the first engine given back
};

// The engine one invalidation runs on, taken for its whole run and given
// back when the object goes. Without wait, only an engine that is free now
// (a second engine for a large invalidation must not wait: the engines of
// its first ones may all be held by invalidations waiting likewise).
class Handles {
 public:
  explicit Handles(Engines& engines, bool wait = true)
      : engines_(engines), engine_(wait ? engines.Take() : engines.TryTake()) {}
  ~Handles() {
    if (engine_) engines_.Give(std::move(engine_));
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  // Null when no engine could be made.
  Engine* engine() { return engine_.get(); }

 private:
  Engines& engines_;
  std::unique_ptr<Engine> engine_;
};

// Runs lanes side by side as Engine::Run does, spread over two engines
// when second is given and there are two lanes or more: second runs its
// share on a thread of its own, first the rest on this one, and work is
// called under a lock, so never at once. The lanes in flight stay at most
// lanes. Never throws.
void RunSpread(Engine& first, Engine* second, size_t lanes, Duration limit, Work& work);

// Sends one request through client on the engine of handles. Never throws.
Response Perform(Handles& handles, const Client& client, const Request& req, Duration limit);

}  // namespace quorel::agent::invalidate
