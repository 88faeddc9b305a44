// Fuzz target: the body of an agent.cmd message (a raw admin command),
// through the agent's typed subscription to its handler, which sends the
// command to the cache-server stand-in over a loopback connection.
//
// Invariants: a body that does not decode, or decodes to null, gets no
// reply and a log line, and reaches nothing. A record gets exactly one
// reply, on the reply subject, that decodes as a command record. A command
// holding a line feed, carriage return or NUL is refused with an error and
// no connection to the stand-in is made; a blank one is refused before its
// line is sent; any other goes to the stand-in as exactly one line, the
// command and a blank, and its answer's status and text come back with no
// error. Nothing below the base directory changes and nothing is written
// beside it. A command may change the stand-in's state: the stand-in is
// then started afresh, so its state stays bounded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ds/codec.h"
#include "ds/request.h"
#include "fuzz/agent_peer.h"
#include "qnats/payload.h"

namespace {

using namespace quorel;
using fuzz::Broken;

// The lines received after each connection's first one, its
// authentication.
std::vector<std::string> SentLines(const sim::quoreld::Server& srv) {
  std::vector<std::string> out;
  std::set<uint64_t> authenticated;
  for (auto& e : srv.Journal()) {
    if (!authenticated.insert(e.connection).second) out.push_back(e.line);
  }
  return out;
}

std::string StateText(const sim::quoreld::Server& srv) {
  sim::quoreld::Snapshot s = srv.State();
  std::string t;
  for (const auto& l : fuzz::Programs(srv)) t += l + "\n";
  for (const auto& [k, v] : s.changedParams) t += k + "=" + v + "\n";
  t += std::to_string(s.certificates.size()) + " " + std::to_string(s.stagedCertChanges) + " " +
       std::to_string(s.socketsOpen);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::AgentPeer* p = new fuzz::AgentPeer();
  static std::string baseline = StateText(*p->srv);
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string reply = "_INBOX.cmd.1";

  auto decoded = qnats::decodePayload<std::unique_ptr<ds::Command>>(body);
  const bool record = decoded && *decoded;
  p->BeginInput();
  const fuzz::Tree before = fuzz::ReadTree(p->a.baseDir);
  if (!p->bus->Deliver(p->a.identity.Subjects()->AgentCommand(), reply, body)) Broken("not subscribed");
  const std::vector<qnats::Msg> out = p->bus->TakePublished();
  const fuzz::Tree after = fuzz::ReadTree(p->a.baseDir);
  p->CheckRoot();
  if (before != after) Broken("a raw command changed the base directory", fuzz::TreeDiff(before, after));

  if (!record) {
    if (!out.empty()) Broken("reply to a body without a record", out[0].Data);
    if (!decoded && !p->Logged("could not unmarshal JSON")) Broken("undecodable body not logged");
    if (decoded && !p->Logged("no record on subject")) Broken("null body not logged");
    if (!p->srv->JournalLines().empty()) Broken("a body without a record reached the cache server");
    return 0;
  }
  if (out.size() != 1) Broken("not exactly one reply", std::to_string(out.size()));
  if (out[0].Subject != reply || !out[0].Reply.empty()) Broken("reply on the wrong subject", out[0].Subject);
  ds::Command answer;
  if (Error e = ds::FromJSON(out[0].Data, answer)) Broken("reply is not a command record", out[0].Data);

  const std::string& cmd = (*decoded)->Command;
  const std::vector<std::string> sent = SentLines(*p->srv);
  if (cmd.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    if (!answer.Error || answer.Status != 100) Broken("command with a line break not refused", out[0].Data);
    if (!p->srv->JournalLines().empty()) Broken("command with a line break reached the cache server");
  } else if (cmd.find_first_not_of(" \t") == std::string::npos) {
    if (!answer.Error || answer.Status != 100) Broken("blank command not refused", out[0].Data);
    if (!sent.empty()) Broken("blank command sent", sent[0]);
  } else {
    if (answer.Error) Broken("command failed", *answer.Error);
    if (sent.size() != 1 || sent[0] != cmd + " ") Broken("command not sent as one line", sent.empty() ? "" : sent[0]);
    if (answer.Status < 100 || answer.Status > 599) Broken("status", std::to_string(answer.Status));
  }

  if (StateText(*p->srv) != baseline) {
    p->RestartStandIn();
    baseline = StateText(*p->srv);
  }
  return 0;
}
