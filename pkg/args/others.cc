// The option lists of the other components of the control plane. The agent
// carries them (reports and tables name them) but never parses them.
#include <chrono>

#include "args/registry.h"
#include "core/format.h"

namespace quorel::args {

using namespace std::chrono_literals;

namespace {

// Fills the registry's option lists for the API gateway, the router, corehub and the UI server.
// Each list is a sequence of Arg pointers: New supplies the component's own options, and In picks
// records that already stand in the agent's, the gateway's or the common list, so that a shared
// option is one record reached from several lists. This fixes the order of calls: the agent list
// and common_ must be filled first, then the gateway, and only then the three others. The gateway,
// router and corehub builders append to their list, while the UI server's builder assigns its list
// as a whole.
Value S(std::string s) { return Value::OfString(std::move(s)); }
// Takes the same parameter type as I64 below; the letter chosen in a table entry, not the C++ type
// of the argument, decides which kind of Value is made. Ports, counts and the SOA times in seconds
// use this one.
Value I(int64_t v) { return Value::OfInt(v); }
// For options held as a 64-bit integer. max-body-size is the entry that uses it here, with 10 <<
// 20 = 10485760 bytes, or 10 MiB.
Value I64(int64_t v) { return Value::OfInt64(v); }
Value B(bool v) { return Value::OfBool(v); }
// Lets the tables write defaults as chrono literals such as 30s, 1min or 168h, which convert to
// Duration at the call. The unit is part of the literal, so the help text of these options needs
// none.
Value D(Duration d) { return Value::OfDuration(d); }

// The record of that name in a list (options of the same name in several
// lists are one record).
Arg* In(const std::vector<Arg*>& list, std::string_view name) {
  // Scans from the front and returns the first match, so if a list held two records of one name,
  // the later one would not be reachable this way.
  for (Arg* a : list) {
    // Compares the text of the names, case included.
    if (a->Name == name) return a;
  }
  // Null means the source list has no such option. The builders place the result straight into
  // their tables, so each name they pass must already be in the source list at the time of the
  // call.
  return nullptr;
}

// Both names are used in this file only to build help texts: the user variable in those of
// mod-admin-user and reset-mfa, the password variable in that of mod-admin-user. Nothing here
// reads the environment. Sharing the constants keeps the two texts in step when a variable is
// renamed.
constexpr const char* kAdminUserEnv = "QUOREL_CONTROLLER_SYSTEM_ADMIN_USER";
constexpr const char* kAdminPassEnv = "QUOREL_CONTROLLER_SYSTEM_ADMIN_PASS";

}  // namespace

// Has to run before the router, corehub and UI server builders, which take trusted-proxy-cidrs,
// compile-timeout and tls from this list. Renaming or dropping one of those three here means
// changing the In calls that ask for it too.
void Registry::BuildAPIGW() {
  auto& l = lists_["api-gw"];
  // The external-host and external-port defaults, an empty string and 0, stand for "not set";
  // according to their help texts the listener's host and port are used then. The fallback is not
  // worked out here, the table only records the defaults.
  const std::vector<Arg*> own = {
      New("http-host", S("0.0.0.0"), "Host to listen on for HTTP requests."),
      New("http-port", I(8081), "Port to listen on for HTTP requests."),
      New("external-host", S(""), "Host name under which clients reach the API gateway (defaults to http-host)."),
      New("external-port", I(0), "Port under which clients reach the API gateway (defaults to http-port)."),
      New("basic-invalidation-sync-interval", D(1min), "Time between synchronizations of basic invalidations."),
      New("max-body-size", I64(10 << 20), "Max size of a request body in bytes."),
      New("trusted-proxy-cidrs", S(""), "Comma separated list of CIDRs of trusted proxies."),
      New("tls", B(false), "Use TLS for the HTTP listener."),
      New("compile-timeout", D(30s), "Timeout for QCL compilation requests."),
  };
  // Appends, so entries already in the list stay in front of the component's own. Running the
  // builder twice without clearing the list would add the options a second time.
  l.insert(l.end(), own.begin(), own.end());
}

// Needs the agent and gateway lists complete. The options taken from them, such as hb-rate or
// tags, are the same records there and here, so a change of default or help text made at their
// declaration holds for the router as well. An option that should differ for the router, as
// base-dir does with its own path, is declared with New instead.
void Registry::BuildRouter() {
  // The references to two lists are kept while a third is looked up, and operator[] may insert
  // that one. This relies on a container that keeps references to its elements valid on insertion,
  // as std::map and std::unordered_map do.
  const auto& agent = lists_["agent"];
  const auto& gw = lists_["api-gw"];
  auto& l = lists_["router"];
  // The elements of a braced list are evaluated from left to right, so the records are made in the
  // order written. The SOA times are plain integers in seconds, unlike the other times in this
  // table, which are durations: soa-refresh 7200 is 2 hours, soa-retry 3600 is 1 hour and
  // soa-expire 1209600 is 14 days (14 * 86400). A chrono literal would not fit these entries.
  const std::vector<Arg*> own = {
      New("ns", S(""), "Name server of the routing zone (default is hostname)."),
      New("soa-master-ns", S(""), "Master name server of the SOA record (defaults to ns)."),
      New("base-dir", S("/var/lib/quorel-controller/quorel-controller-router/"),
          "Absolute path to base dir for generated files of the router."),
      In(agent, "secure-create-fs-perms"),
      In(agent, "hb-rate"),
      In(agent, "status-rate"),
      In(agent, "private-token"),
      In(agent, "ipv4"),
      In(agent, "ipv6"),
      In(agent, "longitude"),
      In(agent, "latitude"),
      In(agent, "tags"),
      In(agent, "load-from-disk"),
      In(agent, "stats-interval"),
      New("router-name", S(""), "Name of the router, must be system wide unique (default is hostname)."),
      New("endpoint-grace", D(30s), "Time before an endpoint that stopped reporting is taken out of routing."),
      New("dns-tls", B(false), "Serve DNS over TLS."),
      New("http-port", I(80), "HTTP port to listen on."),
      New("http-host", S(""), "HTTP host to listen on."),
      New("https-port", I(443), "HTTPS port to listen on."),
      New("https-host", S(""), "HTTPS host to listen on."),
      New("dns-port", I(53), "DNS port to listen on."),
      New("dns-host", S(""), "DNS host to listen on."),
      New("request-log", B(false), "Log every routed request."),
      New("http-proxy-headers", B(false), "Take the client address from proxy headers of trusted proxies."),
      In(gw, "trusted-proxy-cidrs"),
      New("mmdb-file", S(""), "Path to the city geolocation database."),
      New("mmdb-asn-file", S(""), "Path to the ASN geolocation database."),
      New("mmdb-file-watcher", B(false), "Reload the geolocation databases when they change."),
      New("history-reap-interval", D(1min), "Time between clean-ups of the routing history."),
      New("history-max-entries", I(10000), "Max number of entries in the routing history."),
      New("dns-routing", B(true), "Enable DNS request routing."),
      New("http-routing", B(true), "Enable HTTP request routing."),
      New("https-routing", B(true), "Enable HTTPS request routing."),
      New("soa-ttl", I(3600), "TTL of the SOA record in seconds."),
      New("soa-contact", S("hostmaster"), "Contact mailbox of the SOA record."),
      New("soa-refresh", I(7200), "Refresh time of the SOA record in seconds."),
      New("soa-retry", I(3600), "Retry time of the SOA record in seconds."),
      New("soa-expire", I(1209600), "Expire time of the SOA record in seconds."),
      New("soa-minimum", I(300), "Minimum TTL of the SOA record in seconds."),
      New("concurrency", I(0), "Max number of requests handled at once (0 for no limit)."),
      New("maint-host-port", S(""), "host:port of the maintenance listener."),
      New("maint-file", S(""), "Path to the maintenance file."),
  };
  // The finished table goes behind whatever the router's list already holds; only the pointers are
  // copied, so the shared options remain single records.
  l.insert(l.end(), own.begin(), own.end());
}

// Takes just two records from elsewhere, secure-create-fs-perms from the agent and compile-timeout
// from the gateway, so both of those lists must be filled before this runs.
void Registry::BuildCorehub() {
  const auto& agent = lists_["agent"];
  const auto& gw = lists_["api-gw"];
  auto& l = lists_["corehub"];
  // The retention times grow with the step of the statistics: 24h of 1-minute values is 1440
  // steps, 168h (7 days) of 10-minute values 1008, 720h (30 days) of hourly values 720 and 8760h
  // (365 days) of daily values 365; monthly values stay for 87600h, or 3650 days. Raising one of
  // them multiplies the stored steps by the same factor. db-pass is the one entry declared with
  // kHidden. For remove-components-after, 0s means that components are kept, not that they are
  // removed at once.
  const std::vector<Arg*> own = {
      New("base-dir", S("/var/lib/quorel-controller/quorel-controller-corehub/"),
          "Absolute path to base dir for generated files of corehub."),
      In(agent, "secure-create-fs-perms"),
      In(gw, "compile-timeout"),
      New("keep-stats-1m", D(24h), "Time to keep statistics of 1 minute resolution."),
      New("keep-stats-10m", D(168h), "Time to keep statistics of 10 minutes resolution."),
      New("keep-stats-1h", D(720h), "Time to keep statistics of 1 hour resolution."),
      New("keep-stats-1d", D(8760h), "Time to keep statistics of 1 day resolution."),
      New("keep-stats-1mo", D(87600h), "Time to keep statistics of 1 month resolution."),
      New("track-latest-interval", D(10s), "Time between updates of the latest statistics."),
      New("tick-rate", D(1s), "Rate of the internal scheduler."),
      New("deployment-update", D(5s), "Time between deployment status updates."),
      New("hb-timeout", D(30s), "Time without heartbeat before a component counts as down."),
      New("deployment-throttle", D(1s), "Minimum time between deployments to one component."),
      New("db-user", S("quorel"), "Database user."),
      New("db-pass", S(""), "Database password.", kHidden),
      New("db-server", S("localhost"), "Database server."),
      New("db-port", I(5432), "Database port."),
      New("db-ssl-cert", S(""), "Database client TLS certificate."),
      New("db-ssl-key", S(""), "Database client TLS key."),
      New("db-ssl-root", S(""), "Database TLS root certificate."),
      New("db-name", S("quorel"), "Database name."),
      New("db-debug", B(false), "Log database statements."),
      New("db-ssl", B(false), "Use TLS for the database connection."),
      New("db-max-open-conn", I(25), "Max number of open database connections."),
      New("db-max-idle-conn", I(25), "Max number of idle database connections."),
      New("db-conn-max-life-time", D(5min), "Max life time of a database connection."),
      New("db-conn-max-idle-time", D(5min), "Max idle time of a database connection."),
      New("mod-admin-user", B(false),
          Sprintf("Create a new or update existing system administrator. Automatic creation with %v and %v.",
                  kAdminUserEnv, kAdminPassEnv)),
      New("reset-mfa", B(false), Sprintf("Reset MFA for a system administrator. Username via %v.", kAdminUserEnv)),
      New("max-key-age", D(720h), "Max age of the token signing keys (at least one hour)."),
      New("admin-access-ttl", D(15min), "Life time of administrator access tokens."),
      New("admin-refresh-ttl", D(24h), "Life time of administrator refresh tokens."),
      New("quit", B(false), "Quit after start-up tasks."),
      New("keep-api-logs", D(720h), "Time to keep API logs."),
      New("remove-invalidations", D(168h), "Time to keep finished invalidations."),
      New("monitored-invalidations-interval", D(1min), "Time between checks of monitored invalidations."),
      New("deploy-retry-time", D(1min), "Time between retries of a failed deployment."),
      New("deploy-retry-max", I(5), "Max number of retries of a failed deployment."),
      New("mmdb-file-csv", S(""), "Path to the geolocation database in CSV form."),
      New("mmdb-file-csv-watcher", B(false), "Reload the CSV geolocation database when it changes."),
      New("acme-create-retries", I(3), "Max number of retries of an ACME certificate order."),
      New("acme-renew-retries", I(3), "Max number of retries of an ACME certificate renewal."),
      New("http-timeout", D(30s), "Timeout of outgoing HTTP requests."),
      New("acme-timeout", D(5min), "Timeout of an ACME certificate order."),
      New("remove-components-after", D(0s), "Time after which components that stopped reporting are removed (0s to keep them)."),
      New("autoremove-agents", B(false), "Remove agents that stopped reporting automatically."),
      New("autoremove-routers", B(false), "Remove routers that stopped reporting automatically."),
  };
  // Appends as the gateway and router builders do, so entries put in the list earlier are kept and
  // come first.
  l.insert(l.end(), own.begin(), own.end());
}

// Runs after the gateway list and common_ are filled. Unlike the other builders it names each
// common option it wants, from cert to generate-config, so an option newly added to common_ does
// not reach the UI server's list through this function until a line is added for it.
void Registry::BuildUIServer() {
  const auto& gw = lists_["api-gw"];
  // Shortens the lookups in common_ below. The lambda captures by reference and is used only
  // within this call, so nothing it refers to can go out of scope first.
  auto common = [&](std::string_view name) { return In(common_, name); };
  // Assigns the whole list, so anything it held before is dropped and a repeated call does not add
  // entries twice. The common options can therefore stand where they belong, such as cert and key
  // right after tls. csp and x-frame-options carry kAllowEmpty because an empty value has a
  // meaning of its own for them, namely to leave the header out, while their defaults are not
  // empty.
  lists_["ui-server"] = {
      New("http-host", S(""), "Host to listen on for the UI."),
      // The component's own default (8080) replaces this one.
      New("http-port", I(80), "Port to listen on for the UI."),
      In(gw, "tls"),
      common("cert"),
      common("key"),
      In(gw, "trusted-proxy-cidrs"),
      New("trusted-origins", S(""), "Comma separated list of trusted origins for cross-origin requests."),
      New("hsts", B(false), "Send the Strict-Transport-Security header."),
      New("csp", S("default-src 'self'"), "Content-Security-Policy header value (empty to disable the header).",
          kAllowEmpty),
      New("x-frame-options", S("deny"), "X-Frame-Options header value: deny, sameorigin or empty to disable the header.",
          kAllowEmpty),
      New("read-timeout", D(30s), "Timeout for reading a request."),
      New("write-timeout", D(30s), "Timeout for writing a response."),
      New("request-log", B(false), "Log every request."),
      New("static-path", S("/usr/share/quorel-controller/ui"), "Path to the static files of the UI."),
      New("index-file", S("index.html"), "Index file of the UI."),
      New("compress", B(true), "Compress responses."),
      New("cache", B(true), "Let browsers cache static files."),
      New("api-hosts", S(""), "Comma separated list of API gateway hosts."),
      New("api-tls-allow-insecure", B(false), "Accept any TLS certificate of the API gateways (Not for production)."),
      New("secure-cookies", B(true), "Send cookies only over TLS."),
      New("cookie-domain", S(""), "Domain of the cookies."),
      New("browser-security-exclusions", S(""), "Comma separated list of paths without browser security headers."),
      New("sso-org-hosts", S(""), "Comma separated host=organization pairs for single sign-on."),
      New("enable-nats", B(false), "Connect to NATS."),
      New("https-port", I(8443), "HTTPS port to listen on for the UI."),
      New("base-dir", S("/var/lib/quorel-controller/quorel-controller-ui-server/"),
          "Absolute path to base dir for generated files of the UI server."),
      New("certificates", S(""), "Comma separated list of ids of the certificates to serve."),
      common("nats-server"),
      common("nats-token"),
      common("nats-ca"),
      common("nats-client-cert"),
      common("nats-client-key"),
      common("nats-insecure-tls"),
      common("nats-timeout"),
      common("nats-reconnect-time"),
      common("nats-ping-interval"),
      common("nats-ping-outs"),
      In(gw, "compile-timeout"),
      common("user"),
      common("group"),
      common("log"),
      common("log-timestamp"),
      common("version"),
      common("config"),
      common("generate-config"),
  };
}

}  // namespace quorel::args
