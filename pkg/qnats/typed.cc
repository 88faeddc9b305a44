#include "qnats/typed.h"

#include "log/log.h"

namespace quorel::qnats {

void LogSubscribed(std::string_view subject) { log::Debug("subscribed to: %s", subject); }

void LogDecodeFailure(std::string_view subject, std::string_view type_name, const Error& err) {
  // %T shows the payload kind's own name, so its argument is built here
  // rather than from a value of the kind.
  FmtArg args[3] = {MakeFmtArg(subject), FmtArg{}, MakeFmtArg(err)};
  args[1].type = type_name;
  auto line = log::FormatLine(log::kError, log::FormatAt("could not unmarshal JSON for subject %s into type %T: %v"),
                              std::span<const FmtArg>(args, 3));
  if (line) log::Enqueue(log::kError, std::move(*line));
}

Result<SubscriptionPtr> SubscribeNoPayload(NatsHelper& nc, std::string_view subject, NoPayloadHandler handler) {
  return nc.Subscribe(subject, [h = std::move(handler)](const Msg& m) { h(m.Subject, m.Reply); });
}

SubscriptionSet& AddNoPayload(SubscriptionSet& set, std::string_view subject, NoPayloadHandler handler) {
  if (set.err) return set;
  auto sub = SubscribeNoPayload(*set.nc, subject, std::move(handler));
  if (!sub) {
    set.err = sub.error();
  } else {
    set.subs.push_back(std::move(*sub));
  }
  return set;
}

}  // namespace quorel::qnats
