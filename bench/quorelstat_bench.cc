// One statistics reading of a cache server with 100,000 counters (about
// 13.5 MB of JSON), against plain C++ peers in the same run:
//   - FetchStat (the runner starts the tool, the reader sorts its output)
//     against posix_spawn of the same tool, a pipe read and a simdjson DOM
//     walk over every counter;
//   - the parse and sort of the output in memory against a simdjson DOM
//     parse and walk of it;
//   - the reader's token stream alone against simdjson's on-demand walk;
//   - a copy of the result alone (all counters, and the default filter's):
//     the cost of the result's maps themselves, which no parser can avoid,
//     and the floor it sets: spawn + DOM walk + that copy over spawn + DOM
//     walk;
//   - the runner alone (the tool started, its output collected) against
//     posix_spawn and a plain pipe read.
// The ratios (ours / peer, best of the repetitions) are printed at the end:
//   ninja -C build quorelstat_bench && build/bench/quorelstat_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/run.h"
#include "quorelstat/quorelstat.h"
#include "quorelstat/stream.h"

extern char** environ;

namespace {

namespace qs = quorel::quorelstat;

constexpr int kCounters = 100000;

// The agent's default "stats-filter".
const std::vector<std::string> kDefaultFilter = {
    "MAIN.uptime", "MAIN.sess_conn", "MAIN.sess_fail", "MAIN.client_req", "MAIN.cache_hit",
    "MAIN.cache_miss", "QBE.*.req", "QBE.*.conn", "QBE.*.unhealthy", "QBE.*.is_healthy",
    "QBE.*.bereq_hdrbytes", "QBE.*.bereq_bodybytes", "QBE.*.beresp_hdrbytes", "QBE.*.beresp_bodybytes",
    "ACCG.*.total.is_healthy", "ACCG.*.total.client_hit_count", "ACCG.*.total.client_miss_count",
    "ACCG.*.total.client_pass_count", "ACCG.*.total.client_req_count", "ACCG.*.total.client_req_hdrbytes",
    "ACCG.*.total.client_req_bodybytes", "ACCG.*.total.client_resp_hdrbytes",
    "ACCG.*.total.client_resp_bodybytes", "ACCG.*.total.backend_req_count",
    "ACCG.*.total.backend_req_hdrbytes", "ACCG.*.total.backend_req_bodybytes",
    "ACCG.*.total.backend_resp_hdrbytes", "ACCG.*.total.backend_resp_bodybytes"};

// The fixture: a mix of global, program, accounting (totals and domains)
// and parenthesised counters, as a large cache server reports them.
std::string MakeOutput() {
  std::string s = "{\"timestamp\":\"2024-05-01T10:00:00\"";
  s.reserve(size_t{kCounters} * 140);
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

// Page faults of this process (the tool's own are its own), and their
// count per iteration since a reading of them.
long MinorFaults() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}
double FaultsPer(const benchmark::State& state, long since) {
  return state.iterations() ? static_cast<double>(MinorFaults() - since) / static_cast<double>(state.iterations()) : 0;
}

// ---- ours ----

// A reading every tick: the filter's decisions are made on the first one
// and cached. With cold, the filter is installed anew before each reading,
// as after a configuration reload, and every name is decided again.
void Fetch(benchmark::State& state, bool domainStats, const std::vector<std::string>& filters,
           bool cold = false) {
  const Fixture& f = Fix();
  qs::Init();
  qs::AddFilters(domainStats, filters);
  qs::Tool tool;
  tool.program = f.program;
  if (!cold && !qs::FetchStat(tool, "bench", {}, false)) std::abort();
  size_t kept = 0;
  const long faults = MinorFaults();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      qs::Init();
      qs::AddFilters(domainStats, filters);
      state.ResumeTiming();
    }
    auto r = qs::FetchStat(tool, "bench", {}, false);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    kept = r->Data.Global().size() + r->Data.ProgramCount() + r->Data.AccountingCount();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(kept);
  state.counters["faults"] = FaultsPer(state, faults);
  qs::Init();
}

// The runner alone: the tool started and its 13.5 MB of output collected,
// as FetchStat has them run.
void BM_RunToolOutput(benchmark::State& state) {
  const Fixture& f = Fix();
  quorel::proc::Options o;
  o.args = {f.program, "-j", "-n", "bench"};
  o.env = quorel::proc::Environ();
  o.output = quorel::proc::Output::Combined;
  o.timeout = std::chrono::seconds(60);
  const long faults = MinorFaults();
  for (auto _ : state) {
    auto r = quorel::proc::Run(o);
    if (!r || r->out.size() != f.output.size()) {
      state.SkipWithError("the tool's output was not collected whole");
      break;
    }
    benchmark::DoNotOptimize(r->out.data());
  }
  state.counters["faults"] = FaultsPer(state, faults);
}

// Every counter passes: the most work per counter.
void BM_FetchStatAllCounters(benchmark::State& state) { Fetch(state, false, {"*"}); }
// The agent's default filter with domain statistics on.
void BM_FetchStatDefaultFilter(benchmark::State& state) { Fetch(state, true, kDefaultFilter); }
void BM_FetchStatDefaultFilterCold(benchmark::State& state) { Fetch(state, true, kDefaultFilter, true); }

// The reading alone, from the output in memory (no tool run).
void ParseOnly(benchmark::State& state, bool domainStats, const std::vector<std::string>& filters) {
  const Fixture& f = Fix();
  qs::Init();
  qs::AddFilters(domainStats, filters);
  if (!qs::ParseStat(f.output, false)) std::abort();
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
void BM_ParseStatAllCounters(benchmark::State& state) { ParseOnly(state, false, {"*"}); }
void BM_ParseStatDefaultFilter(benchmark::State& state) { ParseOnly(state, true, kDefaultFilter); }

// The reader's tokens alone: every member of every counter taken raw.
void BM_TokensOurs(benchmark::State& state) {
  using quorel::quorelstat::detail::JsonStream;
  const Fixture& f = Fix();
  for (auto _ : state) {
    JsonStream js(f.output);
    size_t bytes = 0;
    bool first = true;
    std::string_view name, member, raw;
    std::string nameBuf, memberBuf;
    if (!js.BeginObject()) std::abort();
    while (js.NextMember(first, name, nameBuf)) {
      if (js.Peek() != JsonStream::Kind::Object) {
        js.Skip();
        continue;
      }
      js.BeginObject();
      bool inner = true;
      while (js.NextMember(inner, member, memberBuf)) {
        js.ReadRaw(raw);
        bytes += raw.size();
      }
      bytes += name.size();
    }
    if (js.Err()) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
}

// The result's maps alone: a copy of one reading's result, made and freed.
void ResultCopy(benchmark::State& state, bool domainStats, const std::vector<std::string>& filters) {
  const Fixture& f = Fix();
  qs::Init();
  qs::AddFilters(domainStats, filters);
  auto r = qs::ParseStat(f.output, false);
  if (!r) std::abort();
  for (auto _ : state) {
    qs::Reading copy = *r;
    benchmark::DoNotOptimize(copy);
  }
  qs::Init();
}
void BM_ResultCopy(benchmark::State& state) { ResultCopy(state, false, {"*"}); }
// The reading the agent makes: most counters filtered out, every
// description kept.
void BM_ResultCopyDefaultFilter(benchmark::State& state) { ResultCopy(state, true, kDefaultFilter); }

// ---- peers ----

// Starts the tool with posix_spawn and reads its standard output and error
// through one pipe.
std::string SpawnAndRead(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::string a0 = program, a1 = "-j", a2 = "-n", a3 = "bench";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A DOM parse and a walk that reads every counter's texts and value.
double DomWalk(simdjson::dom::parser& parser, const std::string& text) {
  simdjson::dom::element doc;
  if (parser.parse(text).get(doc) != simdjson::SUCCESS) std::abort();
  double sum = 0;
  simdjson::dom::object top;
  if (doc.get(top) != simdjson::SUCCESS) std::abort();
  for (auto [name, v] : top) {
    simdjson::dom::object counter;
    if (v.get(counter) != simdjson::SUCCESS) continue;
    std::string_view descr, flag, format;
    double value = 0;
    // A member that is missing or of another kind reads as empty or 0.
    const int missing = (counter["description"].get(descr) != simdjson::SUCCESS) +
                        (counter["flag"].get(flag) != simdjson::SUCCESS) +
                        (counter["format"].get(format) != simdjson::SUCCESS) +
                        (counter["value"].get(value) != simdjson::SUCCESS);
    sum += value + static_cast<double>(name.size() + descr.size() + flag.size() + format.size() + missing);
  }
  return sum;
}

void BM_PeerSpawnSimdjsonDom(benchmark::State& state) {
  const Fixture& f = Fix();
  simdjson::dom::parser parser;
  const long faults = MinorFaults();
  for (auto _ : state) {
    std::string out = SpawnAndRead(f.program);
    benchmark::DoNotOptimize(DomWalk(parser, out));
  }
  state.counters["faults"] = FaultsPer(state, faults);
}

void BM_PeerSpawnRead(benchmark::State& state) {
  const Fixture& f = Fix();
  const long faults = MinorFaults();
  for (auto _ : state) {
    std::string out = SpawnAndRead(f.program);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["faults"] = FaultsPer(state, faults);
}

void BM_PeerSimdjsonDom(benchmark::State& state) {
  const Fixture& f = Fix();
  simdjson::dom::parser parser;
  for (auto _ : state) benchmark::DoNotOptimize(DomWalk(parser, f.output));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.output.size()));
}

// On demand, with the padded copy it needs of text it does not own.
void BM_PeerSimdjsonOnDemand(benchmark::State& state) {
  const Fixture& f = Fix();
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    simdjson::padded_string text(f.output);
    size_t bytes = 0;
    auto doc = parser.iterate(text);
    simdjson::ondemand::object top;
    if (doc.get_object().get(top) != simdjson::SUCCESS) std::abort();
    for (auto field : top) {
      std::string_view name;
      if (field.unescaped_key().get(name) != simdjson::SUCCESS) std::abort();
      simdjson::ondemand::object counter;
      if (field.value().get_object().get(counter) != simdjson::SUCCESS) continue;
      for (auto member : counter) {
        std::string_view key, raw;
        if (member.unescaped_key().get(key) != simdjson::SUCCESS) std::abort();
        if (member.value().raw_json_token().get(raw) != simdjson::SUCCESS) std::abort();
        bytes += raw.size();
      }
      bytes += name.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// Keeps the best time of each benchmark to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double unit = 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      Best& b = best_[r.run_name.function_name];
      const double ms = r.GetAdjustedRealTime() * unit, cpu = r.GetAdjustedCPUTime() * unit;
      if (b.ms == 0 || ms < b.ms) b.ms = ms;
      if (b.cpu == 0 || cpu < b.cpu) b.cpu = cpu;
      auto f = r.counters.find("faults");
      if (f != r.counters.end()) {
        b.faults += f->second.value;
        ++b.runs;
      }
    }
  }
  void PrintRatios() const {
    struct Pair {
      const char *what, *ours, *peer;
    };
    const Pair pairs[] = {
        {"FetchStat, all counters / spawn + simdjson DOM", "BM_FetchStatAllCounters",
         "BM_PeerSpawnSimdjsonDom"},
        {"FetchStat, default filter / spawn + simdjson DOM", "BM_FetchStatDefaultFilter",
         "BM_PeerSpawnSimdjsonDom"},
        {"FetchStat, default filter just installed / spawn + simdjson DOM", "BM_FetchStatDefaultFilterCold",
         "BM_PeerSpawnSimdjsonDom"},
        {"tool run and output collected / posix_spawn and pipe read", "BM_RunToolOutput", "BM_PeerSpawnRead"},
        {"parse and sort in memory, all counters / simdjson DOM walk", "BM_ParseStatAllCounters",
         "BM_PeerSimdjsonDom"},
        {"parse and sort in memory, default filter / simdjson DOM walk", "BM_ParseStatDefaultFilter",
         "BM_PeerSimdjsonDom"},
        {"tokens alone / simdjson on demand", "BM_TokensOurs", "BM_PeerSimdjsonOnDemand"},
        {"result copy alone / simdjson DOM walk", "BM_ResultCopy", "BM_PeerSimdjsonDom"},
        {"result copy alone, default filter / simdjson DOM walk", "BM_ResultCopyDefaultFilter",
         "BM_PeerSimdjsonDom"},
    };
    // The time of this process alone (the tool's is its own) is steadier
    // on a loaded machine than the time that passes.
    std::printf("\nratio = ours / peer, best of the repetitions: real time; this process's CPU time\n");
    for (const auto& p : pairs) {
      auto o = best_.find(p.ours), q = best_.find(p.peer);
      if (o == best_.end() || q == best_.end()) continue;
      const Best &a = o->second, &b = q->second;
      std::printf("  %-62s %8.2f ms / %8.2f ms = %6.2f; %8.2f ms / %8.2f ms = %6.2f\n", p.what, a.ms, b.ms,
                  a.ms / b.ms, a.cpu, b.cpu, a.cpu / b.cpu);
    }
    // What no reader of this result type can go below: the peer's work
    // plus making and freeing the result's maps, which the peer does not.
    auto peer = best_.find("BM_PeerSpawnSimdjsonDom"), maps = best_.find("BM_ResultCopyDefaultFilter");
    if (peer != best_.end() && maps != best_.end()) {
      const Best &p = peer->second, &m = maps->second;
      std::printf("  %-62s %8.2f ms / %8.2f ms = %6.2f; %8.2f ms / %8.2f ms = %6.2f\n",
                  "floor, default filter: (spawn + DOM + result copy) / spawn + DOM", p.ms + m.ms, p.ms,
                  (p.ms + m.ms) / p.ms, p.cpu + m.cpu, p.cpu, (p.cpu + m.cpu) / p.cpu);
    }
    std::printf("page faults of this process per iteration, mean of the repetitions\n");
    for (const char* name : {"BM_FetchStatAllCounters", "BM_PeerSpawnSimdjsonDom", "BM_RunToolOutput",
                             "BM_PeerSpawnRead"}) {
      auto it = best_.find(name);
      if (it != best_.end()) std::printf("  %-62s %8.0f\n", name, it->second.Faults());
    }
  }

 private:
  struct Best {
    double ms = 0, cpu = 0, faults = 0;
    int runs = 0;
    double Faults() const { return runs ? faults / runs : 0; }
  };
  std::map<std::string, Best> best_;
};

}  // namespace

BENCHMARK(BM_FetchStatAllCounters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchStatDefaultFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchStatDefaultFilterCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerSpawnSimdjsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunToolOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerSpawnRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStatAllCounters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStatDefaultFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerSimdjsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokensOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerSimdjsonOnDemand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultCopyDefaultFilter)->Unit(benchmark::kMillisecond);

// Its own main, not BENCHMARK_MAIN(), to print the ratios after the runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
