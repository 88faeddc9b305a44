// The option list of corehub ("corehub"); it shares records with the agent
// and the API gateway.
#include <chrono>

#include "args/lists.h"
#include "args/registry.h"
#include "core/format.h"

namespace quorel::args {

using namespace std::chrono_literals;
using namespace lists;

namespace {

constexpr const char* kAdminUserEnv = "QUOREL_CONTROLLER_SYSTEM_ADMIN_USER";
constexpr const char* kAdminPassEnv = "QUOREL_CONTROLLER_SYSTEM_ADMIN_PASS";

}  // namespace

void Registry::BuildCorehub() {
  const auto& agent = lists_["agent"];
  const auto& gw = lists_["api-gw"];
  auto& l = lists_["corehub"];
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
  l.insert(l.end(), own.begin(), own.end());
}

}  // namespace quorel::args
