// Cache invalidation: the two handlers, the run of one invalidation over
// the client pool and its workers, and the reply.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "agent/agent/agent.h"
#include "agent/invalidate/client.h"
#include "agent/version.h"
#include "args/accessors.h"
#include "core/textform.h"
#include "ds/request.h"
#include "log/log.h"
#include "qnats/helper.h"

namespace quorel::agent {

namespace {

using namespace std::chrono_literals;
using invalidate::Client;
using invalidate::Request;

constexpr Duration kMaxLimit = 30s;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A token of RFC 9110 (methods and header names).
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Bytes that would end the request line or a header early.
bool BreaksLine(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool BreaksTarget(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The request of one domain and path: the record's method, the path as
// target, User-Agent and Host, then the record's headers, each replacing a
// header of the same name. A request that would not be one request line
// and its headers as written is marked and never sent.
Request Prepare(const ds::Invalidation& inv, const std::string& fqdn, const std::string& path,
                const std::string& userAgent, const std::string& scheme, const std::string& agentName) {
  Request r;
  r.method = inv.Method;
  r.target = path.empty() ? std::string("/") : path;
  r.scheme = scheme;
  r.agentName = agentName;
  r.headers = {{"User-Agent", userAgent}, {"Host", fqdn}};
  if (inv.Headers) {
    for (const auto& [name, value] : *inv.Headers) {
      // The client frames the request itself: a length or coding from the
      // record would announce a body that never comes, and the cache server
      // would wait for it, or read the next request on the connection as it.
      if (IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") || IEquals(name, "Trailer")) continue;
      bool replaced = false;
      for (auto& h : r.headers) {
        if (!IEquals(h.first, name)) continue;
        h.second = value;
        replaced = true;
        break;
      }
      if (!replaced) r.headers.emplace_back(name, value);
    }
  }
  for (const auto& [name, value] : r.headers) {
    if (IEquals(name, "Host")) r.host = value;
  }
  const size_t end = path.find_first_of("?#");
  r.path = path.substr(0, end);
  if (r.path.empty()) r.path = "/";

  if (fqdn.find_first_of(std::string_view("/?#@:[]\\% \t\r\n\0", 14)) != std::string::npos) {
    // It names the server in the URL: nothing in it may end the host part.
    r.invalid = Sprintf("invalid domain %q", fqdn);
  } else if (!r.method.empty() && !IsToken(r.method)) {
    r.invalid = Sprintf("invalid method %q", r.method);
  } else if (BreaksTarget(r.target)) {
    r.invalid = Sprintf("invalid request target %q", r.target);
  } else {
    for (const auto& [name, value] : r.headers) {
      if (!IsToken(name) || BreaksLine(value)) {
        r.invalid = Sprintf("invalid header %q", name);
        break;
      }
    }
  }
  return r;
}

ds::InvalidationError Failed(const ds::Invalidation& inv, const Request& req, std::string error) {
  ds::InvalidationError r;
  r.InvalidationID = inv.ID;
  r.AgentName = req.agentName;
  r.Host = req.host;
  r.Path = req.path;
  r.ObjectsInvalidated = -1;
  r.Error = std::move(error);
  return r;
}

// The results of the workers, at most cap waiting, for a collector that
// takes exactly n. The collector is woken for a batch of results (or the
// last ones), not for each. Once closed, results are dropped instead of
// waited for.
class ResultQueue {
 public:
  ResultQueue(size_t cap, size_t n) : cap_(cap), left_(n) {}
  void Push(ds::InvalidationError r) {
    std::unique_lock<std::mutex> l(mu_);
    notFull_.wait(l, [&] { return closed_ || items_.size() < cap_; });
    if (closed_) return;
    items_.push_back(std::move(r));
    if (items_.size() >= wanted()) notEmpty_.notify_one();
  }
  // Waits for the next results and moves them into out (cleared first).
  void PopSome(std::deque<ds::InvalidationError>& out) {
    out.clear();
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait(l, [&] { return !items_.empty() && items_.size() >= wanted(); });
    out.swap(items_);
    left_ -= out.size();
    notFull_.notify_all();
  }
  // k of the n results will not come through the queue.
  void Forget(size_t k) {
    std::lock_guard<std::mutex> l(mu_);
    left_ -= std::min(k, left_);
    notEmpty_.notify_one();
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    notFull_.notify_all();
  }

 private:
  static constexpr size_t kBatch = 64;
  size_t wanted() const { return std::min({kBatch, left_, cap_}); }

  const size_t cap_;
  size_t left_;  // results not yet taken by the collector
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<ds::InvalidationError> items_;
  bool closed_ = false;
};

}  // namespace

void Agent::SetupInvalidationPool(size_t n) {
  std::unique_lock<RWMutex> l(invalidationPool.mutex);
  for (size_t i = 0; i < n; ++i) {
    invalidationPool.clients.push_back(std::make_shared<Client>(invalidate::kMaxConnsPerHost));
  }
}

std::shared_ptr<Client> Agent::reserveClient() {
  std::unique_lock<RWMutex> l(invalidationPool.mutex);
  if (invalidationPool.clients.empty()) return nullptr;
  auto c = std::move(invalidationPool.clients.front());
  invalidationPool.clients.pop_front();
  return c;
}

void Agent::releaseClient(std::shared_ptr<Client> client) {
  if (!client) return;
  std::unique_lock<RWMutex> l(invalidationPool.mutex);
  invalidationPool.clients.push_back(std::move(client));
}

void Agent::BasicInvalidation(std::string_view subject, std::string_view reply, const ds::Invalidation& inv) {
  if (!inv.Domains || inv.Domains->empty() || !hasDeployedDomain(inv.Domains->front().FQDN)) {
    const std::string agentName = args::GetAgentName();
    ds::InvalidationResponse resp;
    resp.AgentName = agentName;
    resp.AgentSubject = Sprintf("%d-%s", GetPrivateTokenID(), agentName);
    resp.DomainFound = false;
    if (auto nc = NC()) HandleNatsError(nc->Publish(reply, resp), {"invalidation"});
    return;
  }
  basicInvalidations.Submit(
      [this, subject = std::string(subject), reply = std::string(reply), inv] { DoInvalidation(subject, reply, inv); });
}

void Agent::Invalidation(std::string_view subject, std::string_view reply, const ds::Invalidation& inv) {
  DoInvalidation(subject, reply, inv);
}

void Agent::DoInvalidation(std::string_view subject, std::string_view reply, const ds::Invalidation& inv) {
  log::Debug("invalidation request: %s %s", subject, reply);
  const std::string agentName = args::GetAgentName();
  ds::InvalidationResponse resp;
  resp.AgentName = agentName;
  resp.AgentSubject = Sprintf("%d-%s", GetPrivateTokenID(), agentName);
  resp.DomainFound = true;
  resp.Errors.emplace();
  auto& errors = *resp.Errors;

  // Root program regeneration waits until the reply is out.
  std::shared_lock<RWMutex> rootLock(rootQCLMutex);

  // Destroyed in reverse order: the workers are joined, then the clients
  // go back to the pool in the order taken, then the lock is released.
  std::vector<std::shared_ptr<Client>> used;
  struct ReleaseClients {
    Agent& a;
    std::vector<std::shared_ptr<Client>>& used;
    ~ReleaseClients() {
      for (auto& c : used) a.releaseClient(std::move(c));
    }
  } releaseClients{*this, used};

  const Duration ttl = inv.ExecuteTTL;
  const Duration limit = ttl > Duration::zero() && ttl < kMaxLimit ? ttl : kMaxLimit;
  const std::string userAgent = "Quorel Controller/" + std::string(kAgentVersion);
  std::string host = args::GetAgentInvalidationHost();
  const int64_t port = args::GetAgentInvalidationPort();
  const std::string scheme = args::GetAgentInvalidationTLS() ? "https" : "http";
  const bool verify = args::GetAgentInvalidationVerifyTLS();
  // An empty host dials this machine.
  if (host.empty()) host = "127.0.0.1";
  const std::string dial = Sprintf("%s:%d", host, port);

  invalidate::ClientsByHost clients;
  std::vector<Request> requests;
  if (inv.Domains) {
    for (const ds::Domain& d : *inv.Domains) {
      std::shared_ptr<Client> c = reserveClient();
      if (!c) c = std::make_shared<Client>(invalidate::kMaxConnsPerHost);
      c->Configure({.dial = dial, .serverName = d.FQDN, .verify = verify, .caFile = invalidationPool.caFile,
                    .limit = limit});
      used.push_back(c);
      clients[d.FQDN] = c;
      if (!inv.Paths) continue;
      for (const std::string& p : *inv.Paths) requests.push_back(Prepare(inv, d.FQDN, p, userAgent, scheme, agentName));
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const size_t n = requests.size();
  if (n == 1) {
    invalidate::Handles handles;
    ds::InvalidationError r = sendInvalidationRequest(inv, requests[0], limit, clients, handles);
    if (r.StatusCode != 200 || r.ObjectsInvalidated >= 0) errors.push_back(std::move(r));
  } else if (n > 1) {
    std::vector<ds::InvalidationError> direct;  // of ranges whose worker could not start
    ResultQueue queue(invalidate::kRequestsPerWorker, n);
    std::vector<std::thread> workers;
    struct JoinWorkers {
      ResultQueue& q;
      std::vector<std::thread>& w;
      ~JoinWorkers() {
        q.Close();
        for (auto& t : w) t.join();
      }
    } joinWorkers{queue, workers};

    for (size_t begin = 0; begin < n; begin += invalidate::kRequestsPerWorker) {
      const size_t end = std::min(n, begin + invalidate::kRequestsPerWorker);
      try {
        workers.emplace_back([&, begin, end] {
          invalidate::Handles handles;
          for (size_t i = begin; i < end; ++i) {
            ds::InvalidationError r;
            try {
              r = sendInvalidationRequest(inv, requests[i], limit, clients, handles);
            } catch (const std::exception& e) {
              r = Failed(inv, requests[i], e.what());
            } catch (...) {
              r = Failed(inv, requests[i], "invalidation request failed");
            }
            queue.Push(std::move(r));
          }
        });
      } catch (const std::exception& e) {
        log::Error("cannot start an invalidation worker: %s", e.what());
        for (size_t i = begin; i < end; ++i) direct.push_back(Failed(inv, requests[i], e.what()));
        queue.Forget(end - begin);
      }
    }

    std::optional<ds::InvalidationError> totals;
    auto take = [&](ds::InvalidationError r) {
      if (r.StatusCode != 200) {
        errors.push_back(std::move(r));
      } else if (r.ObjectsInvalidated >= 0) {
        if (!totals) {
          totals = std::move(r);
        } else {
          totals->ObjectsInvalidated += r.ObjectsInvalidated;
        }
      }
    };
    for (auto& r : direct) take(std::move(r));
    std::deque<ds::InvalidationError> batch;
    for (size_t got = direct.size(); got < n; got += batch.size()) {
      queue.PopSome(batch);
      for (auto& r : batch) take(std::move(r));
    }
    if (totals) errors.push_back(std::move(*totals));
  }

  log::Debug("invalidation of %d requests took %v with %d errors", n, std::chrono::steady_clock::now() - start,
             errors.size());
  if (auto nc = NC()) HandleNatsError(nc->Publish(reply, resp), {"invalidation"});
}

ds::InvalidationError Agent::sendInvalidationRequest(const ds::Invalidation& inv, const Request& req, Duration limit,
                                                     const invalidate::ClientsByHost& clients,
                                                     invalidate::Handles& handles) {
  ds::InvalidationError r = Failed(inv, req, {});

  auto it = clients.find(req.host);
  if (it == clients.end()) {
    r.Error = Sprintf("Failed to aquire http client for domain %s", req.host);
    return r;
  }
  if (!req.invalid.empty()) {
    r.Error = req.invalid;
    return r;
  }
  invalidate::Response resp = invalidate::Perform(*it->second, handles.For(*it->second), req, limit);
  if (!resp.error.empty()) {
    r.Error = std::move(resp.error);
    return r;
  }
  r.StatusCode = resp.status != 0 ? resp.status : 200;
  if (resp.invalidated && !resp.invalidated->empty()) {
    std::string_view v = *resp.invalidated;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (auto count = text::ParseDecimal(v)) {
      r.ObjectsInvalidated = *count;
    } else {
      log::Warning("Invalidation header X-Invalidated-Objects did not return an integer, returned: %s",
                   *resp.invalidated);
      r.ObjectsInvalidated = 0;
    }
  }
  return r;
}

}  // namespace quorel::agent
