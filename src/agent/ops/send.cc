// The last step of every group operation: its result kept until a pass ran
// behind it, then signed and published.
#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/ops/ops.h"
#include "core/format.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "qnats/subject.h"
#include "tokens/ed25519.h"
#include "tokens/sign_record.h"

namespace quorel::agent::ops {

void QueueResult(Agent& a, pendingKind kind, ds::QCLDeploy result, std::string removeDir) {
  a.deps.unsentResults.push_back(deploy::unsentResult{kind, std::move(result), std::move(removeDir)});
}

namespace {

// Removes an undeployed group's directory; a failure goes into its result.
void RemoveDir(deploy::unsentResult& u) {
  if (u.removeDir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(u.removeDir, ec);
  if (ec) {
    log::Error("%s failed to remove directory %s: %v", u.result.TraceID, u.removeDir, ec.message());
    u.result.Error = "failed to remove qclgroup from disk." + u.result.Error;
  }
  u.removeDir.clear();
}

// Signs the result; false (logged) when it cannot be signed.
bool Sign(Agent& a, ds::QCLDeploy& result) {
  // The stored key is the 32-byte seed of the signing key.
  const std::vector<uint8_t> key = a.identity.GetPrivateKey();
  const std::string_view seed(reinterpret_cast<const char*>(key.data()),
                              key.size() < tokens::kSeedSize ? key.size() : tokens::kSeedSize);
  auto signer = tokens::PrivateKey::FromSeed(seed);
  if (!signer) {
    log::Error("%s result of QG %d not sent: %v", result.TraceID, result.QCLGroupID, signer.error());
    return false;
  }
  tokens::SignRecord(*signer, a.identity.GetPrivateTokenID(), result);
  if (result.Signature.empty()) {
    log::Error("%s result of QG %d not sent: it could not be signed", result.TraceID, result.QCLGroupID);
    return false;
  }
  return true;
}

}  // namespace

void RemoveGroupDir(Agent& a, int64_t group) {
  for (deploy::unsentResult& u : a.deps.unsentResults) {
    if (u.result.QCLGroupID == group) RemoveDir(u);
  }
}

void SendResults(Agent& a) {
  if (a.deps.unsentResults.empty()) return;
  auto nc = a.bus.Connection();
  auto sgen = a.bus.SubjectBuilder();
  for (deploy::unsentResult& u : a.deps.unsentResults) {
    RemoveDir(u);
    if (!Sign(a, u.result)) continue;
    const bool undeploy = u.kind == pendingKind::Undeploy;
    Error err;
    if (!nc || !sgen) {
      err = Error::New("not connected to NATS");
    } else {
      err = nc->Publish(undeploy ? sgen->AgentUndeployed() : sgen->AgentDeployed(), qnats::Payload(u.result));
    }
    if (!err) continue;
    if (undeploy) log::Error("%s got an error publishing undeployed: %v", u.result.TraceID, err);
    HandleNatsError(err,
                    {u.result.TraceID, undeploy ? "undeployed" : u.kind == pendingKind::Reload ? "reloaded" : "deployed"});
  }
  a.deps.unsentResults.clear();
}

}  // namespace quorel::agent::ops
