// The NatsHelper over one nats.c connection, and the connect step.
//
//   auto nc = qnats::Connect("nats://127.0.0.1:4222", opts);
//   if (!nc) log::Error("...: %v", nc.error());
//   std::shared_ptr<qnats::NatsHelper> helper = *nc;
//
// Every asynchronous subscription gets a delivery thread of its own, so
// messages of one subject reach their handler one at a time in order while
// different subjects are handled concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "qnats/helper.h"
#include "qnats/options.h"

typedef struct __natsConnection natsConnection;

namespace quorel::qnats {

class NatsWrapper final : public NatsHelper {
 public:
  // Takes over a connected client connection.
  explicit NatsWrapper(natsConnection* conn);
  // Closes and releases the connection.
  ~NatsWrapper() override;
  NatsWrapper(const NatsWrapper&) = delete;
  NatsWrapper& operator=(const NatsWrapper&) = delete;

  // The client connection, for the client operations the facade does not
  // cover; owned by the wrapper.
  natsConnection* Conn() const { return conn_; }

  void Close() override;
  Error Flush() override;
  bool IsConnected() override;
  int64_t MaxPayload() override;
  std::string NewRespInbox() override;
  int NumSubscriptions() override;
  Error Publish(std::string_view subject, const Payload& payload) override;
  Error PublishGzip(std::string_view subject, const Payload& payload) override;
  Error PublishRequest(std::string_view subject, std::string_view reply, const Payload& payload) override;
  Result<SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view queue, MsgHandler cb) override;
  Error Request(std::string_view subject, const Payload& payload, ReplyOut out, std::string_view reply,
                Duration timeout) override;
  std::vector<std::string> Servers() override;
  qnats::Stats Stats() override;
  Result<std::shared_ptr<NatsSubHelper>> SubSync(std::string_view subject) override;
  Result<std::shared_ptr<NatsSubHelper>> SubSyncWithBuffer(std::string_view subject, int size) override;
  Result<SubscriptionPtr> Subscribe(std::string_view subject, MsgHandler cb) override;
  Result<SubscriptionPtr> SubscribeSync(std::string_view subject) override;

  struct Counter;

 private:
  Error publishBody(std::string_view subject, std::string_view reply, std::string_view body);

  natsConnection* conn_ = nullptr;
  std::shared_ptr<Counter> count_;
};

// Whether a subject holds a byte that would split or cut short the client's
// protocol line (a blank, \t, \n, \v, \f, \r or NUL). The facade refuses
// such subjects as the client refuses an empty one ("Invalid Subject").
bool BreaksProtocolLine(std::string_view subject);

// Connects to the servers (one URL or a comma-separated list) with a new
// client configuration built from opts, and logs "Connected to NATS: %s"
// with the masked URL when the list holds the connect handler. Errors are
// the client's (TLS and option failures with their detail); a failed
// connect names the servers it was given, passwords masked as the option's
// display masks them: "No server available for connection (servers:
// nats://u:[hidden]@10.0.0.1:4222)".
Result<std::shared_ptr<NatsWrapper>> Connect(std::string_view servers, const Options& opts);

}  // namespace quorel::qnats
