// What the agent record keeps for invalidations: the pool of HTTP clients
// and the fixed set of threads that run basic invalidations.
//
// The pool hands out clients first in, first out. A client belongs to one
// running invalidation between reserveClient and releaseClient, which set
// its dial address, server name, verification and time limit anew; an
// invalidation that finds the pool empty makes a client, which joins the
// pool when released, so the pool never shrinks. The pool's mutex is taken
// only for one push or pop, inside the root-program lock.
//
// Basic invalidations are queued behind at most kBasicThreads threads,
// started when a job finds none idle; a flood waits in the queue instead of
// starting threads without bound.
//
//   a.SetupInvalidationPool();                 // set-up: 250 clients
//   a.BasicInvalidation(subject, reply, inv);  // queued, returns at once
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sync.h"

namespace quorel::ds {
struct Invalidation;
struct InvalidationError;
}  // namespace quorel::ds

namespace quorel::agent::invalidate {

// Clients made at set-up.
inline constexpr size_t kPoolClients = 250;
// Connections each client may hold per host.
inline constexpr int64_t kMaxConnsPerHost = 1'000'000;
// Threads that run basic invalidations at most.
inline constexpr size_t kBasicThreads = 32;
// Requests one worker sends, and the room of the result queue.
inline constexpr size_t kRequestsPerWorker = 1000;

class Client;    // client.h
struct Request;  // client.h
class Handles;   // client.h
// The clients of one invalidation by domain name.
using ClientsByHost = std::map<std::string, std::shared_ptr<Client>, std::less<>>;

struct InvalidationPool {
  std::deque<std::shared_ptr<Client>> clients;
  RWMutex mutex;  // held for writing by every push and pop
  // The CA bundle checked against when verification is on; empty: the
  // system's. Set-up (tests point it at their own authority).
  std::string caFile;
};

// Runs jobs on at most max threads, in the order they were queued.
class BasicRunner {
 public:
  explicit BasicRunner(size_t max = kBasicThreads) : max_(max) {}
  // Drops the jobs not yet started and joins the threads.
  ~BasicRunner();
  BasicRunner(const BasicRunner&) = delete;
  BasicRunner& operator=(const BasicRunner&) = delete;

  void Submit(std::function<void()> job);
  // Threads started so far.
  size_t Threads() const;

 private:
  void loop();

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace quorel::agent::invalidate
