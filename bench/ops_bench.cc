// A burst of group deploys sent at once on a real bus, through the
// agent's handlers, against the cache-server stand-in: from the first
// message sent to the last result received.
//
// Counters: groups, total_ms, us_per_group, cpu_us_per_group (the CPU time
// of this process, the agent and the cache-server stand-in, per group),
// passes (reconciliation passes that ran to their backup), roots (root
// programs generated). A burst should end in one pass and one root
// generation, and its time should grow linearly with the number of groups:
// compare us_per_group (and cpu_us_per_group) of 100, 300 and 1000.
//
// Each deploy must read the loaded-program list, which grows with the
// groups, so the burst's CPU grows faster than linearly by that much. The
// floor of that query is measured in the same run, in two parts
// (list_queries, list_cpu_us = list_standin_cpu_us + list_agent_cpu_us):
// - the stand-in's side: the processor time its serving threads spent on
//   the burst's "qcl.list" lines, answer and send;
// - the agent's side, replayed after the burst: a second stand-in is
//   filled with the burst's programs and labels one group at a time, and
//   after each group one list query is made on a thread of its own, as an
//   operation makes it, reading the whole answer and keeping the group's
//   two entries (the queries that the burst made beyond one per group are
//   made at the full size); its CPU less that stand-in's "qcl.list" time.
// The list grows with every query, so each answer is a little larger than
// any before it and lands in fresh memory: queries repeated at one size
// cost less (list_cpu_us_steady: whole lists read at the full size, scaled
// to the mean size, shown for comparison).
// The burst's one backup copies every group once: backup_cpu_us is its
// CPU, from the first group copied to the link in place. What should stay
// flat from 200 to 2000 groups is cpu_us_per_group_beyond_list (and,
// without the backup, cpu_us_per_group_ops). peak_threads: the most
// threads of this process during the burst (the sampler's CPU is left
// out of every figure). idle_cpu_us_per_s: the process's CPU per second
// with nothing to do, after the burst.
//
// To profile the burst alone, run under perf with a control fifo and name
// it in OPS_BENCH_PERF_CTL; the burst enables the counters and disables
// them at its end:
//   mkfifo /tmp/ctl
//   OPS_BENCH_PERF_CTL=/tmp/ctl perf record -D -1 --control fifo:/tmp/ctl -g -- bench/ops_bench ...
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/backup/backup.h"
#include "agent/deploy/deploy.h"
#include "agent/deploy/packedfile_test.h"
#include "agent/deploy/seams_test.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "agent/templates.h"
#include "agent_fixture.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "core/textform.h"
#include "ds/codec.h"
#include "file/file.h"
#include "log/log.h"
#include "qnats/qnats.h"
#include "qnats/testoptions_test.h"
#include "qnats/testserver_test.h"
#include "sim/quoreld/quoreld.h"
#include "tokens/tokens.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;
namespace sq = quorel::sim::quoreld;
using namespace quorel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::kSecret;
using bench::kUID;
using bench::NullWriter;

using agent::deploy::testing::PackedFile;

// User and system CPU time of the process.
double CPUMicros() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// CPU time of the calling thread.
double ThreadCPUMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The threads of this process now.
int64_t Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoll(line.c_str() + 8);
  }
  return 0;
}

// The list queries the stand-in received.
int64_t ListQueries(const sq::Server& srv) {
  int64_t n = 0;
  for (const std::string& l : srv.JournalLines())
    if (l.starts_with("qcl.list")) ++n;
  return n;
}

void SetOpt(std::string_view name, const args::Value& v) { bench::SetOption(name, v); }

// Tells a perf record started with --control on the fifo named by
// OPS_BENCH_PERF_CTL to count or to stop; nothing without it.
void PerfWindow(bool on) {
  const char* fifo = std::getenv("OPS_BENCH_PERF_CTL");
  if (!fifo || !*fifo) return;
  const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const std::string_view cmd = on ? "enable\n" : "disable\n";
  (void)!::write(fd, cmd.data(), cmd.size());
  ::close(fd);
}

// The CPU of the list queries of a burst that deployed a's groups and made
// queries list queries: a second stand-in gets a's programs and labels one
// group at a time, in group order, and after each group one list query is
// made on a new thread; the queries beyond one per group are made at the
// full size. Only the agent's side of the queries is counted: their CPU
// less the stand-in's time on them.
double ReplayListFloor(agent::Agent& a, const std::string& root, int64_t queries) {
  sq::Options o;
  o.secret = std::string(kSecret);
  sq::Server srv(o);
  if (srv.Start()) std::abort();
  agent::qadm::qAdm q;
  const std::string base = root + "/replay";
  if (file::CreateDir(base) || q.Setup(base, "127.0.0.1", kSecret, srv.Port())) std::abort();
  if (q.PrepareCLI() || q.CreateTmpQCL(true) || q.DeployTempQCL(a.commonDir)) std::abort();
  double us = 0;
  auto query = [&](const std::vector<std::string>& names) {
    const double c0 = CPUMicros();
    std::thread([&q, &names] {
      if (q.QCLList(names).Err) std::abort();
    }).join();
    us += CPUMicros() - c0;
  };
  int64_t made = 0;
  std::vector<std::string> names;
  for (const auto& [id, d] : a.deps.deployments) {
    if (q.LoadQCL(a.commonDir, agent::deploy::GroupDir(a.baseDir, id), d) || q.LabelQCL(d)) std::abort();
    names = {*agent::LabelName(d), *agent::QCLName(d)};
    query(names);
    ++made;
  }
  for (; made < queries; ++made) query(names);
  srv.Stop();
  return us - srv.CommandCPUMicros("qcl.list");
}

void BM_DeployBurst(benchmark::State& state) {
  log::InitNewLogger(std::make_shared<NullWriter>(), log::kError);
  const int64_t groups = state.range(0);
  qnats::testing::NatsServer nats;
  if (nats.Start()) {
    state.SkipWithError("no nats-server");
    return;
  }
  double totalMs = 0, cpuUs = 0, listUs = 0, listStandinUs = 0, listAgentUs = 0, listSteadyUs = 0, backupUs = 0,
         idleUsPerS = 0;
  int64_t passes = 0, roots = 0, listQueries = 0, peakThreads = 0;

  for (auto _ : state) {
    state.PauseTiming();
    args::Registry::ResetForTest("benchhost");
    char tmpl[] = "/tmp/ops-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const std::string root = tmpl;
    SetOpt(args::flag::kBaseDir, args::Value::OfString(root));
    SetOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
    SetOpt(args::flag::kMaxBackups, args::Value::OfInt(5));

    sq::Options o;
    o.secret = std::string(kSecret);
    auto srv = std::make_unique<sq::Server>(o);
    if (srv->Start()) std::abort();
    auto a = bench::NewDeployAgent(root, srv->Port(), kSecret, kUID);
    std::atomic<int64_t> linked{0};
    std::atomic<double> backupFrom{-1}, backupCPU{0};
    a->writeSteps = agent::testing::StepFuncs(nullptr, [&](std::string_view step) {
      if (step.starts_with(agent::backup::kGroupStep) && backupFrom.load() < 0) backupFrom.store(ThreadCPUMicros());
      if (step == agent::backup::kLinkedStep) {
        linked.fetch_add(1);
        if (backupFrom.load() >= 0) backupCPU.store(backupCPU.load() + ThreadCPUMicros() - backupFrom.load());
        backupFrom.store(-1);
      }
    });

    auto opts = qnats::testing::TestClientOpts("ops-bench");
    auto nc = qnats::Connect(nats.URL(), opts.Opts);
    if (!nc) std::abort();
    auto gen = qnats::New("agent", "12-edge1");
    a->identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*gen));
    a->bus.SetConnection(*nc);
    auto results = (*nc)->SubSync(a->identity.Subjects()->AgentDeployed());
    if (!results) std::abort();
    agent::Agent* ap = a.get();
    auto sub = qnats::SubscribePayload<std::unique_ptr<ds::QCLDeploy>>(
        **nc, a->identity.Subjects()->AgentDeploy(),
        [ap](const std::string& s, const std::string& r, std::unique_ptr<ds::QCLDeploy> v) {
          ap->Deploy(s, r, std::move(v));
        });
    if (!sub) std::abort();

    std::vector<std::string> bodies;
    for (int64_t g = 1; g <= groups; ++g) {
      ds::QCLDeploy d;
      d.TraceID = "burst-" + std::to_string(g);
      d.UID = std::string(kUID);
      d.QCLGroupID = g;
      d.QCLGroupName = "group" + std::to_string(g);
      d.SHA = "sha-" + std::to_string(g);
      d.MainQCL = PackedFile("main.qcl", "/", "qcl 4.1;\ninclude \"inc/lib.qcl\";\n# " + std::to_string(g) + "\n", 1);
      d.Includes = std::vector<ds::FileVersion>{PackedFile("lib.qcl", "/inc", "sub lib {}\n", 2)};
      ds::Domain dom;
      dom.ID = g;
      dom.FQDN = "www" + std::to_string(g) + ".example";
      d.Domains = std::vector<ds::Domain>{dom};
      bodies.push_back(*ds::ToJSON(d));
    }
    const int64_t roots0 = a->deps.rootReloads;
    const int64_t lists0 = ListQueries(*srv);
    std::atomic<bool> sampling{true};
    std::atomic<int64_t> peak{0};
    std::atomic<double> samplerCPU{0};
    // Samples the thread count while the burst runs.
    std::thread sampler([&] {
      while (sampling.load()) {
        const int64_t t = Threads();
        if (t > peak.load()) peak.store(t);
        std::this_thread::sleep_for(2ms);
      }
      samplerCPU.store(ThreadCPUMicros());
    });
    state.ResumeTiming();

    PerfWindow(true);
    const auto t0 = Clock::now();
    const double cpu0 = CPUMicros();
    const double standin0 = srv->CommandCPUMicros("qcl.list");
    const std::string subject = a->identity.Subjects()->AgentDeploy();
    for (const std::string& b : bodies) {
      if ((*nc)->Publish(subject, std::string_view(b))) std::abort();
    }
    for (int64_t i = 0; i < groups; ++i) {
      if (!(*results)->NextMsg(300s)) std::abort();
    }
    a->WaitGroupOps();
    const auto t1 = Clock::now();
    const double cpu1 = CPUMicros();
    const double standin1 = srv->CommandCPUMicros("qcl.list");
    PerfWindow(false);

    state.PauseTiming();
    sampling.store(false);
    sampler.join();
    cpuUs += cpu1 - cpu0 - samplerCPU.load();
    backupUs += backupCPU.load();
    peakThreads = std::max(peakThreads, peak.load());
    const int64_t queries = ListQueries(*srv) - lists0;
    // The steady estimate: queries at the full size, scaled to the mean
    // size the burst's queries saw (the list grew from empty to full).
    constexpr int kFloorQueries = 20;
    const double f0 = CPUMicros();
    for (int i = 0; i < kFloorQueries; ++i) {
      if (a->qadm->QCLList().Err) std::abort();
    }
    listSteadyUs += (CPUMicros() - f0) / kFloorQueries * static_cast<double>(queries) / 2;
    const double agentSide = ReplayListFloor(*a, root, queries);
    listStandinUs += standin1 - standin0;
    listAgentUs += agentSide;
    listUs += standin1 - standin0 + agentSide;
    listQueries += queries;
    // What the process burns with nothing to do (bus client, stand-in),
    // which the burst pays for every second it lasts.
    const double i0 = CPUMicros();
    std::this_thread::sleep_for(1s);
    idleUsPerS += CPUMicros() - i0;
    totalMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    passes += linked.load();
    roots += a->deps.rootReloads - roots0;
    (void)(*sub)->Unsubscribe();
    results->reset();
    a->bus.SetConnection(nullptr);
    (*nc)->Close();
    a.reset();
    srv->Stop();
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["total_ms"] = totalMs / n;
  state.counters["us_per_group"] = totalMs * 1000 / n / static_cast<double>(groups);
  state.counters["cpu_us_per_group"] = cpuUs / n / static_cast<double>(groups);
  state.counters["passes"] = static_cast<double>(passes) / n;
  state.counters["roots"] = static_cast<double>(roots) / n;
  state.counters["list_queries"] = static_cast<double>(listQueries) / n;
  state.counters["list_cpu_us"] = listUs / n;
  state.counters["list_standin_cpu_us"] = listStandinUs / n;
  state.counters["list_agent_cpu_us"] = listAgentUs / n;
  state.counters["list_cpu_us_steady"] = listSteadyUs / n;
  state.counters["cpu_us_per_group_beyond_list"] = (cpuUs - listUs) / n / static_cast<double>(groups);
  state.counters["backup_cpu_us"] = backupUs / n;
  state.counters["cpu_us_per_group_ops"] = (cpuUs - listUs - backupUs) / n / static_cast<double>(groups);
  state.counters["peak_threads"] = static_cast<double>(peakThreads);
  state.counters["idle_cpu_us_per_s"] = idleUsPerS / n;
}
BENCHMARK(BM_DeployBurst)->Arg(100)->Arg(300)->Arg(1000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
// The flood of distinct new groups: 200, 1000 and 2000, one burst each.
BENCHMARK(BM_DeployBurst)->Arg(200)->Arg(1000)->Arg(2000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
