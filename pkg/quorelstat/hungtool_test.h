// Whether a hung helper outlives the process that started it. This test
// binary runs once more as the starter, with a filter that picks the one
// test that starts the helper; the helper (a script) tells its pid through a
// FIFO and hangs; the starter is killed, and the helper must end within a
// bounded wait on its pidfd.
//
//   TEST(X, Starter) {   // runs only in the starter
//     if (testing::HungToolFifo().empty()) GTEST_SKIP() << "the starter of X.Ends";
//     runTheTool(scriptAt(dir, testing::kHungToolScript));
//   }
//   TEST(X, Ends) { EXPECT_TRUE(testing::HelperEndsWithItsStarter(dir, "X.Starter", {})); }
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run.h"

namespace quorel::quorelstat::testing {

inline constexpr const char* kHungToolFifoEnv = "QUOREL_TEST_HUNG_TOOL_FIFO";

// A helper that tells its pid and hangs.
inline constexpr std::string_view kHungToolScript =
    "#!/bin/sh\necho $$ > \"$QUOREL_TEST_HUNG_TOOL_FIFO\"\nexec sleep 600\n";

// The FIFO of the starter run; empty in the ordinary run.
inline std::string HungToolFifo() {
  const char* f = std::getenv(kHungToolFifoEnv);
  return f ? f : "";
}

// Runs this binary as the starter with the test filter (and env entries),
// waits for the helper's pid, kills the starter with SIGKILL and waits at
// most 10 s for the helper to end.
inline ::testing::AssertionResult HelperEndsWithItsStarter(const std::string& dir, const std::string& filter,
                                                           const std::vector<std::string>& env) {
  const std::string fifo = dir + "/helper-pid";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return ::testing::AssertionFailure() << "mkfifo " << fifo;
  // Open before the starter runs, so that the helper's open for writing
  // finds a reader.
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (rd < 0) return ::testing::AssertionFailure() << "open " << fifo;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ::testing::AssertionFailure() << "readlink /proc/self/exe";
  proc::Options o;
  o.args = {std::string(self, static_cast<size_t>(n)), "--gtest_filter=" + filter};
  o.env = proc::Environ();
  o.env.push_back(std::string(kHungToolFifoEnv) + "=" + fifo);
  o.env.insert(o.env.end(), env.begin(), env.end());
  o.output = proc::Output::Discard;
  auto starter = proc::Start(o);
  if (!starter) {
    ::close(rd);
    return ::testing::AssertionFailure() << starter.error().Text();
  }
  std::string pidText;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pidText.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{rd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[32];
    const ssize_t got = ::read(rd, buf, sizeof buf);
    if (got > 0) pidText.append(buf, static_cast<size_t>(got));
    if (got == 0) break;
  }
  ::close(rd);
  starter->Kill();
  starter->Wait();
  const pid_t pid = static_cast<pid_t>(std::atol(pidText.c_str()));
  if (pid <= 0) return ::testing::AssertionFailure() << "the helper never told its pid";
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) {
    if (errno == ESRCH) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pidfd_open " << pid;
  }
  pollfd p{pfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 10000) == 1;
  if (!ended) ::syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0);
  ::close(pfd);
  if (!ended) return ::testing::AssertionFailure() << "helper " << pid << " still runs 10 s after its starter ended";
  return ::testing::AssertionSuccess();
}

}  // namespace quorel::quorelstat::testing
