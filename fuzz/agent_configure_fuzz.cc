// Fuzz target: arbitrary bytes are the body of a message on the agent's
// configure subject, handed to the subscription's own callback (payload
// decode, the handler, the override file, the reload, the reply).
//
// Each input starts from the same option table and no override file; one
// input in sixteen (by a hash of its bytes) meets a locked agent. Checked:
// - a body that does not decode into a list of records gets no reply and
//   changes nothing; one that does gets exactly one ConfigResp on the reply
//   subject;
// - a locked agent, and a push whose records are refused, change neither
//   the options nor the override file;
// - an accepted push stores exactly the records received and replies with
//   the current configuration;
// - whatever the reply, an override file that is left behind loads again
//   (the next start of the agent reads it and stops on an error);
// - the agent always holds a signing key and exactly one subscription per
//   request subject, all under its current token id.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subscribe/handlers.h"
#include "args/override.h"
#include "core/path.h"
#include "ds/request.h"
#include "file/file.h"
#include "fuzz/agent_handler_peer.h"
#include "fuzz/options_fixture.h"
#include "qnats/payload.h"

namespace {

using namespace quorel;


std::string FileText(const std::string& path) {
  auto b = file::ReadFile(path);
  return b ? std::string(b->begin(), b->end()) : std::string("(none)");
}

uint64_t Hash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

void CheckSubscriptions(fuzz::AgentHandlerFixture& f) {
  const std::vector<std::string> subjects = f.bus.Subjects();
  if (subjects.size() != static_cast<size_t>(agent::kRequestSubjects)) {
    fuzz::Broken("subscriptions: " + std::to_string(subjects.size()));
  }
  const std::string prefix = "v1.agent." + std::to_string(f.agent.identity.GetPrivateTokenID()) + "-edge1.";
  for (const std::string& s : subjects) {
    if (!s.starts_with(prefix)) fuzz::Broken("subscription " + s + " not under " + prefix);
  }
  if (f.agent.identity.GetPrivateKey().size() != 32) fuzz::Broken("no signing key");
  int n = 0;
  if (!f.bus.Handler(f.agent.identity.Subjects()->AgentConfigure(), &n)) fuzz::Broken("configure subscriptions: " + std::to_string(n));
}

}  // namespace

// Each input keeps what the next one frees (the option table, the
// subscriptions of a token change), so the per-input leak check would run
// the sanitizer's whole scan after every input (ten times the cost of the
// input). Leaks are still reported when the process ends.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::DefaultFlag(argc, argv, "-detect_leaks=0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* f = new fuzz::AgentHandlerFixture("configure");
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string path = path::Join(f->agent.baseDir, args::kOverrideFile);

  fuzz::FreshOptions(f->root);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  const bool locked = Hash(body) % 16 == 0;
  f->agent.identity.SetState(locked ? ds::NodeState::Locked : ds::NodeState::Running);
  const std::string before = fuzz::FlagSettings();
  const std::string fileBefore = FileText(path);

  auto decoded = qnats::decodePayload<std::vector<ds::Config>>(body);
  f->Deliver(f->agent.identity.Subjects()->AgentConfigure(), body);
  std::vector<qnats::Msg> out = f->bus.TakePublished();

  if (!decoded) {
    if (!out.empty()) fuzz::Broken("a reply to a body that does not decode");
    if (fuzz::FlagSettings() != before || FileText(path) != fileBefore) fuzz::Broken("an undecoded body changed the agent");
    CheckSubscriptions(*f);
    return 0;
  }
  if (out.size() != 1) fuzz::Broken("replies: " + std::to_string(out.size()));
  if (out[0].Subject != fuzz::kReply) fuzz::Broken("reply on " + out[0].Subject);
  ds::ConfigResp resp;
  if (Error e = ds::FromJSON(out[0].Data, resp)) fuzz::Broken("reply does not decode: " + e.Text());

  if (locked) {
    if (resp.ErrorMsg != "agent is locked" || resp.Configs) fuzz::Broken("locked: " + resp.ErrorMsg);
    if (fuzz::FlagSettings() != before || FileText(path) != fileBefore) fuzz::Broken("a locked agent changed");
  } else if (resp.ErrorMsg.starts_with("write new configuration failed, ")) {
    if (fuzz::FlagSettings() != before || FileText(path) != fileBefore) fuzz::Broken("a refused push changed the agent");
  } else if (resp.ErrorMsg.empty()) {
    auto stored = ds::ToJSON(*decoded);
    if (!stored || FileText(path) != *stored) fuzz::Broken("the override file is not the push");
    auto current = ds::ToJSON(args::GetCurrent("agent"));
    auto replied = ds::ToJSON(resp.Configs);
    if (!current || !replied || *current != *replied) fuzz::Broken("the reply is not the current configuration");
  } else if (!resp.ErrorMsg.starts_with("load new configuration failed, ")) {
    fuzz::Broken("unexpected reply: " + resp.ErrorMsg);
  }

  // What the next start reads must load.
  if (std::filesystem::exists(path)) {
    auto [count, err] = args::LoadOverrideConfig("agent", path);
    if (err) fuzz::Broken("the stored override file does not load: " + err.Text() + " (reply: " + resp.ErrorMsg + ")");
  }
  CheckSubscriptions(*f);
  f->agent.identity.SetState(ds::NodeState::Running);
  return 0;
}
