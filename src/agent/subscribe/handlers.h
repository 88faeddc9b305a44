// The agent's request subjects: one table, QUOREL_AGENT_SUBSCRIPTIONS, that
// the registration, the handlers, the count and the tests all read. Adding a
// subscription is one row.
//
// A row is X(slot, builder, body, call):
//   slot     the method of SubscriptionHandlers that handles it;
//   builder  the qnats::SubjectGenerator builder of its subject;
//   body     the kind the body is decoded into: Ref<T> is a record that may
//            be null, any other type is a value, NoBody takes no body;
//   call     the agent's own handling, an expression in this Agent of the
//            subject s, the reply subject r and the decoded body v.
//
// Subscribe registers the rows in their order under the agent's subject
// prefix (v1.agent.<token id>-<agent name>), each handled by the method of
// its slot. The agent's own handlers are AgentHandlers, which make each
// row's call; handlers set on the bus at set-up (subscribe::Bus::SetHandlers)
// take the place of the agent's own on every subject: tests set them to
// watch what reaches a subject, and a handling that lives elsewhere can be
// plugged in the same way.
//
//   class Watch : public SubscriptionHandlers { ... one method per row ... };
//   agent.bus.SetHandlers(std::make_shared<Watch>());
//   agent.Subscribe();
//
// A Ref body reaches its handler only when it holds a record: a body that
// is the JSON literal null is dropped with a debug line and gets no reply,
// whatever handlers are set. A value body that is null is the zero value,
// and its handler gets it (a validation then fails, and the controller
// gets that error instead of waiting for no reply).
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ds/certificate.h"
#include "ds/deploy.h"
#include "ds/request.h"

// clang-format off
#define QUOREL_AGENT_SUBSCRIPTIONS(X) \
  X(deploy, AgentDeploy, Ref<ds::QCLDeploy>, Deploy(s, r, std::move(v))) \
  X(undeploy, AgentUndeploy, Ref<ds::QCLDeploy>, Undeploy(s, r, std::move(v))) \
  X(reload, AgentReload, Ref<ds::QCLDeploy>, Reload(s, r, std::move(v))) \
  X(heartbeat, AgentHeartbeat, NoBody, Heartbeat(s, r)) \
  X(validate, AgentValidate, ds::QCLGroupTrace, Validate(s, r, std::make_unique<ds::QCLGroupTrace>(std::move(v)))) \
  X(debug, AgentDebug, std::string, Debug(s, r, std::move(v))) \
  X(features, AgentFeatures, std::string, Features(s, r, std::move(v))) \
  X(quit, AgentQuit, std::string, Quit(s, r, std::move(v))) \
  X(command, AgentCommand, Ref<ds::Command>, QadmCommand(s, r, std::move(v))) \
  X(setUID, AgentSetUID, std::string, setUID(v)) \
  X(basicInvalidation, AgentBasicInvalidation, Ref<ds::Invalidation>, BasicInvalidation(s, r, *v)) \
  X(invalidation, AgentInvalidation, Ref<ds::Invalidation>, Invalidation(s, r, *v)) \
  X(configure, AgentConfigure, std::vector<ds::Config>, Configure(s, r, std::move(v))) \
  X(baseURLCertificate, AgentBaseURLCertificate, ds::CertificateTLS, TLSBaseURLEntry(s, r, v)) \
  X(maintenance, AgentMaintenance, Ref<bool>, SetMaintenance(s, r, std::move(v))) \
  X(cpu, AgentCPU, std::string, CPUHandler(s, r, std::move(v))) \
  X(mem, AgentMem, std::string, MemoryHandler(s, r, std::move(v))) \
  X(net, AgentNet, std::string, NetHandler(s, r, std::move(v))) \
  X(acmeDeploy, AcmeDeploySolution, Ref<ds::ACMEChallengeSolution>, ACMESolutionDeployer(s, r, std::move(v))) \
  X(acmeUndeploy, AcmeUndeploySolution, Ref<ds::ACMEChallengeSolution>, ACMESolutionUndeployer(s, r, std::move(v))) \
  X(httpRequest, AgentHTTPRequest, ds::NATSHTTPRequest, HTTPClient(s, r, std::move(v))) \
  X(cleanStaleQGs, AgentCleanStaleQGs, Ref<std::vector<int64_t>>, CleanStaleQGs(s, r, std::move(v)))
// clang-format on

namespace quorel::agent {

namespace subscription {

// A record that may be null: null is dropped before any handler.
template <class T>
using Ref = std::unique_ptr<T>;
// The body of a subject whose handler does not look at it.
struct NoBody {};

template <class T>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<Ref<T>> : std::true_type {};

enum class BodyKind { kNone, kRef, kValue };

template <class Body>
constexpr BodyKind KindOf() {
  if constexpr (std::is_same_v<Body, NoBody>) return BodyKind::kNone;
  else if constexpr (IsRef<Body>::value) return BodyKind::kRef;
  else return BodyKind::kValue;
}

// What the tests and checks read of a row.
struct Row {
  std::string_view slot;
  BodyKind kind;
};

// The rows in registration order.
inline constexpr Row kRows[] = {
#define QUOREL_SUBSCRIPTION_ROW(slot, builder, body, call) {#slot, KindOf<body>()},
    QUOREL_AGENT_SUBSCRIPTIONS(QUOREL_SUBSCRIPTION_ROW)
#undef QUOREL_SUBSCRIPTION_ROW
};

}  // namespace subscription

class Agent;

// The handling of the request subjects: one method per row of the table,
// named after its slot, given the subject, the reply subject ("" when the
// sender gave none) and the decoded body. Called on the subscription's
// delivery thread.
class SubscriptionHandlers {
 public:
  template <class T>
  using Ref = subscription::Ref<T>;
  using NoBody = subscription::NoBody;

  virtual ~SubscriptionHandlers() = default;

#define QUOREL_SUBSCRIPTION_METHOD(slot, builder, body, call) \
  virtual void slot(const std::string& subject, const std::string& reply, body v) = 0;
  QUOREL_AGENT_SUBSCRIPTIONS(QUOREL_SUBSCRIPTION_METHOD)
#undef QUOREL_SUBSCRIPTION_METHOD
};

// The agent's own handling: each row's call on the agent.
class AgentHandlers final : public SubscriptionHandlers {
 public:
  explicit AgentHandlers(Agent& agent) : agent_(agent) {}

#define QUOREL_SUBSCRIPTION_OWN(slot, builder, body, call) \
  void slot(const std::string& subject, const std::string& reply, body v) override;
  QUOREL_AGENT_SUBSCRIPTIONS(QUOREL_SUBSCRIPTION_OWN)
#undef QUOREL_SUBSCRIPTION_OWN

 private:
  Agent& agent_;
};

// The number of request subjects the agent subscribes.
inline constexpr int kRequestSubjects = static_cast<int>(std::size(subscription::kRows));

}  // namespace quorel::agent
