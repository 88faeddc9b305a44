// The process logger pointed at memory, for tests that check log lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quorel::qnats::testing {

class LogCapture : public log::Writer {
 public:
  // The one capture of the process, installed (at debug level) on first use.
  static LogCapture& Get() {
    static std::shared_ptr<LogCapture> c = [] {
      auto w = std::make_shared<LogCapture>();
      log::InitNewLogger(w, log::kDebug);
      return w;
    }();
    return *c;
  }

  // QNATS_TEST_LOG=1 also echoes every line to standard error.
  void Write(std::string_view line) override {
    static const bool echo = std::getenv("QNATS_TEST_LOG") != nullptr;
    if (echo) std::fwrite(line.data(), 1, line.size(), stderr);
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }

  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

  // The lines that contain text.
  std::vector<std::string> Matching(std::string_view text) {
    std::vector<std::string> out;
    for (auto& s : Lines())
      if (s.find(text) != std::string::npos) out.push_back(s);
    return out;
  }

  // Waits (at most wait) for a line containing text and returns it; empty
  // when none came.
  std::string WaitFor(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(4)) {
    std::unique_lock<std::mutex> l(mu_);
    std::string found;
    cv_.wait_for(l, wait, [&] {
      auto it = std::find_if(lines_.begin(), lines_.end(),
                             [&](const std::string& s) { return s.find(text) != std::string::npos; });
      if (it == lines_.end()) return false;
      found = *it;
      return true;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace quorel::qnats::testing
