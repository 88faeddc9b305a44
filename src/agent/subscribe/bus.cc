// The bus connection and the subscription set.
#include "agent/subscribe/bus.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/subscribe/handlers.h"
#include "args/accessors.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "qnats/options.h"
#include "qnats/subject.h"
#include "qnats/typed.h"
#include "qnats/wrapper.h"

namespace quorel::agent {
namespace {

// Registers one row with its handler. A reference that came out null is
// dropped before it.
template <class Body>
void addRow(qnats::SubscriptionSet& set, const std::string& subject, qnats::PayloadHandler<Body> h) {
  // The body kind is known at compile time, so each row instantiates just one kind of
  // registration. A row without a body still has a three-argument handler, which gets a
  // default-constructed Body.
  if constexpr (subscription::KindOf<Body>() == subscription::BodyKind::kNone) {
    qnats::AddNoPayload(set, subject,
                        [h = std::move(h)](const std::string& s, const std::string& r) { h(s, r, Body{}); });
  } else {
    if constexpr (subscription::KindOf<Body>() == subscription::BodyKind::kRef) {
      // The capture takes the old handler before h is assigned, so the wrapper holds the original
      // and does not call itself.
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

// The servers of the nats-server option, as they stand at each dial.
class NatsDialer final : public subscribe::Dialer {
 public:
  Result<std::shared_ptr<qnats::NatsHelper>> Dial(const qnats::Options& opts) override {
    auto c = qnats::Connect(args::GetNatsServer(), opts);
    if (!c) return Fail(c.error());
    return std::shared_ptr<qnats::NatsHelper>(std::move(*c));
  }
};

}  // namespace

namespace subscribe {

Bus::Bus() : dialer_(std::make_shared<NatsDialer>()) {}
Bus::~Bus() = default;

void Bus::SetOptions(std::vector<qnats::Option> opts) {
  natsOpts_ = std::make_shared<const qnats::Options>(std::move(opts));
}

void Bus::SetDialer(std::shared_ptr<Dialer> dialer) { dialer_ = std::move(dialer); }

void Bus::SetHandlers(std::shared_ptr<SubscriptionHandlers> handlers) { handlers_ = std::move(handlers); }

bool Bus::IsConnected() const {
  // One load serves both tests: a Connect on another thread may replace or clear the facade
  // between them, and the local pointer keeps this one alive.
  auto nc = Connection();
  return nc && nc->IsConnected();
}

Error Bus::Connect() {
  // The old client is closed before the dial, but stays stored until the dial ends, so
  // Connection() can return a closed facade meanwhile.
  if (auto old = Connection()) old->Close();
  static const qnats::Options kNone;
  auto c = dialer_->Dial(natsOpts_ ? *natsOpts_ : kNone);
  if (!c) {
    // Without this the closed client would stay stored and be handed out by Connection().
    SetConnection(nullptr);
    return c.error();
  }
  // Only the facade changes here. subs_ still holds the subscriptions made on the earlier
  // connection until the caller runs MakeSubscriptions and Store.
  SetConnection(*c);
  return {};
}

Result<std::vector<std::shared_ptr<qnats::Subscription>>> Bus::MakeSubscriptions(
    qnats::NatsHelper& conn, const qnats::SubjectGenerator& subjects, std::shared_ptr<SubscriptionHandlers> own) {
  // No handlers set: the agent's own.
  const std::shared_ptr<SubscriptionHandlers> h = handlers_ ? handlers_ : std::move(own);
  using subscription::NoBody;
  using subscription::Ref;

  qnats::SubscriptionSet set{&conn, {}, {}};
// Each row's lambda copies the shared pointer h, so the handlers live as long as any callback that
// uses them.
#define QUOREL_SUBSCRIPTION_ADD(slot, builder, body, call)                                    \
  addRow<body>(set, subjects.builder(),                                                       \
               [h](const std::string& s, const std::string& r, body v) { h->slot(s, r, std::move(v)); });
  QUOREL_AGENT_SUBSCRIPTIONS(QUOREL_SUBSCRIPTION_ADD)
#undef QUOREL_SUBSCRIPTION_ADD

  if (set.err) {
    // Nothing of a failed pass stays active.
    for (auto& s : set.subs) (void)s->Unsubscribe();
    // The caller gets the registration error; errors from undoing the pass are dropped.
    return Fail(set.err);
  }
  return std::move(set.subs);
}

std::vector<std::shared_ptr<qnats::Subscription>> Bus::Store(std::vector<std::shared_ptr<qnats::Subscription>> subs) {
  // The new pass is already active here, so a caller that unsubscribes the returned set afterwards
  // leaves no gap in between.
  return std::exchange(subs_, std::move(subs));
}

void Bus::Unsubscribe() {
  MutexLock l(subsMutex_);
  // The lock is held for the whole loop, so no Store can swap the set midway. Subscribed() stays
  // true afterwards, as subs_ is not emptied.
  UnsubscribeAll(subs_);
}

// Touches no member and takes no lock, so it also works on a set that Store has handed back.
void Bus::UnsubscribeAll(const std::vector<std::shared_ptr<qnats::Subscription>>& set) {
  for (const auto& s : set) {
    log::Debug("unsubscribing from nats subj: %s", s->Subject());
    if (Error e = s->Unsubscribe()) log::Error("failed to unsubscribe to %s: %v", s->Subject(), e);
  }
}

std::vector<std::shared_ptr<qnats::Subscription>> Bus::SubscriptionsForTest() const {
  MutexLock l(subsMutex_);
  return subs_;
}

}  // namespace subscribe
}  // namespace quorel::agent
