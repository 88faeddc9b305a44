// The option lists: the common options, the agent's own options and the
// construction of the table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "args/internal.h"
#include "args/names.h"
#include "args/registry.h"
#include "core/format.h"

namespace quorel::args {

using namespace std::chrono_literals;

namespace {

// Builds the option table in one pass, when a Registry is constructed, and answers lookups on it
// afterwards. New creates each record and hands its ownership to records_; the Build methods
// arrange plain pointers to those records into one list per component, and the constructor then
// indexes the lists by name. A record may stand in several lists, so its Default can be replaced
// for one component through defaults_ instead of being changed in place. Mistakes in the table
// itself end the process, while unknown components or names in a lookup yield an empty or null
// result.
Value S(std::string s) { return Value::OfString(std::move(s)); }
Value I(int64_t v) { return Value::OfInt(v); }
Value B(bool v) { return Value::OfBool(v); }
// The helper chosen fixes the kind of the default: kLatitude starts as F(0), a floating-point
// zero, while kConcurrency starts as I(0), an integer one.
Value F(double v) { return Value::OfFloat64(v); }
Value D(Duration d) { return Value::OfDuration(d); }

// The counters reported by default.
const char* const kStatsFilter[] = {
    "MAIN.uptime",
    "MAIN.sess_conn",
    "MAIN.sess_fail",
    "MAIN.client_req",
    "MAIN.cache_hit",
    "MAIN.cache_miss",
    "QBE.*.req",
    "QBE.*.conn",
    "QBE.*.unhealthy",
    "QBE.*.is_healthy",
    "QBE.*.bereq_hdrbytes",
    "QBE.*.bereq_bodybytes",
    "QBE.*.beresp_hdrbytes",
    "QBE.*.beresp_bodybytes",
    "ACCG.*.total.is_healthy",
    "ACCG.*.total.client_hit_count",
    "ACCG.*.total.client_miss_count",
    "ACCG.*.total.client_pass_count",
    "ACCG.*.total.client_req_count",
    "ACCG.*.total.client_req_hdrbytes",
    "ACCG.*.total.client_req_bodybytes",
    "ACCG.*.total.client_resp_hdrbytes",
    "ACCG.*.total.client_resp_bodybytes",
    "ACCG.*.total.backend_req_count",
    "ACCG.*.total.backend_req_hdrbytes",
    "ACCG.*.total.backend_req_bodybytes",
    "ACCG.*.total.backend_resp_hdrbytes",
    "ACCG.*.total.backend_resp_bodybytes",
};

// Joins the patterns into one text because the filter is an ordinary text option, whose default
// must have the same comma-separated form a user would type.
std::string DefaultStatsFilter() {
  std::string out;
  for (const char* p : kStatsFilter) {
    // The comma goes before each pattern but the first, so the text has none at either end:
    // "MAIN.uptime", then "MAIN.uptime,MAIN.sess_conn", and so on.
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

// Creates one record, stores it in records_ and returns a plain pointer for the lists. The pointer
// stays valid as long as the Registry, even when records_ grows, because the vector then moves the
// unique_ptr objects and not the Arg they own. The caller must still put the pointer into a list,
// or no lookup by component will find the option.
Arg* Registry::New(std::string name, Value def, std::string descr, unsigned flags) {
  if (std::ranges::find(flag::kAll, name) == std::end(flag::kAll)) {
    // Every option is named by one constant of names.h, so that no other
    // place can misspell it.
    std::string msg = Sprintf("option table: %s is not in names.h\n", name);
    ::fputs(msg.c_str(), stderr);
    // Stops while the table is being built, before any option could be parsed or read.
    std::abort();
  }
  auto a = std::make_unique<Arg>();
  // The name is moved away here, so the check against kAll has to come first.
  a->Name = std::move(name);
  a->Default = std::move(def);
  a->Descr = std::move(descr);
  // The flags are single bits that can be combined with "|". With flags = 4 (kOverridable), flags
  // & kSkip gives 0 and flags & kOverridable gives 4, so just the one property is set.
  a->skip = flags & kSkip;
  a->hideValue = flags & kHidden;
  a->Overridable = flags & kOverridable;
  a->allowEmpty = flags & kAllowEmpty;
  // Taken before the move below, which leaves a empty.
  Arg* p = a.get();
  records_.push_back(std::move(a));
  return p;
}

// Fills the table in dependent steps: name rules and replaced defaults, the component lists, the
// name index, the short descriptions, then the hooks and a final check that the options read by
// typed accessors exist. hostname_ is initialized before the body runs, which BuildCommon needs
// for its defaults and help texts.
Registry::Registry(std::string hostname) : hostname_(std::move(hostname)), env_(ProcessEnv()) {
  // Retired names, rename rules and the per-component defaults.
  for (const char* n : {"accounting", "qclgroup-stats-filter", "agent-stats-filter", "accounting-stats-filter",
                        "accounting-stats-keys"}) {
    // These names belong to no single component: IsRetired asks for the name alone.
    retired_.insert(n);
  }
  // Maps each old "ui-server" name to the option that took its place. The targets are options that
  // BuildUIServer lists, so removing or renaming one there needs a change here too.
  auto& ui = legacy_["ui-server"];
  ui["app-log-level"] = {flag::kLog};
  ui["app-static-path"] = {flag::kStaticPath};
  ui["app-index-file"] = {flag::kIndexFile};
  ui["app-compress"] = {flag::kCompress};
  ui["app-cache"] = {flag::kCache};
  ui["app-request-log"] = {flag::kRequestLog};
  ui["http-read-timeout"] = {flag::kReadTimeout};
  ui["http-write-timeout"] = {flag::kWriteTimeout};
  // This old name and the next lead to the same option, so a command line may carry two old values
  // for one new name. They are the two rules here whose last field is true.
  ui["csrf-trusted-origins"] = {flag::kTrustedOrigins, false, true};
  ui["cors-allowed-origins"] = {flag::kTrustedOrigins, false, true};
  ui["csp-rules"] = {flag::kCsp};
  ui["api-timeout"] = {flag::kCompileTimeout};
  ui["no-tls"] = {flag::kSecureCookies, true, false};
  for (const char* n : {"csrf", "csrf-secret", "csrf-cookie-ttl", "cookie-path", "cookie-logged-in-name",
                        "cookie-access-name", "cookie-refresh-name", "hsts-max-age", "idp-https-redirect"}) {
    // An empty rule names no new option: legacyRules still finds the old name, but there is
    // nothing to rename it to.
    ui[n] = {};
  }
  // Read by defaultFor, which gives 8080 for this component although the record itself carries 80.
  defaults_["ui-server"][flag::kHttpPort] = I(8080);

  // The order matters. BuildCommon assigns the starting lists, so running it later would wipe what
  // the others appended, and BuildRouter and BuildUIServer take records from lists built before
  // them.
  BuildCommon();
  BuildAgent();
  BuildAPIGW();
  BuildRouter();
  BuildCorehub();
  BuildUIServer();

  // Runs once the lists are complete, since getArgForName and must look only at this index and an
  // option added to a list later would not be found by name.
  for (auto& [component, list] : lists_) {
    auto& names = names_[component];
    for (Arg* a : list) {
      // Within one component a repeated name would leave both records in the list but only the
      // later one in the index, so names must be unique per list. Across components the same
      // pointer may be indexed several times.
      names[a->Name] = a;
    }
  }
  // Goes over records_ and not the lists, so a shared record is handled once. It comes before the
  // hooks are attached, so the copy holds the text as the Build methods left it.
  for (auto& r : records_) r->shortDescr = r->Descr;

  AttachAgentHooks();
  AttachOtherHooks();

  // A typed accessor reads an option its component has.
  for (const internal::OptionRef& o : internal::AccessorOptions()) must(o.component, o.name);
}

// Creates the options shared by the components and starts four of the lists with them. Defaults
// that name this machine are built from hostname_: with "testhost", kNatsServer defaults to
// "testhost:4222" and kMgmtHost to "testhost".
void Registry::BuildCommon() {
  common_ = {
      New(flag::kNatsToken, S(""), "NATS token for authentication.", kHidden),
      New(flag::kNatsCa, S(""), "Use own CA certificate for NATS TLS connection."),
      New(flag::kNatsClientCert, S(""), "NATS client TLS certificate."),
      New(flag::kNatsClientKey, S(""), "NATS client TLS key."),
      New(flag::kNatsInsecureTls, B(false), "NATS insecure TLS (Not for production)."),
      New(flag::kNatsPingInterval, D(2s), "Time between pings towards NATS servers to identify connection problems."),
      New(flag::kNatsPingOuts, I(2), "Number of missed pings before reconnecting to NATS servers."),
      New(flag::kNatsServer, S(hostname_ + ":4222"), "host:port to the NATS server (user:pass@host:port)."),
      New(flag::kNatsTimeout, D(10s), "Timeout for sending messages over NATS."),
      New(flag::kNatsReconnectTime, D(5s), "Max time between each NATS connection retry."),
      New(flag::kUser, S("quorel-controller"), "User to run as."),
      New(flag::kGroup, S("quorel-controller"), "Group to run as."),
      New(flag::kConfig, S(""), "Configuration file.", kSkip),
      // The generated configuration is meant to be read back as the
      // configuration file, so it holds the hidden values too.
      New(flag::kGenerateConfig, B(false),
          "Print configuration file with parameters. The output holds secrets (tokens, passwords) in clear "
          "text.",
          kSkip),
      New(flag::kVersion, B(false), "Show version and exit.", kSkip),
      New(flag::kLog, S("warning"), "Loglevel, Valid: debug, info, warning, error, quiet.", kOverridable),
      New(flag::kLogTimestamp, B(true), "Add timestamp to logs.", kOverridable),
      New(flag::kEnablePprof, B(false), "Enable pprof profiling endpoints in monitoring host."),
      New(flag::kPprof, S(""), Sprintf("Host and port of the pprof profiling listener, as host:port (eg. %s:6060).", hostname_)),
      New(flag::kEnableMgmt, B(false), "Enable management interface."),
      New(flag::kMgmtPort, I(8092), "Management port to listen on."),
      New(flag::kMgmtHost, S(hostname_), "Management host to listen on."),
      New(flag::kMgmtTls, B(false), "Use TLS for management endpoint."),
      New(flag::kCert, S("server.crt"), "TLS public key for server."),
      New(flag::kKey, S("server.key"), "TLS private key for server."),
  };
  // The UI server is left out because BuildUIServer picks single common options for its own list.
  for (const char* c : {"api-gw", "agent", "router", "corehub"}) {
    // Copies the pointers and not the records, so the four components share one Arg per common
    // option. Each list can then grow on its own without changing common_.
    lists_[c] = common_;
  }
}

// Adds the agent's options behind the common ones already in its list. Some of these records are
// also used by the router, so a changed default or flag here, for example on kHbRate, changes the
// router as well.
void Registry::BuildAgent() {
  // Marks the options for which CanOverrideForName holds; those without it are not overridable by
  // the controller.
  constexpr unsigned O = kOverridable;
  auto& l = lists_["agent"];
  const std::vector<Arg*> own = {
      New(flag::kQuorelHost, S("127.0.0.1"),
          "Host where quorel is located (supports host:port for backwards compatibility)."),
      New(flag::kQuorelPort, I(6081), "Port where quorel is located."),
      New(flag::kQuorelInvalidationHost, S(""),
          "Host for invalidation requests (defaults to quorel-host if not specified) (supports host:port for "
          "backward compatibility).",
          O),
      New(flag::kQuorelInvalidationPort, I(6081),
          "Port for invalidation requests (defaults to quorel-port if not specified).", O),
      New(flag::kQuorelAdminHost, S("127.0.0.1"),
          "Quorel admin host (quoreld CLI host) (defaults to quorel-host if not set)."),
      New(flag::kStatusRate, D(1min), "Interval for status collection and deployment verification.", O),
      New(flag::kHbRate, D(3s), "Heartbeat sending rate.", O),
      New(flag::kLoadFromDisk, B(true),
          "Load configuration from previous deployments even if no connection exists to NATS or Corehub."),
      New(flag::kQuorelSecret, S("/etc/quorel/secret"), "Quorel secret file for quoreladm."),
      New(flag::kQuorelAdminPort, I(6082), "Quorel admin port (quoreld CLI port)."),
      New(flag::kQuorelName, S(""), "Quorel instance name, should match the quoreld -n argument."),
      New(flag::kPrivateToken, S(""),
          "Private token for taking ownership of this component. If no token is specified, the component "
          "becomes available system wide.",
          kHidden),
      New(flag::kTags, S(""),
          "Static tags created and added upon start to this specific component, as csv (eg. EU,Storage)."),
      New(flag::kLatitude, F(0), "Latitude where this server is located (for request routing).", O),
      New(flag::kLongitude, F(0), "Longitude where this server is located (for request routing).", O),
      New(flag::kIpv4, S(""), "External IPv4 address for this server (for request routing).", O),
      New(flag::kIpv6, S(""), "External IPv6 address for this server (for request routing).", O),
      New(flag::kStatsInterval, D(1min), "Time between statistics fetch statistics (0s to turn it off).", O),
      New(flag::kAgentName, S(""), "Name of the agent, must be system wide unique (default is hostname)."),
      New(flag::kBaseDir, S("/var/lib/quorel-controller/quorel-controller-agent/"),
          "Absolute path to base dir for generated files of the agent."),
      New(flag::kQuorelInvalidationTls, B(false), "Use TLS for invalidation requests towards Quorel.", O),
      New(flag::kQuorelInvalidationTlsVerify, B(true), "Verify TLS certificates for invalidation requests.", O),
      New(flag::kUtilNics, S(""),
          "Comma separated list of Network Interface Cards to use for calculating utilization (Mbps).", O),
      New(flag::kUtilSamples, I(5),
          "Number of utilization samples. Bandwidth is sampled every second and an average is calculated on "
          "the number of samples. 0 will disable bandwidth sampling. (for request routing).",
          O),
      New(flag::kMaxBackups, I(20), "Max number of deployment backups to keep.", O),
      New(flag::kReadOnly, B(false), "Start agent in read-only mode, cannot be used to deploy to quorel.", O),
      New(flag::kSecureCreateFsPerms, B(true),
          "Create files/directories managed by this component with secure filesystem permissions. When "
          "enabled, files are created as 0640 and directories as 0770. For the agent, quoreld must be able to "
          "read these paths, which requires running as the same user or belonging to the same group as the "
          "agent.",
          O),
      New(flag::kSecureCreateFsGroup, S("quorel"),
          "Group ownership applied to agent-managed files and directories when secure-create-fs-perms is "
          "enabled. Must be a group that quoreld can read as, and that the agent is a member of. Directories "
          "are created setgid so that files created below them inherit the group. If empty, group ownership "
          "is left to the user the agent runs as.",
          O),
      New(flag::kStatsFilter, S(DefaultStatsFilter()),
          "Comma separated statistics filter for all quorel statistics. Supports wildcard (*) and full name "
          "matching.",
          O),
      New(flag::kDomainStats, B(false), "Enable retrieval of statistics per domain.", O),
      New(flag::kDefaultQcl, S(""), "Path to default QCL to be loaded when no other QCL is loaded."),
      New(flag::kDefaultQclShow, B(false), "Show the default QCL that is loaded when no other QCL is loaded.",
          kSkip),
      New(flag::kRootQcl, S(""), "Path to custom root QCL. Should usually never be changed."),
      New(flag::kRootQclShow, B(false), "Show the default root QCL template.", kSkip),
      New(flag::kBaseUrl, S(""), "URL to access this Quorel server as a client (for request routing).", O),
      New(flag::kCname, S(""), "CNAME for this Quorel server (for request routing, overrides IPv4/IPv6).", O),
      New(flag::kMaxMbpsHard, F(0),
          "Max Mega Bits Per Second (bandwidth) Hard limit(for request routing). Ignored when nic-max-mbps is "
          "set.",
          O),
      New(flag::kCustomQclTemplate, S(""),
          "Path to custom QCL template file. This file must be a template with the '{{.QCL}}' included. If "
          "this arg is specified, it will be used for all user-loaded QCL files."),
      New(flag::kNicMaxMbps, S(""),
          "Per NIC maximum Mega Bits Per Second as comma-separated name=mbps pairs (e.g. eth0=1000,eth1=500). "
          "When set, total max-mbps-hard is calculated as the sum of UP NICs. Overrides max-mbps-hard.",
          O),
      New(flag::kScoreFile, S(""),
          "Path to the score file used for request routing weight. If empty, defaults to "
          "<base-dir>/<agent-name>/score.",
          O),
      New(flag::kMaintenanceFile, S(""),
          "Path to the maintenance file. If this file exists, the agent will report maintenance status. If "
          "empty, defaults to <base-dir>/<agent-name>/maintenance.",
          O),
  };
  // The order written above is the order in which passes over the list, such as the hooks, meet
  // the options.
  l.insert(l.end(), own.begin(), own.end());
}

// Uses find instead of [], so asking for an unknown component adds no entry to the table.
const std::vector<Arg*>& Registry::getArrayForType(std::string_view component) const {
  // Static, because the method returns a reference, which must outlive the call.
  static const std::vector<Arg*> kNone;
  auto it = lists_.find(component);
  return it == lists_.end() ? kNone : it->second;
}

// Looks up in two steps, component and then name, and returns null when either is missing. The
// maps compare with std::less<>, so a string_view is searched without building a std::string.
Arg* Registry::getArgForName(std::string_view component, std::string_view name) const {
  auto c = names_.find(component);
  if (c == names_.end()) return nullptr;
  auto it = c->second.find(name);
  return it == c->second.end() ? nullptr : it->second;
}

// The lookup for names the program itself relies on: the result is never null, so callers need no
// check. Names that come from outside belong in getArgForName, because a miss here ends the
// process.
Arg* Registry::must(std::string_view component, std::string_view name) const {
  Arg* a = getArgForName(component, name);
  if (!a) {
    // A name missing from the table is a programming error of the table.
    std::string msg = Sprintf("option table: %s has no option %s\n", component, name);
    ::fputs(msg.c_str(), stderr);
    std::abort();
  }
  return a;
}

// Looks for a replacement under the component and falls back to the record's own Default. For
// kHttpPort, "ui-server" gets 8080, while a component with no entry gets a.Default. Code that
// reads a.Default directly misses the replacement.
Value Registry::defaultFor(std::string_view component, const Arg& a) const {
  auto c = defaults_.find(component);
  if (c != defaults_.end()) {
    auto it = c->second.find(a.Name);
    if (it != c->second.end()) return it->second;
  }
  return a.Default;
}

// Returns the rules keyed by old name, or a shared empty map for a component without any, so
// callers can search or loop over the result without a special case.
const std::map<std::string, legacyFlag>& Registry::legacyRules(std::string_view component) const {
  static const std::map<std::string, legacyFlag> kNone;
  auto it = legacy_.find(component);
  return it == legacy_.end() ? kNone : it->second;
}

}  // namespace quorel::args
