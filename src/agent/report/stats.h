// The statistics report: the cache server's counters that belong to what the
// agent deployed, the global counters and the host figures, signed and
// published on agent.statsupdate every stats-interval (Agent::SendStats in
// stats.cc).
//
// A report keeps the program counters of every deployed group, the
// accounting counters of deployed groups for their totals (domain id 0 and
// below) and for the domain ids some deployment lists, and every global
// counter. Counter descriptions ride along only while sendStatDescr is set:
// at start, after a deploy and after a root program was loaded.
//
//   StatFlagCache cache;   // one per report, dropped before the reading
//   entry.Flag = statFlagForName(reading.Descr, cache, name);
#pragma once

#include <string_view>
#include <unordered_map>

#include "quorelstat/quorelstat.h"

namespace quorel::agent {

// Flags by full counter name for one report. Keys and values view into the
// reading (its counter names and descriptions), which must outlive it.
using StatFlagCache = std::unordered_map<std::string_view, std::string_view>;

// The flag of a counter: the flag of the description of its short name (the
// text after the last "."; the whole name without one), empty without one.
// The result, empty ones included, is cached under the full name.
std::string_view statFlagForName(const quorelstat::Descriptions& descriptions, StatFlagCache& cache,
                                 std::string_view name);

}  // namespace quorel::agent
