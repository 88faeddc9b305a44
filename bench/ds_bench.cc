// Record codec speed: writing a heartbeat that carries 1000 loaded-program
// entries, and reading a deployment record with 200 files.
#include <benchmark/benchmark.h>

#include <string>

#include "ds/ds.h"
#include "tokens/sign_record.h"
#include "tokens/tokens.h"

namespace {

using quorel::ds::FileVersion;
using quorel::ds::Heartbeat;
using quorel::ds::LoadedQCL;
using quorel::ds::QCLDeploy;

Heartbeat BigHeartbeat() {
  Heartbeat hb;
  hb.State = quorel::ds::NodeState::ReadOnly;
  hb.Mbps = 1234.5;
  hb.Score = 0.97;
  hb.UID = "3f2a9c1e-uid";
  hb.Version = "7.6.0";
  hb.UptimeSeconds = 86400;
  hb.SHA = "9ae0c1d2e3f40516";
  hb.QuorelState = "running";
  hb.QuorelVersion = "2.1.0";
  hb.StaticTags = std::vector<std::string>{"edge", "eu-west"};
  std::vector<LoadedQCL> list;
  for (int i = 0; i < 1000; ++i) {
    LoadedQCL q;
    q.Name = "qg" + std::to_string(i) + "_0123456789abcdef0123456789abcdef_3";
    q.Label = i % 2 == 1;
    if (q.Label) q.QCLName = "qg" + std::to_string(i - 1) + "_0123456789abcdef0123456789abcdef_3";
    q.Temp = "warm";
    q.Status = i % 3 == 0 ? "active" : "available";
    q.State = "auto";
    q.Busy = i % 7;
    list.push_back(std::move(q));
  }
  hb.LoadedQCLs = std::move(list);
  return hb;
}

void BM_EncodeHeartbeat1000(benchmark::State& state) {
  const Heartbeat hb = BigHeartbeat();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = quorel::ds::ToJSON(hb);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_EncodeHeartbeat1000);

void BM_CanonicalHeartbeat1000(benchmark::State& state) {
  const Heartbeat hb = BigHeartbeat();
  for (auto _ : state) benchmark::DoNotOptimize(quorel::ds::ToBytes(hb));
}
BENCHMARK(BM_CanonicalHeartbeat1000);

// What every heartbeat tick costs: sign over the canonical bytes, then encode.
void BM_SignAndEncodeHeartbeat1000(benchmark::State& state) {
  Heartbeat hb = BigHeartbeat();
  auto key = quorel::tokens::PrivateKey::FromSeed(std::string(32, '\x01'));
  for (auto _ : state) {
    quorel::tokens::SignRecord(*key, 7, hb);
    auto json = quorel::ds::ToJSON(hb);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_SignAndEncodeHeartbeat1000);

std::string DeployJSON() {
  QCLDeploy d;
  d.TraceID = "trace-0001";
  d.QCLGroupID = 42;
  d.QCLGroupName = "shop";
  d.SHA = "c0ffee";
  d.MainQCL.Name = "main.qcl";
  d.MainQCL.Source = std::string(2048, 'A');
  d.MainQCL.SHA = std::string(64, 'a');
  std::vector<FileVersion> inc;
  for (int i = 0; i < 199; ++i) {
    FileVersion f;
    f.FileID = i + 1;
    f.Name = "include_" + std::to_string(i) + ".qcl";
    f.Description = "generated include";
    f.Version = 3;
    f.Source = std::string(1024, 'B');
    f.SHA = std::string(64, 'b');
    f.Dir = "/lib/part" + std::to_string(i % 10) + "/";
    f.GitSHA = std::string(40, 'c');
    f.CreatedAt = quorel::ds::Time::FromUnix(1700000000 + i, 123000000);
    inc.push_back(std::move(f));
  }
  d.Includes = std::move(inc);
  return *quorel::ds::ToJSON(d);
}

void BM_DecodeDeploy200Files(benchmark::State& state) {
  const std::string json = DeployJSON();
  for (auto _ : state) {
    QCLDeploy d;
    auto err = quorel::ds::FromJSON(json, d);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size()) * state.iterations());
}
BENCHMARK(BM_DecodeDeploy200Files);

}  // namespace
