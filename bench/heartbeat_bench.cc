// The agent's heartbeat with 1000 loaded-program entries, end to end: a
// read-only agent against the cache-server stand-in and a local
// nats-server. Forced: every beat collects the status over the admin CLI
// (version, state, the program list) and sends it. StatusFields: every
// beat sends the 1000 entries (JSON, canonical bytes, signature, publish)
// without collecting. Plain: an ordinary beat without status fields.
// RawPublish: nats.c alone publishing a body of the same size, the part of
// StatusFields that is the bus client's (compare the rest with the codec
// tick of sign_bench).
//
//   ninja -C build heartbeat_bench && build/bench/heartbeat_bench
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent/agent.h"
#include "agent/qadm/qadm.h"
#include "agent/templates.h"
#include "args/names.h"
#include "ds/status.h"
#include "args/registry.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"
#include "sim/quoreld/quoreld.h"

namespace {

using namespace quorel;
namespace sq = quorel::sim::quoreld;

constexpr std::string_view kSecret = "s3cret\n";

struct Null : log::Writer {
  void Write(std::string_view) override {}
};

struct Setup {
  qnats::testing::NatsServer bus;
  std::unique_ptr<sq::Server> cache;
  agent::Agent a;
  std::shared_ptr<qnats::NatsWrapper> raw;
  std::string dir;
  std::string err;

  Setup() {
    log::InitNewLogger(std::make_shared<Null>(), log::kWarning);
    args::Registry::ResetForTest("benchhost");
    auto set = [](std::string_view n, args::Value v) {
      (void)args::SetValForFlag(n, v, args::kFromArgument, "agent", 0);
    };
    set(args::flag::kTags, args::Value::OfString("EU,Storage"));
    set(args::flag::kStatusRate, args::Value::OfDuration(std::chrono::minutes(1)));
    set(args::flag::kReadOnly, args::Value::OfBool(true));
    if (Error e = bus.Start()) {
      err = e.Text();
      return;
    }
    sq::Options o;
    o.secret = std::string(kSecret);
    cache = std::make_unique<sq::Server>(o);
    if (Error e = cache->Start()) {
      err = e.Text();
      return;
    }
    char tmpl[] = "/tmp/hb-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    a.baseDir = dir;
    const std::string common = dir + "/common";
    std::filesystem::create_directories(common);
    std::ofstream(common + "/" + std::string(agent::kHealthCheckQCLFile)) << "import file;\n";
    a.qadm = std::make_shared<agent::qadm::qAdm>();
    (void)a.qadm->Setup(dir, "127.0.0.1", kSecret, cache->Port());
    a.qadm->Ping();
    (void)a.qadm->CreateTmpQCL(true);
    if (Error e = a.qadm->DeployTempQCL(common)) {
      err = e.Text();
      return;
    }
    // 999 labels beside the default program: 1000 entries in the list.
    for (int i = 1; i < 1000; ++i) {
      sq::Answer r = cache->Run(Sprintf("qcl.label label-%d %s", i, a.qadm->DefaultQCLName()));
      if (r.status != sq::kOK) {
        err = r.body;
        return;
      }
    }
    auto nc = qnats::Connect(bus.URL(), {});
    if (!nc) {
      err = nc.error().Text();
      return;
    }
    a.bus.SetConnection(*nc);
    raw = *nc;
    a.identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*qnats::New("agent", "12-edge1")));
    a.identity.SetPrivateKeyAndID(std::vector<uint8_t>(32, 7), 12);
    (void)a.qadm->PrepareCLI();
    a.identity.SetState(ds::NodeState::ReadOnly);
    a.identity.SetCorehubVerified(true);
    a.reports.DeploymentsChanged();
    a.reports.ConfigurationChanged();
    a.reports.ForceStatusUpdate();
    a.SendHeartbeat();
    const auto collected = a.reports.LastCollectedForTest();
    if (!collected.LoadedQCLs || collected.LoadedQCLs->size() != 1000) err = "program list not collected";
  }
  ~Setup() {
    a.bus.SetConnection(nullptr);
    if (cache) cache->Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Setup& S() {
  static Setup* s = new Setup();  // lives to the end of the process
  return *s;
}

void BM_Heartbeat_Forced(benchmark::State& state) {
  Setup& s = S();
  if (!s.err.empty()) return state.SkipWithError(s.err.c_str());
  for (auto _ : state) {
    s.a.reports.ForceStatusUpdate();
    s.a.SendHeartbeat();
  }
  (void)s.a.bus.Connection()->Flush();
}
BENCHMARK(BM_Heartbeat_Forced)->Unit(benchmark::kMicrosecond);

void BM_Heartbeat_StatusFields(benchmark::State& state) {
  Setup& s = S();
  if (!s.err.empty()) return state.SkipWithError(s.err.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    s.a.reports.StatusPendingForTest();  // what a collection leaves
    state.ResumeTiming();
    s.a.SendHeartbeat();
  }
  (void)s.a.bus.Connection()->Flush();
}
BENCHMARK(BM_Heartbeat_StatusFields)->Unit(benchmark::kMicrosecond);

void BM_Heartbeat_Plain(benchmark::State& state) {
  Setup& s = S();
  if (!s.err.empty()) return state.SkipWithError(s.err.c_str());
  for (auto _ : state) s.a.SendHeartbeat();
  (void)s.a.bus.Connection()->Flush();
}
BENCHMARK(BM_Heartbeat_Plain)->Unit(benchmark::kMicrosecond);

void BM_Heartbeat_RawPublish(benchmark::State& state) {
  Setup& s = S();
  if (!s.err.empty()) return state.SkipWithError(s.err.c_str());
  ds::Heartbeat hb;
  const auto collected = s.a.reports.LastCollectedForTest();
  hb.QuorelState = collected.QuorelState;
  hb.LoadedQCLs = collected.LoadedQCLs;
  hb.StaticTags = collected.StaticTags;
  hb.Signature = std::string(106, 'G');
  const std::string body = *ds::ToJSON(hb);
  const std::string subject = s.a.identity.Subjects()->AgentHeartbeatUpdate();
  for (auto _ : state) {
    natsConnection_Publish(s.raw->Conn(), subject.c_str(), body.data(), static_cast<int>(body.size()));
  }
  natsConnection_Flush(s.raw->Conn());
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Heartbeat_RawPublish)->Unit(benchmark::kMicrosecond);

}  // namespace
