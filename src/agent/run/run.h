// The agent's start: set-up (setup.cc), the main loop and its ticker jobs
// (loop.cc), and the steps of both that other parts of the agent own,
// reached through the small functions below (pending.cc) so that the start
// reads as one sequence.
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

// Periods of the version ping and the custom template's reload check.
inline constexpr Duration kPingPeriod = std::chrono::seconds(5);
inline constexpr Duration kCustomQCLPeriod = std::chrono::seconds(30);

// The agent's version, sent in the version check, the heartbeat and the
// debug record.
inline constexpr std::string_view kVersion = "7.6.0";

// One version ping on v1.ping.ping.
void sendPing(Agent& a);
// The configuration reload: log level, identity, filters, ticker periods,
// read-only state.
Error reloadConfiguration(Agent& a);
// Loads the operator's custom QCL template from path into the record.
Error loadCustomQCLTemplate(Agent& a, const std::string& path);
// Reloads every group when the custom template's file changed.
void checkAndReloadCustomQCLTemplate(Agent& a);

// Writes what the log queues still hold and ends the process with status,
// without running static destructors while other threads live.
[[noreturn]] void Exit(int status);

}  // namespace quorel::agent::run
