// A real Agent record on a capturing bus, for the fuzz targets of the
// agent's request handlers.
//
// The bus is the agent's own seam (qnats::NatsHelper): Subscribe stores the
// message callback of each subject, Publish encodes the payload exactly as
// the real facade does (qnats::encodePayload) and keeps the body. A fuzz
// input is handed to the stored callback of its subject as the body of a
// message with a reply subject, so it takes the path of a bus message:
// payload decode, the null-record drop, the agent's handler, the reply.
// Nothing here reuses the agent's bus client.
//
//   static auto* f = new fuzz::AgentHandlerFixture("configure");
//   f->Deliver(f->agent.Sgen()->AgentConfigure(), bytes);
//   for (auto& m : f->bus.Take()) ...;       // what was published
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent/agent.h"
#include "args/registry.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "qnats/payload.h"
#include "qnats/subject.h"

namespace quorel::fuzz {

// Aborts with a line on standard error: an invariant failed.
[[noreturn]] inline void Broken(std::string_view what) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Adds a libFuzzer flag to the command line unless one of its name is
// given (for LLVMFuzzerInitialize, which runs before the flags are read).
inline void DefaultFlag(int* argc, char*** argv, const char* flag) {
  static std::vector<char*> args;
  const std::string_view f(flag);
  const std::string_view name = f.substr(0, f.find('=') + 1);
  bool given = false;
  for (int i = 0; i < *argc; ++i) {
    args.push_back((*argv)[i]);
    if (std::string_view((*argv)[i]).starts_with(name)) given = true;
  }
  if (!given) args.push_back(const_cast<char*>(flag));
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
}

class CaptureBus;

class CaptureSub final : public qnats::Subscription {
 public:
  CaptureSub(CaptureBus* bus, std::string subject) : bus_(bus), subject_(std::move(subject)) {}
  const std::string& Subject() const override { return subject_; }
  Error AutoUnsubscribe(int) override { return Error(); }
  bool IsValid() const override { return valid_.load(); }
  Result<qnats::Msg> NextMsg(Duration) override { return Fail(Error::New("nats: timeout")); }
  Error Unsubscribe() override;

 private:
  friend class CaptureBus;
  CaptureBus* bus_;
  std::string subject_;
  std::atomic<bool> valid_{true};
};

// One published message: subject and body.
struct Published {
  std::string subject;
  std::string body;
};

class CaptureBus final : public qnats::NatsHelper {
 public:
  void Close() override {}
  Error Flush() override { return Error(); }
  bool IsConnected() override { return true; }
  int64_t MaxPayload() override { return int64_t{1} << 20; }
  std::string NewRespInbox() override { return "_INBOX.fuzz"; }
  int NumSubscriptions() override {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(subs_.size());
  }
  Error Publish(std::string_view subject, const qnats::Payload& payload) override {
    auto body = qnats::encodePayload(payload);
    if (!body) return body.error();
    std::lock_guard<std::mutex> l(mu_);
    published_.push_back({std::string(subject), std::move(*body)});
    cv_.notify_all();
    return Error();
  }
  Error PublishGzip(std::string_view subject, const qnats::Payload& payload) override {
    auto body = qnats::encodeGzipPayload(payload);
    if (!body) return body.error();
    std::lock_guard<std::mutex> l(mu_);
    published_.push_back({std::string(subject), std::move(*body)});
    cv_.notify_all();
    return Error();
  }
  Error PublishRequest(std::string_view subject, std::string_view, const qnats::Payload& payload) override {
    return Publish(subject, payload);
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
    return Fail(Error::New("not on this bus"));
  }
  Result<std::shared_ptr<qnats::NatsSubHelper>> SubSyncWithBuffer(std::string_view, int) override {
    return Fail(Error::New("not on this bus"));
  }
  Result<qnats::SubscriptionPtr> Subscribe(std::string_view subject, qnats::MsgHandler cb) override {
    auto s = std::make_shared<CaptureSub>(this, std::string(subject));
    std::lock_guard<std::mutex> l(mu_);
    subs_[s.get()] = {std::string(subject), std::make_shared<qnats::MsgHandler>(std::move(cb))};
    return qnats::SubscriptionPtr(s);
  }
  Result<qnats::SubscriptionPtr> SubscribeSync(std::string_view subject) override {
    return Subscribe(subject, [](const qnats::Msg&) {});
  }

  // The callback of the live subscription on subject; none when there is
  // none, or several (a leak of an earlier pass).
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

  // Everything published since the last call.
  std::vector<Published> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(published_, {});
  }
  // Waits until at least n messages wait to be taken, at most max.
  bool Wait(size_t n, std::chrono::milliseconds max) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, max, [&] { return published_.size() >= n; });
  }

 private:
  friend class CaptureSub;
  void Drop(CaptureSub* s) {
    std::lock_guard<std::mutex> l(mu_);
    subs_.erase(s);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<CaptureSub*, std::pair<std::string, std::shared_ptr<qnats::MsgHandler>>> subs_;
  std::vector<Published> published_;
};

inline Error CaptureSub::Unsubscribe() {
  if (valid_.exchange(false)) bus_->Drop(this);
  return Error();
}

class DiscardLog : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// The reply subject every delivered message carries.
inline constexpr std::string_view kReply = "_INBOX.controller.fuzz";

// A fresh option table with the fixture's settings: base directory,
// agent name, quiet log.
inline void FreshOptions(const std::string& base, const std::map<std::string, args::Value>& extra = {}) {
  args::Registry::ResetForTest("fuzzhost");
  auto set = [](std::string_view name, args::Value v) {
    if (args::SetValForFlag(name, v, args::kFromArgument, "agent", 0)) Broken(std::string("cannot set ") += name);
  };
  set("base-dir", args::Value::OfString(base));
  set("agent-name", args::Value::OfString("edge1"));
  set("log", args::Value::OfString("error"));
  set("maintenance-file", args::Value::OfString(""));
  set("score-file", args::Value::OfString(""));
  for (const auto& [name, v] : extra) set(name, v);
}

// The agent record: a temporary base directory (removed at exit), the
// capturing bus, the request subjects subscribed as after the version
// check.
struct AgentHandlerFixture {
  explicit AgentHandlerFixture(std::string_view name, const std::map<std::string, args::Value>& extra = {}) {
    log::InitNewLogger(std::make_shared<DiscardLog>(), log::kQuiet);
    // Memory-backed when the host has it: every push is written and synced.
    std::error_code shm;
    const std::string dir =
        std::filesystem::is_directory("/dev/shm", shm) ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string tmpl = dir + "/" + std::string(name) + "_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl.data())) Broken("mkdtemp");
    root = tmpl;
    Dirs().push_back(root);
    static bool once = [] {
      std::atexit([] {
        std::error_code ec;
        for (const auto& d : Dirs()) std::filesystem::remove_all(d, ec);
      });
      return true;
    }();
    (void)once;
    FreshOptions(root, extra);
    agent.baseDir = root + "/edge1";
    agent.commonDir = agent.baseDir + "/common";
    std::filesystem::create_directories(agent.commonDir);
    agent.hostname = "fuzzhost";
    agent.SetPrivateKeyAndID(std::vector<uint8_t>(32, 7), 12);
    agent.SetState(ds::NodeState::Running);
    agent.SetNC(std::shared_ptr<qnats::NatsHelper>(&bus, [](qnats::NatsHelper*) {}));
    if (agent.Subscribe()) Broken("subscribe");
    agent.SetCorehubVerified(true);
  }

  // Hands body to the subscription of subject, as a bus message with the
  // reply subject kReply, on the calling thread.
  void Deliver(const std::string& subject, std::string_view body) {
    auto h = bus.Handler(subject);
    if (!h) Broken("no single subscription on " + subject);
    (*h)(qnats::Msg{subject, std::string(kReply), std::string(body)});
  }

  static std::vector<std::string>& Dirs() {
    static auto* d = new std::vector<std::string>();
    return *d;
  }

  std::string root;
  CaptureBus bus;
  agent::Agent agent;
};

}  // namespace quorel::fuzz
