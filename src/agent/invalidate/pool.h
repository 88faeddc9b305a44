// What the agent record keeps for invalidations: the pool of HTTP clients,
// the engines that hold the connections, and the fixed set of threads that
// run basic invalidations.
//
// The pool hands out clients first in, first out. A client belongs to one
// running invalidation between reserveClient and releaseClient, which set
// its dial address, server name, verification and time limit anew; an
// invalidation that finds the pool empty makes a client, which joins the
// pool when released, so the pool never shrinks. A client holds no
// connection: those belong to the engines (client.h), of which there are
// at most kEngines, whatever the domains. The pool's mutex is taken only
// for one push or pop, inside the root-program lock.
//
// Basic invalidations are queued behind at most kBasicThreads threads,
// started when a job finds none idle. At most kBasicWaiting jobs, holding
// at most kBasicWaitingBytes of records, wait in the queue; a job that
// finds it full is refused, and its message answered at once.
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

#include "agent/invalidate/client.h"
#include "core/sync.h"

namespace quorel::ds {
struct Invalidation;
struct InvalidationError;
}  // namespace quorel::ds

namespace quorel::agent::invalidate {

// Clients made at set-up.
inline constexpr size_t kPoolClients = 250;
// Threads that run basic invalidations at most.
inline constexpr size_t kBasicThreads = 32;
// Basic invalidations waiting for a thread at most, and the bytes their
// records may hold in all (the one job of an empty queue may hold more).
inline constexpr size_t kBasicWaiting = 256;
inline constexpr size_t kBasicWaitingBytes = size_t{64} << 20;
// Requests one lane takes at a time, in list order.
inline constexpr size_t kRequestsPerWorker = 1000;
// The clients of one invalidation by domain name.
using ClientsByHost = std::map<std::string, std::shared_ptr<Client>, std::less<>>;

struct InvalidationPool {
  std::deque<std::shared_ptr<Client>> clients;
  RWMutex mutex;  // held for writing by every push and pop
  // The connections, lent to one invalidation at a time (their own lock).
  Engines engines;
  // The CA bundle checked against when verification is on; empty: the
  // system's. Set-up (tests point it at their own authority).
  std::string caFile;
};

// Runs jobs on at most max threads, in the order they were queued, with at
// most waiting jobs of at most bytes in all waiting for a thread.
class BasicRunner {
 public:
  explicit BasicRunner(size_t max = kBasicThreads, size_t waiting = kBasicWaiting,
                       size_t bytes = kBasicWaitingBytes)
      : max_(max), maxWaiting_(waiting), maxBytes_(bytes) {}
  // Drops the jobs not yet started and joins the threads.
  ~BasicRunner();
  BasicRunner(const BasicRunner&) = delete;
  BasicRunner& operator=(const BasicRunner&) = delete;

  // Queues the job, which holds about bytes while it waits; false when the
  // queue is full and the job is dropped.
  bool Submit(std::function<void()> job, size_t bytes = 0);
  // Threads started so far.
  size_t Threads() const;

 private:
  struct Job {
    std::function<void()> run;
    size_t bytes = 0;
  };
  void loop();

  const size_t max_, maxWaiting_, maxBytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  size_t busy_ = 0;  // threads running a job
  bool stop_ = false;
};

}  // namespace quorel::agent::invalidate
