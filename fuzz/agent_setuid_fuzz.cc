// Fuzz target: the body of an agent.setuid message, through the agent's
// typed subscription to its handler. The first byte picks the agent's
// standing before the message: bit 0 the read-only option, bit 1 whether
// the agent is still unbound (the UID file deleted by an operator while it
// was locked, so the binding was released); the rest is the body.
//
// Invariants: no reply is ever published. A body that does not decode (a
// gzip body that does not inflate) is logged and changes nothing. Unbound:
// the text becomes the binding and the UID file holds exactly its bytes.
// Bound, the same UID: nothing changes, no file is written. Bound, another
// UID: locked (binding and file unchanged) unless read-only, which rebinds
// and rewrites the file, the state unchanged. Nothing else below the base
// directory changes, nothing is written beside it, and the stand-in
// receives nothing. The agent is bound to the controller's UID again after
// each input.

#include <cstddef>
#include <cstdint>
#include <string>

#include "args/names.h"
#include "ds/values.h"
#include "fuzz/agent_peer.h"
#include "qnats/payload.h"

namespace {

using namespace quorel;
using fuzz::Broken;

// Back to: bound to the controller's UID, running, read-only off.
void Rebind(fuzz::AgentPeer& p) {
  fuzz::AgentPeer::setOpt(args::flag::kReadOnly, args::Value::OfBool(false));
  if (p.a.identity.GetUID() != fuzz::kUID) {
    p.a.identity.SetState(ds::NodeState::Locked);
    std::error_code ec;
    std::filesystem::remove(p.a.baseDir + "/" + std::string(agent::kUIDFile), ec);
    if (!p.a.identity.ReleaseLockIfUIDFileGone(agent::UIDFilePath(p.a.baseDir))) Broken("binding not released");
    p.a.setUID(fuzz::kUID);
  }
  p.a.identity.SetState(ds::NodeState::Running);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::AgentPeer* p = new fuzz::AgentPeer();
  static const std::string uidFile = "/" + std::string(agent::kUIDFile);
  if (size == 0) return 0;
  const bool readOnly = data[0] & 1;
  const bool unbound = data[0] & 2;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (unbound) {
    p->a.identity.SetState(ds::NodeState::Locked);
    std::error_code ec;
    std::filesystem::remove(p->a.baseDir + uidFile, ec);
    if (!p->a.identity.ReleaseLockIfUIDFileGone(agent::UIDFilePath(p->a.baseDir)) || !p->a.identity.GetUID().empty())
      Broken("binding not released");
  }
  if (readOnly) {
    fuzz::AgentPeer::setOpt(args::flag::kReadOnly, args::Value::OfBool(true));
    p->a.identity.SetState(ds::NodeState::ReadOnly);
  }
  const ds::NodeState state = p->a.identity.GetState();

  auto decoded = qnats::decodePayload<std::string>(body);
  p->BeginInput();
  const fuzz::Tree before = fuzz::ReadTree(p->a.baseDir);
  if (!p->bus->Deliver(p->a.identity.Subjects()->AgentSetUID(), "_INBOX.uid.1", body)) Broken("not subscribed");
  const std::vector<qnats::Msg> out = p->bus->TakePublished();
  const fuzz::Tree after = fuzz::ReadTree(p->a.baseDir);
  p->CheckRoot();
  if (!out.empty()) Broken("reply to agent.setuid", out[0].Subject);
  if (!p->srv->JournalLines().empty()) Broken("agent.setuid reached the cache server", p->srv->JournalLines()[0]);

  fuzz::Tree expect = before;
  std::string uid = unbound ? std::string() : std::string(fuzz::kUID);
  ds::NodeState wantState = state;
  if (!decoded) {
    if (!p->Logged("could not unmarshal JSON")) Broken("undecodable body not logged");
  } else if (unbound || (*decoded != fuzz::kUID && readOnly)) {
    uid = *decoded;
    auto it = after.find(uidFile);
    if (it == after.end()) Broken("UID file not written");
    // The entry is the mode, a blank and the content.
    if (it->second.substr(it->second.find(' ') + 1) != uid) Broken("UID file does not hold the UID");
    expect[uidFile] = it->second;
  } else if (*decoded != fuzz::kUID) {
    wantState = ds::NodeState::Locked;
  }
  if (p->a.identity.GetUID() != uid) Broken("binding", p->a.identity.GetUID());
  if (p->a.identity.GetState() != wantState) Broken("state");
  if (expect != after) Broken("agent.setuid changed the base directory", fuzz::TreeDiff(expect, after));

  Rebind(*p);
  if (p->a.identity.GetUID() != fuzz::kUID || !p->a.identity.ValidActionState(std::string(fuzz::kUID)))
    Broken("not bound again");
  return 0;
}
