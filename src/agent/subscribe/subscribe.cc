// The version check against the controller and the agent's subscriptions.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/subscribe/handlers.h"
#include "agent/subscribe/subscribe.h"
#include "args/accessors.h"
#include "ds/certificate.h"
#include "ds/deploy.h"
#include "ds/request.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "qnats/subject.h"
#include "qnats/typed.h"

namespace quorel::agent {
namespace {

constexpr std::string_view kVersion = "7.6.0";

template <class T>
struct IsRef : std::false_type {};
template <class E>
struct IsRef<std::unique_ptr<E>> : std::true_type {};

// Registers one row: the seam's handler when its slot is set, else the
// agent's own. A reference that came out null is dropped before either.
template <class T>
void addRow(qnats::SubscriptionSet& set, const std::string& subject, const qnats::PayloadHandler<T>* seam,
            qnats::PayloadHandler<T> own) {
  qnats::PayloadHandler<T> h = seam && *seam ? *seam : std::move(own);
  if constexpr (IsRef<T>::value) {
    h = [inner = std::move(h)](const std::string& s, const std::string& r, T v) {
      if (!v) {
        log::Debug("no record on subject %s, nothing to do", s);
        return;
      }
      inner(s, r, std::move(v));
    };
  }
  qnats::AddPayload<T>(set, subject, std::move(h));
}

// A subject whose handler is not part of this program yet: the message is
// logged and gets no reply.
template <class T>
qnats::PayloadHandler<T> unhandled() {
  return [](const std::string& s, const std::string&, T) { log::Error("no handler for subject %s", s); };
}

}  // namespace

std::string AgentNamePart(uint64_t tokenID) { return Sprintf("%d-%s", tokenID, args::GetAgentName()); }

Result<SubscriptionPass> Agent::makeSubscriptions(qnats::NatsHelper& conn, uint64_t tokenID) {
  auto gen = qnats::New("agent", AgentNamePart(tokenID));
  if (!gen) return Fail(gen.error());
  auto g = std::make_shared<qnats::Subject>(std::move(*gen));
  const SubscriptionHandlers* seams = handlerSeams.get();
  auto slot = [&](auto member) { return seams ? &(seams->*member) : nullptr; };
  using S = SubscriptionHandlers;
  using DeployRef = std::unique_ptr<ds::QCLDeploy>;
  using InvRef = std::unique_ptr<ds::Invalidation>;
  using ACMERef = std::unique_ptr<ds::ACMEChallengeSolution>;

  qnats::SubscriptionSet set{&conn, {}, {}};
  addRow<DeployRef>(set, g->AgentDeploy(), slot(&S::deploy), unhandled<DeployRef>());
  addRow<DeployRef>(set, g->AgentUndeploy(), slot(&S::undeploy), unhandled<DeployRef>());
  addRow<DeployRef>(set, g->AgentReload(), slot(&S::reload), unhandled<DeployRef>());
  if (!set.err) {
    qnats::NoPayloadHandler own = [](const std::string& s, const std::string&) {
      log::Error("no handler for subject %s", s);
    };
    qnats::AddNoPayload(set, g->AgentHeartbeat(), seams && seams->heartbeat ? seams->heartbeat : own);
  }
  addRow<ds::QCLGroupTrace>(set, g->AgentValidate(), slot(&S::validate), unhandled<ds::QCLGroupTrace>());
  addRow<std::string>(set, g->AgentDebug(), slot(&S::debug), unhandled<std::string>());
  addRow<std::string>(set, g->AgentFeatures(), slot(&S::features), unhandled<std::string>());
  addRow<std::string>(set, g->AgentQuit(), slot(&S::quit), unhandled<std::string>());
  addRow<std::unique_ptr<ds::Command>>(set, g->AgentCommand(), slot(&S::command),
                                       unhandled<std::unique_ptr<ds::Command>>());
  addRow<std::string>(set, g->AgentSetUID(), slot(&S::setUID),
                      [this](const std::string&, const std::string&, std::string uid) { setUID(uid); });
  addRow<InvRef>(set, g->AgentBasicInvalidation(), slot(&S::basicInvalidation), unhandled<InvRef>());
  addRow<InvRef>(set, g->AgentInvalidation(), slot(&S::invalidation), unhandled<InvRef>());
  addRow<std::vector<ds::Config>>(
      set, g->AgentConfigure(), slot(&S::configure),
      [this](const std::string& s, const std::string& r, std::vector<ds::Config> c) { Configure(s, r, std::move(c)); });
  addRow<ds::CertificateTLS>(
      set, g->AgentBaseURLCertificate(), slot(&S::baseURLCertificate),
      [this](const std::string& s, const std::string& r, ds::CertificateTLS c) { TLSBaseURLEntry(s, r, c); });
  addRow<std::unique_ptr<bool>>(set, g->AgentMaintenance(), slot(&S::maintenance),
                                unhandled<std::unique_ptr<bool>>());
  addRow<std::string>(set, g->AgentCPU(), slot(&S::cpu), unhandled<std::string>());
  addRow<std::string>(set, g->AgentMem(), slot(&S::mem), unhandled<std::string>());
  addRow<std::string>(set, g->AgentNet(), slot(&S::net), unhandled<std::string>());
  addRow<ACMERef>(set, g->AcmeDeploySolution(), slot(&S::acmeDeploy), unhandled<ACMERef>());
  addRow<ACMERef>(set, g->AcmeUndeploySolution(), slot(&S::acmeUndeploy), unhandled<ACMERef>());
  addRow<ds::NATSHTTPRequest>(set, g->AgentHTTPRequest(), slot(&S::httpRequest),
                              unhandled<ds::NATSHTTPRequest>());
  addRow<std::unique_ptr<std::vector<int64_t>>>(set, g->AgentCleanStaleQGs(), slot(&S::cleanStaleQGs),
                                                unhandled<std::unique_ptr<std::vector<int64_t>>>());

  if (set.err) {
    // Nothing of a failed pass stays active.
    for (auto& s : set.subs) (void)s->Unsubscribe();
    return Fail(set.err);
  }
  return SubscriptionPass{std::move(g), std::move(set.subs)};
}

Error Agent::Subscribe() {
  auto conn = NC();
  if (!conn) return Error();
  std::lock_guard<std::mutex> l(subsMutex);
  auto pass = makeSubscriptions(*conn, GetPrivateTokenID());
  if (!pass) return pass.error();
  SetSgen(std::move(pass->sgen));
  subs = std::move(pass->subs);
  return Error();
}

void Agent::Unsubscribe() {
  std::lock_guard<std::mutex> l(subsMutex);
  unsubscribeAll(subs);
}

void Agent::unsubscribeAll(const std::vector<std::shared_ptr<qnats::Subscription>>& set) {
  for (const auto& s : set) {
    log::Debug("unsubscribing from nats subj: %s", s->Subject());
    if (Error e = s->Unsubscribe()) log::Error("failed to unsubscribe to %s: %v", s->Subject(), e);
  }
}

Error Agent::changeToken(std::vector<uint8_t> key, uint64_t id) {
  std::lock_guard<std::mutex> l(subsMutex);
  auto conn = NC();
  if (!conn || !GetCorehubVerified()) {
    // Not subscribed yet: the version check subscribes under the new id.
    if (!SetPrivateKeyAndID(std::move(key), id)) return Error::New("signing key refused");
    return Error();
  }
  // The new set first: should it fail, the agent keeps answering under its
  // previous name with its previous key.
  auto pass = makeSubscriptions(*conn, id);
  if (!pass) return pass.error();
  if (!SetPrivateKeyAndID(std::move(key), id)) {
    for (auto& s : pass->subs) (void)s->Unsubscribe();
    return Error::New("signing key refused");
  }
  SetSgen(std::move(pass->sgen));
  std::vector<std::shared_ptr<qnats::Subscription>> old = std::exchange(subs, std::move(pass->subs));
  // The handle of a subscription that is dropped here may be the one whose
  // delivery thread runs this call: its context lives on until the client
  // reports the subscription complete.
  unsubscribeAll(old);
  return Error();
}

void Agent::SendPing() {
  if (GetCorehubVerified()) return;
  auto conn = NC();
  if (!conn) return;
  ds::Message ping;
  ping.Component = ds::ComponentType(std::string(ds::kComponentAgent));
  ping.Version = std::string(kVersion);
  ds::Message answer;
  log::Debug("sending version check to corehub, version: %s", ping.Version);
  auto any = qnats::New("any", "");
  if (!any) {
    log::Error("failed to generate ANY subject %v", any.error());
    return;
  }
  const std::string inbox = qnats::ReplyAddress{"agent"}.Generate("");
  if (Error e = conn->Request(any->AnyPing(), ping, &answer, inbox, args::GetNatsTimeout())) {
    log::Warning("version check failed (corehub not updated or not running?): %v", e);
    return;
  }
  log::Info("version valid: %v Corehub version: %s", answer.Valid, answer.Version);
  if (!answer.Valid) {
    log::Warning("version check failed: agent version %s incompatible with Corehub version %s", kVersion,
                 answer.Version);
    return;
  }
  if (Error e = Subscribe()) {
    log::Error("nats subscribe failed: %v", e);
    return;
  }
  SetCorehubVerified(true);
  log::Info("version check passed: agent %s compatible with Corehub %s", kVersion, answer.Version);
  SendHeartbeat();
}

}  // namespace quorel::agent
