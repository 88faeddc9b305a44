// The agent's version, as heartbeats report it and as the user agent of the
// requests it sends names it.
#pragma once

#include <string_view>

namespace quorel::agent {

inline constexpr std::string_view kAgentVersion = "7.6.0";

}  // namespace quorel::agent
