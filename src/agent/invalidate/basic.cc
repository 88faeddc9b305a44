// The bounded set of threads behind basic invalidations.
#include <exception>

#include "agent/invalidate/pool.h"
#include "log/log.h"

namespace quorel::agent::invalidate {

BasicRunner::~BasicRunner() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool BasicRunner::Submit(std::function<void()> job, size_t bytes) {
  std::unique_lock<std::mutex> l(mu_);
  // The job waits when no thread is free to take it, nor can be started.
  const size_t free = max_ - busy_;
  if (jobs_.size() >= free) {
    const size_t waiting = jobs_.size() - free;
    if (waiting >= maxWaiting_) return false;
    size_t held = 0;  // by the jobs that wait
    for (size_t i = free; i < jobs_.size(); ++i) held += jobs_[i].bytes;
    if (waiting > 0 && held + bytes > maxBytes_) return false;
  }
  jobs_.push_back(Job{std::move(job), bytes});
  if (threads_.size() - busy_ < jobs_.size() && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::exception& e) {
      // The queued job waits for a thread that exists; with none at all it
      // runs here.
      if (threads_.empty()) {
        Job j = std::move(jobs_.back());
        jobs_.pop_back();
        l.unlock();
        log::Error("cannot start an invalidation thread: %s", e.what());
        j.run();
        return true;
      }
    }
  }
  l.unlock();
  cv_.notify_one();
  return true;
}

size_t BasicRunner::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return threads_.size();
}

void BasicRunner::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    l.unlock();
    try {
      job.run();
    } catch (const std::exception& e) {
      log::Error("invalidation failed: %s", e.what());
    } catch (...) {
      log::Error("invalidation failed");
    }
    job.run = nullptr;  // what it holds goes before the next wait
    l.lock();
    --busy_;
  }
}

}  // namespace quorel::agent::invalidate
