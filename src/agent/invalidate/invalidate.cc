// Cache invalidation: the two handlers, the run of one invalidation over
// the client pool and an engine's lanes, and the reply.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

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
// The reply's size when the bus gives none, and at most whatever it gives:
// beyond, failures are counted instead of listed.
constexpr size_t kDefaultReplyBytes = size_t{1} << 20;
constexpr size_t kMaxReplyBytes = size_t{8} << 20;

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

// What the requests of one domain share: the headers of the record once
// (User-Agent, Host, then each entry of the record's Headers replacing one of
// the same name), the final Host and whether the domain can be sent to.
struct Template {
  invalidate::Headers headers;
  std::optional<size_t> hostAt;  // the Host entry that is the domain's name
  std::string invalidMethod, invalidHeader;
};

Template MakeTemplate(const ds::Invalidation& inv, const std::string& userAgent) {
  Template t;
  t.headers = {{"User-Agent", userAgent}, {"Host", std::string()}};
  t.hostAt = 1;
  if (inv.Headers) {
    for (const auto& [name, value] : *inv.Headers) {
      // The client frames the request itself: a length or coding from the
      // record would announce a body that never comes, and the cache server
      // would wait for it, or read the next request on the connection as it.
      if (IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") || IEquals(name, "Trailer")) continue;
      bool replaced = false;
      for (size_t i = 0; i < t.headers.size(); ++i) {
        if (!IEquals(t.headers[i].first, name)) continue;
        t.headers[i].second = value;
        if (t.hostAt == i) t.hostAt.reset();
        replaced = true;
        break;
      }
      if (!replaced) t.headers.emplace_back(name, value);
    }
  }
  if (!inv.Method.empty() && !IsToken(inv.Method)) t.invalidMethod = Sprintf("invalid method %q", inv.Method);
  for (const auto& [name, value] : t.headers) {
    if (!IsToken(name) || BreaksLine(value)) {
      t.invalidHeader = Sprintf("invalid header %q", name);
      break;
    }
  }
  return t;
}

// The Host header of the domain's requests.
std::string HostOf(const Template& t, const std::string& fqdn) {
  if (t.hostAt) return fqdn;
  std::string host;
  for (const auto& [name, value] : t.headers) {
    if (IEquals(name, "Host")) host = value;
  }
  return host;
}

// One domain of the record as its requests need it.
struct DomainPlan {
  const std::string* fqdn = nullptr;
  std::string host;                // the final Host header
  const Client* client = nullptr;  // of host; none: its requests fail
  std::string invalid;             // the domain cannot name the server
};

// Fills r with the request of plan and path, the header list made anew only
// when headersKey changes. A request that would not be one request line and
// its headers as written is marked and never sent.
void Fill(Request& r, const Template& t, const ds::Invalidation& inv, const DomainPlan& plan, const std::string& path,
          uint64_t headersKey) {
  r.method = inv.Method;
  r.target = path.empty() ? std::string("/") : path;
  if (r.headersKey != headersKey || !r.headers) {
    if (t.hostAt || !r.headers) {
      auto h = std::make_shared<invalidate::Headers>(t.headers);
      if (t.hostAt) (*h)[*t.hostAt].second = *plan.fqdn;
      r.headers = std::move(h);
    }
    r.headersKey = headersKey;
  }
  r.host = plan.host;
  const size_t end = path.find_first_of("?#");
  r.path.assign(path, 0, std::min(end, path.size()));
  if (r.path.empty()) r.path = "/";
  if (!plan.invalid.empty()) {
    r.invalid = plan.invalid;
  } else if (!t.invalidMethod.empty()) {
    r.invalid = t.invalidMethod;
  } else if (BreaksTarget(r.target)) {
    r.invalid = Sprintf("invalid request target %q", r.target);
  } else {
    r.invalid = t.invalidHeader;
  }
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

// The count an answer carried: -1 without the header, 0 (and a warning)
// when it is no integer.
int64_t CountOf(const invalidate::Response& resp) {
  if (!resp.invalidated || resp.invalidated->empty()) return -1;
  std::string_view v = *resp.invalidated;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (auto count = text::ParseDecimal(v)) return *count;
  log::Warning("Invalidation header X-Invalidated-Objects did not return an integer, returned: %s", *resp.invalidated);
  return 0;
}

ds::InvalidationError ResultOf(const ds::Invalidation& inv, const Request& req, invalidate::Response resp) {
  ds::InvalidationError r = Failed(inv, req, {});
  if (!resp.error.empty()) {
    r.Error = std::move(resp.error);
    return r;
  }
  r.StatusCode = resp.status != 0 ? resp.status : 200;
  r.ObjectsInvalidated = CountOf(resp);
  return r;
}

size_t JSONSize(const ds::InvalidationError& r) {
  auto j = ds::ToJSON(r);
  return j ? j->size() : 0;
}

// The rows of a reply of many requests: the failures in the order they
// came, as many as the reply has room for, then a row that says how many
// failed when not all are listed, then the totals of the counts. The rows
// kept never hold more than the room.
class Rows {
 public:
  // room: bytes of the reply's JSON at most; envelope: its size without rows.
  Rows(size_t room, size_t envelope) : room_(room), used_(envelope) {}

  void Failure(ds::InvalidationError r) {
    ++failed_;
    if (full_) return;
    const size_t size = JSONSize(r) + (listed_.empty() ? 0 : 1);
    if (used_ + size > room_) {
      full_ = true;
      return;
    }
    used_ += size;
    sizes_.push_back(size);
    listed_.push_back(std::move(r));
  }
  // A 200 answer with a count; first: its row, made only when needed.
  template <class MakeRow>
  void Counted(int64_t count, MakeRow first) {
    if (totals_) {
      totals_->ObjectsInvalidated += count;
    } else {
      totals_ = first();
    }
  }

  // The rows in their final order, within the room.
  void Into(std::vector<ds::InvalidationError>& out, const ds::Invalidation& inv, const std::string& agentName,
            size_t requests) {
    const size_t totalsSize = totals_ ? JSONSize(*totals_) + 1 : 0;
    auto summary = [&] {
      ds::InvalidationError r;
      r.InvalidationID = inv.ID;
      r.AgentName = agentName;
      r.ObjectsInvalidated = -1;
      r.Error = Sprintf("%d of %d requests failed; the first %d are listed", failed_, requests, listed_.size());
      return r;
    };
    // Room for the summary row with its numbers at their longest.
    const size_t summarySize = JSONSize(summary()) + 1;
    auto fits = [&] {
      const bool cut = listed_.size() < failed_;
      return used_ + totalsSize + (cut ? summarySize : 0) <= room_;
    };
    while (!fits() && !listed_.empty()) {
      used_ -= sizes_.back();
      sizes_.pop_back();
      listed_.pop_back();
    }
    const bool cut = listed_.size() < failed_;
    ds::InvalidationError last = summary();
    out = std::move(listed_);
    if (cut) out.push_back(std::move(last));
    if (totals_) out.push_back(std::move(*totals_));
  }

 private:
  const size_t room_;
  size_t used_;
  size_t failed_ = 0;
  bool full_ = false;
  std::vector<ds::InvalidationError> listed_;
  std::vector<size_t> sizes_;  // of listed_, with their separators
  std::optional<ds::InvalidationError> totals_;
};

// The requests of every domain and path, made as the lanes take them:
// a lane takes the next kRequestsPerWorker of the list at a time and sends
// them in order.
class Requests : public invalidate::Work {
 public:
  Requests(const ds::Invalidation& inv, const Template& t, const std::vector<DomainPlan>& plans,
           const std::string& agentName, const std::string& scheme, Rows& rows)
      : inv_(inv), t_(t), plans_(plans), rows_(rows), paths_(inv.Paths ? inv.Paths->size() : 0) {
    n_ = plans.size() * paths_;
    for (auto& l : lanes_) {
      l.req.agentName = agentName;
      l.req.scheme = scheme;
    }
  }
  size_t size() const { return n_; }

  bool Next(size_t lane, const Client*& client, const Request*& req) override {
    Lane& l = lanes_[lane];
    for (;;) {
      if (l.next == l.end) {
        if (taken_ >= n_) return false;
        l.next = taken_;
        l.end = std::min(n_, taken_ + invalidate::kRequestsPerWorker);
        taken_ = l.end;
      }
      const size_t i = l.next++;
      const size_t d = i / paths_;
      const DomainPlan& plan = plans_[d];
      Fill(l.req, t_, inv_, plan, (*inv_.Paths)[i % paths_], d + 1);
      if (!plan.client) {
        rows_.Failure(Failed(inv_, l.req, Sprintf("Failed to aquire http client for domain %s", l.req.host)));
      } else if (!l.req.invalid.empty()) {
        rows_.Failure(Failed(inv_, l.req, l.req.invalid));
      } else {
        client = plan.client;
        req = &l.req;
        return true;
      }
    }
  }

  void Done(size_t lane, invalidate::Response resp) override {
    const Request& req = lanes_[lane].req;
    if (resp.error.empty() && (resp.status == 200 || resp.status == 0)) {
      const int64_t count = CountOf(resp);
      if (count >= 0) {
        rows_.Counted(count, [&] {
          ds::InvalidationError r = Failed(inv_, req, {});
          r.StatusCode = 200;
          r.ObjectsInvalidated = count;
          return r;
        });
      }
      return;
    }
    rows_.Failure(ResultOf(inv_, req, std::move(resp)));
  }

 private:
  struct Lane {
    size_t next = 0, end = 0;
    Request req;
  };
  const ds::Invalidation& inv_;
  const Template& t_;
  const std::vector<DomainPlan>& plans_;
  Rows& rows_;
  const size_t paths_;
  size_t n_ = 0;
  size_t taken_ = 0;
  Lane lanes_[invalidate::kLanes];
};

// What a queued basic invalidation keeps of its record: what the run reads.
ds::Invalidation Trimmed(const ds::Invalidation& inv, size_t& bytes) {
  ds::Invalidation t;
  t.ID = inv.ID;
  t.ExecuteTTL = inv.ExecuteTTL;
  t.Method = inv.Method;
  bytes = sizeof t + t.Method.size();
  if (inv.Domains) {
    t.Domains.emplace();
    t.Domains->reserve(inv.Domains->size());
    for (const ds::Domain& d : *inv.Domains) {
      t.Domains->push_back(ds::Domain{.FQDN = d.FQDN});
      bytes += sizeof(ds::Domain) + d.FQDN.size();
    }
  }
  if (inv.Paths) {
    t.Paths = inv.Paths;
    for (const std::string& p : *inv.Paths) bytes += sizeof p + p.size();
  }
  if (inv.Headers) {
    t.Headers = inv.Headers;
    for (const auto& [k, v] : *inv.Headers) bytes += 64 + k.size() + v.size();
  }
  return t;
}

}  // namespace

void Agent::SetupInvalidationPool(size_t n) {
  std::unique_lock<RWMutex> l(invalidationPool.mutex);
  for (size_t i = 0; i < n; ++i) invalidationPool.clients.push_back(std::make_shared<Client>());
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
  const std::string agentName = args::GetAgentName();
  ds::InvalidationResponse resp;
  resp.AgentName = agentName;
  resp.AgentSubject = Sprintf("%d-%s", GetPrivateTokenID(), agentName);
  if (!inv.Domains || inv.Domains->empty() || !health.hasDeployedDomain(inv.Domains->front().FQDN)) {
    resp.DomainFound = false;
    if (auto nc = bus.Connection()) HandleNatsError(nc->Publish(reply, resp), {"invalidation"});
    return;
  }
  size_t bytes = 0;
  auto job = [this, subject = std::string(subject), reply = std::string(reply), inv = Trimmed(inv, bytes)] {
    DoInvalidation(subject, reply, inv);
  };
  if (basicInvalidations.Submit(std::move(job), bytes)) return;
  // Too many wait already: answered now rather than held without bound.
  log::Warning("invalidation %d not run: too many basic invalidations are waiting", inv.ID);
  resp.DomainFound = true;
  ds::InvalidationError r;
  r.InvalidationID = inv.ID;
  r.AgentName = agentName;
  r.Host = inv.Domains->front().FQDN;
  r.ObjectsInvalidated = -1;
  r.Error = "invalidation not run: too many invalidations are waiting, try again later";
  resp.Errors.emplace().push_back(std::move(r));
  if (auto nc = bus.Connection()) HandleNatsError(nc->Publish(reply, resp), {"invalidation"});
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
  auto nc = bus.Connection();

  // Root program regeneration waits until the reply is out.
  ReadLock rootLock(rootQCLMutex);

  // Destroyed in reverse order: the clients go back to the pool in the
  // order taken, then the lock is released.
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
  if (inv.Domains) {
    used.reserve(inv.Domains->size());
    for (const ds::Domain& d : *inv.Domains) {
      std::shared_ptr<Client> c = reserveClient();
      if (!c) c = std::make_shared<Client>();
      c->Configure({.dial = dial, .serverName = d.FQDN, .verify = verify, .caFile = invalidationPool.caFile,
                    .limit = limit});
      used.push_back(c);
      clients[d.FQDN] = c;
    }
  }
  const Template t = MakeTemplate(inv, userAgent);
  std::vector<DomainPlan> plans;
  if (inv.Domains && inv.Paths && !inv.Paths->empty()) {
    plans.reserve(inv.Domains->size());
    for (const ds::Domain& d : *inv.Domains) {
      DomainPlan& p = plans.emplace_back();
      p.fqdn = &d.FQDN;
      p.host = HostOf(t, d.FQDN);
      if (auto it = clients.find(p.host); it != clients.end()) p.client = it->second.get();
      // It names the server in the URL: nothing in it may end the host part.
      if (d.FQDN.find_first_of(std::string_view("/?#@:[]\\% \t\r\n\0", 14)) != std::string::npos) {
        p.invalid = Sprintf("invalid domain %q", d.FQDN);
      }
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const size_t n = plans.size() * (inv.Paths ? inv.Paths->size() : 0);
  if (n == 1) {
    Request req;
    req.agentName = agentName;
    req.scheme = scheme;
    Fill(req, t, inv, plans[0], inv.Paths->front(), 1);
    invalidate::Handles handles(invalidationPool.engines);
    ds::InvalidationError r = sendInvalidationRequest(inv, req, limit, clients, handles);
    if (r.StatusCode != 200 || r.ObjectsInvalidated >= 0) errors.push_back(std::move(r));
  } else if (n > 1) {
    size_t room = kDefaultReplyBytes;
    if (nc) {
      if (const int64_t max = nc->MaxPayload(); max > 0) room = std::min(static_cast<size_t>(max), kMaxReplyBytes);
    }
    auto envelope = ds::ToJSON(resp);
    Rows rows(room, envelope ? envelope->size() : 0);
    Requests work(inv, t, plans, agentName, scheme, rows);
    const size_t lanes = std::min((n + invalidate::kRequestsPerWorker - 1) / invalidate::kRequestsPerWorker,
                                  invalidate::kLanes);
    {
      invalidate::Handles handles(invalidationPool.engines);
      if (invalidate::Engine* e = handles.engine()) {
        // A second engine when one is free: the lanes' work is then shared
        // by two processors.
        std::optional<invalidate::Handles> spare;
        if (lanes >= 2) spare.emplace(invalidationPool.engines, false);
        invalidate::RunSpread(*e, spare ? spare->engine() : nullptr, lanes, limit, work);
      } else {
        const Client* c = nullptr;
        const Request* r = nullptr;
        while (work.Next(0, c, r)) work.Done(0, invalidate::Response{.error = "cannot make an HTTP client handle"});
      }
    }
    rows.Into(errors, inv, agentName, n);
  }

  log::Debug("invalidation of %d requests took %v with %d errors", n, std::chrono::steady_clock::now() - start,
             errors.size());
  if (nc) HandleNatsError(nc->Publish(reply, resp), {"invalidation"});
}

ds::InvalidationError Agent::sendInvalidationRequest(const ds::Invalidation& inv, const Request& req, Duration limit,
                                                     const invalidate::ClientsByHost& clients,
                                                     invalidate::Handles& handles) {
  auto it = clients.find(req.host);
  if (it == clients.end()) {
    return Failed(inv, req, Sprintf("Failed to aquire http client for domain %s", req.host));
  }
  if (!req.invalid.empty()) return Failed(inv, req, req.invalid);
  return ResultOf(inv, req, invalidate::Perform(handles, *it->second, req, limit));
}

}  // namespace quorel::agent
