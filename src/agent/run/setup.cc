// Set-up of the agent record: everything the main loop needs, made in an
// order in which later steps depend on earlier ones (the logger before the
// first message that matters, the base directory before the files in it,
// the configuration reload before the host-name fallback that names the
// token id).
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/agent/agent.h"
#include "agent/backup/backup.h"
#include "agent/deploy/deploy.h"
#include "agent/health/healthcheck.h"
#include "agent/qadm/qadm.h"
#include "agent/run/run.h"
#include "args/accessors.h"
#include "args/args.h"
#include "args/override.h"
#include "core/format.h"
#include "core/path.h"
#include "core/syserr.h"
#include "file/file.h"
#include "file/leftovers.h"
#include "helpers/ticker.h"
#include "helpers/uptime.h"
#include "log/log.h"
#include "qnats/options.h"

namespace quorel::agent {

namespace {

using namespace std::chrono_literals;

// A ticker whose job never lets an exception out of the ticker's thread.
std::shared_ptr<helpers::Ticker> makeTicker(std::string_view what, std::function<void()> job, Duration period) {
  return helpers::NewTicker(
      [what = std::string(what), job = std::move(job)] {
        try {
          job();
        } catch (const std::exception& e) {
          log::Error("%s: %s", what, e.what());
        } catch (...) {
          log::Error("%s: unknown failure", what);
        }
      },
      period);
}

// lstat without following the link: anything at all, a dangling link too.
bool entryExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Overwrites a buffer that held secret bytes and empties it.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Removes the temporary files of writes that a killed agent never finished
// from the base directory, the common directory and the group directories
// (named by their decimal group id), so that kills do not pile them up.
// Runs before any thread of this process writes there (the writes of the
// set-up so far have ended); a read-only agent leaves the directory as it
// is.
void removeLeftoverTemps(const std::string& baseDir) {
  if (args::GetAgentReadOnly()) return;
  auto groupOrCommon = [](std::string_view sub) {
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(sub.data(), sub.data() + sub.size(), id);
    return sub == "common" || (ec == std::errc() && end == sub.data() + sub.size() && std::to_string(id) == sub);
  };
  const file::TempSweep swept = file::RemoveLeftoverTemps(baseDir, groupOrCommon);
  for (const auto& p : swept.Removed) log::Info("removed leftover temporary file %s", p);
  if (swept.Err) log::Warning("failed to remove leftover temporary files: %v", swept.Err);
}

// The configured level from the first step on, so that what set-up warns
// of (a fall-back to legacy file modes among it) is shown; the
// configuration reload applies it again with the controller's overrides.
void startLogging() {
  log::InitNewLogger(nullptr, log::GetLogLevelID(args::GetLog()));
  log::SetLogTimestamp(args::GetLogTimestamp());
  log::SetHistoryBuffer(100, 300, log::kWarning);
}

void startTickers(Agent& a) {
  a.pingTicker = makeTicker("version ping", [&a] { a.SendPing(); }, run::kPingPeriod);
  a.utilizationTicker = makeTicker("utilization sample", [&a] { a.health.UtilizationSample(); }, 1s);
  a.maintenanceTicker = makeTicker("maintenance check", [&a] { a.MaintenanceCheck(); }, 1s);
  a.hbTicker = makeTicker("heartbeat", [&a] { a.heartbeatTick(); }, args::GetHbRate());
  a.statTicker = makeTicker("statistics", [&a] { a.statsTick(); }, args::GetStatsInterval());
  a.verifyTicker = makeTicker("deployment verification", [&a] { a.verifyTick(); }, args::GetStatusRate());
}

// The base directory, locked to this agent, with its acme and common
// directories.
Error makeBaseDirs(Agent& a) {
  a.baseDir = path::Join(args::GetAgentBaseDir(), args::GetAgentName());
  if (Error e = file::CreateDir(a.baseDir)) return Errorf("create basedir %s failed, %w", a.baseDir, e);
  // What an earlier version made without the sticky bit gets it before the
  // lock is taken.
  deploy::mendStickyDirs(a.baseDir);
  // One agent per base directory, before anything in it is written.
  if (Error e = run::LockBaseDir(a.baseDir)) return e;
  if (Error e = file::CreateDir(path::Join(a.baseDir, "acme"))) {
    return Errorf("create acme dir %s failed, %w", a.baseDir, e);
  }
  a.commonDir = path::Join(a.baseDir, "common");
  if (Error e = file::CreateDir(a.commonDir)) return Errorf("create common dir in %s failed, %w", a.baseDir, e);
  return Error();
}

qnats::ClientOptsResult natsClientOpts() {
  return qnats::ClientOpts(args::GetNatsTimeout(), args::GetNatsReconnectTime(), args::GetNatsPingInterval(),
                           args::GetNatsCA(), args::GetNatsClientCert(), args::GetNatsClientKey(),
                           args::GetNatsToken(), "agent-" + args::GetAgentName(), args::GetNatsInsecureTLS(),
                           static_cast<int>(args::GetNatsPingOuts()));
}

// A stored record that its check refuses is left out, not fatal: a bad
// value on the command line stops the start, one stored by an older
// agent is reported instead.
// A file that another user made in the place of one the agent has not
// written yet is none of the agent's: it is left out with a warning, and the
// agent's first push replaces it.
Error loadStoredOverrides(const std::string& baseDir, std::vector<args::RefusedOverride>& refused) {
  if (const std::string ov = path::Join(baseDir, "override.json"); entryExists(ov)) {
    auto [count, err] = args::LoadOverrideConfig("agent", ov, &refused);
    (void)count;
    if (err && err.Is(file::ErrForeign)) {
      log::Warning("left out the override file, which is not the agent's: %v", err);
      return Error();
    }
    if (err) return err;
  }
  return Error();
}

// Whether the entry at p is there and another user's than this process's
// (or root's): in the base directory, which the group may add to, a member
// may have made it before the agent did.
bool foreignEntry(const std::string& p, struct stat* st) {
  return ::lstat(p.c_str(), st) == 0 && !file::OwnOrRoot(st->st_uid);
}

// The current CLI file, empty until the first write, and the link to it.
void makeCLIFiles(const std::string& baseDir) {
  const std::string current = path::Join(baseDir, "cmds-current.cli");
  struct stat st;
  const bool foreignCurrent = foreignEntry(current, &st);
  if (foreignCurrent) {
    log::Warning("replacing %s, which is not the agent's (uid %d): the cache server would start from it", current,
                 st.st_uid);
  }
  if (foreignCurrent || !file::Exists(current)) {
    if (Error e = file::Create(current, "")) log::Warning("failed to create current CLI file %v", e);
  }
  const std::string link = path::Join(baseDir, "cmds.cli");
  if (foreignEntry(link, &st)) {
    log::Warning("replacing %s, which is not the agent's (uid %d): the cache server would start from it", link,
                 st.st_uid);
    if (Error e = backup::ReplaceCLILink(baseDir, current)) log::Warning("failed to create CLI symlink %v", e);
    return;
  }
  if (!entryExists(link)) {
    int rc;
    do {
      rc = ::symlink(current.c_str(), link.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      log::Warning("failed to create CLI symlink %v",
                   Errorf("symlink %s %s: %s", current, link, ErrnoText(err)));
    } else {
      log::Debug("Created CLI symlink: %s -> %s", "cmds.cli", current);
    }
  }
}

Error setupQAdm(Agent& a) {
  a.qadm = std::make_shared<qadm::qAdm>();
  Error admErr = a.qadm->Setup(a.baseDir, args::GetQuorelAdminHost(), a.quorelSecret, args::GetQuorelAdminPort());
  // The driver keeps its own copy for the challenge; this one is not
  // needed any more.
  wipe(a.quorelSecret);
  if (admErr) return Errorf("failed to connect to the quorel admin interface, %w", admErr);
  a.qadm->SetCustomDefaultQCL(args::GetAgentDefaultQCL());
  (void)a.qadm->CreateTmpQCL(true);
  return Error();
}

void logStart(const std::string& natsName) {
  log::Info("Starting Quorel Controller Component: agent (name: %s nats-name: %s)", args::GetAgentName(), natsName);
  log::Debug("Using Quorel host:port: %s:%d", args::GetQuorelHost(), args::GetQuorelPort());
  log::Debug("Using Quorel admin host:port: %s:%d", args::GetQuorelAdminHost(), args::GetQuorelAdminPort());
  log::Debug("Using Invalidation host:port: %s:%d", args::GetAgentInvalidationHost(),
             args::GetAgentInvalidationPort());
}

// The system's host name; without one, a name made of the token id and
// the agent's name.
std::string localHostname(Agent& a) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  const int err = errno;
  log::Warning("could not read hostname, %v", ErrnoText(err));
  return Sprintf("agent-%d-%s", a.identity.GetPrivateTokenID(), args::GetAgentName());
}

}  // namespace

Error Agent::Setup() {
  startLogging();

  uptime = helpers::NewUptime();
  identity.SetNeedConfigSync(true);
  reports.ForceStatusUpdate();
  reports.DeploymentsChanged();
  reports.ConfigurationChanged();

  StartCustomQCLTemplate();
  startTickers(*this);
  identity.SetState(ds::NodeState::Down);

  SetupInvalidationPool();
  settings.SetSendStatDescr(true);
  deploy::applySecureCreatePerms();

  if (Error e = makeBaseDirs(*this)) return e;
  GenerateHealthCheckQCL();

  {
    WriteLock l(deps.depMutex);
    deps.deployments.clear();
  }
  certs.ClearQuarantine();
  opSerialiser.Clear();

  auto opts = natsClientOpts();
  if (opts.Err) return opts.Err;
  bus.SetOptions(std::move(opts.Opts));

  std::vector<args::RefusedOverride> refusedOverrides;
  if (Error e = loadStoredOverrides(baseDir, refusedOverrides)) return e;

  if (Error e = health.StartHealthCheck()) return Errorf("failed to setup health check handler: %w", e);

  (void)ReloadConfiguration();
  refuseStoredOverrides(refusedOverrides);
  removeLeftoverTemps(baseDir);
  makeCLIFiles(baseDir);
  if (Error e = setupQAdm(*this)) return e;
  logStart(opts.Name);
  hostname = localHostname(*this);
  return {};
}

}  // namespace quorel::agent
