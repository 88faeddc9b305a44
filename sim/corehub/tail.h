// What a file such as the agent's log or the cache server's journal gained
// since a step began:
//
//   const auto from = SizeOf(log);
//   ... the step ...
//   const std::string added = ReadFrom(log, from);
#pragma once

#include <cstdint>
#include <string>

namespace quorel::corehub {

// The bytes of path from offset on; empty when it cannot be read.
std::string ReadFrom(const std::string& path, std::uintmax_t offset);

// The size of path; 0 when it has none (not made yet).
std::uintmax_t SizeOf(const std::string& path);

}  // namespace quorel::corehub
