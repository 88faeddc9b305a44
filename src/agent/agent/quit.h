// The quit queue: the main loop waits on it, the quit handler closes it,
// once. Closing is the only message it carries.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quorel::agent {

class QuitQueue {
 public:
  // Closes the queue and wakes every waiter; false when it was closed
  // already (nothing changes then).
  bool Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }
  // Blocks until the queue is closed.
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_; });
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace quorel::agent
