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

void BasicRunner::Submit(std::function<void()> job) {
  std::unique_lock<std::mutex> l(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::exception& e) {
      // The queued job waits for a thread that exists; with none at all it
      // runs here.
      if (threads_.empty()) {
        auto j = std::move(jobs_.back());
        jobs_.pop_back();
        l.unlock();
        log::Error("cannot start an invalidation thread: %s", e.what());
        j();
        return;
      }
    }
  }
  l.unlock();
  cv_.notify_one();
}

size_t BasicRunner::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return threads_.size();
}

void BasicRunner::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (stop_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::Error("invalidation failed: %s", e.what());
    } catch (...) {
      log::Error("invalidation failed");
    }
    l.lock();
  }
}

}  // namespace quorel::agent::invalidate
