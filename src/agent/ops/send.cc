// The last step of every group operation: its result kept until a pass ran
// behind it, then signed and published.
#include <filesystem>
#include <memory>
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

// Signs the result with the token's key and id; false (logged) when it
// cannot be signed.
bool Sign(const SigningToken& token, ds::QCLDeploy& result) {
  if (token.seed.size() != tokens::kSeedSize) {
    log::Error("%s result of QG %d not sent: the signing key has %d bytes, not %d", result.TraceID, result.QCLGroupID,
               token.seed.size(), tokens::kSeedSize);
    return false;
  }
  tokens::SignRecord(token.key, token.id, result);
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
  // One read of the signing token for the whole batch: each result is
  // signed by the token whose subject it goes to.
  const std::shared_ptr<const SigningToken> token = a.identity.Token();
  const qnats::SubjectGenerator* sgen = token->subjects.get();
  for (deploy::unsentResult& u : a.deps.unsentResults) {
    RemoveDir(u);
    if (!Sign(*token, u.result)) continue;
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
