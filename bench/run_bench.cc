// Start of a short tool through the runner, against a plain posix_spawn with
// a pipe read (and a plain fork with exec, the way a large process should not
// start children), in one process that holds a large resident heap as the
// agent does after a while: the cost of copying page tables shows in fork.
//
//   build/bench/run_bench                      # 1 GiB heap
//   QUOREL_BENCH_HEAP_MB=0 build/bench/run_bench
//
// At the end the ratios of the runner to posix_spawn are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/run.h"

extern char** environ;

namespace {

namespace proc = quorel::proc;

struct Tool {
  const char* name;
  std::vector<std::string> args;
  size_t out_size;
};

const Tool kTools[] = {
    {"true", {"/bin/true"}, 0},
    {"write4k", {"/usr/bin/head", "-c", "4096", "/dev/zero"}, 4096},
};

std::vector<std::string> BenchEnv() { return {"PATH=/usr/bin:/bin", "LC_ALL=C"}; }

// The tool's arguments and the benchmark environment as exec takes them.
struct Exec {
  explicit Exec(const Tool& t) : env(BenchEnv()) {
    for (const auto& a : t.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

void Runner(benchmark::State& state, const Tool& t) {
  proc::Options o;
  o.args = t.args;
  o.env = BenchEnv();
  o.output = proc::Output::Combined;
  o.timeout = std::chrono::seconds(30);
  for (auto _ : state) {
    auto r = proc::Run(o);
    if (!r || !r->Success() || r->out.size() != t.out_size) {
      state.SkipWithError("runner: tool failed");
      return;
    }
  }
}

// The peer: posix_spawn with standard output and error on one pipe,
// standard input on /dev/null, read to the end, then wait.
void Spawn(benchmark::State& state, const Tool& t) {
  Exec x(t);
  auto& argv = x.argv;
  auto& envp = x.envp;
  std::string out;
  char buf[65536];
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    int e = posix_spawn(&pid, argv[0], &fa, &at, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(p[1]);
    if (e != 0) {
      ::close(p[0]);
      state.SkipWithError("posix_spawn");
      return;
    }
    out.clear();
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(p[0]);
    int st;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || out.size() != t.out_size) {
      state.SkipWithError("posix_spawn: tool failed");
      return;
    }
  }
}

// For scale: fork and exec, the way that copies the page tables.
void ForkExec(benchmark::State& state, const Tool& t) {
  Exec x(t);
  auto& argv = x.argv;
  auto& envp = x.envp;
  char buf[65536];
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(p[1]);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(p[0]);
    int st;
    ::waitpid(pid, &st, 0);
    if (pid < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0 || got != t.out_size) {
      state.SkipWithError("fork: tool failed");
      return;
    }
  }
}

// Keeps the real time of every run and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      double t = r.GetAdjustedRealTime();
      const std::string& name = r.run_name.function_name;
      auto it = best_.find(name);
      if (it == best_.end() || t < it->second) best_[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratios() const {
    for (const auto& t : kTools) {
      auto get = [&](const std::string& kind) {
        auto it = best_.find(kind + "/" + t.name);
        return it == best_.end() ? 0.0 : it->second;
      };
      double run = get("Runner"), spawn = get("PosixSpawn"), fork = get("ForkExec");
      if (run > 0 && spawn > 0) {
        std::printf("%-8s runner / posix_spawn = %.2f", t.name, run / spawn);
        if (fork > 0) std::printf("   fork+exec / posix_spawn = %.2f", fork / spawn);
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, double> best_;  // fastest repetition per benchmark
};

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 1024;
  if (const char* h = std::getenv("QUOREL_BENCH_HEAP_MB")) mb = std::strtoull(h, nullptr, 10);
  // Resident and dirty, so that fork has page tables to copy and pages to
  // mark copy-on-write.
  char* heap = nullptr;
  if (mb > 0) {
    heap = static_cast<char*>(std::malloc(mb << 20));
    if (heap == nullptr) return 1;
    std::memset(heap, 1, mb << 20);
  }
  std::printf("resident heap: %zu MiB\n", mb);
  for (const auto& t : kTools) {
    benchmark::RegisterBenchmark((std::string("Runner/") + t.name).c_str(), Runner, t)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("PosixSpawn/") + t.name).c_str(), Spawn, t)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("ForkExec/") + t.name).c_str(), ForkExec, t)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();
  benchmark::Shutdown();
  benchmark::DoNotOptimize(heap);
  std::free(heap);
  return 0;
}
