// Fuzz target: arbitrary bytes are the body of an invalidation message,
// handed to the subscription's own callback of the full subject
// (cache.invalidation) or, for one input in two by a hash of its bytes, of
// the basic one (invalidationbasic.sync). Behind it the cache server's
// HTTP side is the quoreld stand-in on loopback, which answers by path:
// "/count5" 200 with five objects, "/ws" 200 with " 3 ", "/bad" 200 with a
// count that is no number, "/missing" 404, anything else 200 without a
// count. (No path closes the connection: the client may then send the
// request again on a fresh one, which the counts below do not allow for.)
//
// Checked for every input:
// - a body that does not decode, or that is null, gets no reply and sends
//   no request;
// - a basic invalidation whose first domain is not deployed here is
//   answered "not found" without a request;
// - otherwise exactly one reply comes, and every request the stand-in got
//   was one the agent had to send: its Host is a domain of the record, its
//   method the record's, its target one of the record's paths;
// - the reply accounts for every request: one row per request that got no
//   answer, one per answer that was not 200, and one totals row holding the
//   sum of the counts when any 200 answer carried one (for a single
//   request, the row of its result when it was not 200 or had a count);
// - after the reply the root-program lock is free again and the client
//   pool holds as many clients as the most domains one invalidation used.
// Inputs with more than 64 requests are not run (their cost grows with the
// product of domains and paths, not with what the fuzzer can learn), nor
// those with a time limit under two seconds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "args/accessors.h"
#include "args/names.h"
#include "ds/request.h"
#include "fuzz/agent_handler_peer.h"
#include "qnats/payload.h"
#include "sim/quoreld/http.h"

namespace {

using namespace quorel;
namespace sq = quorel::sim::quoreld;
using namespace std::chrono_literals;

constexpr size_t kMaxRequests = 64;
constexpr size_t kPool = 8;

struct Fixture;
Fixture* fixture = nullptr;

struct Fixture {
  sq::HTTPServer http{sq::HTTPOptions{}};
  fuzz::AgentHandlerFixture* f = nullptr;
  size_t poolMax = kPool;
  Fixture() {
    if (Error e = http.Start()) fuzz::Broken("stand-in: " + e.Text());
    // The connection threads end before the leak check at exit looks at
    // what they hold.
    fixture = this;
    std::atexit([] { fixture->http.Stop(); });
    http.Script("/count5", {.status = 200, .invalidated = "5"});
    http.Script("/ws", {.status = 200, .invalidated = " 3 "});
    http.Script("/bad", {.status = 200, .invalidated = "x7"});
    http.Script("/missing", {.status = 404});
    f = new fuzz::AgentHandlerFixture(
        "invalidation", {{args::flag::kQuorelInvalidationHost, args::Value::OfString("127.0.0.1")},
                         {args::flag::kQuorelInvalidationPort, args::Value::OfInt(http.Port())}});
    f->agent.SetupInvalidationPool(kPool);
    f->agent.health.SetDeployedDomains({{"a.example.com", true}, {"*.wild.example.com", true}});
  }
};

uint64_t Hash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

size_t PoolSize(agent::Agent& a) {
  std::unique_lock<RWMutex> l(a.invalidationPool.mutex);
  return a.invalidationPool.clients.size();
}

}  // namespace

// The stand-in's connection threads read and allocate while an input
// runs; the per-input leak check then took a buffer one of them held for a
// leak (once in 75000 inputs, never again with the same input). Leaks are
// still reported when the process ends.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::DefaultFlag(argc, argv, "-detect_leaks=0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* s = new Fixture();
  fuzz::AgentHandlerFixture& f = *s->f;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool basic = Hash(body) % 2 == 1;

  auto decoded = qnats::decodePayload<std::unique_ptr<ds::Invalidation>>(body);
  size_t n = 0, domains = 0;
  if (decoded && *decoded) {
    const ds::Invalidation& inv = **decoded;
    domains = inv.Domains ? inv.Domains->size() : 0;
    n = domains * (inv.Paths ? inv.Paths->size() : 0);
    if (n > kMaxRequests || domains > kMaxRequests) return -1;
    // A limit this short ends requests the stand-in may still be reading:
    // what it records would race with the reply.
    if (inv.ExecuteTTL > Duration::zero() && inv.ExecuteTTL < 2s) return -1;
  }
  s->http.ClearRequests();
  const std::string subject =
      basic ? f.agent.identity.Subjects()->AgentBasicInvalidation() : f.agent.identity.Subjects()->AgentInvalidation();
  f.Deliver(subject, body);

  if (!decoded || !*decoded) {
    if (!f.bus.TakePublished().empty()) fuzz::Broken("a reply to a body without a record");
    if (s->http.RequestCount() != 0) fuzz::Broken("a request for a body without a record");
    return 0;
  }
  const ds::Invalidation& inv = **decoded;
  const bool found = !basic || (domains > 0 && f.agent.health.hasDeployedDomain(inv.Domains->front().FQDN));
  if (!f.bus.Wait(1, 20s)) fuzz::Broken("no reply");
  {
    // The lock comes free once the invalidation ended; its clients are back.
    WriteLock l(f.agent.rootQCLMutex);
  }
  std::vector<qnats::Msg> out = f.bus.TakePublished();
  if (out.size() != 1 || out[0].Subject != fuzz::kReply) fuzz::Broken("replies: " + std::to_string(out.size()));
  ds::InvalidationResponse resp;
  if (Error e = ds::FromJSON(out[0].Data, resp)) fuzz::Broken("reply does not decode: " + e.Text());
  if (resp.AgentName != "edge1" ||
      resp.AgentSubject != std::to_string(f.agent.identity.GetPrivateTokenID()) + "-edge1") {
    fuzz::Broken("reply names " + resp.AgentSubject);
  }
  const std::vector<sq::HTTPRequest> got = s->http.Requests();
  if (!found) {
    if (resp.DomainFound || resp.Errors) fuzz::Broken("not found, yet an answer with results");
    if (!got.empty()) fuzz::Broken("a request for a domain not deployed here");
    return 0;
  }
  if (!resp.DomainFound || !resp.Errors) fuzz::Broken("found, yet no results");

  // Only requests the record asks for reach the cache server.
  std::set<std::string, std::less<>> fqdns, targets;
  for (const ds::Domain& d : *inv.Domains) fqdns.insert(d.FQDN);
  if (inv.Paths) {
    for (const std::string& p : *inv.Paths) targets.insert(p.empty() ? "/" : p);
  }
  const std::string method = inv.Method.empty() ? "GET" : inv.Method;
  size_t notFound = 0, counted = 0;
  int64_t total = 0;
  for (const sq::HTTPRequest& r : got) {
    if (!fqdns.contains(r.host)) fuzz::Broken("a request for host " + r.host);
    if (r.method != method) fuzz::Broken("a request with method " + r.method);
    if (!targets.contains(r.target)) fuzz::Broken("a request for target " + r.target);
    const std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    if (path == "/missing") {
      ++notFound;
    } else if (path == "/count5" || path == "/ws" || path == "/bad") {
      ++counted;
      total += path == "/count5" ? 5 : path == "/ws" ? 3 : 0;
    }
  }
  if (got.size() > n) fuzz::Broken("more requests than the record asks for");

  size_t noAnswer = 0, non200 = 0, totals = 0;
  int64_t sum = 0;
  for (const ds::InvalidationError& e : *resp.Errors) {
    if (e.InvalidationID != inv.ID || e.AgentName != "edge1") fuzz::Broken("a row of another invalidation");
    if (e.StatusCode == 0) {
      if (e.Error.empty()) fuzz::Broken("a row without answer and without error");
      ++noAnswer;
    } else if (e.StatusCode != 200) {
      ++non200;
    } else {
      ++totals;
      sum += e.ObjectsInvalidated;
    }
  }
  const size_t unanswered = n - got.size();
  if (n == 1) {
    const size_t want = unanswered + notFound + counted;
    if (resp.Errors->size() != want) fuzz::Broken("single request: rows " + std::to_string(resp.Errors->size()));
  } else {
    if (noAnswer != unanswered) fuzz::Broken("rows without answer: " + std::to_string(noAnswer) + " of " +
                                             std::to_string(unanswered));
    if (non200 != notFound) fuzz::Broken("rows of refused answers: " + std::to_string(non200));
    if (totals != (counted > 0 ? 1u : 0u) || sum != total) {
      fuzz::Broken("totals: " + std::to_string(totals) + " rows, " + std::to_string(sum));
    }
  }

  s->poolMax = std::max(s->poolMax, domains);
  if (PoolSize(f.agent) != s->poolMax) fuzz::Broken("pool holds " + std::to_string(PoolSize(f.agent)));
  return 0;
}
