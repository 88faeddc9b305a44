// Deploy of one new group (a main file and two include files) against the
// cache-server stand-in over its admin port, followed by a root program
// write and load, against what it cannot avoid: the same admin CLI round
// trips and the same file and directory flushes, measured in the same run.
//
// Counters: whole_us (staging, visibility check and root reload), parts_us
// (the bare round trips and flushes), ratio = whole_us / parts_us.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "core/textform.h"
#include "file/file.h"
#include "log/log.h"
#include "sim/quoreld/quoreld.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;
namespace sq = quorel::sim::quoreld;
using namespace quorel;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "bench-secret\n";

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

using zip::Gzip;

ds::FileVersion File(std::string name, std::string dir, const std::string& bytes, int64_t id) {
  ds::FileVersion f;
  f.FileID = id;
  f.Version = 1;
  f.Name = std::move(name);
  f.Dir = std::move(dir);
  f.Source = text::Base64Encode(Gzip(text::Base64Encode(bytes)));
  f.SHA = file::SHABuf(bytes);
  return f;
}

// A new small file written and flushed with its directory, as the create
// routine must at least do.
void WriteAndFlush(const std::string& dir, const std::string& name, std::string_view text) {
  const std::string p = dir + "/" + name;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (::write(fd, text.data(), text.size()) < 0) std::abort();
  ::fsync(fd);
  ::close(fd);
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(d);
  ::close(d);
}

void BM_DeployNewGroup(benchmark::State& state) {
  log::InitNewLogger(std::make_shared<NullWriter>(), log::kError);
  char tmpl[] = "/tmp/deploy-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  const std::string root = tmpl;
  const std::string base = root + "/edge1";

  sq::Options o;
  o.secret = std::string(kSecret);
  sq::Server srv(o);
  if (srv.Start()) std::abort();

  agent::Agent a;
  a.baseDir = base;
  a.commonDir = base + "/common";
  file::CreateDir(a.commonDir);
  a.GenerateHealthCheckQCL();
  a.qadm = std::make_shared<agent::qadm::qAdm>();
  if (a.qadm->Setup(base, "127.0.0.1", kSecret, srv.Port())) std::abort();
  const std::string rootText = "qcl 4.1;\ninclude \"traffic_router_health.qcl\";\n";
  const std::string scratch = root + "/scratch";
  fs::create_directories(scratch);

  const std::string mainText = "qcl 4.1;\ninclude \"inc/a.qcl\";\ninclude \"inc/b.qcl\";\nsub vcl_recv {}\n";
  const std::string incA(2048, 'a'), incB(4096, 'b');
  double wholeUs = 0, partsUs = 0;
  int64_t group = 100;
  std::string prevRoot;

  for (auto _ : state) {
    ds::QCLDeploy d;
    d.QCLGroupID = ++group;
    d.MainQCL = File("main.qcl", "/", mainText, 1);
    d.Includes = std::vector<ds::FileVersion>{File("a.qcl", "/inc", "sub a {}\n" + incA + "\n", 2),
                                              File("b.qcl", "/inc", "sub b {}\n" + incB + "\n", 3)};
    const std::string dir = agent::deploy::GroupDir(base, group);
    const std::string rootName = "root_bench_" + std::to_string(group);
    const std::string rootPath = base + "/root.qcl";

    // The whole road: staging, the visibility check, the root program
    // written and loaded.
    const auto t0 = Clock::now();
    if (a.DeployNew(dir, d)) std::abort();
    if (a.GetVisibleDeployment(d).second) std::abort();
    if (file::Create(rootPath, rootText)) std::abort();
    if (a.qadm->LoadRootQCL(a.commonDir, rootPath, rootName, std::chrono::seconds(30))) std::abort();
    const auto t1 = Clock::now();

    // The same round trips under other names, and the flushes of the four
    // files and their directories.
    auto* adm = a.qadm->Adm();
    const std::string prog = agent::QCLName(d).value() + "x";
    const std::string p = "-p " + dir + ":" + a.commonDir + " ";
    const auto t2 = Clock::now();
    const std::string tag = std::to_string(group);
    WriteAndFlush(scratch, "main" + tag, mainText);
    WriteAndFlush(scratch, "a" + tag, incA);
    WriteAndFlush(scratch, "b" + tag, incB);
    WriteAndFlush(scratch, "root" + tag, rootText);
    adm->Exec("qcl.load_files", p + prog + " " + dir + "/main.qcl", std::chrono::seconds(30));
    adm->Exec("qcl.label", "label-x " + prog, std::chrono::seconds(30));
    adm->Exec("qcl.list", "-j", std::chrono::seconds(30));
    adm->Exec("qcl.load_files", "-p " + a.commonDir + " " + rootName + "x " + rootPath, std::chrono::seconds(30));
    adm->Exec("qcl.use", rootName + "x", std::chrono::seconds(30));
    const auto t3 = Clock::now();

    wholeUs += std::chrono::duration<double, std::micro>(t1 - t0).count();
    partsUs += std::chrono::duration<double, std::micro>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

    // Keep the cache server's list short: drop what this round loaded.
    state.PauseTiming();
    srv.Run("qcl.use " + rootName);
    for (const std::string& n : {std::string("label-x"), prog, rootName + "x", "label-" + std::to_string(group),
                                 agent::QCLName(d).value(), prevRoot})
      if (!n.empty()) srv.Run("qcl.discard " + n);
    prevRoot = rootName;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["whole_us"] = wholeUs / n;
  state.counters["parts_us"] = partsUs / n;
  state.counters["ratio"] = partsUs > 0 ? wholeUs / partsUs : 0;
  srv.Stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_DeployNewGroup)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
