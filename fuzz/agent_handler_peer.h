// A real Agent record on a capturing bus, for the fuzz targets of the
// agent's request handlers.
//
// The bus is a CaptureBus. A fuzz input is handed to the callback of its
// subject's subscription as the body of a message with a reply subject, so
// it takes the path of a bus message: payload decode, the null-record drop,
// the agent's handler, the reply.
//
//   static auto* f = new fuzz::AgentHandlerFixture("configure");
//   f->Deliver(f->agent.identity.Subjects()->AgentConfigure(), bytes);
//   for (auto& m : f->bus.TakePublished()) ...;       // what was published
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent/agent.h"
#include "args/names.h"
#include "args/registry.h"
#include "fuzz/capture_bus.h"
#include "log/log.h"
#include "qnats/subject.h"

namespace quorel::fuzz {

// Aborts with a line on standard error: an invariant failed.
[[noreturn]] inline void Broken(std::string_view what) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Adds a libFuzzer flag to the command line unless one of its name is
// given (for LLVMFuzzerInitialize, which runs before the flags are read).
inline void DefaultFlag(int* argc, char*** argv, const char* flag) {
  static std::vector<char*> args;
  const std::string_view f(flag);
  const std::string_view name = f.substr(0, f.find('=') + 1);
  bool given = false;
  for (int i = 0; i < *argc; ++i) {
    args.push_back((*argv)[i]);
    if (std::string_view((*argv)[i]).starts_with(name)) given = true;
  }
  if (!given) args.push_back(const_cast<char*>(flag));
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
}

class DiscardLog : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// The reply subject every delivered message carries.
inline constexpr std::string_view kReply = "_INBOX.controller.fuzz";

// A fresh option table with the fixture's settings: base directory,
// agent name, quiet log.
inline void FreshOptions(const std::string& base, const std::map<std::string, args::Value>& extra = {}) {
  args::Registry::ResetForTest("fuzzhost");
  auto set = [](std::string_view name, args::Value v) {
    if (args::SetValForFlag(name, v, args::kFromArgument, "agent", 0)) Broken(std::string("cannot set ") += name);
  };
  set(args::flag::kBaseDir, args::Value::OfString(base));
  set(args::flag::kAgentName, args::Value::OfString("edge1"));
  set(args::flag::kLog, args::Value::OfString("error"));
  set(args::flag::kMaintenanceFile, args::Value::OfString(""));
  set(args::flag::kScoreFile, args::Value::OfString(""));
  for (const auto& [name, v] : extra) set(name, v);
}

// The agent record: a temporary base directory (removed at exit), the
// capturing bus, the request subjects subscribed as after the version
// check.
struct AgentHandlerFixture {
  explicit AgentHandlerFixture(std::string_view name, const std::map<std::string, args::Value>& extra = {}) {
    log::InitNewLogger(std::make_shared<DiscardLog>(), log::kQuiet);
    // Memory-backed when the host has it: every push is written and synced.
    std::error_code shm;
    const std::string dir =
        std::filesystem::is_directory("/dev/shm", shm) ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string tmpl = dir + "/" + std::string(name) + "_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl.data())) Broken("mkdtemp");
    root = tmpl;
    Dirs().push_back(root);
    static bool once = [] {
      std::atexit([] {
        std::error_code ec;
        for (const auto& d : Dirs()) std::filesystem::remove_all(d, ec);
      });
      return true;
    }();
    (void)once;
    FreshOptions(root, extra);
    agent.baseDir = root + "/edge1";
    agent.commonDir = agent.baseDir + "/common";
    std::filesystem::create_directories(agent.commonDir);
    agent.hostname = "fuzzhost";
    agent.identity.SetPrivateKeyAndID(std::vector<uint8_t>(32, 7), 12);
    agent.identity.SetState(ds::NodeState::Running);
    agent.bus.SetConnection(std::shared_ptr<qnats::NatsHelper>(&bus, [](qnats::NatsHelper*) {}));
    if (agent.Subscribe()) Broken("subscribe");
    agent.identity.SetCorehubVerified(true);
  }

  // Hands body to the subscription of subject, as a bus message with the
  // reply subject kReply, on the calling thread.
  void Deliver(const std::string& subject, std::string_view body) {
    if (!bus.Deliver(subject, std::string(kReply), std::string(body))) {
      Broken("no single subscription on " + subject);
    }
  }

  static std::vector<std::string>& Dirs() {
    static auto* d = new std::vector<std::string>();
    return *d;
  }

  std::string root;
  CaptureBus bus;
  agent::Agent agent;
};

}  // namespace quorel::fuzz
