// The controller's side of the bus, straight on nats.c: one connection, the
// watched subjects feeding one queue in arrival order, plain publishes and
// request/reply.
//
//   auto bus = Bus::Connect({.url = "nats://127.0.0.1:4222", .token = "t"});
//   (*bus)->Watch("v1.ping.ping");
//   auto m = (*bus)->Next(std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

struct __natsConnection;
struct __natsSubscription;

namespace quorel::corehub {

struct Msg {
  std::string subject;
  std::string reply;
  std::string data;
};

class Bus {
 public:
  struct Options {
    std::string url;
    std::string token;
    std::string ca;         // CA file for TLS to the bus
    std::string cert, key;  // client certificate and key
    bool insecure = false;  // TLS without verifying the server
    std::string name = "corehub";
  };

  static Result<std::unique_ptr<Bus>> Connect(const Options& o);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Messages on subject (wildcards allowed) go to the queue.
  Error Watch(const std::string& subject);
  // The next queued message, waiting up to timeout; nullopt on time-out.
  std::optional<Msg> Next(std::chrono::milliseconds timeout);
  // How many messages the watched subjects brought so far; waits up to
  // timeout until at least n came and says whether they did. Safe from
  // any thread.
  uint64_t Received();
  bool WaitReceived(uint64_t n, std::chrono::milliseconds timeout);

  Error Publish(const std::string& subject, const std::string& data);
  Error PublishReply(const std::string& subject, const std::string& reply, const std::string& data);
  // A request with a fresh inbox; the reply or the error (time-out included).
  Result<Msg> Request(const std::string& subject, const std::string& data, std::chrono::milliseconds timeout);
  Error Flush(std::chrono::milliseconds timeout);

 private:
  Bus() = default;
  static void OnMsg(__natsConnection*, __natsSubscription*, void* msg, void* closure);

  __natsConnection* nc_ = nullptr;
  std::vector<__natsSubscription*> subs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  uint64_t received_ = 0;
};

}  // namespace quorel::corehub
