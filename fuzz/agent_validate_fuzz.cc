// Fuzz target: arbitrary bytes are the body of a message on the agent's
// compile-validation subject. The quoreltest stand-in (sim/bin) is first on
// the search path; the cache server's certificate capability is on for one
// input in two (by a hash of the bytes), so certificates are planned too.
//
// Every validation that gets past its checks runs the tool as a child
// process. To keep the rate sane, one record in 32 with a positive compile
// time-out runs it (the time-out cut to two seconds); every other record
// gets its time-out set to 0 after decoding, which ends the check right
// before the start of the tool with the run's time-out error. Records whose
// time-out is already 0 or less, and bodies that do not decode, go through
// the subscription's own callback as they are; changed records go to the
// handler that the callback calls.
//
// Checked for every input:
// - no reply for a body that does not decode; exactly one ErrorMsg
//   otherwise (null is the zero record, so it is answered too),
//   with the trace id, the group id and the agent name, code 500 exactly
//   when there is a failure text, never a success without a tool run;
// - the reply fits the bus;
// - nothing stays behind: no file or directory appears or goes anywhere
//   below the agent's base directory (the validation directory included),
//   and no finished child process is left unreaped.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/run.h"
#include "ds/deploy.h"
#include "ds/request.h"
#include "fuzz/agent_handler_peer.h"
#include "qnats/payload.h"

namespace {

using namespace quorel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRunShare = 32;

uint64_t Hash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Every path below root with its kind, in order.
std::string Tree(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().string() + (it->is_directory(ec) ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

struct Fixture {
  fuzz::AgentHandlerFixture* f = nullptr;
  std::string tree;
  uint64_t positive = 0;
  Fixture() {
    // Before any thread: the stand-in first on the search path, without
    // its log or a fault file.
    const char* old = ::getenv("PATH");
    const std::string path = std::string(QUOREL_SIM_BIN_DIR) + ":" + (old ? old : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("QUORELTEST_SIM_LOG");
    ::unsetenv("QUORELTEST_SIM_FAULT");
    f = new fuzz::AgentHandlerFixture("validate");
    std::ofstream(f->agent.commonDir + "/common.qcl") << "qcl 4.1;\n";
    fs::create_directories(f->agent.baseDir + "/tmp");
    tree = Tree(f->root);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* s = new Fixture();
  fuzz::AgentHandlerFixture& f = *s->f;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool tls = Hash(body) % 2 == 0;
  f.agent.certs.SetReloadableTLSForTest({.validVersion = tls, .confEnabled = tls});

  auto decoded = qnats::decodePayload<std::unique_ptr<ds::QCLGroupTrace>>(body);
  bool ran = false;  // the tool may have run
  if (decoded && *decoded && (*decoded)->QCLDeploy.CompileTimeout > Duration::zero()) {
    Duration& t = (*decoded)->QCLDeploy.CompileTimeout;
    if (++s->positive % kRunShare == 0) {
      t = std::min<Duration>(t, 2s);
      ran = true;
    } else {
      t = Duration::zero();
    }
    auto copy = std::make_unique<ds::QCLGroupTrace>(**decoded);
    f.agent.Validate(f.agent.identity.Subjects()->AgentValidate(), std::string(fuzz::kReply), std::move(copy));
  } else {
    f.Deliver(f.agent.identity.Subjects()->AgentValidate(), body);
  }
  std::vector<qnats::Msg> out = f.bus.TakePublished();

  if (Tree(f.root) != s->tree) fuzz::Broken("the base directory changed:\n" + Tree(f.root));
  int status = 0;
  proc::WaitForKilledGuards();  // the runner's own, reaped by its next run
  const pid_t left = ::waitpid(-1, &status, WNOHANG);
  if (left > 0) fuzz::Broken("a finished child was left behind");

  if (!decoded) {
    if (!out.empty()) fuzz::Broken("a reply to a body that does not decode");
    return 0;
  }
  static const ds::QCLGroupTrace kZero{};
  const ds::QCLGroupTrace& trace = *decoded ? **decoded : kZero;
  if (out.size() != 1 || out[0].Subject != fuzz::kReply) fuzz::Broken("replies: " + std::to_string(out.size()));
  if (out[0].Data.size() > static_cast<size_t>(f.bus.MaxPayload())) fuzz::Broken("the reply does not fit the bus");
  ds::ErrorMsg msg;
  if (Error e = ds::FromJSON(out[0].Data, msg)) fuzz::Broken("reply does not decode: " + e.Text());
  if (msg.TraceID != trace.TraceID) fuzz::Broken("trace id " + msg.TraceID);
  if ((msg.ErrorCode == 500) != !msg.ErrorMsg.empty() || (msg.ErrorCode != 0 && msg.ErrorCode != 500)) {
    fuzz::Broken("code " + std::to_string(msg.ErrorCode) + " for " + msg.ErrorMsg);
  }
  if (msg.ErrorMsg.empty() && !ran) fuzz::Broken("a success without a tool run");
  if (!msg.Data || !msg.Data->contains("qgID") || !msg.Data->contains("agentName")) fuzz::Broken("reply data");
  if (auto id = ds::ToJSON(trace.QCLDeploy.QCLGroupID); !id || (*msg.Data)["qgID"].json != *id) {
    fuzz::Broken("group id " + (*msg.Data)["qgID"].json);
  }
  if ((*msg.Data)["agentName"].json != "\"edge1\"") fuzz::Broken("agent name " + (*msg.Data)["agentName"].json);
  return 0;
}
