// Shared by the run-time figures and the profiling routes.
#pragma once

#include <cstdint>
#include <string>

namespace quorel::qdebug::internal {

// The figures of /proc/self/status the debug record uses (0 when missing).
struct ProcStatus {
  int64_t threads = 0;
  uint64_t rssBytes = 0;
  uint64_t stackBytes = 0;
  uint64_t dataBytes = 0;
};
ProcStatus ReadProcStatus(const std::string& path);

// Processors the process may run on, at least 1.
int64_t UsableCPUs();
// Compiler, C library and language version.
std::string RuntimeVersion();

}  // namespace quorel::qdebug::internal
