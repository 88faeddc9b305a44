// One invalidation of 10 domains by 1000 paths (10,000 requests, so ten
// workers side by side) against the cache-server stand-in's HTTP listener,
// and wrk with the same ten keep-alive connections on the same listener in
// the same run, when wrk is installed (Debian package wrk).
//
// Counters: req_per_s of the agent; wrk_req_per_s and agent_over_wrk =
// agent rate / wrk rate on the wrk line. BM_Turns runs both in turns in
// one run: ratio_<round>, min_ratio, and best_over_best (the best agent
// rate over the best wrk rate), the figure least bent by the load of a
// shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "args/registry.h"
#include "args/value.h"
#include "core/format.h"
#include "core/run.h"
#include "ds/request.h"
#include "log/log.h"
#include "sim/quoreld/http.h"

namespace {

namespace sq = quorel::sim::quoreld;
using namespace quorel;
using Clock = std::chrono::steady_clock;

constexpr int kDomains = 10;
constexpr int kPaths = 1000;

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

sq::HTTPServer& Server() {
  static sq::HTTPServer* srv = [] {
    log::InitNewLogger(std::make_shared<NullWriter>(), log::kInfo);
    auto* s = new sq::HTTPServer(sq::HTTPOptions{});
    if (Error e = s->Start()) std::fprintf(stderr, "stand-in: %s\n", e.Text().c_str());
    s->SetRecording(false);
    s->Script("*", {.status = 200, .invalidated = "1"});
    return s;
  }();
  return *srv;
}

double agentRate = 0;

// The order: every path on every domain.
ds::Invalidation Order() {
  ds::Invalidation inv;
  inv.ID = 1;
  inv.Method = "PURGE";
  inv.Domains.emplace();
  for (int d = 0; d < kDomains; ++d) inv.Domains->push_back(ds::Domain{.FQDN = Sprintf("d%d.example.com", d)});
  inv.Paths.emplace();
  for (int p = 0; p < kPaths; ++p) inv.Paths->push_back(Sprintf("/objects/%d", p));
  return inv;
}

// The agent's options for invalidations against the stand-in on port.
void SetAgentOptions(int port) {
  args::Registry::ResetForTest("benchhost");
  auto set = [](std::string_view name, const args::Value& v) {
    (void)args::SetValForFlag(name, v, args::kFromArgument, "agent", 0);
  };
  set("agent-name", args::Value::OfString("edge1"));
  set("quorel-invalidation-host", args::Value::OfString("127.0.0.1"));
  set("quorel-invalidation-port", args::Value::OfInt(port));
}

void BM_Invalidate(benchmark::State& state) {
  sq::HTTPServer& srv = Server();
  SetAgentOptions(srv.Port());
  agent::Agent a;
  a.SetupInvalidationPool();
  const ds::Invalidation inv = Order();
  // A first run opens the connections, as an agent's earlier ones would.
  a.DoInvalidation("cache.invalidation", "", inv);
  const uint64_t before = srv.RequestCount();
  const auto start = Clock::now();
  for (auto _ : state) a.DoInvalidation("cache.invalidation", "", inv);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double requests = static_cast<double>(srv.RequestCount() - before);
  if (requests != static_cast<double>(state.iterations()) * kDomains * kPaths) state.SkipWithError("requests lost");
  agentRate = requests / secs;
  state.counters["req_per_s"] = agentRate;
  state.counters["connections"] = static_cast<double>(srv.Connections());
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}
BENCHMARK(BM_Invalidate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// wrk's rate over seconds on the stand-in's listener, or 0 (reason in why).
double WrkRate(sq::HTTPServer& srv, const std::string& bin, int seconds, std::string* why) {
  proc::Options o;
  o.args = {bin, "-t2", Sprintf("-c%d", kDomains), Sprintf("-d%ds", seconds), "-H", "Host: d0.example.com",
            Sprintf("http://127.0.0.1:%d/objects/1", srv.Port())};
  o.env = proc::Environ();
  o.timeout = std::chrono::seconds(30 + seconds);
  auto r = proc::Run(o);
  if (!r || r->Err()) {
    *why = "wrk failed";
    return 0;
  }
  const size_t at = r->out.find("Requests/sec:");
  if (at == std::string::npos) {
    *why = "no rate in wrk's output";
    return 0;
  }
  return std::strtod(r->out.c_str() + at + 13, nullptr);
}

void BM_Wrk(benchmark::State& state) {
  sq::HTTPServer& srv = Server();
  auto bin = proc::LookPath("wrk", proc::Environ());
  if (!bin) {
    state.SkipWithError("wrk not installed (Debian package wrk)");
    return;
  }
  for (auto _ : state) {
    std::string why;
    const double rate = WrkRate(srv, *bin, 3, &why);
    if (rate <= 0) return state.SkipWithError(why.c_str());
    state.counters["wrk_req_per_s"] = rate;
    if (agentRate > 0 && rate > 0) state.counters["agent_over_wrk"] = agentRate / rate;
  }
}
BENCHMARK(BM_Wrk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The agent and wrk in turns, two seconds each, five rounds: the ratio of
// each round (agent rate / wrk rate of the round) and its minimum, and the
// ratio of the best rates of either side.
void BM_Turns(benchmark::State& state) {
  sq::HTTPServer& srv = Server();
  auto bin = proc::LookPath("wrk", proc::Environ());
  if (!bin) {
    state.SkipWithError("wrk not installed (Debian package wrk)");
    return;
  }
  SetAgentOptions(srv.Port());
  agent::Agent a;
  a.SetupInvalidationPool();
  const ds::Invalidation inv = Order();
  a.DoInvalidation("cache.invalidation", "", inv);
  constexpr int kRounds = 5;
  for (auto _ : state) {
    double minRatio = 0, bestAgent = 0, bestWrk = 0;
    for (int round = 0; round < kRounds; ++round) {
      const uint64_t before = srv.RequestCount();
      const auto start = Clock::now();
      while (Clock::now() - start < std::chrono::seconds(2)) a.DoInvalidation("cache.invalidation", "", inv);
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      const double rate = static_cast<double>(srv.RequestCount() - before) / secs;
      std::string why;
      const double wrk = WrkRate(srv, *bin, 2, &why);
      if (wrk <= 0) return state.SkipWithError(why.c_str());
      const double ratio = rate / wrk;
      minRatio = round == 0 ? ratio : std::min(minRatio, ratio);
      bestAgent = std::max(bestAgent, rate);
      bestWrk = std::max(bestWrk, wrk);
      state.counters["ratio_" + std::to_string(round + 1)] = ratio;
    }
    state.counters["min_ratio"] = minRatio;
    state.counters["best_agent_req_per_s"] = bestAgent;
    state.counters["best_wrk_req_per_s"] = bestWrk;
    state.counters["best_over_best"] = bestAgent / bestWrk;
  }
}
BENCHMARK(BM_Turns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
