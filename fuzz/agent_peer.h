// A real agent behind its bus handlers, made once per fuzz process: the
// agent record on a temporary base directory, its cache-server driver
// connected to the in-process cache-server stand-in on a loopback port,
// bound to a controller UID with a signing key, and subscribed to its
// request subjects through an in-process bus connection.
//
// The bus connection is a CaptureBus: what reaches a handler takes the path
// a bus message takes, from the raw bytes on, and every publish is kept
// until TakePublished.
//
//   static quorel::fuzz::AgentPeer* p = new quorel::fuzz::AgentPeer();
//   p->BeginInput();
//   p->bus->Deliver(p->a.identity.Subjects()->AgentCommand(), "reply.1", body);
//   auto out = p->bus->TakePublished();
//   if (!p->Logged("could not unmarshal JSON")) ...
//
// The peer is never destroyed (the agent's threads may outlive a static
// destructor); the temporary directory goes at exit.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/qadm/qadm.h"
#include "agent/templates.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "ds/codec.h"
#include "file/file.h"
#include "fuzz/capture_bus.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "sim/quoreld/quoreld.h"
#include "tokens/ed25519.h"
#include "tokens/tokens.h"

namespace quorel::fuzz {

// Stops the process with a message: an invariant failed.
[[noreturn]] inline void Broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class NullWriter final : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// Every entry below dir (relative path -> kind, mode and content), to
// compare before and after an input.
using Tree = std::map<std::string, std::string>;
inline Tree ReadTree(const std::string& dir) {
  Tree t;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      v += s.str();
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      v += std::filesystem::read_symlink(p, lec).string();
    }
    t[p.substr(dir.size())] = std::move(v);
  }
  return t;
}

// The first entry in which two trees differ, for the failure message.
inline std::string TreeDiff(const Tree& a, const Tree& b) {
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) return "gone: " + k;
    if (it->second != v) return "changed: " + k + " " + v.substr(0, 64) + " -> " + it->second.substr(0, 64);
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) return "new: " + k;
  }
  return {};
}

// The programs and labels of the stand-in, one text each.
inline std::vector<std::string> Programs(const sim::quoreld::Server& srv) {
  std::vector<std::string> out;
  sim::quoreld::Snapshot s = srv.State();
  out.push_back("active " + s.active + (s.running ? " running" : " stopped"));
  for (const auto& p : s.programs) out.push_back(p.label ? p.name + "->" + p.target : p.name + " " + p.status);
  return out;
}

inline constexpr std::string_view kUID = "uid-controller-fuzz";
inline constexpr uint64_t kTokenID = 0x4242;
inline constexpr std::string_view kSecret = "fuzz-secret\n";
// The path from the temporary root to the base directory.
inline constexpr std::string_view kLevels = "l1/l2/l3/edge1";

struct AgentPeer {
  std::string root;  // holds only the path to the base directory
  std::unique_ptr<sim::quoreld::Server> srv;
  std::shared_ptr<CaptureBus> bus = std::make_shared<CaptureBus>();
  agent::Agent a;
  std::string seed;  // of the signing key

  AgentPeer() {
    log::InitNewLogger(std::make_shared<NullWriter>(), log::kDebug);
    args::Registry::ResetForTest("fuzzhost");
    // In memory where the machine has it: the agent syncs every file it
    // writes, which on a disk costs more than the rest of an input.
    std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/agent-fuzz-XXXXXX" : "/tmp/agent-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) Broken("mkdtemp");
    root = tmpl;
    static std::string* atExitRoot = new std::string(root);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*atExitRoot, ec);
    });
    // The base directory sits a few levels down, so that a path that climbs
    // out of it lands below root, where CheckRoot sees it.
    const std::string parent = std::filesystem::path(root + "/" + std::string(kLevels)).parent_path().string();
    std::filesystem::create_directories(parent);
    setOpt(args::flag::kBaseDir, args::Value::OfString(parent));
    setOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
    setOpt(args::flag::kMaxBackups, args::Value::OfInt(2));
    a.baseDir = parent + "/edge1";
    a.commonDir = a.baseDir + "/common";
    std::filesystem::create_directories(a.commonDir);
    std::filesystem::create_directories(a.baseDir + "/acme");
    if (file::Create(a.commonDir + "/" + std::string(agent::kHealthCheckQCLFile), "import file;\n")) {
      Broken("health-check include");
    }
    a.identity.SetState(ds::NodeState::Running);

    sim::quoreld::Options o;
    o.secret = std::string(kSecret);
    srv = std::make_unique<sim::quoreld::Server>(o);
    if (Error e = srv->Start()) Broken("stand-in start", e.Text());
    a.qadm = std::make_shared<agent::qadm::qAdm>();
    if (Error e = a.qadm->Setup(a.baseDir, "127.0.0.1", kSecret, srv->Port())) Broken("driver set-up", e.Text());
    a.settings.SetBaseHostPort("agent.example:8443");
    if (Error e = a.qadm->CreateTmpQCL(true)) Broken("temporary program", e.Text());
    if (Error e = a.qadm->DeployTempQCL(a.commonDir)) Broken("temporary program", e.Text());

    auto token = tokens::NewUID(kTokenID, tokens::TokenType::System);
    if (!token) Broken("token");
    auto uid = tokens::DecodeUID(*token);
    if (!uid) Broken("token");
    seed = std::string(uid->PrivateKey.Seed());
    a.identity.SetPrivateKeyAndID(std::vector<uint8_t>(seed.begin(), seed.end()), kTokenID);
    a.setUID(kUID);
    a.identity.SetCorehubVerified(true);
    a.bus.SetConnection(bus);
    if (Error e = a.Subscribe()) Broken("subscribe", e.Text());
    log::SetHistoryBuffer(256, 4096, log::kDebug);
  }

  // A fresh stand-in on the same port, for targets whose inputs may change
  // its state in ways the agent does not undo; the driver keeps its
  // address, as every command connects anew.
  void RestartStandIn() {
    const uint16_t port = srv->Port();
    srv->Stop();
    sim::quoreld::Options o;
    o.secret = std::string(kSecret);
    o.port = port;
    srv = std::make_unique<sim::quoreld::Server>(o);
    if (Error e = srv->Start()) Broken("stand-in restart", e.Text());
  }

  static void setOpt(std::string_view name, const args::Value& v) {
    if (Error e = args::SetValForFlag(name, v, args::kFromArgument, "agent", 0)) Broken("option", e.Text());
  }

  // Starts the log lines and the stand-in's journal of a new input afresh.
  void BeginInput() {
    log::SetHistoryBuffer(256, 4096, log::kDebug);
    srv->ClearJournal();
  }

  // Whether a line of this input's log contains text.
  bool Logged(std::string_view text) const {
    log::Saved h = log::GetHistory();
    for (const auto* ring : {&h.Errors, &h.Warnings, &h.Infos, &h.Debugs}) {
      if (!ring->has_value()) continue;
      for (const log::Msg& m : **ring) {
        if (m.Text.find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

  // Nothing below the temporary root but the base directory and the
  // directories that lead to it.
  void CheckRoot() const {
    std::string dir = root;
    std::string_view rest = kLevels;
    for (;;) {
      const size_t slash = rest.find('/');
      const std::string_view want = rest.substr(0, slash);
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename() != want) Broken("written outside the base directory", e.path().string());
      }
      dir += "/" + std::string(want);
      if (slash == std::string_view::npos) return;
      rest.remove_prefix(slash + 1);
    }
  }

  // Whether a result record carries a valid signature of the agent's key.
  bool Signed(ds::QCLDeploy r) const {
    auto key = tokens::PrivateKey::FromSeed(seed);
    if (!key) return false;
    const std::string sig = std::exchange(r.Signature, {});
    return !tokens::VerifyMessage(key->Public(), ds::ToBytes(r), sig);
  }
};

}  // namespace quorel::fuzz
