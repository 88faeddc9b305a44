// The version check against the controller and the agent's subscriptions.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/subscribe/bus.h"
#include "agent/subscribe/handlers.h"
#include "agent/version.h"
#include "args/accessors.h"
#include "ds/certificate.h"
#include "ds/deploy.h"
#include "ds/request.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "qnats/subject.h"

namespace quorel::agent {

#define QUOREL_SUBSCRIPTION_OWN(slot, builder, body, call)                                          \
  void AgentHandlers::slot([[maybe_unused]] const std::string& s, [[maybe_unused]] const std::string& r, \
                           [[maybe_unused]] body v) {                                                \
    agent_.call;                                                                                     \
  }
QUOREL_AGENT_SUBSCRIPTIONS(QUOREL_SUBSCRIPTION_OWN)
#undef QUOREL_SUBSCRIPTION_OWN

Error Agent::Subscribe() {
  auto conn = bus.Connection();
  if (!conn) return Error();
  MutexLock l(bus.SubsMutex());
  const uint64_t id = identity.GetPrivateTokenID();
  auto subjects = AgentSubjects(id);
  if (!subjects) return subjects.error();
  auto subs = bus.MakeSubscriptions(*conn, **subjects, std::make_shared<AgentHandlers>(*this));
  if (!subs) return subs.error();
  // Only a token change stores another token, and it takes the same lock.
  (void)identity.SetSubjects(id, *subjects);
  bus.Store(std::move(*subs));
  return Error();
}

Error Agent::changeToken(std::vector<uint8_t> key, uint64_t id) {
  MutexLock l(bus.SubsMutex());
  auto conn = bus.Connection();
  if (!conn || !bus.Subscribed()) {
    // Not subscribed yet: the version check subscribes under the new id
    // and adds its subjects; until then nothing is sent.
    if (!identity.SetToken(std::move(key), id, nullptr)) return Error::New("signing key refused");
    return Error();
  }
  auto subjects = AgentSubjects(id);
  if (!subjects) return subjects.error();
  // The new set first: should it fail, the agent keeps answering under its
  // previous name with its previous key. Until the token is stored, a
  // request that comes on the new set is answered under the previous
  // token, on its subjects and with its key; once it is, a request still
  // on the previous set is answered under the new one. Each record is
  // signed by the token its subject names either way.
  auto subs = bus.MakeSubscriptions(*conn, **subjects, std::make_shared<AgentHandlers>(*this));
  if (!subs) return subs.error();
  if (!identity.SetToken(std::move(key), id, *subjects)) {
    for (auto& s : *subs) (void)s->Unsubscribe();
    return Error::New("signing key refused");
  }
  std::vector<std::shared_ptr<qnats::Subscription>> old = bus.Store(std::move(*subs));
  // The handle of a subscription that is dropped here may be the one whose
  // delivery thread runs this call: its context lives on until the client
  // reports the subscription complete.
  subscribe::Bus::UnsubscribeAll(old);
  return Error();
}

void Agent::SendPing() {
  if (identity.GetCorehubVerified()) return;
  auto conn = bus.Connection();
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
  identity.SetCorehubVerified(true);
  log::Info("version check passed: agent %s compatible with Corehub %s", kAgentVersion, answer.Version);
  SendHeartbeat();
}

}  // namespace quorel::agent
