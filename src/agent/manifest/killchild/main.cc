// The child of the manifest kill test: an agent that writes the manifests
// and the start-up file of two states and is killed while it does.
//
//   manifest_kill_child BASE_DIR STATE_DIR seam:N   writes state b once and
//                                                   ends itself with SIGKILL
//                                                   after the N-th file
//   manifest_kill_child BASE_DIR STATE_DIR loop     writes b, a, b, ... until
//                                                   killed from outside
//
// STATE_DIR/{a,b}/dep.json hold a deployment map, STATE_DIR/{a,b}/root.json
// a root program record. It sends nothing to a cache server: the start-up
// file is made without one. Exit status 3: the seam was never reached; 2:
// bad arguments or state files.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent/agent.h"
#include "agent/deploy/seams_test.h"
#include "agent/qadm/qadm.h"
#include "core/path.h"
#include "ds/codec.h"
#include "log/log.h"

using namespace quorel;

namespace {

class Quiet : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

struct State {
  std::map<int64_t, ds::QCLDeploy> deployments;
  ds::FileVersion root;
};

bool ReadState(const std::string& dir, State& s) {
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return !ds::FromJSON(read(dir + "/dep.json"), s.deployments) && !ds::FromJSON(read(dir + "/root.json"), s.root);
}

void Install(agent::Agent& a, const State& s) REQUIRES(a.deps.depMutex) {
  a.deps.deployments = s.deployments;
  WriteLock l(a.rootQCLMutex);
  a.rootQCL = s.root;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  log::InitNewLogger(std::make_shared<Quiet>(), log::kQuiet);
  const std::string base = argv[1], states = argv[2], mode = argv[3];
  State a, b;
  if (!ReadState(states + "/a", a) || !ReadState(states + "/b", b)) return 2;

  agent::Agent ag;
  ag.baseDir = base;
  ag.commonDir = path::Join(base, "common");
  ag.qadm = std::make_shared<agent::qadm::qAdm>();
  if (ag.qadm->Setup(base, "127.0.0.1", "secret\n", 9)) return 2;

  WriteLock l(ag.deps.depMutex);
  if (mode.starts_with("seam:")) {
    const int seam = std::stoi(mode.substr(5));
    int written = 0;
    ag.writeSteps = agent::testing::StepFuncs([&](std::string_view) {
      if (++written == seam) ::raise(SIGKILL);
    }, nullptr);
    if (seam == 0) ::raise(SIGKILL);
    Install(ag, b);
    ag.GenerateManifest();
    return 3;
  }
  if (mode != "loop") return 2;
  for (bool useB = true;; useB = !useB) {
    Install(ag, useB ? b : a);
    ag.GenerateManifest();
  }
}
