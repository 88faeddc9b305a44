// The option list of corehub ("corehub"); it shares records with the agent
// and the API gateway.
#include <chrono>

#include "args/lists.h"
#include "args/names.h"
#include "args/registry.h"
#include "core/format.h"

namespace quorel::args {

using namespace std::chrono_literals;
using namespace lists;

namespace {

// Used here just to build the help texts of kModAdminUser and kResetMfa, so the names users read
// stay the same in both.
constexpr const char* kAdminUserEnv = "QUOREL_CONTROLLER_SYSTEM_ADMIN_USER";
// Appears in the help text of kModAdminUser alone; resetting MFA mentions only the user name.
constexpr const char* kAdminPassEnv = "QUOREL_CONTROLLER_SYSTEM_ADMIN_PASS";

}  // namespace

// Fills corehub's list with new records and with two that belong to other components. The lists of
// the agent and the API gateway must be complete before this runs, because the shared records are
// looked up in them. Sharing means one Arg stands in both lists: a changed default, help text or
// value shows up in both components.
void Registry::BuildCorehub() {
  // Source of the kSecureCreateFsPerms record; the agent's list itself is not changed here.
  const auto& agent = lists_["agent"];
  // Source of the kCompileTimeout record, which BuildAPIGW creates with a default of 30s. To give
  // corehub a different default, it would need a record of its own.
  const auto& gw = lists_["api-gw"];
  auto& l = lists_["corehub"];
  // The entries keep this order in the list. The statistics defaults grow with the resolution so
  // that each level stays small: 24h at 1 minute is 1440 points, 168h (7 days) at 10 minutes is
  // 1008, 720h (30 days) at 1 hour is 720, 8760h (365 days) at 1 day is 365, and 87600h (3650
  // days) at 1 month is about 120. Access tokens last 15 minutes against 24 hours for refresh
  // tokens, so a session outlives many access tokens.
  const std::vector<Arg*> own = {
      New(flag::kBaseDir, S("/var/lib/quorel-controller/quorel-controller-corehub/"),
          "Absolute path to base dir for generated files of corehub."),
      In(agent, flag::kSecureCreateFsPerms),
      In(gw, flag::kCompileTimeout),
      New(flag::kKeepStats1m, D(24h), "Time to keep statistics of 1 minute resolution."),
      New(flag::kKeepStats10m, D(168h), "Time to keep statistics of 10 minutes resolution."),
      New(flag::kKeepStats1h, D(720h), "Time to keep statistics of 1 hour resolution."),
      New(flag::kKeepStats1d, D(8760h), "Time to keep statistics of 1 day resolution."),
      New(flag::kKeepStats1mo, D(87600h), "Time to keep statistics of 1 month resolution."),
      New(flag::kTrackLatestInterval, D(10s), "Time between updates of the latest statistics."),
      New(flag::kTickRate, D(1s), "Rate of the internal scheduler."),
      New(flag::kDeploymentUpdate, D(5s), "Time between deployment status updates."),
      New(flag::kHbTimeout, D(30s), "Time without heartbeat before a component counts as down."),
      New(flag::kDeploymentThrottle, D(1s), "Minimum time between deployments to one component."),
      New(flag::kDbUser, S("quorel"), "Database user."),
      New(flag::kDbPass, S(""), "Database password.", kHidden),
      New(flag::kDbServer, S("localhost"), "Database server."),
      New(flag::kDbPort, I(5432), "Database port."),
      New(flag::kDbSslCert, S(""), "Database client TLS certificate."),
      New(flag::kDbSslKey, S(""), "Database client TLS key."),
      New(flag::kDbSslRoot, S(""), "Database TLS root certificate."),
      New(flag::kDbName, S("quorel"), "Database name."),
      New(flag::kDbDebug, B(false), "Log database statements."),
      New(flag::kDbSsl, B(false), "Use TLS for the database connection."),
      New(flag::kDbMaxOpenConn, I(25), "Max number of open database connections."),
      New(flag::kDbMaxIdleConn, I(25), "Max number of idle database connections."),
      New(flag::kDbConnMaxLifeTime, D(5min), "Max life time of a database connection."),
      New(flag::kDbConnMaxIdleTime, D(5min), "Max idle time of a database connection."),
      New(flag::kModAdminUser, B(false),
          Sprintf("Create a new or update existing system administrator. Automatic creation with %v and %v.",
                  kAdminUserEnv, kAdminPassEnv)),
      New(flag::kResetMfa, B(false), Sprintf("Reset MFA for a system administrator. Username via %v.", kAdminUserEnv)),
      New(flag::kMaxKeyAge, D(720h), "Max age of the token signing keys (at least one hour)."),
      New(flag::kAdminAccessTtl, D(15min), "Life time of administrator access tokens."),
      New(flag::kAdminRefreshTtl, D(24h), "Life time of administrator refresh tokens."),
      New(flag::kQuit, B(false), "Quit after start-up tasks."),
      New(flag::kKeepApiLogs, D(720h), "Time to keep API logs."),
      New(flag::kRemoveInvalidations, D(168h), "Time to keep finished invalidations."),
      New(flag::kMonitoredInvalidationsInterval, D(1min), "Time between checks of monitored invalidations."),
      New(flag::kDeployRetryTime, D(1min), "Time between retries of a failed deployment."),
      New(flag::kDeployRetryMax, I(5), "Max number of retries of a failed deployment."),
      New(flag::kMmdbFileCsv, S(""), "Path to the geolocation database in CSV form."),
      New(flag::kMmdbFileCsvWatcher, B(false), "Reload the CSV geolocation database when it changes."),
      New(flag::kAcmeCreateRetries, I(3), "Max number of retries of an ACME certificate order."),
      New(flag::kAcmeRenewRetries, I(3), "Max number of retries of an ACME certificate renewal."),
      New(flag::kHttpTimeout, D(30s), "Timeout of outgoing HTTP requests."),
      New(flag::kAcmeTimeout, D(5min), "Timeout of an ACME certificate order."),
      New(flag::kRemoveComponentsAfter, D(0s), "Time after which components that stopped reporting are removed (0s to keep them)."),
      New(flag::kAutoremoveAgents, B(false), "Remove agents that stopped reporting automatically."),
      New(flag::kAutoremoveRouters, B(false), "Remove routers that stopped reporting automatically."),
  };
  // Copies pointers, not records. Code that walks several lists therefore meets the two shared
  // records more than once and must cope with that.
  l.insert(l.end(), own.begin(), own.end());
}

}  // namespace quorel::args
