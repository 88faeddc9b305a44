// The process-wide option table of every component and its parsing.
//
//   if (Error err = args::ParseFlags("agent")) { ... }   // once, at start
//   Duration rate = args::GetHbRate();                   // see accessors.h
//
// The table holds one ordered list of options per component ("agent",
// "api-gw", "router", "corehub", "ui-server"). ParseFlags gives every option
// of one component its value and source from, highest first: the command
// line, the environment (QUOREL_CONTROLLER_<NAME>), the configuration file
// (section "global" over the component's section) and the default; then it
// runs the validate and set hooks and takes the snapshot of values and
// sources. Afterwards only the controller's overrides (SetValForFlag)
// change values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "args/arg.h"
#include "args/flagset.h"
#include "args/value.h"
#include "core/error.h"
#include "helpers/hostinfo.h"
#include "ini/ini.h"

namespace quorel::args {

// What ParseFlags takes from the process. ProcessEnv() gives the real one;
// tests replace parts.
struct Env {
  std::vector<std::string> argv;  // the program path first
  // The environment variable's value; nothing when it is not set.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<helpers::HostInfo()> hostInfo;
  std::function<helpers::QuorelInfo()> quorelInfo;
  // The system's host name, read by the set hooks that derive names from it.
  std::function<Result<std::string>()> hostname;
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  // Ends the process with the status (usage errors 2, -h 0). When it returns
  // (tests), ParseFlags returns the parser's error instead.
  std::function<void(int)> exit;
};

// The process: its arguments (those given to SetProcessArgs, else
// /proc/self/cmdline), environment, host facts, standard output and error,
// and _exit.
Env ProcessEnv();
// Records the process arguments for ProcessEnv (call from main).
void SetProcessArgs(int argc, const char* const* argv);

class Registry {
 public:
  // Builds every component's list; hostname is the local host name that
  // some defaults and help texts use.
  explicit Registry(std::string hostname);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide table, built on first use with the system's host name.
  static Registry& Get();
  // Replaces the process-wide table with a fresh one (tests only; no other
  // thread may use the table meanwhile).
  static void ResetForTest(std::string hostname);

  // A component's list in its order; an unknown component gives an empty list.
  const std::vector<Arg*>& getArrayForType(std::string_view component) const;
  // The option of a component; null when the component has none of that name.
  Arg* getArgForName(std::string_view component, std::string_view name) const;
  // The default of the option for the component (the record's Default unless
  // the component replaces it).
  Value defaultFor(std::string_view component, const Arg& a) const;
  bool IsRetired(std::string_view name) const { return retired_.contains(std::string(name)); }
  // The rename rules of the component's legacy options (by old name).
  const std::map<std::string, legacyFlag>& legacyRules(std::string_view component) const;

  // See the free function ParseFlags.
  Error ParseFlags(std::string_view component, const Env& env);
  // The argument list to parse: retired and legacy names removed (with their
  // warnings on standard output), renamed ones appended as "-new=value".
  std::vector<std::string> rewriteArgs(const std::vector<std::string>& arguments,
                                       const std::set<std::string>& known, std::string_view component);
  // The value of the legacy environment variables of a "ui-server" option.
  std::optional<std::string> legacyEnv(const Arg& a, std::string_view component);
  // The generated configuration of the component (written to standard output
  // by ParseFlags when generate-config is given).
  std::string printConfig(const std::vector<Arg*>& options, std::string_view component) const;

  // The command-line parser the options are registered with.
  FlagSet& flags() { return flags_; }
  // The environment of the running (or last) ParseFlags.
  const Env& env() const { return env_; }
  const std::string& hostname() const { return hostname_; }

 private:
  Arg* New(std::string name, Value def, std::string descr, unsigned flags = 0);
  void BuildCommon();
  void BuildAgent();
  void BuildAPIGW();
  void BuildRouter();
  void BuildCorehub();
  void BuildUIServer();
  void AttachAgentHooks();
  // The agent's cache-server and invalidation host and port options, which
  // both the address checks and the derived addresses work on.
  struct quorelAddressArgs {
    Arg *host, *port, *invalidationHost, *invalidationPort;
  };
  quorelAddressArgs quorelAddresses();
  void attachAgentAddressChecks();
  void attachAgentPeriodChecks();
  void attachAgentNameChecks();
  void attachAgentDerivedAddresses();
  void attachAgentNameFromHost();
  void AttachOtherHooks();
  void detectDefaultValues(std::string_view component);
  // The steps of ParseFlags, in its order.
  void defineFlags(const std::vector<Arg*>& list, std::string_view component);
  Error parseCommandLine(const Env& env, std::string_view component);
  void loadConfigFile(std::string_view component);
  // Where each value comes from: the command line, else the environment,
  // else the configuration file, else the default.
  void takeSources(const std::vector<Arg*>& list, std::string_view component, const Env& env);
  // The parsed values become the current ones; an empty text is refused
  // where the default is not empty.
  Error publishValues(const std::vector<Arg*>& list, std::string_view component);
  Error runHooks(const std::vector<Arg*>& list);
  Arg* must(std::string_view component, std::string_view name) const;

  std::string hostname_;
  std::vector<std::unique_ptr<Arg>> records_;
  std::vector<Arg*> common_;
  std::map<std::string, std::vector<Arg*>, std::less<>> lists_;
  std::map<std::string, std::map<std::string, Arg*, std::less<>>, std::less<>> names_;
  std::map<std::string, std::map<std::string, Value, std::less<>>, std::less<>> defaults_;
  std::set<std::string> retired_;
  std::map<std::string, std::map<std::string, legacyFlag>, std::less<>> legacy_;
  FlagSet flags_;
  std::optional<ini::Reader> config_;
  Env env_;
};

// Option flags of Registry::New.
inline constexpr unsigned kSkip = 1, kHidden = 2, kOverridable = 4, kAllowEmpty = 8;

// Parses the options of a component from the command line, the environment
// and the configuration file named by "config" on the command line, runs
// the validate and set hooks in list order (the first error is returned as
// it is), takes the snapshot and prints the generated configuration when
// "generate-config" is on the command line. An unknown command-line flag or
// a bad value prints the message and the usage listing on standard error and
// ends the process with status 2; -h and -help print the listing and end it
// with status 0. Called once, before any accessor and before other threads.
Error ParseFlags(std::string_view component);
Error ParseFlags(std::string_view component, const Env& env);

// Sets value, source and configuration-set id of a component's option, in
// this order; an absent value changes nothing. A value of a kind the option
// refuses changes nothing either (the error says so), so that value and
// source never disagree.
Error SetValForFlag(std::string_view name, const std::optional<Value>& value, const FlagFromType& from,
                    std::string_view component, int64_t configSetID);

// "QUOREL_CONTROLLER_" and the name in upper case with "-" replaced by "_".
std::string GetEnvName(std::string_view name);
// The option exists in the component and is overridable.
bool CanOverrideForName(std::string_view component, std::string_view name);
// "private-token".
std::string GetPrivateTokenName();

// The error texts reported to the controller for the agent's settings; an
// empty text clears the error.
void SetPrivateTokenError(std::string text);
void SetAgentBaseURLError(std::string text);
void SetAgentStatsFilterError(std::string text);
void SetAgentSecureCreateFSGroupError(std::string text);
void SetAgentUtilNICsError(std::string text);
void SetAgentNicMaxMbpsError(std::string text);

// Value parsers of the "ui-server" options.
// "host=org,host2=org2" to a map from the normalized host to the organization.
Result<std::map<std::string, std::string>> ParseSSOOrgHosts(std::string_view text);
// "12,7" to the list of certificate ids, in the given order.
Result<std::vector<int64_t>> ParseCertificateIDs(std::string_view text);

}  // namespace quorel::args
