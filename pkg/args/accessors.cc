/*
 * Gives the rest of the program one plain typed function for each listed option, so that callers
 * need neither option names nor the registry. A single macro table is expanded twice: once into a
 * list of component and option pairs, once into the function definitions, which keeps the two in
 * step. Each generated function looks its option up in the registry when called and applies the
 * getter named in its row. The static tags are the exception: their function is written by hand
 * because it splits the text into a list, so their pair is added to the list by hand too.
 */
#include "args/accessors.h"

#include <cstdio>
#include <cstdlib>

#include "args/internal.h"
#include "args/names.h"
#include "args/registry.h"
#include "core/format.h"

// The typed accessors: X(function, type, component, option, getter).
// clang-format off
#define QUOREL_ARGS_ACCESSORS(X)                                                               \
  X(GetNatsToken, std::string, "agent", flag::kNatsToken, GetString)                           \
  X(GetNatsCA, std::string, "agent", flag::kNatsCa, GetString)                                 \
  X(GetNatsClientCert, std::string, "agent", flag::kNatsClientCert, GetString)                 \
  X(GetNatsClientKey, std::string, "agent", flag::kNatsClientKey, GetString)                   \
  X(GetNatsInsecureTLS, bool, "agent", flag::kNatsInsecureTls, GetBool)                        \
  X(GetNatsPingInterval, Duration, "agent", flag::kNatsPingInterval, GetDuration)              \
  X(GetNatsPingOuts, int64_t, "agent", flag::kNatsPingOuts, GetInt)                            \
  X(GetNatsServer, std::string, "agent", flag::kNatsServer, GetString)                         \
  X(GetNatsTimeout, Duration, "agent", flag::kNatsTimeout, GetDuration)                        \
  X(GetNatsReconnectTime, Duration, "agent", flag::kNatsReconnectTime, GetDuration)            \
  X(GetUser, std::string, "agent", flag::kUser, GetString)                                     \
  X(GetGroup, std::string, "agent", flag::kGroup, GetString)                                   \
  X(GetGenConfigFile, bool, "agent", flag::kGenerateConfig, GetBool)                           \
  X(GetVersion, bool, "agent", flag::kVersion, GetBool)                                        \
  X(GetLog, std::string, "agent", flag::kLog, GetString)                                       \
  X(GetLogTimestamp, bool, "agent", flag::kLogTimestamp, GetBool)                              \
  X(GetPprof, bool, "agent", flag::kEnablePprof, GetBool)                                      \
  X(GetPprofHostPort, std::string, "agent", flag::kPprof, GetString)                           \
  X(GetMgmt, bool, "agent", flag::kEnableMgmt, GetBool)                                        \
  X(GetMgmtPort, int64_t, "agent", flag::kMgmtPort, GetInt)                                    \
  X(GetMgmtHost, std::string, "agent", flag::kMgmtHost, GetString)                             \
  X(GetMgmtTLS, bool, "agent", flag::kMgmtTls, GetBool)                                        \
  X(GetTLSCert, std::string, "agent", flag::kCert, GetString)                                  \
  X(GetTLSKey, std::string, "agent", flag::kKey, GetString)                                    \
  X(GetQuorelHost, std::string, "agent", flag::kQuorelHost, GetString)                         \
  X(GetQuorelPort, int64_t, "agent", flag::kQuorelPort, GetInt)                                \
  X(GetAgentInvalidationHost, std::string, "agent", flag::kQuorelInvalidationHost, GetString)  \
  X(GetAgentInvalidationPort, int64_t, "agent", flag::kQuorelInvalidationPort, GetInt)         \
  X(GetQuorelAdminHost, std::string, "agent", flag::kQuorelAdminHost, GetString)               \
  X(GetStatusRate, Duration, "agent", flag::kStatusRate, GetDuration)                          \
  X(GetHbRate, Duration, "agent", flag::kHbRate, GetDuration)                                  \
  X(GetLoadFromDisk, bool, "agent", flag::kLoadFromDisk, GetBool)                              \
  X(GetQuorelSecret, std::string, "agent", flag::kQuorelSecret, GetString)                     \
  X(GetQuorelAdminPort, int64_t, "agent", flag::kQuorelAdminPort, GetInt)                      \
  X(GetQuorelName, std::string, "agent", flag::kQuorelName, GetString)                         \
  X(GetPrivateToken, std::string, "agent", flag::kPrivateToken, GetString)                     \
  X(GetIPv4, std::string, "agent", flag::kIpv4, GetString)                                     \
  X(GetIPv6, std::string, "agent", flag::kIpv6, GetString)                                     \
  X(GetStatsInterval, Duration, "agent", flag::kStatsInterval, GetDuration)                    \
  X(GetAgentName, std::string, "agent", flag::kAgentName, GetString)                           \
  X(GetAgentBaseDir, std::string, "agent", flag::kBaseDir, GetString)                          \
  X(GetAgentInvalidationTLS, bool, "agent", flag::kQuorelInvalidationTls, GetBool)             \
  X(GetAgentInvalidationVerifyTLS, bool, "agent", flag::kQuorelInvalidationTlsVerify, GetBool) \
  X(GetAgentUtilNICs, std::string, "agent", flag::kUtilNics, GetString)                        \
  X(GetAgentUtilSamples, int64_t, "agent", flag::kUtilSamples, GetInt)                         \
  X(GetAgentMaxBackups, int64_t, "agent", flag::kMaxBackups, GetInt)                           \
  X(GetAgentReadOnly, bool, "agent", flag::kReadOnly, GetBool)                                 \
  X(GetSecureCreateFSPerms, bool, "agent", flag::kSecureCreateFsPerms, GetBool)                \
  X(GetAgentSecureCreateFSGroup, std::string, "agent", flag::kSecureCreateFsGroup, GetString)  \
  X(GetAgentStatsFilter, std::string, "agent", flag::kStatsFilter, GetString)                  \
  X(GetAgentDomainStats, bool, "agent", flag::kDomainStats, GetBool)                           \
  X(GetAgentDefaultQCL, std::string, "agent", flag::kDefaultQcl, GetString)                    \
  X(GetAgentShowDefaultQCL, bool, "agent", flag::kDefaultQclShow, GetBool)                     \
  X(GetAgentRootQCL, std::string, "agent", flag::kRootQcl, GetString)                          \
  X(GetAgentShowRootQCL, bool, "agent", flag::kRootQclShow, GetBool)                           \
  X(GetAgentBaseURL, std::string, "agent", flag::kBaseUrl, GetString)                          \
  X(GetAgentCNAME, std::string, "agent", flag::kCname, GetString)                              \
  X(GetAgentMaxMbpsHard, double, "agent", flag::kMaxMbpsHard, GetFloat)                        \
  X(GetAgentCustomQCLTemplatePath, std::string, "agent", flag::kCustomQclTemplate, GetString)  \
  X(GetAgentNicMaxMbps, std::string, "agent", flag::kNicMaxMbps, GetString)                    \
  X(GetAgentScoreFile, std::string, "agent", flag::kScoreFile, GetString)                      \
  X(GetAgentMaintenanceFile, std::string, "agent", flag::kMaintenanceFile, GetString)          \
  X(GetRouterName, std::string, "router", flag::kRouterName, GetString)                        \
  X(GetRouterSOAMasterNS, std::string, "router", flag::kSoaMasterNs, GetString)                \
  X(GetRouterNS, std::string, "router", flag::kNs, GetString)                                  \
  X(GetCorehubMaxJWTKeyAge, Duration, "corehub", flag::kMaxKeyAge, GetDuration)
// clang-format on

namespace quorel::args {

namespace internal {

// Finds the option behind an accessor and returns a reference to the registry's own entry, not a
// copy. It never returns for an unknown pair: the process ends instead, so callers apply a getter
// to the result without a check. The accessors here use the reference within one expression and do
// not keep it.
const Arg& AccessorOption(std::string_view component, std::string_view name) {
  // The lookup is repeated on every call and nothing is cached here, so an accessor reports what
  // the registry holds at that moment, not what it held at the first call.
  const Arg* a = Registry::Get().getArgForName(component, name);
  if (!a) {
    // An accessor of an option its component lacks is a programming error:
    // reading a zero value instead would hide it.
    std::string msg = Sprintf("option accessor: %s has no option %s\n", component, name);
    ::fputs(msg.c_str(), stderr);
    // Unlike an assert, this also stops builds that define NDEBUG. The message has to be written
    // first, since nothing after this call runs.
    std::abort();
  }
  // The pointer cannot be null here, because the branch above does not return.
  return *a;
}

// Lists the component and option pair behind every accessor in this file, so that they can be
// checked against the registry without calling the accessors, where the first missing option would
// end the process. Pairs come in table order with the tags last; nothing here sorts them or
// removes duplicates.
std::span<const OptionRef> AccessorOptions() {
  // Static storage is what lets the returned span outlive the call; a plain local array would
  // leave it dangling. Being constexpr, the array also needs each option name in the table to be a
  // compile-time constant. Its length follows from the rows, so a new row needs no count changed.
  static constexpr OptionRef kAll[] = {
#define QUOREL_ARGS_ACCESSOR_OPTION(fn, type, component, name, get) {component, name},
      QUOREL_ARGS_ACCESSORS(QUOREL_ARGS_ACCESSOR_OPTION)
#undef QUOREL_ARGS_ACCESSOR_OPTION
      {"agent", flag::kTags},  // GetStaticTags
  };
  // The array converts to a span that refers to it without copying the pairs.
  return kAll;
}

}  // namespace internal

// Turns one table row into a function definition. The row for GetNatsPingOuts, for example,
// becomes int64_t GetNatsPingOuts() { return internal::AccessorOption("agent",
// flag::kNatsPingOuts).GetInt(); }. The type and getter columns must be matched by hand: the
// return converts implicitly, so a getter returning a number in a bool row would still compile.
#define QUOREL_ARGS_ACCESSOR(fn, type, component, name, get) \
  type fn() { return internal::AccessorOption(component, name).get(); }
// Expanded outside the internal namespace, so the functions land directly in quorel::args.
QUOREL_ARGS_ACCESSORS(QUOREL_ARGS_ACCESSOR)
#undef QUOREL_ARGS_ACCESSOR

std::vector<std::string> GetStaticTags() {
  // Uses the same lookup as the generated accessors, so a missing tags option ends the process
  // rather than passing for an empty list.
  std::string tags = internal::AccessorOption("agent", flag::kTags).GetString();
  // Unset or empty text gives a list with no elements, whatever Split would make of empty input.
  if (tags.empty()) return {};
  // The comma is the only separator passed, so "a b,c" is cut after "a b". No trimming or
  // filtering is done here: spaces around a tag, or the empty piece in "a,,b", are left to Split.
  return internal::Split(tags, ',');
}

}  // namespace quorel::args
