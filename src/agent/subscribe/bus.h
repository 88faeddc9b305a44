// Bus, the agent's connection to the bus and its subscriptions.
//
// It keeps the bus facade (none until the first connect, replaced by each
// connect), the subscriptions of the request subjects in registration
// order, the client options the connect uses, and the two seams of the
// bus: the dial of the connect (Dialer) and the handling of the request
// subjects (SubscriptionHandlers, subscribe/handlers.h). The options and
// seams are set at set-up, before any other thread exists, and read without
// a lock afterwards. The subjects the agent publishes on belong to its
// signing token (agent/identity.h), not to the bus: a record takes them
// with the key that signs it.
//
// Locks: the facade is an atomic, replaced whole. subsMutex_ guards the
// subscription set; it serialises Subscribe, Unsubscribe and a
// re-subscription under a new token, and is held by nothing else. While
// the agent holds it (through SubsMutex), it reads or stores the signing
// token, so that the token and the subscriptions change together:
//   subsMutex_ -> identity's token lock (agent/identity.h)
// No other lock of the agent is held while it is taken.
//
//   subscribe::Bus bus;
//   bus.SetOptions(std::move(opts.Opts));
//   if (Error e = bus.Connect()) ...;        // retried by the main loop
//   MutexLock l(bus.SubsMutex());
//   auto subs = bus.MakeSubscriptions(*bus.Connection(), *subjects, own);
//   if (subs) subscribe::Bus::UnsubscribeAll(bus.Store(std::move(*subs)));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "core/thread_annotations.h"

namespace quorel::qnats {
class NatsHelper;
class SubjectGenerator;
struct Option;
class Subscription;
}  // namespace quorel::qnats

namespace quorel::agent {

class SubscriptionHandlers;

namespace subscribe {

// The dial of the connect: a new client connected with the given options.
// Unless one is set, the servers of the nats-server option are dialled.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // The connected client, or the client's error.
  virtual Result<std::shared_ptr<qnats::NatsHelper>> Dial(const std::vector<qnats::Option>& opts) = 0;
};

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // ---- set-up ----

  // The client options of every connect.
  void SetOptions(std::vector<qnats::Option> opts);
  // The dial in place of nats-server's (tests).
  void SetDialer(std::shared_ptr<Dialer> dialer);
  // The handling of every request subject in place of the agent's own
  // (tests); none leaves the agent's own.
  void SetHandlers(std::shared_ptr<SubscriptionHandlers> handlers);

  // ---- the connection ----

  // The bus facade: none until set; replaced whole.
  std::shared_ptr<qnats::NatsHelper> Connection() const { return nc_.load(); }
  void SetConnection(std::shared_ptr<qnats::NatsHelper> h) { nc_.store(std::move(h)); }
  // A facade is stored and its client is connected.
  bool IsConnected() const;
  // Closes a bus connection that exists, dials with the options and stores
  // the facade; on a failure clears it and returns the client's error. Only
  // the connect loop of the main loop calls it.
  Error Connect();

  // ---- the subscription set ----

  // The lock of the set, for the agent's passes that read or change its
  // identity in the same hold.
  Mutex& SubsMutex() RETURN_CAPABILITY(subsMutex_) { return subsMutex_; }
  // One subscription pass on conn under the given subjects (the agent's
  // name part): every row of the table, handled by the handlers set at
  // set-up or else by own, in registration order; or the first error with
  // nothing of the pass left active.
  Result<std::vector<std::shared_ptr<qnats::Subscription>>> MakeSubscriptions(
      qnats::NatsHelper& conn, const qnats::SubjectGenerator& subjects, std::shared_ptr<SubscriptionHandlers> own)
      REQUIRES(subsMutex_);
  // Stores the pass's subscriptions and returns the set they replace, still
  // subscribed.
  std::vector<std::shared_ptr<qnats::Subscription>> Store(std::vector<std::shared_ptr<qnats::Subscription>> subs)
      REQUIRES(subsMutex_);
  // Whether a pass was stored: the agent answers on subjects of its own.
  bool Subscribed() const REQUIRES(subsMutex_) { return !subs_.empty(); }
  // Unsubscribes every stored subscription (errors are logged, the loop
  // goes on); the stored set itself stays until the next Store.
  void Unsubscribe() EXCLUDES(subsMutex_);
  // Unsubscribes each of set, logging each step and each error.
  static void UnsubscribeAll(const std::vector<std::shared_ptr<qnats::Subscription>>& set);

  std::vector<std::shared_ptr<qnats::Subscription>> SubscriptionsForTest() const EXCLUDES(subsMutex_);

 private:
  // Bus facade: none until the first connect; a failed connect clears it.
  std::atomic<std::shared_ptr<qnats::NatsHelper>> nc_;

  mutable Mutex subsMutex_;
  // The subscriptions of the request subjects, in registration order.
  std::vector<std::shared_ptr<qnats::Subscription>> subs_ GUARDED_BY(subsMutex_);

  // Set-up: the client options, the dial and the handlers (none: the
  // agent's own).
  std::shared_ptr<const std::vector<qnats::Option>> natsOpts_;
  std::shared_ptr<Dialer> dialer_;
  std::shared_ptr<SubscriptionHandlers> handlers_;
};

}  // namespace subscribe
}  // namespace quorel::agent
