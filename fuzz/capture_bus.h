// The agent's bus connection in process, for the fuzz targets that drive
// the agent through its bus handlers.
//
// It is the agent's own seam (qnats::NatsHelper): Subscribe keeps the
// callback of each subscription, Deliver hands it a message on the caller's
// thread as the client's delivery thread would (raw body, decoded by the
// typed subscription the agent registered), and every publish is encoded as
// the real connection does (qnats::encodePayload) and kept, with its reply
// subject, until TakePublished. Nothing here reuses the agent's bus client.
//
//   auto bus = std::make_shared<quorel::fuzz::CaptureBus>();
//   agent.bus.SetConnection(bus);
//   bus->Deliver(agent.identity.Subjects()->AgentCommand(), "_INBOX.1", body);
//   bus->Wait(1, 20s);                          // for a reply sent later
//   for (const qnats::Msg& m : bus->TakePublished()) ...;
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qnats/helper.h"
#include "qnats/payload.h"

namespace quorel::fuzz {

class CaptureBus final : public qnats::NatsHelper {
 public:
  // Hands the message to the callback of the live subscription on subject,
  // on the caller's thread; false when there is none, or several (a leak of
  // an earlier pass).
  bool Deliver(const std::string& subject, std::string reply, std::string data) {
    auto h = Handler(subject);
    if (!h) return false;
    (*h)(qnats::Msg{subject, std::move(reply), std::move(data)});
    return true;
  }

  // The callback of the live subscription on subject; none when there is
  // none, or several. count, when given, receives how many there are.
  std::shared_ptr<qnats::MsgHandler> Handler(std::string_view subject, int* count = nullptr) {
    std::lock_guard<std::mutex> l(mu_);
    std::shared_ptr<qnats::MsgHandler> h;
    int n = 0;
    for (const auto& [s, e] : subs_) {
      if (e.first == subject) {
        h = e.second;
        ++n;
      }
    }
    if (count) *count = n;
    return n == 1 ? h : nullptr;
  }

  // The subjects of the live subscriptions.
  std::vector<std::string> Subjects() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& [s, e] : subs_) out.push_back(e.first);
    return out;
  }

  // Every message published since the last call, in order.
  std::vector<qnats::Msg> TakePublished() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(published_, {});
  }

  // Waits until at least n messages wait to be taken, at most max.
  bool Wait(size_t n, std::chrono::milliseconds max) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, max, [&] { return published_.size() >= n; });
  }

  void Close() override {}
  Error Flush() override { return {}; }
  bool IsConnected() override { return true; }
  int64_t MaxPayload() override { return int64_t{1} << 20; }
  std::string NewRespInbox() override { return "_INBOX.fuzz"; }
  int NumSubscriptions() override {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(subs_.size());
  }
  Error Publish(std::string_view subject, const qnats::Payload& payload) override {
    return PublishRequest(subject, "", payload);
  }
  Error PublishGzip(std::string_view subject, const qnats::Payload& payload) override {
    auto body = qnats::encodeGzipPayload(payload);
    if (!body) return body.error();
    keep(subject, "", std::move(*body));
    return {};
  }
  Error PublishRequest(std::string_view subject, std::string_view reply, const qnats::Payload& payload) override {
    auto body = qnats::encodePayload(payload);
    if (!body) return body.error();
    keep(subject, reply, std::move(*body));
    return {};
  }
  Result<qnats::SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view,
                                                qnats::MsgHandler cb) override {
    return Subscribe(subject, std::move(cb));
  }
  Error Request(std::string_view subject, const qnats::Payload&, qnats::ReplyOut, std::string_view,
                Duration) override {
    return Errorf("timeout waiting for reply on subject %s", subject);
  }
  std::vector<std::string> Servers() override { return {}; }
  qnats::Stats Stats() override { return {}; }
  Result<std::shared_ptr<qnats::NatsSubHelper>> SubSync(std::string_view) override {
    return Fail(Error::New("no synchronous subscriptions on the fuzz bus"));
  }
  Result<std::shared_ptr<qnats::NatsSubHelper>> SubSyncWithBuffer(std::string_view, int) override {
    return Fail(Error::New("no synchronous subscriptions on the fuzz bus"));
  }
  Result<qnats::SubscriptionPtr> Subscribe(std::string_view subject, qnats::MsgHandler cb) override {
    auto s = std::make_shared<Sub>(this, std::string(subject));
    std::lock_guard<std::mutex> l(mu_);
    subs_[s.get()] = {std::string(subject), std::make_shared<qnats::MsgHandler>(std::move(cb))};
    return qnats::SubscriptionPtr(s);
  }
  Result<qnats::SubscriptionPtr> SubscribeSync(std::string_view) override {
    return Fail(Error::New("no synchronous subscriptions on the fuzz bus"));
  }

 private:
  class Sub final : public qnats::Subscription {
   public:
    Sub(CaptureBus* bus, std::string subject) : bus_(bus), subject_(std::move(subject)) {}
    const std::string& Subject() const override { return subject_; }
    Error AutoUnsubscribe(int) override { return {}; }
    bool IsValid() const override { return valid_.load(); }
    Result<qnats::Msg> NextMsg(Duration) override { return Fail(Error::New("asynchronous subscription")); }
    Error Unsubscribe() override {
      if (valid_.exchange(false)) bus_->drop(this);
      return {};
    }

   private:
    CaptureBus* bus_;
    std::string subject_;
    std::atomic<bool> valid_{true};
  };

  void keep(std::string_view subject, std::string_view reply, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    published_.push_back(qnats::Msg{std::string(subject), std::string(reply), std::move(body)});
    cv_.notify_all();
  }
  void drop(Sub* s) {
    std::lock_guard<std::mutex> l(mu_);
    subs_.erase(s);
  }

  std::mutex mu_;  // guards subs_ and published_
  std::condition_variable cv_;
  // Subject and callback of each live subscription. A delivery holds its
  // own reference to the callback, so a handler may unsubscribe.
  std::map<Sub*, std::pair<std::string, std::shared_ptr<qnats::MsgHandler>>> subs_;
  std::vector<qnats::Msg> published_;
};

}  // namespace quorel::fuzz
