// The prefix of the program's own environment variables: one per option
// (QUOREL_CONTROLLER_PRIVATE_TOKEN, QUOREL_CONTROLLER_NATS_TOKEN, ...) and
// the hand-over flag of the re-executed agent. They are the agent's alone:
// every helper it starts gets its environment without them
// (proc::HelperEnviron).
#pragma once

#include <string_view>

namespace quorel {

inline constexpr std::string_view kEnvPrefix = "QUOREL_CONTROLLER_";

}  // namespace quorel
