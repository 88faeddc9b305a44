// The agent's start: set-up (setup.cc), the main loop and its ticker jobs
// (loop.cc), and the end of the process.
//
//   Agent* a = new Agent;          // never destroyed: the process ends by _exit
//   a->quorelSecret = secret;
//   if (Error e = a->Setup()) ...; // exit 1 with the text
//   a->Run();                      // returns once the quit message came
//   run::Exit(0);
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/format.h"

namespace quorel::agent {
class Agent;
}

namespace quorel::agent::run {

// The period of the version ping.
inline constexpr Duration kPingPeriod = std::chrono::seconds(5);

// Writes what the log queues still hold and ends the process with status,
// without running static destructors while other threads live.
[[noreturn]] void Exit(int status);

}  // namespace quorel::agent::run
