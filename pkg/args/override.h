// The controller's overrides of options, and the settings reported back.
//
// A push is a list of ds::Config records. WriteOverrideConfig checks it and
// stores it as the override file (owner-only, replaced atomically, so a
// failed write keeps the previous file); LoadOverrideConfig applies the
// file, at start and after every accepted push. A record with an override
// sets its option's value, source and configuration-set id; a record
// without one returns the option to its value and source right after
// parsing. "private-token" may be set although it is not overridable.
//
//   if (Error e = args::WriteOverrideConfig("agent", path, records)) ...;
//   auto [count, err] = args::LoadOverrideConfig("agent", path);
//   std::string sha = *args::SHAForFileConfig(path, "agent");
//
// Reported values show hidden options as "[hidden]" and the "nats-server"
// addresses with their passwords masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/arg.h"
#include "core/error.h"
#include "ds/request.h"

namespace quorel::args {

// The override file's name in the agent's directory.
inline constexpr std::string_view kOverrideFile = "override.json";
// The most bytes the override file may hold, read or written. A push of
// every option with long values takes some tens of KiB.
inline constexpr size_t kMaxOverrideFileSize = size_t{4} << 20;

// Checks one record against the component's option of that name.
Error ValidateFlag(std::string_view flag, std::string_view component, const ds::Config& record);
// Checks every record but those for "private-token"; the first error.
Error validateConfig(const std::vector<Arg*>& options, const std::vector<ds::Config>& records,
                     std::string_view component);
// Checks the records and stores them at path as a JSON list.
Error WriteOverrideConfig(std::string_view component, std::string_view path, const std::vector<ds::Config>& records);
// A stored record that its check refused, and the check's error.
struct RefusedOverride {
  ds::Config record;
  Error err;
};
// Reads, checks and applies the file at path. The count is the number of
// records that concerned an option that may be overridden. A record that
// fails the checks fails the load, and nothing is applied; with refused
// given, such a record is left out and added to refused instead, and the
// others are applied (a start does so with a file that an older agent
// stored under looser checks).
std::pair<int64_t, Error> LoadOverrideConfig(std::string_view component, std::string_view path,
                                             std::vector<RefusedOverride>* refused = nullptr);
// One record per option of the component, in list order: the reply to a push.
std::vector<ds::Config> GetCurrent(std::string_view component);
// Every option name of the component to its "from" and "value".
std::map<std::string, std::map<std::string, std::string>> GetFlagSettings(std::string_view component);
// The digest of a list of records: independent of their order; only Flag,
// Override and SetFrom take part.
Result<std::string> SHAForConfig(std::vector<ds::Config> records);
// SHAForConfig of the records stored at path; component is not used.
Result<std::string> SHAForFileConfig(std::string_view path, std::string_view component);

// The text an option's value is reported with: "[hidden]" for a hidden
// option, the masked addresses for "nats-server", else the value's text.
std::string ReportedValue(const Arg& a, const std::optional<Value>& v);

}  // namespace quorel::args
