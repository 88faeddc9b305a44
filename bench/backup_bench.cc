// The cost that grows with the deployed groups: the backup of N groups on
// its own, and one deploy with N groups deployed (staging, loading, the
// reconciliation pass, the manifests and the backup), against the
// cache-server stand-in and a local nats-server.
//
// The flushes and the directory changes of the agent are counted by wrapping
// fsync, fdatasync, mkdirat, renameat and rename in this program (the agent's
// libraries are linked statically into it). Each group is a main file and
// two include files in two directories, as in deploy_bench.
//
// Counters per backup or deploy: ms, fsync_files, fsync_dirs, mkdirat,
// mkdirat_failed (calls that found the directory there), renames,
// flush_ms (the wall time during which a flush was in flight, flushes
// issued together counted once); groups.
// bench/backup-vs-base runs this program from two builds side by side and
// prints the ratios.
//
//   ninja -C build backup_bench && build/bench/backup_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent/agent.h"
#include "agent/deploy/packedfile_test.h"
#include "agent/health/clock_test.h"
#include "agent/qadm/qadm.h"
#include "agent_fixture.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "file/file.h"
#include "log/log.h"
#include "qnats/qnats.h"
#include "qnats/testoptions_test.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"
#include "sim/quoreld/quoreld.h"

// ---- counting -----------------------------------------------------------------

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> fileSyncs{0}, dirSyncs{0}, mkdirs{0}, mkdirsFailed{0}, renames{0};

// The wall time during which at least one flush was in flight: flushes
// issued together count once.
std::mutex flushMu;
int flushesInFlight = 0;
std::chrono::steady_clock::time_point flushStart;
std::chrono::steady_clock::duration flushWall{};

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void NoteSync(int fd) {
  if (!counting.load(std::memory_order_relaxed)) return;
  struct stat st;
  if (::fstat(fd, &st) == 0) (S_ISDIR(st.st_mode) ? dirSyncs : fileSyncs).fetch_add(1);
}

// Runs one flush, timing the span of flushes in flight.
template <typename F>
int TimedFlush(int fd, F real) {
  NoteSync(fd);
  {
    std::lock_guard<std::mutex> l(flushMu);
    if (flushesInFlight++ == 0) flushStart = std::chrono::steady_clock::now();
  }
  const int rc = real(fd);
  const int err = errno;
  {
    std::lock_guard<std::mutex> l(flushMu);
    if (--flushesInFlight == 0 && counting.load(std::memory_order_relaxed)) {
      flushWall += std::chrono::steady_clock::now() - flushStart;
    }
  }
  errno = err;
  return rc;
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  return TimedFlush(fd, real);
}

extern "C" int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  return TimedFlush(fd, real);
}

extern "C" int mkdirat(int d, const char* p, mode_t m) {
  static auto real = Real<int (*)(int, const char*, mode_t)>("mkdirat");
  const int rc = real(d, p, m);
  if (counting.load(std::memory_order_relaxed)) {
    mkdirs.fetch_add(1);
    if (rc != 0) mkdirsFailed.fetch_add(1);
  }
  return rc;
}

extern "C" int renameat(int d, const char* a, int e, const char* b) {
  static auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  if (counting.load(std::memory_order_relaxed)) renames.fetch_add(1);
  return real(d, a, e, b);
}

extern "C" int rename(const char* a, const char* b) {
  static auto real = Real<int (*)(const char*, const char*)>("rename");
  if (counting.load(std::memory_order_relaxed)) renames.fetch_add(1);
  return real(a, b);
}

namespace {

namespace fs = std::filesystem;
namespace sq = quorel::sim::quoreld;
using namespace quorel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::kSecret;
using bench::kUID;
using bench::NullWriter;

ds::QCLDeploy Group(int64_t id, std::string trace) { return bench::DeployGroup(id, std::move(trace)); }

void SetOpt(std::string_view name, const args::Value& v) { bench::SetOption(name, v); }

struct Counts {
  int64_t files, dirs, mkdir, mkdirFailed, rename;
  double flushMs;
};
void StartCounting() {
  fileSyncs = dirSyncs = mkdirs = mkdirsFailed = renames = 0;
  {
    std::lock_guard<std::mutex> l(flushMu);
    flushWall = {};
  }
  counting.store(true);
}
Counts StopCounting() {
  counting.store(false);
  std::lock_guard<std::mutex> l(flushMu);
  return {fileSyncs.load(), dirSyncs.load(), mkdirs.load(), mkdirsFailed.load(), renames.load(),
          std::chrono::duration<double, std::milli>(flushWall).count()};
}

// An agent with groups 1..n deployed and loaded in the stand-in, as a
// restore at start leaves it: the records in place, one reconciliation pass
// that writes their files, loads them and takes the first backup.
struct Deployed {
  qnats::testing::NatsServer nats;
  std::string root;
  std::unique_ptr<sq::Server> srv;
  // Outlives the agent, which reads it.
  agent::health::ManualClock clock{std::chrono::system_clock::now()};
  std::unique_ptr<agent::Agent> a;
  std::shared_ptr<qnats::NatsWrapper> nc;

  bool Start(int64_t n, std::string* why) {
    log::InitNewLogger(std::make_shared<NullWriter>(), log::kError);
    if (nats.Start()) {
      *why = "no nats-server";
      return false;
    }
    args::Registry::ResetForTest("benchhost");
    char tmpl[] = "/tmp/backup-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    SetOpt(args::flag::kBaseDir, args::Value::OfString(root));
    SetOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
    SetOpt(args::flag::kMaxBackups, args::Value::OfInt(5));
    sq::Options o;
    o.secret = std::string(kSecret);
    srv = std::make_unique<sq::Server>(o);
    if (srv->Start()) std::abort();
    a = bench::NewDeployAgent(root, srv->Port(), kSecret, kUID);
    // Every backup its own second, as deploys seconds apart make them.
    a->health.UseClock(clock);
    auto opts = qnats::testing::TestClientOpts("backup-bench");
    auto c = qnats::Connect(nats.URL(), opts.Opts);
    if (!c) std::abort();
    nc = std::move(*c);
    a->identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*qnats::New("agent", "12-edge1")));
    a->bus.SetConnection(nc);
    {
      WriteLock l(a->deps.depMutex);
      for (int64_t id = 1; id <= n; ++id) {
        ds::QCLDeploy d = Group(id, "");
        d.Deployed = true;
        a->deps.deployments[id] = std::move(d);
      }
      a->VerifyDeployments(true);
    }
    if (srv->State().programs.size() < static_cast<size_t>(n)) {
      *why = "the groups were not loaded";
      return false;
    }
    return true;
  }

  void Stop() {
    if (a) a->bus.SetConnection(nullptr);
    if (nc) nc->Close();
    a.reset();
    if (srv) srv->Stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

void Report(benchmark::State& state, double ms, const Counts& c) {
  const double n = static_cast<double>(state.iterations());
  state.counters["groups"] = static_cast<double>(state.range(0));
  state.counters["ms"] = ms / n;
  state.counters["fsync_files"] = static_cast<double>(c.files) / n;
  state.counters["fsync_dirs"] = static_cast<double>(c.dirs) / n;
  state.counters["mkdirat"] = static_cast<double>(c.mkdir) / n;
  state.counters["mkdirat_failed"] = static_cast<double>(c.mkdirFailed) / n;
  state.counters["renames"] = static_cast<double>(c.rename) / n;
  state.counters["flush_ms"] = c.flushMs / n;
}

void Add(Counts& sum, const Counts& c) {
  sum.files += c.files;
  sum.dirs += c.dirs;
  sum.mkdir += c.mkdir;
  sum.mkdirFailed += c.mkdirFailed;
  sum.rename += c.rename;
  sum.flushMs += c.flushMs;
}

// Backups of the N deployed groups, each with its pruning. With change,
// what the backup holds changes before each one, in the start-up file, as a
// deploy changes it; without, none is taken and the figures are those of
// the check that finds the newest backup unchanged, which reads every file
// of it and of the base directory once (the most any backup spends on it).
void Backups(benchmark::State& state, bool change) {
  Deployed d;
  std::string why;
  if (!d.Start(state.range(0), &why)) {
    d.Stop();
    return state.SkipWithError(why.c_str());
  }
  double ms = 0;
  Counts sum{};
  const std::string current = d.root + "/edge1/cmds-current.cli";
  auto text = file::ReadFile(current);
  if (!text) return state.SkipWithError(text.error().Text().c_str());
  int round = 0;
  for (auto _ : state) {
    d.clock.Advance(1s);
    if (change && file::Create(current, *text + "# " + std::to_string(++round) + "\n")) std::abort();
    WriteLock l(d.a->deps.depMutex);
    StartCounting();
    const auto t0 = Clock::now();
    Error e = d.a->CreateBackup();
    const auto t1 = Clock::now();
    Add(sum, StopCounting());
    if (e) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
    ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  Report(state, ms, sum);
  d.Stop();
}

// One backup taken, as after a deploy.
void BM_Backup(benchmark::State& state) { Backups(state, true); }
BENCHMARK(BM_Backup)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A backup asked for with nothing changed since the last one, as at a
// restart: none is taken.
void BM_BackupUnchanged(benchmark::State& state) { Backups(state, false); }
BENCHMARK(BM_BackupUnchanged)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One deploy of a new group with N groups deployed; the group is undeployed
// again outside the measured time.
void BM_DeployAtGroups(benchmark::State& state) {
  Deployed d;
  std::string why;
  if (!d.Start(state.range(0), &why)) {
    d.Stop();
    return state.SkipWithError(why.c_str());
  }
  double ms = 0;
  Counts sum{};
  int64_t group = 1000000;
  for (auto _ : state) {
    ++group;
    d.clock.Advance(1s);
    ds::QCLDeploy g = Group(group, "deploy-" + std::to_string(group));
    StartCounting();
    const auto t0 = Clock::now();
    d.a->PerformDeploy(std::move(g));
    const auto t1 = Clock::now();
    Add(sum, StopCounting());
    if (!d.a->deps.deployments.contains(group) || !d.a->deps.deployments[group].Deployed) {
      state.SkipWithError("the group was not deployed");
      break;
    }
    ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

    state.PauseTiming();
    d.clock.Advance(1s);
    ds::QCLDeploy off;
    off.TraceID = "undeploy-" + std::to_string(group);
    off.UID = std::string(kUID);
    off.QCLGroupID = group;
    d.a->PerformUndeploy(off);
    state.ResumeTiming();
  }
  Report(state, ms, sum);
  d.Stop();
}
BENCHMARK(BM_DeployAtGroups)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
