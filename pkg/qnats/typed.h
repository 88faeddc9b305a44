// Typed subscriptions: each body is decoded into the kind its handler takes
// (see decodePayload), and a set collects the subscriptions of one pass.
//
//   qnats::SubscriptionSet set{nc};
//   qnats::AddPayload<std::unique_ptr<ds::QCLDeploy>>(set, sgen.AgentDeploy(), deploy);
//   qnats::AddNoPayload(set, sgen.AgentHeartbeat(), heartbeat);
//   if (set.err) ...; subs = set.subs;
//
// A body that does not inflate or decode is logged at error level ("could
// not unmarshal JSON for subject %s into type %T: %v") and dropped: the
// handler is not called.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "qnats/helper.h"
#include "qnats/payload.h"

namespace quorel::qnats {

// A handler of decoded values: (subject, reply subject or "", value).
template <class T>
using PayloadHandler = std::function<void(const std::string& subject, const std::string& reply, T value)>;
// A handler that does not look at the body: (subject, reply subject or "").
using NoPayloadHandler = std::function<void(const std::string& subject, const std::string& reply)>;

// The accumulator of one subscription pass: the connection, the
// subscriptions made in order, the first error.
struct SubscriptionSet {
  NatsHelper* nc = nullptr;
  std::vector<SubscriptionPtr> subs;
  Error err;
};

// The debug line "subscribed to: %s".
void LogSubscribed(std::string_view subject);
// The error line of a body that did not decode.
void LogDecodeFailure(std::string_view subject, std::string_view type_name, const Error& err);

// Logs "subscribed to: %s" (also when the subscription then fails) and
// subscribes with a callback that decodes each body into T.
template <class T>
Result<SubscriptionPtr> SubscribePayload(NatsHelper& nc, std::string_view subject, PayloadHandler<T> handler) {
  LogSubscribed(subject);
  return nc.Subscribe(subject, [subj = std::string(subject), h = std::move(handler)](const Msg& m) {
    Result<T> v = decodePayload<T>(m.Data);
    if (!v) {
      static const std::string type_name = PayloadTypeName<T>();
      LogDecodeFailure(subj, type_name, v.error());
      return;
    }
    h(m.Subject, m.Reply, std::move(*v));
  });
}

// Subscribes with a callback that calls handler(subject, reply) for every
// message, whatever its body; no log line.
Result<SubscriptionPtr> SubscribeNoPayload(NatsHelper& nc, std::string_view subject, NoPayloadHandler handler);

// Subscribes through set.nc unless the set already holds an error (then
// nothing is subscribed or logged); a failure becomes set.err, a success is
// appended to set.subs.
template <class T>
SubscriptionSet& AddPayload(SubscriptionSet& set, std::string_view subject, PayloadHandler<T> handler) {
  if (set.err) return set;
  auto sub = SubscribePayload<T>(*set.nc, subject, std::move(handler));
  if (!sub) {
    set.err = sub.error();
  } else {
    set.subs.push_back(std::move(*sub));
  }
  return set;
}

SubscriptionSet& AddNoPayload(SubscriptionSet& set, std::string_view subject, NoPayloadHandler handler);

}  // namespace quorel::qnats
