// Fuzz target: the body of an ACME answer order on the bus, through the
// agent's typed subscription to its handler. The first byte picks the
// subject (even: acmesolution.deploy, odd: acmesolution.undeploy), the
// rest is the body.
//
// Invariants: a body that does not decode, or decodes to null, gets no
// reply and a log line, and changes nothing. A record gets exactly one
// reply, on the reply subject: empty when it was carried out, else the
// error's text. A token of fewer than 21 letters, digits, "-" or "_" (or
// any other character) is refused with "invalid ACME token" and changes
// nothing. A deploy that succeeded leaves exactly the answer file, holding
// the answer text; an undeploy that succeeded leaves no answer file; either
// way nothing else below the base directory changes and nothing is written
// beside it. The answer file is removed after each input, so the base
// directory returns to its state before.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/deploy/deploy.h"
#include "ds/request.h"
#include "fuzz/agent_peer.h"
#include "qnats/payload.h"

namespace {

using namespace quorel;
using fuzz::Broken;

bool ValidToken(const std::string& t) {
  if (t.size() < 21) return false;
  for (unsigned char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::AgentPeer* p = [] {
    auto* peer = new fuzz::AgentPeer();
    std::filesystem::create_directories(peer->a.baseDir + "/" + std::string(agent::deploy::kAcmeChallengeDir));
    return peer;
  }();
  static const std::string dir = p->a.baseDir + "/" + std::string(agent::deploy::kAcmeChallengeDir);
  if (size == 0) return 0;
  const bool undeploy = data[0] & 1;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string subject = undeploy ? p->a.identity.Subjects()->AcmeUndeploySolution() : p->a.identity.Subjects()->AcmeDeploySolution();
  const std::string reply = "_INBOX.acme.1";

  // What the handler is handed, as the subscription decodes it.
  auto decoded = qnats::decodePayload<std::unique_ptr<ds::ACMEChallengeSolution>>(body);
  const bool record = decoded && *decoded;
  const bool valid = record && ValidToken((*decoded)->Name);
  const std::string target = valid ? dir + "/" + (*decoded)->Name : std::string();
  // An undeploy finds an answer to remove, unless its name is too long for
  // a file.
  const bool placed = undeploy && valid && (*decoded)->Name.size() <= 255;
  if (placed && file::Create(target, "old answer")) Broken("answer file set-up", target);

  p->BeginInput();
  const fuzz::Tree before = fuzz::ReadTree(p->a.baseDir);
  if (!p->bus->Deliver(subject, reply, body)) Broken("not subscribed", subject);
  const std::vector<qnats::Msg> out = p->bus->TakePublished();
  fuzz::Tree after = fuzz::ReadTree(p->a.baseDir);
  p->CheckRoot();

  if (!record) {
    if (!out.empty()) Broken("reply to a body without a record", out[0].Data);
    if (!decoded && !p->Logged("could not unmarshal JSON")) Broken("undecodable body not logged");
    if (decoded && !p->Logged("no record on subject")) Broken("null body not logged");
    if (before != after) Broken("a body without a record changed the base directory", fuzz::TreeDiff(before, after));
    return 0;
  }
  if (out.size() != 1) Broken("not exactly one reply", std::to_string(out.size()));
  if (out[0].Subject != reply || !out[0].Reply.empty()) Broken("reply on the wrong subject", out[0].Subject);
  const std::string& text = out[0].Data;

  if (!valid) {
    if (text != "invalid ACME token") Broken("invalid token not refused", text);
    if (before != after) Broken("a refused answer changed the base directory", fuzz::TreeDiff(before, after));
    return 0;
  }
  const std::string rel = target.substr(p->a.baseDir.size());
  fuzz::Tree expect = before;
  if (undeploy && !placed) {
    if (!text.empty() && !text.starts_with("could not remove ACME challenge solution file '" + target + "': ")) {
      Broken("unexpected undeploy failure", text);
    }
  } else if (undeploy) {
    if (!text.empty()) Broken("undeploy of an existing answer failed", text);
    expect.erase(rel);
  } else if (text.empty()) {
    auto it = after.find(rel);
    if (it == after.end()) Broken("deployed answer missing", target);
    // The entry is the mode, a blank and the content.
    if (it->second.substr(it->second.find(' ') + 1) != (*decoded)->Solution) {
      Broken("deployed answer does not hold the answer text", target);
    }
    expect[rel] = it->second;
  } else if (!text.starts_with("could not create ACME challenge solution file '" + target + "': ")) {
    Broken("unexpected deploy failure", text);
  }
  if (expect != after) Broken("the answer changed more than its file", fuzz::TreeDiff(expect, after));

  // Back to the state before.
  std::error_code ec;
  std::filesystem::remove(target, ec);
  if (fuzz::ReadTree(p->a.baseDir) != (undeploy ? expect : before)) Broken("answer not removed", target);
  return 0;
}
