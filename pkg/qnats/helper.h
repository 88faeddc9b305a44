// The bus connection as the rest of the agent sees it: the NatsHelper
// interface, bus messages and subscription handles.
//
//   Error e = nc->Publish(sgen.AgentHeartbeatUpdate(), hb);
//   auto sub = nc->Subscribe(subject, [](const qnats::Msg& m) { ... });
//   Error e = nc->Request("v1.ping.ping", ping, &answer, inbox, 2s);
//
// A message is a subject, an optional reply subject and a body; headers are
// neither written nor read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "qnats/payload.h"

namespace quorel::qnats {

// One bus message.
struct Msg {
  std::string Subject;
  std::string Reply;  // empty when the sender gave none
  std::string Data;   // the body
};

// Counters of the connection.
struct Stats {
  uint64_t InMsgs = 0;
  uint64_t OutMsgs = 0;
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;
  uint64_t Reconnects = 0;
};

// A synchronous subscription as a consumer of its queue sees it.
class NatsSubHelper {
 public:
  virtual ~NatsSubHelper() = default;
  // The next queued message, waiting at most timeout ("Timeout" after it).
  virtual Result<Msg> NextMsg(Duration timeout) = 0;
  virtual Error Unsubscribe() = 0;
};

// A subscription of the connection. Dropping the handle does not remove an
// asynchronous subscription: it lasts until it is unsubscribed, reaches its
// automatic limit or the connection closes. A synchronous subscription is
// removed when its last handle goes.
class Subscription : public NatsSubHelper {
 public:
  virtual const std::string& Subject() const = 0;
  // Removes the subscription by itself after max messages in all.
  virtual Error AutoUnsubscribe(int max) = 0;
  // Whether the subscription is still active.
  virtual bool IsValid() const = 0;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// Called on the subscription's own delivery thread, one message at a time
// in arrival order; must not throw (an exception is caught and logged).
using MsgHandler = std::function<void(const Msg&)>;

// The facade over the one bus connection; the operations stand in this
// order. Every operation may be called from any thread.
class NatsHelper {
 public:
  virtual ~NatsHelper() = default;

  // Closes the connection (once; later calls do nothing).
  virtual void Close() = 0;
  // Flushes to the server, waiting at most 10 seconds.
  virtual Error Flush() = 0;
  virtual bool IsConnected() = 0;
  // The largest body the server accepts, in bytes.
  virtual int64_t MaxPayload() = 0;
  // A fresh inbox in the client's own default form (not InboxPrefix).
  virtual std::string NewRespInbox() = 0;
  // Active subscriptions of the connection.
  virtual int NumSubscriptions() = 0;
  // Encodes the payload (encodePayload) and publishes it without a reply
  // subject; the client's error unchanged.
  virtual Error Publish(std::string_view subject, const Payload& payload) = 0;
  // Encodes, compresses (whatever the size) and publishes.
  virtual Error PublishGzip(std::string_view subject, const Payload& payload) = 0;
  virtual Error PublishRequest(std::string_view subject, std::string_view reply, const Payload& payload) = 0;
  virtual Result<SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view queue, MsgHandler cb) = 0;
  // Publishes the request with the given reply subject and waits for one
  // reply: "timeout waiting for reply on subject %s" after the time-out,
  // "no message received on reply subject %s" when the subscription ends
  // without one, "no responders for request on subject %s" (the request's
  // subject) when the server reports that nobody listens on it. An empty
  // reply body succeeds and leaves out untouched; a
  // gzip body is inflated, then decoded as JSON into out.
  virtual Error Request(std::string_view subject, const Payload& payload, ReplyOut out, std::string_view reply,
                        Duration timeout) = 0;
  // The server URLs known to the client, credentials masked
  // (HidePassword): they go into reports.
  virtual std::vector<std::string> Servers() = 0;
  virtual qnats::Stats Stats() = 0;
  virtual Result<std::shared_ptr<NatsSubHelper>> SubSync(std::string_view subject) = 0;
  // A synchronous subscription whose queue holds at most size messages;
  // later ones are dropped.
  virtual Result<std::shared_ptr<NatsSubHelper>> SubSyncWithBuffer(std::string_view subject, int size) = 0;
  // Asynchronous subscription: cb gets each message on the subscription's
  // own delivery thread.
  virtual Result<SubscriptionPtr> Subscribe(std::string_view subject, MsgHandler cb) = 0;
  virtual Result<SubscriptionPtr> SubscribeSync(std::string_view subject) = 0;
};

// Turns a reply body into the out value of Request (shared by every
// NatsHelper): raw slot, empty body, gzip, JSON.
Error DecodeReply(const Msg& m, const ReplyOut& out, std::string_view reply);

}  // namespace quorel::qnats
