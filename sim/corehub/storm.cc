// The token-storm step: the controller changes the agent's private token
// over and over while it floods the agent with heartbeat requests and sends
// a deploy now and then, as a controller that rotates tokens under load
// would. Every signed report that comes is checked under the token that its
// subject names (Classify); a report that fails is counted by what it
// carries instead of ending the step, so that one run tells how many
// records a controller would have rejected, and why.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "fields.h"
#include "script.h"

namespace quorel::corehub {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Heartbeat requests that may wait at the agent: enough to keep its
// handler busy through every change, few enough that it never falls
// behind.
constexpr uint64_t kFloodWindow = 8;

// Heartbeat requests on the agent's current name, at most kFloodWindow
// ahead of the reports that came back since the name last changed (a
// request sent to a name the agent just left gets no answer).
class Flood {
 public:
  Flood(Bus& bus, std::string subject) : bus_(bus), subject_(std::move(subject)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void Retarget(std::string subject) {
    std::lock_guard<std::mutex> l(mu_);
    subject_ = std::move(subject);
    ++generation_;
  }
  // Ends the flood; the first publish error, if any.
  Error Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  uint64_t Sent() const { return sent_.load(); }

 private:
  void Loop() {
    uint64_t seen = ~uint64_t{0}, base = 0, since = 0;
    for (;;) {
      std::string subject;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) return;
        if (seen != generation_) {
          seen = generation_;
          base = bus_.Received();
          since = 0;
        }
        subject = subject_;
      }
      if (Error e = bus_.Publish(subject, "")) {
        err_ = e;
        return;
      }
      sent_.fetch_add(1);
      // A bounded wait: requests lost to a name change must not stop it.
      if (++since > kFloodWindow) bus_.WaitReceived(base + since - kFloodWindow, std::chrono::milliseconds(20));
    }
  }

  Bus& bus_;
  std::mutex mu_;
  std::string subject_;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::atomic<uint64_t> sent_{0};
  Error err_;
  std::thread thread_;
};

}  // namespace

Error Script::TokenStorm() {
  if (!verified_) return Error::New("token-storm needs the ping step before it");
  const auto start = Clock::now();
  const auto until = start + s_.storm_time;

  // What came and what verified, by kind; heartbeats by the token their
  // subject names; the misfits by their kind, with the first texts.
  std::map<std::string, int> seen, verified, misfits;
  std::vector<std::string> firsts;
  std::map<uint64_t, int> hb_tokens;
  std::map<std::string, std::string> pending;  // trace id -> deploy body
  std::map<std::string, int64_t> groups;       // trace id -> group
  std::map<std::string, std::string> shas;     // trace id -> deployment SHA
  Error bad_result;
  auto take = [&](Seen& s) {
    Error e = Classify(s);
    ++seen[s.kind];
    if (e) {
      ++misfits[s.misfit.empty() ? "other" : s.misfit];
      if (firsts.size() < 3) firsts.push_back(e.Text());
      return;
    }
    if (s.kind == "other" || s.kind == "ping") return;
    ++verified[s.kind];
    if (s.kind == "hb") ++hb_tokens[s.token_id];
    if (s.kind != "deployed") return;
    json r = json::parse(s.msg.data, nullptr, false);
    const std::string trace = r.is_object() ? Str(r, "TraceID") : std::string();
    auto it = pending.find(trace);
    if (it == pending.end()) return;
    const bool ok = r.value("Deployed", false) && Str(r, "Error").empty();
    if (!ok && !bad_result) bad_result = Errorf("deploy %s came back not deployed: Error=%q", trace, Str(r, "Error"));
    if (ok) deployed_[groups[trace]] = shas[trace];
    pending.erase(it);
  };
  // Takes what came until done() holds or the time is up; false then.
  auto drain = [&](Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      auto m = bus_.Next(left.count() > 0 ? left : milliseconds(0));
      if (!m) return done();
      Seen s{std::move(*m), ""};
      take(s);
    }
    return true;
  };
  auto nothing_waiting = [] { return false; };

  Flood flood(bus_, Subject("agent.hb"));
  const int every = s_.storm_deploys > 0 ? std::max(1, s_.storm_changes / (s_.storm_deploys + 1)) : 0;
  int changes = 0, deploys = 0;
  Error failed;
  while (changes < s_.storm_changes && Clock::now() < until) {
    auto tok = PushToken(s_.token.id + 1);
    if (!tok) {
      failed = Errorf("token change %d: %w", changes + 1, tok.error());
      break;
    }
    ++changes;
    flood.Retarget(Subject("agent.hb"));
    if (every && changes % every == 0 && deploys < s_.storm_deploys) {
      // A group of its own for each, so that none waits behind another of
      // its group and is replaced without a result.
      const int64_t group = s_.group + deploys;
      const std::string trace = Sprintf("corehub-storm-%d", static_cast<int64_t>(changes));
      auto body = DeployJSON(group, s_.domain, false, trace, s_.qcl + Sprintf("\n# corehub storm %d\n", group));
      if (!body) {
        failed = body.error();
        break;
      }
      pending[trace] = *body;
      groups[trace] = group;
      shas[trace] = Str(json::parse(*body), "SHA");
      ++deploys;
      if (Error e = bus_.Publish(Subject("agent.deploy"), *body)) {
        failed = e;
        break;
      }
    }
    // What came so far, without waiting.
    drain(Clock::now(), nothing_waiting);
  }
  if (Error e = flood.Stop(); e && !failed) failed = Errorf("heartbeat request: %w", e);
  if (failed) return failed;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  // The results of the deploys: the request of one that went to a name
  // the agent was leaving may have been dropped with the subscription, so
  // a result still missing after a while is asked for once more under the
  // final name. Then a statistics report (its ticker starts its period
  // again at each change) and a heartbeat asked for under the final name.
  Error problem;
  drain(Clock::now() + s_.timeout, [&] { return pending.empty(); });
  if (!pending.empty()) {
    Say(Sprintf("token-storm: %d deploys without a result after %v, sent again under the final name",
                static_cast<int64_t>(pending.size()), std::chrono::duration_cast<std::chrono::nanoseconds>(s_.timeout)));
  }
  for (const auto& [trace, body] : pending) {
    if (Error e = bus_.Publish(Subject("agent.deploy"), body)) return e;
  }
  if (!drain(Clock::now() + s_.timeout, [&] { return pending.empty(); })) {
    std::string traces;
    for (const auto& [trace, body] : pending) traces += (traces.empty() ? "" : ", ") + trace;
    problem = Errorf("no result for the deploys %s", traces);
  }
  if (!problem && !drain(Clock::now() + s_.timeout, [&] { return seen["stats"] > 0; })) {
    problem = Error::New("no statistics report after the token changes");
  }
  const int before = hb_tokens[s_.token.id];
  if (!problem) {
    if (Error e = bus_.Publish(Subject("agent.hb"), "")) return e;
    if (!drain(Clock::now() + s_.timeout, [&] { return hb_tokens[s_.token.id] > before; })) {
      problem = Errorf("no heartbeat on %s after the token changes", Subject("agent.hbupdate"));
    }
  }
  Sent();

  int total = 0;
  for (const auto& [kind, n] : misfits) total += n;
  int named = 0;
  for (const auto& [id, n] : hb_tokens) named += n > 0;
  Say(Sprintf("token-storm: %d private-token changes in %.1fs with %d heartbeat requests and %d deploys; verified %d "
              "heartbeats (under %d tokens), %d statistics reports and %d deploy results, each under the token its "
              "subject names",
              changes, secs, static_cast<int64_t>(flood.Sent()), deploys, verified["hb"], named, verified["stats"],
              verified["deployed"]));
  if (total > 0) {
    return Errorf("%d signed reports do not verify under the token their subject names: %d signed by another token "
                  "than the one their subject names, %d with one token's id and another token's key, %d by no token "
                  "given; the first: %s",
                  total, misfits["other-token"], misfits["mixed"], misfits["no-token"], firsts.front());
  }
  if (problem) return problem;
  return bad_result;
}

}  // namespace quorel::corehub
