// Deploy of one new group (a main file and two include files) through the
// whole road of a deploy order on the caller's thread: staging, loading and
// labelling, the visibility check, the certificate pass, the reconciliation
// pass with the root program, the discards, the manifests, the start-up
// file and the backup, the signed result published on a local nats-server.
// One other group stays deployed throughout; the new group is undeployed
// again outside the measured time.
//
// Its peer, measured in the same iteration, is what the deploy cannot
// avoid: the same admin CLI command lines, replayed against a twin of the
// cache-server stand-in that has received every line the agent sent so far
// (so it gives the same answers), each on a connection of its own as the
// agent's are; and as many fsyncs of files of the same sizes and of a
// directory, on the same file system, in the same order.
//
// The fsyncs of the agent are counted by wrapping fsync and fdatasync in
// this program (the agent's libraries are linked statically into it).
//
// Counters: whole_us, peer_us, ratio = whole_us / peer_us; peer_cli_us,
// agent_fsync_us and peer_fsync_us (the parts); cli (commands per deploy,
// and by command word), fsync_files and fsync_dirs (per deploy), file_kb
// (bytes flushed per deploy); meta_us, the agent's time in the directory
// changes the peer does not make (renames, removals, mkdirat, symlinks, by
// name: calls per deploy). DEPLOY_BENCH_TRACE=1 prints the flushes and the
// command lines of the first two deploys.
//
//   ninja -C build deploy_bench && build/bench/deploy_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/deploy/packedfile_test.h"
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
#include "quoreladm/quoreladm.h"
#include "sim/quoreld/quoreld.h"
#include "tokens/tokens.h"
#include "zip/zip.h"

// ---- fsync accounting -------------------------------------------------------

namespace {

// One flush of the agent: a directory, or a file of size bytes.
struct Flush {
  bool dir = false;
  int64_t size = 0;
  std::string path;  // with DEPLOY_BENCH_TRACE set
  double us = 0;     // how long it took
};

std::atomic<bool> recording{false};
std::mutex flushesMu;
std::vector<Flush> flushes;

const bool tracing = std::getenv("DEPLOY_BENCH_TRACE") != nullptr;

void Note(int fd, double us) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  Flush f{S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size), {}, us};
  if (tracing) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n > 0) f.path.assign(buf, static_cast<size_t>(n));
  }
  std::lock_guard<std::mutex> l(flushesMu);
  flushes.push_back(std::move(f));
}

template <typename F>
int Timed(F real, int fd) {
  if (!recording.load(std::memory_order_relaxed)) return real(fd);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = real(fd);
  Note(fd, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  return rc;
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  return Timed(real, fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  return Timed(real, fd);
}

// The other file-system calls of the agent that change directories, timed
// the same way, by name.
namespace {
std::mutex metaMu;
std::map<std::string, std::pair<int64_t, double>> meta;  // calls, microseconds

template <typename F, typename... A>
int TimedMeta(const char* name, F real, A... args) {
  if (!recording.load(std::memory_order_relaxed)) return real(args...);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = real(args...);
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  std::lock_guard<std::mutex> l(metaMu);
  auto& m = meta[name];
  ++m.first;
  m.second += us;
  return rc;
}
}  // namespace

#define QUOREL_BENCH_WRAP(ret, name, params, ...)                           \
  extern "C" ret name params {                                              \
    static auto real = Real<ret(*) params>(#name);                          \
    return TimedMeta(#name, real, __VA_ARGS__);                                \
  }
QUOREL_BENCH_WRAP(int, unlink, (const char* p), p)
QUOREL_BENCH_WRAP(int, unlinkat, (int d, const char* p, int f), d, p, f)
QUOREL_BENCH_WRAP(int, rmdir, (const char* p), p)
QUOREL_BENCH_WRAP(int, remove, (const char* p), p)
QUOREL_BENCH_WRAP(int, rename, (const char* a, const char* b), a, b)
QUOREL_BENCH_WRAP(int, renameat, (int d, const char* a, int e, const char* b), d, a, e, b)
QUOREL_BENCH_WRAP(int, mkdir, (const char* p, mode_t m), p, m)
QUOREL_BENCH_WRAP(int, mkdirat, (int d, const char* p, mode_t m), d, p, m)
QUOREL_BENCH_WRAP(int, symlink, (const char* a, const char* b), a, b)
QUOREL_BENCH_WRAP(int, symlinkat, (const char* a, int d, const char* b), a, d, b)
#undef QUOREL_BENCH_WRAP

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

// The twin of the agent's cache server: every line the agent sent (but its
// authentications, which each Exec makes itself) is sent to it in order.
class Twin {
 public:
  explicit Twin(sq::Server& agents) : agents_(agents) {
    sq::Options o;
    o.secret = std::string(kSecret);
    srv_ = std::make_unique<sq::Server>(o);
    if (srv_->Start()) std::abort();
    adm_ = quoreladm::Quoreladm("127.0.0.1", srv_->Port(), std::string(kSecret));
    if (adm_.Init()) std::abort();
  }
  ~Twin() { srv_->Stop(); }

  // The lines the agent sent since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> lines = agents_.JournalLines();
    agents_.ClearJournal();
    std::vector<std::string> out;
    for (std::string& l : lines)
      if (!l.starts_with("auth ")) out.push_back(std::move(l));
    return out;
  }
  // Sends the lines, each on a connection of its own.
  void Replay(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      const size_t sp = l.find(' ');
      const std::string_view cmd = std::string_view(l).substr(0, sp);
      const std::string_view rest = sp == std::string::npos ? std::string_view() : std::string_view(l).substr(sp + 1);
      auto r = adm_.Exec(cmd, rest, 30s);
      if (r.Err) std::abort();
    }
  }
  size_t Programs() const { return srv_->State().programs.size(); }

 private:
  sq::Server& agents_;
  std::unique_ptr<sq::Server> srv_;
  quoreladm::Quoreladm adm_;
};

// The flushes of the peer: a new file of each size written and flushed, or
// the scratch directory flushed, in the agent's order.
void MirrorFlushes(const std::string& scratch, const std::vector<Flush>& list, int64_t* seq) {
  const int dirFd = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const Flush& f : list) {
    if (f.dir) {
      ::fsync(dirFd);
      continue;
    }
    const std::string p = scratch + "/f" + std::to_string(++*seq);
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const std::string bytes(static_cast<size_t>(f.size), 'x');
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
  }
  ::close(dirFd);
}

void BM_DeployGroup(benchmark::State& state) {
  log::InitNewLogger(std::make_shared<NullWriter>(), log::kError);
  qnats::testing::NatsServer nats;
  if (nats.Start()) return state.SkipWithError("no nats-server");
  args::Registry::ResetForTest("benchhost");
  char tmpl[] = "/tmp/deploy-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  const std::string root = tmpl;
  SetOpt(args::flag::kBaseDir, args::Value::OfString(root));
  SetOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
  SetOpt(args::flag::kMaxBackups, args::Value::OfInt(5));
  const std::string scratch = root + "/scratch";
  fs::create_directories(scratch);

  sq::Options o;
  o.secret = std::string(kSecret);
  sq::Server srv(o);
  if (srv.Start()) std::abort();
  Twin twin(srv);

  auto a = bench::NewDeployAgent(root, srv.Port(), kSecret, kUID);
  auto opts = qnats::testing::TestClientOpts("deploy-bench");
  auto nc = qnats::Connect(nats.URL(), opts.Opts);
  if (!nc) std::abort();
  a->identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*qnats::New("agent", "12-edge1")));
  a->bus.SetConnection(*nc);

  // The group that stays.
  a->PerformDeploy(Group(1, "base"));
  if (!a->deps.deployments.contains(1) || !a->deps.deployments[1].Deployed) std::abort();
  twin.Replay(twin.Take());

  double wholeUs = 0, peerUs = 0, peerCLIUs = 0, agentFsyncUs = 0, peerFsyncUs = 0;
  int traced = 0;
  int64_t cli = 0, fileFlushes = 0, dirFlushes = 0, bytes = 0, seq = 0;
  std::map<std::string, int64_t> verbs;
  int64_t group = 100;
  for (auto _ : state) {
    ++group;
    ds::QCLDeploy d = Group(group, "deploy-" + std::to_string(group));
    {
      std::lock_guard<std::mutex> l(flushesMu);
      flushes.clear();
    }
    recording.store(true);
    const auto t0 = Clock::now();
    a->PerformDeploy(std::move(d));
    const auto t1 = Clock::now();
    recording.store(false);
    if (!a->deps.deployments.contains(group) || !a->deps.deployments[group].Deployed) {
      state.SkipWithError("the group was not deployed");
      break;
    }
    std::vector<Flush> list;
    {
      std::lock_guard<std::mutex> l(flushesMu);
      list = flushes;
    }
    const std::vector<std::string> lines = twin.Take();

    const auto t2 = Clock::now();
    twin.Replay(lines);
    const auto tm = Clock::now();
    {
      std::lock_guard<std::mutex> l(flushesMu);
      flushes.clear();
    }
    recording.store(true);
    MirrorFlushes(scratch, list, &seq);
    recording.store(false);
    const auto t3 = Clock::now();
    peerCLIUs += std::chrono::duration<double, std::micro>(tm - t2).count();
    for (const Flush& f : list) agentFsyncUs += f.us;
    {
      std::lock_guard<std::mutex> l(flushesMu);
      for (const Flush& f : flushes) peerFsyncUs += f.us;
    }
    if (tracing && traced++ < 2) {
      for (const Flush& f : list) std::fprintf(stderr, "fsync %8.0fus %6lld %s\n", f.us, static_cast<long long>(f.size), f.path.c_str());
      for (const std::string& l : lines) std::fprintf(stderr, "cli %s\n", l.c_str());
    }

    wholeUs += std::chrono::duration<double, std::micro>(t1 - t0).count();
    peerUs += std::chrono::duration<double, std::micro>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    cli += static_cast<int64_t>(lines.size());
    for (const std::string& l : lines) ++verbs[l.substr(0, l.find(' '))];
    for (const Flush& f : list) {
      if (f.dir) {
        ++dirFlushes;
      } else {
        ++fileFlushes;
        bytes += f.size;
      }
    }

    state.PauseTiming();
    ds::QCLDeploy off;
    off.TraceID = "undeploy-" + std::to_string(group);
    off.UID = std::string(kUID);
    off.QCLGroupID = group;
    a->PerformUndeploy(off);
    twin.Replay(twin.Take());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(scratch, ec)) fs::remove(e.path(), ec);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  double metaUs = 0;
  for (auto& [k, v] : meta) {
    metaUs += v.second;
    state.counters[k] = static_cast<double>(v.first) / n;
  }
  meta.clear();
  state.counters["meta_us"] = metaUs / n;
  state.counters["whole_us"] = wholeUs / n;
  state.counters["peer_us"] = peerUs / n;
  state.counters["ratio"] = peerUs > 0 ? wholeUs / peerUs : 0;
  state.counters["peer_cli_us"] = peerCLIUs / n;
  state.counters["agent_fsync_us"] = agentFsyncUs / n;
  state.counters["peer_fsync_us"] = peerFsyncUs / n;
  state.counters["cli"] = static_cast<double>(cli) / n;
  state.counters["fsync_files"] = static_cast<double>(fileFlushes) / n;
  state.counters["fsync_dirs"] = static_cast<double>(dirFlushes) / n;
  state.counters["file_kb"] = static_cast<double>(bytes) / 1024 / n;
  for (const auto& [verb, count] : verbs) state.counters["cli " + verb] = static_cast<double>(count) / n;
  if (twin.Programs() != srv.State().programs.size()) state.SkipWithError("the twin's state differs");

  a->bus.SetConnection(nullptr);
  (*nc)->Close();
  a.reset();
  srv.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_DeployGroup)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
