// The agent's version, as heartbeats report it and as the user agent of the
// requests it sends names it, and the source revision it was built from.
#pragma once

#include <string_view>

namespace quorel::agent {

inline constexpr std::string_view kAgentVersion = "7.6.0";

// The commit id of the checkout the build came from, 40 hexadecimal digits
// (all zeros when the build had no history to read it from). One value for
// the program's -version and the debug record: the build writes it into a
// small source file of the agent's library, so a new commit recompiles only
// that file.
std::string_view BuildRevision();

}  // namespace quorel::agent
