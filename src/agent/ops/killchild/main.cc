// The child of the group-operation kill test: an agent that deploys four
// groups, then runs a burst of deploys, undeploys, a changed redeploy and a
// reload through its handlers, and is killed with SIGKILL at a seam of the
// burst. Results go out on the bus as the agent sends them.
//
//   ops_kill_child BASE_DIR NATS_URL ADMIN_PORT MAX_BACKUPS BURST count
//       runs the burst to its end and prints "writes W manifests M backup B",
//       the seams it passed
//   ops_kill_child BASE_DIR NATS_URL ADMIN_PORT MAX_BACKUPS BURST KIND:N
//       ends itself after
//       the N-th seam of KIND in the burst: write (a file put in place,
//       copies included), manifest (one manifest file written) or backup
//       (one step of a backup, the link made and renamed included)
//
// BURST is "full", or "new" for the burst without the changed redeploy of
// a deployed group. Exit status 3: the burst ended before the seam; 2: bad
// arguments or set-up.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/deploy/packedfile_test.h"
#include "agent/deploy/seams_test.h"
#include "agent/qadm/qadm.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "core/path.h"
#include "core/textform.h"
#include "file/file.h"
#include "log/log.h"
#include "qnats/qnats.h"
#include "qnats/testoptions_test.h"
#include "tokens/tokens.h"
#include "zip/zip.h"

using namespace quorel;
using namespace std::chrono_literals;

namespace {

class Quiet : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

constexpr std::string_view kSecret = "s3cret\n";
constexpr std::string_view kUID = "uid-kill";

using agent::deploy::testing::PackedFile;

std::unique_ptr<ds::QCLDeploy> Group(int64_t id, const std::string& lib) {
  auto d = std::make_unique<ds::QCLDeploy>();
  d->TraceID = "kill-" + std::to_string(id) + "-" + std::to_string(lib.size());
  d->UID = std::string(kUID);
  d->QCLGroupID = id;
  d->QCLGroupName = "shop" + std::to_string(id);
  d->SHA = "sha-" + std::to_string(id) + "-" + file::SHABuf(lib).substr(0, 12);
  d->MainQCL = PackedFile("main.qcl", "/", "qcl 4.1; # " + std::to_string(id) + "\ninclude \"inc/lib.qcl\";\n", 1);
  d->Includes = std::vector<ds::FileVersion>{PackedFile("lib.qcl", "/inc", lib, 2)};
  ds::Domain dom;
  dom.ID = id;
  dom.FQDN = "www" + std::to_string(id) + ".example";
  d->Domains = std::vector<ds::Domain>{dom};
  return d;
}

std::unique_ptr<ds::QCLDeploy> Order(int64_t id, std::string trace) {
  auto d = std::make_unique<ds::QCLDeploy>();
  d->TraceID = std::move(trace);
  d->UID = std::string(kUID);
  d->QCLGroupID = id;
  return d;
}

// The seams of the burst; armed once the first groups are in place.
std::atomic<bool> armed{false};
std::atomic<int> writes{0}, manifests{0}, backups{0};
std::string killKind;
int killAt = -1;

void Passed(std::atomic<int>& count, std::string_view kind) {
  if (!armed.load()) return;
  const int n = count.fetch_add(1) + 1;
  if (kind == killKind && n == killAt) ::raise(SIGKILL);
}

void OnWritten(std::string_view) { Passed(writes, "write"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  log::InitNewLogger(std::make_shared<Quiet>(), log::kQuiet);
  const std::string base = argv[1], natsURL = argv[2], burst = argv[5], mode = argv[6];
  const int port = std::atoi(argv[3]);
  args::Registry::ResetForTest("killhost");
  if (args::SetValForFlag(args::flag::kMaxBackups, args::Value::OfInt(std::atoi(argv[4])), args::kFromArgument, "agent", 0)) {
    return 2;
  }
  if (mode != "count") {
    const size_t colon = mode.find(':');
    if (colon == std::string::npos) return 2;
    killKind = mode.substr(0, colon);
    killAt = std::atoi(mode.c_str() + colon + 1);
  }

  agent::Agent a;
  a.baseDir = base;
  a.commonDir = path::Join(base, "common");
  if (file::CreateDir(a.commonDir)) return 2;
  a.GenerateHealthCheckQCL();
  a.qadm = std::make_shared<agent::qadm::qAdm>();
  if (a.qadm->Setup(base, "127.0.0.1", kSecret, port)) return 2;
  if (a.qadm->PrepareCLI() || a.qadm->CreateTmpQCL(true) || a.qadm->DeployTempQCL(a.commonDir)) return 2;
  a.settings.SetBaseHostPort("agent.example:8443");
  a.identity.SetState(ds::NodeState::Running);
  a.identity.SetCorehubVerified(true);
  a.setUID(kUID);
  auto token = tokens::NewUID(9, tokens::TokenType::System);
  if (!token) return 2;
  auto uid = tokens::DecodeUID(*token);
  if (!uid) return 2;
  const std::string_view seed = uid->PrivateKey.Seed();
  a.identity.SetPrivateKeyAndID(std::vector<uint8_t>(seed.begin(), seed.end()), 9);

  auto opts = qnats::testing::TestClientOpts("ops-kill-child");
  auto nc = qnats::Connect(natsURL, opts.Opts);
  if (!nc) return 2;
  auto gen = qnats::New("agent", "12-edge1");
  if (!gen) return 2;
  a.identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*gen));
  a.bus.SetConnection(*nc);
  // Held while the process lives, so that the test sees the connection go.
  auto presence = (*nc)->Subscribe("ops.kill.child", [](const qnats::Msg&) {});
  if (!presence) return 2;

  for (int64_t id = 1; id <= 4; ++id) a.PerformDeploy(std::move(*Group(id, "sub lib {}\n")));
  if ((*nc)->Flush()) return 2;

  file::SetWrittenHookForTest(&OnWritten);
  a.writeSteps = agent::testing::StepFuncs([](std::string_view) { Passed(manifests, "manifest"); },
                                           [](std::string_view) { Passed(backups, "backup"); });
  armed.store(true);

  for (int64_t id = 5; id <= 8; ++id) a.Deploy("", "", Group(id, "sub lib {}\n"));
  a.Undeploy("", "", Order(1, "kill-undeploy-1"));
  if (burst == "full") a.Deploy("", "", Group(3, "sub lib { set changed = 1; }\n"));
  a.Undeploy("", "", Order(2, "kill-undeploy-2"));
  a.Reload("", "", Order(4, "kill-reload-4"));
  a.WaitGroupOps();
  (void)(*nc)->Flush();
  if (mode != "count") return 3;
  std::printf("writes %d manifests %d backup %d\n", writes.load(), manifests.load(), backups.load());
  std::fflush(stdout);
  return 0;
}
