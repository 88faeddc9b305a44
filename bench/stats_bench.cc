// The statistics report of a cache server with 100,000 counters, end to end:
// the statistics tool run (a script that prints a fixture made once at
// start), the counters of 500 deployed groups and their domains kept, the
// host figures, the signature and the publish on a local nats-server
// (flushed, so the report has reached the server). Beside it the reading
// alone, the same tool run and parse, with the same filter.
//
//   ninja -C build stats_bench && build/bench/stats_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"
#include "quorelstat/quorelstat.h"

namespace {

using namespace quorel;
namespace qs = quorel::quorelstat;

constexpr int kCounters = 100000;
constexpr int kGroups = 500;
constexpr std::string_view kSHA = "0123abcd";

struct Null : log::Writer {
  void Write(std::string_view) override {}
};

// The counters of a large cache server: a few hundred global ones, the rest
// per backend, per group program and per accounting key, whose short names
// repeat (req, conn, client_req_count, ...). Spread over the groups.
std::string MakeOutput() {
  std::string s = "{\"timestamp\":\"2026-12-15T10:00:00\"";
  s.reserve(size_t{kCounters} * 160);
  auto add = [&](const std::string& name, const char* flag, long value) {
    s += ",\n  \"" + name + "\": {\"description\": \"Counter " + name.substr(name.rfind('.') + 1) +
         " of the cache server\", \"flag\": \"" + flag + "\", \"format\": \"i\", \"value\": " +
         std::to_string(value) + "}";
  };
  static const char* const kBackend[] = {"req", "conn", "bereq_hdrbytes", "bereq_bodybytes", "beresp_hdrbytes",
                                         "beresp_bodybytes", "pipe_hdrbytes", "pipe_out"};
  static const char* const kAccounting[] = {"client_req_count", "client_req_hdrbytes", "client_resp_bodybytes",
                                            "backend_req_count"};
  for (int i = 0; i < kCounters; ++i) {
    const int group = i % kGroups;
    const std::string program = "qg" + std::to_string(group) + "_" + std::string(kSHA) + "_" + std::to_string(group % 7);
    const int n = i / 10;
    switch (i % 10) {
      case 0: add("MAIN.counter_" + std::to_string(n % 300), n % 3 ? "c" : "g", i); break;
      case 1:
      case 2:
      case 3: add("QBE." + program + ".backend" + std::to_string(n) + "." + kBackend[n % 8], "c", i); break;
      case 4: add("ACCG.qg_" + std::to_string(group) + ".total." + kAccounting[n % 4], "c", i); break;
      case 5:
      case 6: add("ACCG.qg_" + std::to_string(group) + ".dom_" + std::to_string(i) + "." + kAccounting[n % 4], "c", i); break;
      case 7: add("VBE." + program + ".backend" + std::to_string(n) + "." + kBackend[n % 8], "c", i); break;
      case 8: add("mixkit." + program + ".(default).req_" + std::to_string(n % 20), "c", i); break;
      default: add("LCK.lock_" + std::to_string(n % 100) + ".creat", "c", i); break;
    }
  }
  s += "\n}\n";
  return s;
}

struct Setup {
  std::string dir;
  qnats::testing::NatsServer bus;
  std::shared_ptr<qnats::NatsWrapper> nc;
  agent::Agent a;
  std::string err;

  Setup() {
    log::InitNewLogger(std::make_shared<Null>(), log::kError);
    args::Registry::ResetForTest("benchhost");
    (void)args::SetValForFlag(args::flag::kQuorelName, args::Value::OfString("bench"), args::kFromArgument, "agent", 0);
    char tmpl[] = "/tmp/stats-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::ofstream(dir + "/out.json") << MakeOutput();
    std::ofstream(dir + "/quorelstat") << "#!/bin/sh\nexec cat " << dir << "/out.json\n";
    ::chmod((dir + "/quorelstat").c_str(), 0755);
    // The agent runs the tool from its PATH; set before any thread exists.
    const char* path = ::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    // A report of 100,000 counters is far above the server's default 1 MB.
    bus.SetConfig("max_payload: 67108864\n");
    if (Error e = bus.Start()) {
      err = e.Text();
      return;
    }
    auto c = qnats::Connect(bus.URL(), {});
    if (!c) {
      err = c.error().Text();
      return;
    }
    nc = *c;
    a.bus.SetConnection(nc);
    a.identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*qnats::New("agent", "12-edge1")));
    a.identity.SetPrivateKeyAndID(std::vector<uint8_t>(32, 7), 12);
    a.identity.SetCorehubVerified(true);
    // Every group deployed; half of the domains with counters are listed.
    for (int g = 0; g < kGroups; ++g) {
      ds::QCLDeploy& d = a.deps.deployments[g];
      d.QCLGroupID = g;
      d.Reloads = g % 7;
      d.MainQCL.SHA = std::string(kSHA);
      d.Domains.emplace();
    }
    for (int i = 0; i < kCounters; ++i) {
      if ((i % 10 != 5 && i % 10 != 6) || (i / kGroups) % 2) continue;
      a.deps.deployments[i % kGroups].Domains->push_back(
          ds::Domain{.ID = i, .FQDN = "d" + std::to_string(i) + ".example.com"});
    }
  }
  ~Setup() {
    a.bus.SetConnection(nullptr);
    nc.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& Fix() {
  static Setup s;
  return s;
}

void Filters(int which) {
  qs::Init();
  if (which == 0) {
    qs::AddFilters(false, {"*"});
  } else {
    qs::AddFilters(true, {"ACCG.*.total.client_req_count", "MAIN.*"});
  }
}

// The reading alone: the tool run and its output sorted.
void BM_ReadAlone(benchmark::State& state) {
  Setup& s = Fix();
  if (!s.err.empty()) return state.SkipWithError(s.err.c_str());
  Filters(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = qs::FetchStat("bench", {}, false);
    if (!r) return state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["counters"] = kCounters;
}

// One report: read, filtered by the deployments, signed and published (an
// ordinary one: only the first carries the descriptions).
void BM_SendStats(benchmark::State& state) {
  Setup& s = Fix();
  if (!s.err.empty()) return state.SkipWithError(s.err.c_str());
  Filters(static_cast<int>(state.range(0)));
  const int64_t before = s.a.reports.StatCount();
  const uint64_t out0 = s.nc->Stats().OutBytes;
  for (auto _ : state) {
    s.a.SendStats();
    if (Error e = s.nc->Flush()) return state.SkipWithError(e.Text().c_str());
  }
  if (s.a.reports.StatCount() - before != static_cast<int64_t>(state.iterations()))
    state.SkipWithError("a report was not assembled");
  state.counters["counters"] = kCounters;
  state.counters["bytes_out"] =
      benchmark::Counter(static_cast<double>(s.nc->Stats().OutBytes - out0), benchmark::Counter::kAvgIterations);
}

}  // namespace

// Argument 0: every counter passes the filter; 1: the agent's default
// accounting filter with domain statistics and the global MAIN counters.
BENCHMARK(BM_ReadAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendStats)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
