// One invalidation of 10 domains by 1000 paths (10,000 requests) against
// the cache-server stand-in's HTTP listener, and wrk with ten keep-alive
// connections on the same listener in the same run, when wrk is installed
// (Debian package wrk).
//
// The stand-in runs in a child process, so the CPU time of this process is
// the agent's alone, and wrk's is what its reaped process used.
//
// Counters: req_per_s and cpu_us_per_req of the agent, connections the
// stand-in accepted per invalidation (new_conns_per_inv); wrk_req_per_s and
// wrk_cpu_us_per_req on the wrk line. BM_Turns runs both in turns in one run
// and gives, per round, cpu_ratio_<round> = the agent's CPU per request over
// wrk's, and their minimum min_cpu_ratio (the figure least bent by the load
// of a shared machine), beside the rates' min_rate_ratio.
//
// To measure both clients on the same processors and the server apart:
//   QUOREL_BENCH_CLIENT_CPUS=6,7 QUOREL_BENCH_SERVER_CPUS=2-5 build/bench/invalidate_bench
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "args/names.h"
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

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t k = ::read(fd, b, n);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t k = ::write(fd, b, n);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Pins the calling process to the processors named by the environment
// variable (a list such as "6,7" or "2-5"); unset or empty leaves it be.
// QUOREL_BENCH_CLIENT_CPUS holds the agent and wrk, which inherits it, and
// QUOREL_BENCH_SERVER_CPUS the stand-in, so that both clients are measured
// on the same processors and the server on others.
void PinTo(const char* variable) {
  const char* list = std::getenv(variable);
  if (list == nullptr || *list == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* p = list; *p != '\0';) {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    if (end == p || first < 0 || last < first || last >= CPU_SETSIZE) {
      std::fprintf(stderr, "%s: bad processor list %s\n", variable, list);
      std::exit(2);
    }
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') {
      std::fprintf(stderr, "%s: bad processor list %s\n", variable, list);
      std::exit(2);
    }
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(2);
  }
}

// The stand-in's HTTP listener in a child process, asked for its counts over
// a pipe: a byte in, the requests and connections so far out.
class StandIn {
 public:
  // Forks while this process has no other thread yet.
  StandIn() {
    int toChild[2], toParent[2];
    if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      PinTo("QUOREL_BENCH_SERVER_CPUS");
      ::close(toChild[1]);
      ::close(toParent[0]);
      serve(toChild[0], toParent[1]);
    }
    PinTo("QUOREL_BENCH_CLIENT_CPUS");
    ::close(toChild[0]);
    ::close(toParent[1]);
    ask_ = toChild[1];
    answer_ = toParent[0];
    uint16_t port = 0;
    if (!ReadAll(answer_, &port, sizeof port)) std::abort();
    port_ = port;
  }
  ~StandIn() {
    ::close(ask_);
    ::close(answer_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }

  int Port() const { return port_; }
  struct Counts {
    uint64_t requests = 0, connections = 0;
  };
  Counts Get() {
    Counts c;
    const char b = 'c';
    if (!WriteAll(ask_, &b, 1) || !ReadAll(answer_, &c, sizeof c)) std::abort();
    return c;
  }

 private:
  [[noreturn]] static void serve(int in, int out) {
    log::InitNewLogger(std::make_shared<NullWriter>(), log::kError);
    sq::HTTPServer srv(sq::HTTPOptions{});
    if (Error e = srv.Start()) {
      std::fprintf(stderr, "stand-in: %s\n", e.Text().c_str());
      ::_exit(1);
    }
    srv.SetRecording(false);
    srv.Script("*", {.status = 200, .invalidated = "1"});
    const uint16_t port = srv.Port();
    if (!WriteAll(out, &port, sizeof port)) ::_exit(1);
    char b;
    while (ReadAll(in, &b, 1)) {
      Counts c{srv.RequestCount(), srv.Connections()};
      if (!WriteAll(out, &c, sizeof c)) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int ask_ = -1, answer_ = -1;
};

StandIn& Server() {
  static StandIn* srv = [] {
    auto* s = new StandIn();  // before the logger starts its threads
    log::InitNewLogger(std::make_shared<NullWriter>(), log::kInfo);
    return s;
  }();
  return *srv;
}

double CPUSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double agentCPUPerRequest = 0;  // seconds, of BM_Invalidate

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
  set(args::flag::kAgentName, args::Value::OfString("edge1"));
  set(args::flag::kQuorelInvalidationHost, args::Value::OfString("127.0.0.1"));
  set(args::flag::kQuorelInvalidationPort, args::Value::OfInt(port));
}

// What one side did over a stretch of time.
struct Run {
  double requests = 0, seconds = 0, cpu = 0;
  double rate() const { return seconds > 0 ? requests / seconds : 0; }
  double cpuPerRequest() const { return requests > 0 ? cpu / requests : 0; }
};

void BM_Invalidate(benchmark::State& state) {
  StandIn& srv = Server();
  SetAgentOptions(srv.Port());
  agent::Agent a;
  a.SetupInvalidationPool();
  const ds::Invalidation inv = Order();
  // A first run opens the connections, as an agent's earlier ones would.
  a.DoInvalidation("cache.invalidation", "", inv);
  const auto before = srv.Get();
  const double cpu = CPUSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  for (auto _ : state) a.DoInvalidation("cache.invalidation", "", inv);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = CPUSeconds(RUSAGE_SELF) - cpu;
  const auto after = srv.Get();
  r.requests = static_cast<double>(after.requests - before.requests);
  if (r.requests != static_cast<double>(state.iterations()) * kDomains * kPaths) state.SkipWithError("requests lost");
  agentCPUPerRequest = r.cpuPerRequest();
  state.counters["req_per_s"] = r.rate();
  state.counters["cpu_us_per_req"] = r.cpuPerRequest() * 1e6;
  state.counters["new_conns_per_inv"] =
      static_cast<double>(after.connections - before.connections) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(r.requests));
}
BENCHMARK(BM_Invalidate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// wrk on the stand-in's listener for seconds; requests 0 on failure (reason
// in why).
Run Wrk(StandIn& srv, const std::string& bin, int seconds, std::string* why) {
  proc::Options o;
  o.args = {bin, "-t2", Sprintf("-c%d", kDomains), Sprintf("-d%ds", seconds), "-H", "Host: d0.example.com",
            Sprintf("http://127.0.0.1:%d/objects/1", srv.Port())};
  o.env = proc::Environ();
  o.timeout = std::chrono::seconds(30 + seconds);
  Run out;
  const double cpu = CPUSeconds(RUSAGE_CHILDREN);
  const auto before = srv.Get();
  const auto start = Clock::now();
  auto r = proc::Run(o);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu = CPUSeconds(RUSAGE_CHILDREN) - cpu;
  if (!r || r->Err()) {
    *why = "wrk failed";
    return {};
  }
  // The requests the stand-in answered (wrk's own count leaves out the ones
  // cut off at the end); its rate as wrk reports it.
  out.requests = static_cast<double>(srv.Get().requests - before.requests);
  const size_t at = r->out.find("Requests/sec:");
  if (at == std::string::npos || out.requests <= 0) {
    *why = "no rate in wrk's output";
    return {};
  }
  out.seconds = out.requests / std::strtod(r->out.c_str() + at + 13, nullptr);
  return out;
}

void BM_Wrk(benchmark::State& state) {
  StandIn& srv = Server();
  auto bin = proc::LookPath("wrk", proc::Environ());
  if (!bin) {
    state.SkipWithError("wrk not installed (Debian package wrk)");
    return;
  }
  for (auto _ : state) {
    std::string why;
    const Run r = Wrk(srv, *bin, 3, &why);
    if (r.requests <= 0) return state.SkipWithError(why.c_str());
    state.counters["wrk_req_per_s"] = r.rate();
    state.counters["wrk_cpu_us_per_req"] = r.cpuPerRequest() * 1e6;
    if (agentCPUPerRequest > 0) state.counters["cpu_ratio"] = agentCPUPerRequest / r.cpuPerRequest();
  }
}
BENCHMARK(BM_Wrk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The agent and wrk in turns, two seconds each, five rounds: per round the
// agent's CPU per request over wrk's, and the minimum of those ratios and of
// the rates' ratios.
void BM_Turns(benchmark::State& state) {
  StandIn& srv = Server();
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
    double minCPU = 0, minRate = 0;
    for (int round = 0; round < kRounds; ++round) {
      Run agentRun;
      const auto before = srv.Get();
      const double cpu = CPUSeconds(RUSAGE_SELF);
      const auto start = Clock::now();
      while (Clock::now() - start < std::chrono::seconds(2)) a.DoInvalidation("cache.invalidation", "", inv);
      agentRun.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      agentRun.cpu = CPUSeconds(RUSAGE_SELF) - cpu;
      agentRun.requests = static_cast<double>(srv.Get().requests - before.requests);
      std::string why;
      const Run wrk = Wrk(srv, *bin, 2, &why);
      if (wrk.requests <= 0) return state.SkipWithError(why.c_str());
      const double cpuRatio = agentRun.cpuPerRequest() / wrk.cpuPerRequest();
      const double rateRatio = agentRun.rate() / wrk.rate();
      minCPU = round == 0 ? cpuRatio : std::min(minCPU, cpuRatio);
      minRate = round == 0 ? rateRatio : std::min(minRate, rateRatio);
      state.counters["cpu_ratio_" + std::to_string(round + 1)] = cpuRatio;
    }
    state.counters["min_cpu_ratio"] = minCPU;
    state.counters["min_rate_ratio"] = minRate;
  }
}
BENCHMARK(BM_Turns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
