// GoogleTest fixture of the bus tests: one real nats-server per suite and a
// fresh facade connected to it per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qnats/logcapture_test.h"
#include "qnats/options.h"
#include "qnats/testoptions_test.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"

namespace quorel::qnats::testing {

// Options with short waits for the tests.
inline Options TestOptions(std::string_view token = {}) {
  return TestClientOpts("qnats-test", token).Opts;
}

class BusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::Get();
    server_ = new NatsServer();
    start_error_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (start_error_) GTEST_SKIP() << start_error_.Text();
    auto c = Connect(server_->URL(), TestOptions());
    ASSERT_TRUE(c) << c.error().Text();
    nc_ = *c;
  }
  void TearDown() override { nc_.reset(); }

  inline static NatsServer* server_ = nullptr;
  inline static Error start_error_;
  std::shared_ptr<NatsWrapper> nc_;
};

// Collects values from handler threads; Wait blocks until n arrived.
template <class T>
class Collector {
 public:
  void Add(T v) {
    std::lock_guard<std::mutex> l(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::vector<T> Wait(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(4)) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, wait, [&] { return items_.size() >= n; });
    return items_;
  }
  std::vector<T> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace quorel::qnats::testing
