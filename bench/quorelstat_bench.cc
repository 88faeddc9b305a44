// One statistics reading of a cache server with 100,000 counters: the fake
// tool cats a fixture file made once at start, the reader runs it, reads the
// JSON as a stream and sorts the counters.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quorelstat/quorelstat.h"

namespace {

namespace qs = quorel::quorelstat;

constexpr int kCounters = 100000;

// The fixture: a mix of global, program, accounting (totals and domains)
// and parenthesised counters, as a large cache server reports them.
std::string MakeOutput() {
  std::string s = "{\"timestamp\":\"2024-05-01T10:00:00\"";
  s.reserve(size_t{kCounters} * 160);
  auto add = [&](const std::string& name, const char* flag, long value) {
    s += ",\n  \"" + name + "\": {\"description\": \"Counter " + name.substr(name.rfind('.') + 1) +
         " of the cache server\", \"flag\": \"" + flag + "\", \"format\": \"i\", \"value\": " +
         std::to_string(value) + "}";
  };
  for (int i = 0; i < kCounters; ++i) {
    const int group = i % 500;
    switch (i % 10) {
      case 0:
      case 1:
      case 2: add("MAIN.counter_" + std::to_string(i), i % 3 ? "c" : "g", i); break;
      case 3:
      case 4:
        add("QBE.qg" + std::to_string(group) + "_0123abcd_" + std::to_string(i % 7) + ".n" +
                std::to_string(i),
            "c", i);
        break;
      case 5: add("ACCG.qg_" + std::to_string(group) + ".total.client_req_count", "c", i); break;
      case 6:
        add("ACCG.qg_" + std::to_string(group) + ".dom_" + std::to_string(i) + ".client_req_count",
            "c", i);
        break;
      case 7:
        add("VBE.qg" + std::to_string(group) + "_0123abcd_1.backend" + std::to_string(i) + ".req",
            "c", i);
        break;
      case 8: add("s3.bucket.(" + std::to_string(i) + ").bytes_" + std::to_string(i % 100), "c", i); break;
      default: add("mixkit.dir" + std::to_string(i % 50) + ".(10.0.0." + std::to_string(i % 250) + ")", "g", i); break;
    }
  }
  s += "\n}\n";
  return s;
}

// A temporary directory with the fixture and a "quorelstat" script that
// cats it; made once, removed at exit.
struct Fixture {
  std::string dir;
  std::string program;
  std::string output;
  Fixture() : output(MakeOutput()) {
    char tmpl[] = "/tmp/quorelstat-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::ofstream(dir + "/out.json") << output;
    program = dir + "/quorelstat";
    std::ofstream(program) << "#!/bin/sh\nexec cat " << dir << "/out.json\n";
    ::chmod(program.c_str(), 0755);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Fixture& Fix() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, bool domainStats, const std::vector<std::string>& filters) {
  const Fixture& f = Fix();
  qs::Init();
  qs::AddFilters(domainStats, filters);
  qs::Tool tool;
  tool.program = f.program;
  size_t kept = 0;
  for (auto _ : state) {
    auto r = qs::FetchStat(tool, "bench", {}, false);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    kept = r->Data.Global.size() + r->Data.QCLGroups.size() + r->Data.Accounting.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["counters"] = kCounters;
  state.counters["entries"] = static_cast<double>(kept);
  qs::Init();
}

// The reading alone, from the output in memory (no tool run).
void BM_ParseStatAllCounters(benchmark::State& state) {
  const Fixture& f = Fix();
  qs::Init();
  qs::AddFilters(false, {"*"});
  for (auto _ : state) {
    auto r = qs::ParseStat(f.output, false);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.output.size()));
  qs::Init();
}

// The agent's default filter with domain statistics on.
void BM_FetchStatDefaultFilter(benchmark::State& state) {
  Run(state, true, {"ACCG.*.total.client_req_count"});
}
// Every counter passes: the most work per counter.
void BM_FetchStatAllCounters(benchmark::State& state) { Run(state, false, {"*"}); }

}  // namespace

BENCHMARK(BM_FetchStatDefaultFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchStatAllCounters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStatAllCounters)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
