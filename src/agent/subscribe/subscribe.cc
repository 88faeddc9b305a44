// The version check against the controller and the agent's subscriptions.
#include <memory>
#include <mutex>
#include <string>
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

// Registers one row: the seam's handler when its slot is set, else the
// agent's own. A reference that came out null is dropped before either.
template <class Body>
void addRow(qnats::SubscriptionSet& set, const std::string& subject, const subscription::Slot<Body>& seam,
            qnats::PayloadHandler<Body> own) {
  if constexpr (subscription::KindOf<Body>() == subscription::BodyKind::kNone) {
    qnats::NoPayloadHandler h =
        seam ? seam : [own = std::move(own)](const std::string& s, const std::string& r) { own(s, r, Body{}); };
    qnats::AddNoPayload(set, subject, std::move(h));
  } else {
    qnats::PayloadHandler<Body> h = seam ? seam : std::move(own);
    if constexpr (subscription::KindOf<Body>() == subscription::BodyKind::kRef) {
      h = [inner = std::move(h)](const std::string& s, const std::string& r, Body v) {
        if (!v) {
          log::Debug("no record on subject %s, nothing to do", s);
          return;
        }
        inner(s, r, std::move(v));
      };
    }
    qnats::AddPayload<Body>(set, subject, std::move(h));
  }
}

}  // namespace

std::string AgentNamePart(uint64_t tokenID) { return Sprintf("%d-%s", tokenID, args::GetAgentName()); }

Result<SubscriptionPass> Agent::makeSubscriptions(qnats::NatsHelper& conn, uint64_t tokenID) {
  auto gen = qnats::New("agent", AgentNamePart(tokenID));
  if (!gen) return Fail(gen.error());
  auto g = std::make_shared<qnats::Subject>(std::move(*gen));
  // No seams: every slot unset, the agent's own handlers.
  const SubscriptionHandlers none;
  const SubscriptionHandlers& seams = handlerSeams ? *handlerSeams : none;
  using subscription::NoBody;
  using subscription::Ref;

  qnats::SubscriptionSet set{&conn, {}, {}};
#define QUOREL_SUBSCRIPTION_ADD(slot, builder, body, call)                                          \
  addRow<body>(set, g->builder(), seams.slot,                                                       \
               [this]([[maybe_unused]] const std::string& s, [[maybe_unused]] const std::string& r, \
                      [[maybe_unused]] body v) { call; });
  QUOREL_AGENT_SUBSCRIPTIONS(QUOREL_SUBSCRIPTION_ADD)
#undef QUOREL_SUBSCRIPTION_ADD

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
