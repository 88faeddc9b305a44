// The version check against the controller and the agent's subscriptions.
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/subscribe/handlers.h"
#include "agent/subscribe/subscribe.h"
#include "agent/version.h"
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

  // The handlers of text bodies share one shape.
  auto text = [this](void (Agent::*h)(const std::string&, const std::string&, std::string)) {
    return qnats::PayloadHandler<std::string>(
        [this, h](const std::string& s, const std::string& r, std::string t) { (this->*h)(s, r, std::move(t)); });
  };

  qnats::SubscriptionSet set{&conn, {}, {}};
  addRow<DeployRef>(set, g->AgentDeploy(), slot(&S::deploy),
                    [this](const std::string& s, const std::string& r, DeployRef d) { Deploy(s, r, std::move(d)); });
  addRow<DeployRef>(set, g->AgentUndeploy(), slot(&S::undeploy),
                    [this](const std::string& s, const std::string& r, DeployRef d) { Undeploy(s, r, std::move(d)); });
  addRow<DeployRef>(set, g->AgentReload(), slot(&S::reload),
                    [this](const std::string& s, const std::string& r, DeployRef d) { Reload(s, r, std::move(d)); });
  if (!set.err) {
    qnats::NoPayloadHandler own = [this](const std::string& s, const std::string& r) { Heartbeat(s, r); };
    qnats::AddNoPayload(set, g->AgentHeartbeat(), seams && seams->heartbeat ? seams->heartbeat : own);
  }
  // By value: a body null is the zero record, whose validation fails, and
  // the controller gets that error instead of waiting for no reply.
  addRow<ds::QCLGroupTrace>(set, g->AgentValidate(), slot(&S::validate),
                            [this](const std::string& s, const std::string& r, ds::QCLGroupTrace t) {
                              Validate(s, r, std::make_unique<ds::QCLGroupTrace>(std::move(t)));
                            });
  addRow<std::string>(set, g->AgentDebug(), slot(&S::debug), text(&Agent::Debug));
  addRow<std::string>(set, g->AgentFeatures(), slot(&S::features), text(&Agent::Features));
  addRow<std::string>(set, g->AgentQuit(), slot(&S::quit), text(&Agent::Quit));
  using CmdRef = std::unique_ptr<ds::Command>;
  addRow<CmdRef>(set, g->AgentCommand(), slot(&S::command),
                 [this](const std::string& s, const std::string& r, CmdRef c) { QadmCommand(s, r, std::move(c)); });
  addRow<std::string>(set, g->AgentSetUID(), slot(&S::setUID),
                      [this](const std::string&, const std::string&, std::string uid) { setUID(uid); });
  addRow<InvRef>(set, g->AgentBasicInvalidation(), slot(&S::basicInvalidation),
                 [this](const std::string& s, const std::string& r, InvRef inv) { BasicInvalidation(s, r, *inv); });
  addRow<InvRef>(set, g->AgentInvalidation(), slot(&S::invalidation),
                 [this](const std::string& s, const std::string& r, InvRef inv) { Invalidation(s, r, *inv); });
  addRow<std::vector<ds::Config>>(
      set, g->AgentConfigure(), slot(&S::configure),
      [this](const std::string& s, const std::string& r, std::vector<ds::Config> c) { Configure(s, r, std::move(c)); });
  addRow<ds::CertificateTLS>(
      set, g->AgentBaseURLCertificate(), slot(&S::baseURLCertificate),
      [this](const std::string& s, const std::string& r, ds::CertificateTLS c) { TLSBaseURLEntry(s, r, c); });
  using FlagRef = std::unique_ptr<bool>;
  addRow<FlagRef>(set, g->AgentMaintenance(), slot(&S::maintenance),
                  [this](const std::string& s, const std::string& r, FlagRef on) {
                    SetMaintenance(s, r, std::move(on));
                  });
  addRow<std::string>(set, g->AgentCPU(), slot(&S::cpu), text(&Agent::CPUHandler));
  addRow<std::string>(set, g->AgentMem(), slot(&S::mem), text(&Agent::MemoryHandler));
  addRow<std::string>(set, g->AgentNet(), slot(&S::net), text(&Agent::NetHandler));
  addRow<ACMERef>(set, g->AcmeDeploySolution(), slot(&S::acmeDeploy),
                  [this](const std::string& s, const std::string& r, ACMERef a) {
                    ACMESolutionDeployer(s, r, std::move(a));
                  });
  addRow<ACMERef>(set, g->AcmeUndeploySolution(), slot(&S::acmeUndeploy),
                  [this](const std::string& s, const std::string& r, ACMERef a) {
                    ACMESolutionUndeployer(s, r, std::move(a));
                  });
  addRow<ds::NATSHTTPRequest>(
      set, g->AgentHTTPRequest(), slot(&S::httpRequest),
      [this](const std::string& s, const std::string& r, ds::NATSHTTPRequest h) { HTTPClient(s, r, std::move(h)); });
  using IDsRef = std::unique_ptr<std::vector<int64_t>>;
  addRow<IDsRef>(set, g->AgentCleanStaleQGs(), slot(&S::cleanStaleQGs),
                 [this](const std::string& s, const std::string& r, IDsRef ids) {
                   CleanStaleQGs(s, r, std::move(ids));
                 });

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
  ping.Version = std::string(kAgentVersion);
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
    log::Warning("version check failed: agent version %s incompatible with Corehub version %s", kAgentVersion,
                 answer.Version);
    return;
  }
  if (Error e = Subscribe()) {
    log::Error("nats subscribe failed: %v", e);
    return;
  }
  SetCorehubVerified(true);
  log::Info("version check passed: agent %s compatible with Corehub %s", kAgentVersion, answer.Version);
  SendHeartbeat();
}

}  // namespace quorel::agent
