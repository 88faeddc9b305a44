// Bus, the agent's connection to the bus and its subscriptions.
//
// It keeps the bus facade (none until the first connect, replaced by each
// connect), the subject builder of the name the agent subscribed under
// (none until the first subscription pass), the subscriptions of the
// request subjects in registration order, the client options the connect
// uses, and the two seams of the bus: the dial of the connect (Dialer) and
// the handling of the request subjects (SubscriptionHandlers,
// subscribe/handlers.h). The options and seams are set at set-up, before
// any other thread exists, and read without a lock afterwards.
//
// Locks: the facade and the builder are atomics, each replaced whole.
// subsMutex_ guards the subscription set; it serialises Subscribe,
// Unsubscribe and a re-subscription under a new token, and is held by
// nothing else. While the agent holds it (through SubsMutex), it reads or
// stores the token id and key and reads the verified flag:
//   subsMutex_ -> identity's corehub-verified and key locks (agent/identity.h)
// No other lock of the agent is held while it is taken.
//
//   subscribe::Bus bus;
//   bus.SetOptions(std::move(opts.Opts));
//   if (Error e = bus.Connect()) ...;        // retried by the main loop
//   MutexLock l(bus.SubsMutex());
//   auto pass = bus.MakeSubscriptions(*bus.Connection(), tokenID, own);
//   if (pass) subscribe::Bus::UnsubscribeAll(bus.Store(std::move(*pass)));
//   bus.Connection()->Publish(bus.SubjectBuilder()->AgentHeartbeatUpdate(), hb);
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

// What one subscription pass made: the subject builder of the name it
// subscribed under and its subscriptions in registration order.
struct SubscriptionPass {
  std::shared_ptr<const qnats::SubjectGenerator> sgen;
  std::vector<std::shared_ptr<qnats::Subscription>> subs;
};

// The name part of the agent's subjects: the token id, "-" and agent-name.
std::string AgentNamePart(uint64_t tokenID);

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

  // The bus facade and the subject builder: none until set; replaced whole.
  std::shared_ptr<qnats::NatsHelper> Connection() const { return nc_.load(); }
  void SetConnection(std::shared_ptr<qnats::NatsHelper> h) { nc_.store(std::move(h)); }
  std::shared_ptr<const qnats::SubjectGenerator> SubjectBuilder() const { return sgen_.load(); }
  void SetSubjectBuilder(std::shared_ptr<const qnats::SubjectGenerator> g) { sgen_.store(std::move(g)); }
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
  // One subscription pass under the given token id on conn: every row of
  // the table, handled by the handlers set at set-up or else by own, or the
  // first error with nothing of the pass left active.
  Result<SubscriptionPass> MakeSubscriptions(qnats::NatsHelper& conn, uint64_t tokenID,
                                             std::shared_ptr<SubscriptionHandlers> own) REQUIRES(subsMutex_);
  // Stores the pass's subject builder and subscriptions and returns the
  // set they replace, still subscribed.
  std::vector<std::shared_ptr<qnats::Subscription>> Store(SubscriptionPass pass) REQUIRES(subsMutex_);
  // Unsubscribes every stored subscription (errors are logged, the loop
  // goes on); the stored set itself stays until the next Store.
  void Unsubscribe() EXCLUDES(subsMutex_);
  // Unsubscribes each of set, logging each step and each error.
  static void UnsubscribeAll(const std::vector<std::shared_ptr<qnats::Subscription>>& set);

  std::vector<std::shared_ptr<qnats::Subscription>> SubscriptionsForTest() const EXCLUDES(subsMutex_);

 private:
  // Bus facade: none until the first connect; a failed connect clears it.
  std::atomic<std::shared_ptr<qnats::NatsHelper>> nc_;
  // Subject builder: none until a subscription pass was stored, replaced
  // by each.
  std::atomic<std::shared_ptr<const qnats::SubjectGenerator>> sgen_;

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
