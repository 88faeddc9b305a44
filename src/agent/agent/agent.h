// Agent, the one record that holds the whole state of the agent process.
//
// Every concern of the agent (node state and identity, health, certificates,
// deployment, reports, handlers) is a set of methods on Agent, written in
// the folder that owns the concern; this header holds the state and names
// those methods. Each single value that several threads read has a
// read/write lock of its own (the writer-preferring RWMutex), named after
// the field and taken through a small accessor for the access only; the
// deployment map and the utilisation ring have one lock each; a few values
// are atomics; try-flags keep periodic jobs from overlapping with
// themselves.
//
// Lock order (outer first):
//   identity's UID lock -> its state lock  (setUID sets the state while binding)
//   hbMutex (reports) -> depMutex (read, tried only), certs' baseTLSMutex_, single-field locks
//   any lock above -> the locks of identity and settings (agent/identity.h,
//                     agent/settings.h), which take no lock of this record
//   depMutex -> rootQCLMutex, deployedDomainsMutex, health-check lock
//   depMutex -> certs' baseTLSMutex_ -> tlsQuarantineMutex_ (certs/store.h)
//   health-check lock -> utilMutex (read)
//   utilMutex -> nicRegexpMutex (read)
//   rootQCLMutex (read) -> invalidationPool.mutex
//   bus's subsMutex_ -> identity's token lock (subscribe/bus.h)
// opSerialiser's inFlightMu_ and opThreadsMu_ are taken alone, never with
// another lock.
// deployedDomainsMutex is released before the health-check lock is taken,
// and UtilizationSample releases utilMutex before it rewrites the file (the
// health record's locks: health/monitor.h). No
// lock of this record is held during an admin CLI command except the
// compile time-out's (settings), which serialises the CLI time-out with its
// value.
//
//   Agent a;
//   a.baseDir = "/var/lib/quorel/edge1";
//   a.setUID(uid);                        // binds, or locks on a foreign UID
//   if (!a.identity.ValidActionState(deploy.UID)) return;
//   a.identity.ChangeState(StateChange::Supervision, ds::NodeState::Failing);
//
// Fields marked set-up are written before any other thread exists and read
// without a lock afterwards.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent/identity.h"
#include "agent/agent/quit.h"
#include "agent/agent/settings.h"
#include "agent/certs/store.h"
#include "agent/deploy/deployments.h"
#include "agent/health/monitor.h"
#include "agent/invalidate/pool.h"
#include "agent/ops/serialiser.h"
#include "agent/report/reports.h"
#include "agent/subscribe/bus.h"
#include "core/error.h"
#include "core/format.h"
#include "core/sync.h"
#include "ds/deploy.h"
#include "ds/values.h"
#include "helpers/regexp.h"

namespace quorel::ds {
struct AgentDebug;
struct Command;
struct NATSHTTPRequest;
struct ACMEChallengeSolution;
}  // namespace quorel::ds
namespace quorel::helpers {
class Uptime;
class Ticker;
}  // namespace quorel::helpers
namespace quorel::monitoring {
struct TLSConfig;
}
namespace quorel::args {
struct RefusedOverride;
}
namespace quorel::ds {
struct Config;
}

namespace quorel::agent {

namespace qadm {
class qAdm;
struct FQDN;
}  // namespace qadm
namespace deploy {
class CustomTemplate;
class Reconciliation;
class RootCheck;
class WriteSteps;
}

// Logs a failed publish as one warning, the context words joined by single
// blanks and then the error; does nothing for no error.
void HandleNatsError(const Error& err, std::initializer_list<std::string_view> context);

class Agent {
 public:
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- accessors (agent/agent.cc): each holds its lock for the access only ----

  // A changed value sets the cache server's CLI time-out to the larger of
  // d and 30 seconds; d itself is stored (settings) once the cache server
  // took it, so a failed send is tried again by the next call. Holds the
  // compile time-out's lock across the CLI command.
  void SetCompileTimeout(Duration d) EXCLUDES(settings.CompileTimeoutMutex());


  // ---- identity (agent/agent.cc) ----

  // Binds the controller's UID in identity, writing the UID file of the
  // base directory; a different UID locks the agent (or rebinds it when
  // read-only), and the next heartbeat then sends the status fields.
  void setUID(std::string_view uid);

  // ---- health (health/*.cc; the state is the record `health`) ----

  // Reports a maintenance change made to the marker file by hand (every
  // second).
  void MaintenanceCheck();
  // Rebuilds the deployed host names from the deployments and writes them
  // into the health-check file.
  void updateDeployedDomains() REQUIRES(deps.depMutex);

  // ---- invalidation (invalidate/*.cc) ----

  // Fills the invalidation pool with n clients (set-up).
  void SetupInvalidationPool(size_t n = invalidate::kPoolClients);
  // Handler: answers at once with DomainFound false unless the first
  // domain is deployed here; else queues DoInvalidation for the basic
  // invalidation threads.
  void BasicInvalidation(std::string_view subject, std::string_view reply, const ds::Invalidation& inv);
  // Handler: DoInvalidation on the delivery thread.
  void Invalidation(std::string_view subject, std::string_view reply, const ds::Invalidation& inv);
  // One request per domain and path to the cache server, the reply
  // published on reply. Holds rootQCLMutex for reading throughout.
  void DoInvalidation(std::string_view subject, std::string_view reply, const ds::Invalidation& inv);
  // Sends one request through the client of its Host header, with the
  // calling thread's handles.
  ds::InvalidationError sendInvalidationRequest(const ds::Invalidation& inv, const invalidate::Request& req,
                                                Duration limit, const invalidate::ClientsByHost& clients,
                                                invalidate::Handles& handles);
  // The first client of the pool, or none when it is empty.
  std::shared_ptr<invalidate::Client> reserveClient();
  // Appends the client to the end of the pool.
  void releaseClient(std::shared_ptr<invalidate::Client> client);

  // ---- certificates (certs/*.cc; their state is the store `certs`) ----

  // Handler of the controller's base-URL certificate: stores it and
  // reconciles the certificates under the deployment lock. Sends no reply.
  void TLSBaseURLEntry(std::string_view subject, std::string_view reply, const ds::CertificateTLS& certificate);
  // Keeps the cache server's managed certificates equal to what the
  // deployments (deployment first, when given, in place of its group's
  // entry) and the base-URL certificate need.
  Error resolveTLS(const std::map<int64_t, ds::QCLDeploy>& groups, const ds::QCLDeploy* deployment)
      REQUIRES(deps.depMutex);

  // ---- deployment on disk (deploy/*.cc) ----

  // Writes one QCL file of a group below dir: the packed source unpacked
  // (Base64, gunzip, Base64), a main file run through the custom template
  // when one is set, the path checked to stay inside dir. Runs with
  // depMutex held for writing, or on a dir private to the caller (a compile
  // validation); as the two cannot be told apart, it names no lock.
  Error CreateFile(std::string_view dir, bool main, const ds::FileVersion& file);
  // Writes the health-check include into the common directory and calls
  // reports.HealthCheckIncludeChanged() when its text changed.
  void GenerateHealthCheckQCL();
  // Re-creates acme/, common/ and the health-check include when missing.
  void ensureBaseStructure();

  // ---- group staging, loading and visibility (deploy/staging.cc, load.cc,
  // loaded.cc) ----
  // Each that stages or loads runs with depMutex held for writing; dir is
  // the group directory (deploy::GroupDir). The two look-ups only ask the
  // cache server.

  // Writes the group's files into dir and loads them under a new reload id
  // (stored in record.Reloads). Any failure restores the old files from the
  // roll-back copy dir + "_prev" and, for a root group with labelled
  // includes, loads the stored deployment again. The record has passed the
  // intake (deploy::CheckDeployIntake); its texts are not checked again.
  Error DeployNew(const std::string& dir, ds::QCLDeploy& record) REQUIRES(deps.depMutex);
  // DeployNew when record differs from stored in what reaches the disk, or
  // when the stored program is not loaded; otherwise nothing. record
  // carries the stored Reloads.
  Error DeployExisting(const std::string& dir, const ds::QCLDeploy& stored, ds::QCLDeploy& record)
      REQUIRES(deps.depMutex);
  // Loads and labels the labelled includes, loads the main program and
  // makes it the active program.
  Error LoadRootDeployment(const ds::QCLDeploy& record) REQUIRES(deps.depMutex);
  // Loads the main program and points the group's label at it.
  Error LoadRegularDeployment(const ds::QCLDeploy& record) REQUIRES(deps.depMutex);
  // The loaded entry named QCLName(record): empty without error when there
  // is none, empty with the error when the list cannot be had.
  std::pair<ds::LoadedQCL, Error> GetLoadedQCL(const ds::QCLDeploy& record);
  // Up to two list queries until the group shows as loaded and reachable;
  // else "deployment for QCLGroup %d not visible in qcl.list".
  std::pair<ds::LoadedQCL, Error> GetVisibleDeployment(const ds::QCLDeploy& record);
  // One such check against list: a root group's labels point at its
  // includes and its main program is active; a regular group's label
  // points at its main program, which is active or available.
  std::pair<bool, ds::LoadedQCL> visibleDeployment(const ds::QCLDeploy& record,
                                                   const std::vector<ds::LoadedQCL>& list) const;

  // ---- reports (report/*.cc) ----

  // Builds, signs and publishes one heartbeat on agent.hbupdate; does
  // nothing until the controller is verified. Serialised by hbMutex; never
  // waits for a group operation or for a program load. Call
  // reports.ForceStatusUpdate() before to send the status fields even when
  // nothing changed.
  void SendHeartbeat() EXCLUDES(reports.HeartbeatMutex());
  // Collects the cache server's status into the reports and marks it to be
  // sent when it differs from the last collection (or a collection is
  // forced). Returns false when it was deferred because a program load
  // runs or group operations wait (no CLI command then: it would wait
  // behind the compile).
  bool collectStatus() REQUIRES(reports.HeartbeatMutex());

  // ---- root routing program (root/*.cc) ----

  // Builds the routing program from the deployments, writes root.qcl, loads
  // it, makes it active and discards the previous one; with no group
  // deployed, activates the default program instead. list is the loaded
  // list the caller read, or null to have it read here. Returns true only
  // when a new program was loaded and made active. Takes rootQCLMutex.
  bool GenerateRootQCL(const std::vector<ds::LoadedQCL>* list) REQUIRES(deps.depMutex) EXCLUDES(rootQCLMutex);

  // ---- manifests and restore (manifest/*.cc) ----

  // Writes the deployment, root and base-URL certificate manifests and the
  // start-up command file, each when its text changed or it is missing.
  // Returns whether every file now holds the current text (false after a
  // failed write, or while discards are held). Takes rootQCLMutex (read).
  bool GenerateManifest() REQUIRES(deps.depMutex) EXCLUDES(rootQCLMutex);
  // Restores deployments, root record, counters and the base-URL
  // certificate from the manifests and runs a reconciliation pass. Takes
  // depMutex. Called once at start, before the bus connects.
  void LoadManifests() EXCLUDES(deps.depMutex);

  // ---- control handlers (handlers/*.cc) ----
  // Each takes (subject, reply subject, decoded body) as its subscription
  // delivers them and runs on that subscription's delivery thread.

  // A heartbeat now, with the status fields.
  void Heartbeat(const std::string& subject, const std::string& reply);
  // One raw admin command (a single line), 30 s; the answer as a Command.
  void QadmCommand(const std::string& subject, const std::string& reply, std::unique_ptr<ds::Command> cmd);
  // Empty reply, flush, then closes the quit queue (once).
  void Quit(const std::string& subject, const std::string& reply, std::string msg);
  // The debug record, gzip-compressed; mode "monitoring" leaves out the
  // deployments, the root program and the tags.
  void Debug(const std::string& subject, const std::string& reply, std::string mode);
  // The debug record. Takes depMutex, then rootQCLMutex, each for reading
  // and never both at once.
  ds::AgentDebug GetDebug(std::string_view mode);
  // The cache server's parameters and modules.
  void Features(const std::string& subject, const std::string& reply, std::string msg);
  // Host figures: CPU, memory, network without loopback.
  void CPUHandler(const std::string& subject, const std::string& reply, std::string msg);
  void MemoryHandler(const std::string& subject, const std::string& reply, std::string msg);
  void NetHandler(const std::string& subject, const std::string& reply, std::string msg);
  // One HTTP or HTTPS request relayed for the controller.
  void HTTPClient(const std::string& subject, const std::string& reply, ds::NATSHTTPRequest request);
  // ACME answers placed into and removed from the acme directory.
  void ACMESolutionDeployer(const std::string& subject, const std::string& reply,
                            std::unique_ptr<ds::ACMEChallengeSolution> solution);
  void ACMESolutionUndeployer(const std::string& subject, const std::string& reply,
                              std::unique_ptr<ds::ACMEChallengeSolution> solution);
  // Maintenance on or off; no reply.
  void SetMaintenance(const std::string& subject, const std::string& reply, std::unique_ptr<bool> on);

  // ---- subscriptions and the version check (subscribe/*.cc) ----

  // The version check: a ping on v1.ping.ping until the controller accepts
  // the agent's version, then Subscribe, the verified flag and one
  // heartbeat. Does nothing once verified or without a bus connection.
  void SendPing();
  // Subscribes the agent's request subjects with its own handlers under
  // the current token id and agent name, stores the set on the bus and the
  // subjects with the signing token. Without a bus connection it does
  // nothing. A failed registration unsubscribes what this call made and
  // keeps the previous set. Takes the bus's subsMutex_.
  Error Subscribe();
  // Moves the agent to a new signing key and token id. While subscribed,
  // the set under the new name is made first; only then are key, id and
  // the new subjects stored as one token and the previous set dropped. On
  // failure nothing changes and the error comes back. Takes the bus's
  // subsMutex_.
  Error changeToken(std::vector<uint8_t> key, uint64_t id);

  // ---- configuration from the controller (config/*.cc) ----

  // Handler of agent.configure: refuses while locked, stores and loads the
  // override file, reloads when it named an option, replies with the
  // current configuration.
  void Configure(const std::string& subject, const std::string& reply, std::vector<ds::Config> records);
  // Applies the options: log level, private token (subjects and signing
  // key), statistics filter, interface patterns and maxima, base URL,
  // ticker periods, read-only state. Returns the error of a re-subscription
  // under a new token (the previous identity and subscriptions then stay);
  // bad option values only leave their option errors.
  Error ReloadConfiguration();
  // At start, after ReloadConfiguration: the records of the override file
  // that their checks refused (an older agent stored them under looser
  // checks) were not applied. Each is logged as an error, and its option
  // carries the check's error in the reported settings until the reply to
  // the next stored push, or until a push names it. An agent that one
  // stored value stopped would wait for a hand edit.
  void refuseStoredOverrides(const std::vector<args::RefusedOverride>& refused);
  // ---- reconciliation with the cache server (reconcile/*.cc) ----
  // Each runs with depMutex held for writing, but the two effective-digest
  // helpers, which read only the custom template.

  // One pass bringing the cache server and the group files in line with
  // the deployments; after a pass without failure, writes the manifests and
  // the start-up command file and, when backup is set, takes a backup.
  // Returns at once while group operations wait for depMutex.
  void VerifyDeployments(bool backup) REQUIRES(deps.depMutex);
  // Discards loaded root programs, labels and programs that no deployment
  // uses; never an active or busy one, nor the default program.
  void DiscardUnused() REQUIRES(deps.depMutex);
  // The root program of root is on disk and loaded (activated when it is
  // loaded but not active).
  Error VerifyRootQCL(const std::vector<ds::LoadedQCL>& list, ds::FileVersion root) REQUIRES(deps.depMutex);
  // The default program is loaded.
  Error VerifyTempQCL(const std::vector<ds::LoadedQCL>& list) REQUIRES(deps.depMutex);
  // Rewrites the group's files in dir whose content differs from the record.
  void VerifyFilesOnDisk(const std::string& dir, const ds::QCLDeploy& record) REQUIRES(deps.depMutex);
  // Rewrites one file below dir when its digest differs from the version's.
  Error VerifyFile(std::string_view dir, bool main, const ds::FileVersion& file) REQUIRES(deps.depMutex);
  // The digest of a main file's packed source as the custom template
  // renders it, and true; the fallback and false without a template or when
  // a step fails.
  std::pair<std::string, bool> EffectiveSHA(std::string_view source, std::string_view fallback);
  // Stores the record's effective main digest when EffectiveSHA yields one.
  void populateEffectiveSHA(ds::QCLDeploy& record);

  // ---- backups (backup/*.cc) ----

  // Copies what the cache server needs to start with the current
  // deployments into backup/<timestamp>, points the cmds.cli link at it and
  // prunes old backups to max-backups. Tells writeSteps of each write.
  Error CreateBackup() REQUIRES(deps.depMutex);

  // ---- statistics (report/stats.cc) ----

  // Reads the cache server's counters, keeps those of the deployed groups
  // and the global ones, adds the host figures and publishes the signed
  // report on agent.statsupdate; does nothing until the controller is
  // verified, or while another report is being made (reports.MakingStats).
  // Holds depMutex for reading only while the deployments are walked.
  void SendStats();

  // ---- supervision (supervise/*.cc) ----

  // One supervision pass: pings the cache server, starts its worker when
  // needed, repairs a failing root program and sets the node state to
  // Running or Failing (never over Locked; read-only and locked agents keep
  // theirs). A failing agent that is healthy again re-verifies its
  // deployments and sends a heartbeat with the full status at once. Returns
  // at once while another pass runs or a program load is in flight.
  void VerifyQuorel();
  // Repairs the root program when it is failing, unless a group operation
  // or another repair holds depMutex. Called by VerifyQuorel.
  void tryRecoverRootQCL();

  // ---- group operations (ops/*.cc) ----

  // Handlers of agent.deploy, agent.undeploy and qcl.reload: each runs the
  // operation on a thread of its own (opSerialiser.Start) and returns at
  // once. No record (a body of null) does nothing.
  void Deploy(const std::string& subject, const std::string& reply, std::unique_ptr<ds::QCLDeploy> record);
  void Undeploy(const std::string& subject, const std::string& reply, std::unique_ptr<ds::QCLDeploy> record);
  void Reload(const std::string& subject, const std::string& reply, std::unique_ptr<ds::QCLDeploy> record);
  // Handler of agent.cleanstaleqgs: undeploys, on the calling thread, every
  // deployed group that the list does not hold.
  void CleanStaleQGs(const std::string& subject, const std::string& reply, std::unique_ptr<std::vector<int64_t>> ids);
  // The gate of every operation (ValidActionState, also for each that
  // queued) in front of the per-group serialiser (opSerialiser.Run): at
  // most one operation of a group runs and at most one waits (a newer
  // arrival replaces it). Returns once the operation and those that queued
  // behind it ran, or at once when it was refused or queued.
  void runQGOp(pendingKind kind, ds::QCLDeploy record);
  void PerformDeploy(ds::QCLDeploy record) { runQGOp(pendingKind::Deploy, std::move(record)); }
  void PerformUndeploy(ds::QCLDeploy record) { runQGOp(pendingKind::Undeploy, std::move(record)); }
  // Waits until every operation thread the handlers started has ended.
  void WaitGroupOps();

  // The operations; only runQGOp calls them. Each takes depMutex.
  void doDeploy(ds::QCLDeploy record) EXCLUDES(deps.depMutex);
  void doUndeploy(const ds::QCLDeploy& record) EXCLUDES(deps.depMutex);
  void doReload(const ds::QCLDeploy& record) EXCLUDES(deps.depMutex);

  // ---- set-up and main loop (run/*.cc) ----

  // Turns the zeroed record into a working agent, in a fixed order: clocks
  // and tickers (made, not started), logger, invalidation clients, the base
  // directory tree, the bus options (no connection yet), the override file,
  // the health-check file, a configuration reload, the start-up command
  // file and its link, the cache-server driver and the host name. The
  // first error that aborts the start is returned. Called once, before any
  // other thread of the agent exists.
  Error Setup();
  // The main loop: management endpoint, utilisation sampling, a first
  // supervision pass, the restore from disk, the bus connect (retried every
  // second for ever), one version ping, the remaining tickers; then waits
  // until the quit handler closes the quit queue. Tickers and threads are
  // not stopped: the process ends right after.
  void Run();
  // The jobs of hbTicker, statTicker and verifyTicker.
  void heartbeatTick();
  void statsTick();
  void verifyTick();
  // Serves the management endpoint on the calling thread; ends the process
  // with status 1 when it cannot serve.
  void serveManagement();


  // ---- compile validation (validate/*.cc) ----

  // Handler of agent.validate: compiles the group as it would be deployed
  // with quoreltest in a directory of its own below <base>/tmp and publishes
  // exactly one ErrorMsg on reply. Runs on the delivery thread; takes no
  // deployment lock. No record (a body of null) does nothing.
  void Validate(const std::string& subject, const std::string& reply, std::unique_ptr<ds::QCLGroupTrace> trace);

  // ---- custom QCL template (customtemplate/*.cc) ----

  // With custom-qcl-template set: makes the template record, loads the
  // file unchecked and (re)starts the 30-second watching job. Set-up only.
  void StartCustomQCLTemplate();
  // The watching job: a changed template that passed its check is applied
  // to every group's main file, and every group is reloaded through
  // runQGOp, one after the other. Takes depMutex; not held during reloads.
  void checkAndReloadCustomQCLTemplate();

  // ---- state, in declaration order, each with its guard ----

  // Entry: the admin secret file's bytes, unchanged (wiped once the
  // cache-server driver took its copy), and the management endpoint's
  // certificate and key (none: plain HTTP).
  std::string quorelSecret;
  std::shared_ptr<const monitoring::TLSConfig> mgmtTlsConfig;

  // Who the agent is and its node state (agent/identity.h), and the single
  // values (agent/settings.h); each guards its own.
  Identity identity;
  Settings settings;

  std::shared_ptr<qadm::qAdm> qadm;  // set-up

  // The bus connection, the subject builder and the subscriptions.
  subscribe::Bus bus;

  std::string baseDir;    // set-up: base-dir joined with agent-name
  std::string commonDir;  // set-up: baseDir joined with "common"


  // The custom QCL template; none when custom-qcl-template is empty.
  std::shared_ptr<deploy::CustomTemplate> customQCLTemplate;  // set-up

  // The deployed groups under the deployment lock depMutex, with the owed
  // pass, the unsent results, the manifests' digests, the root program
  // count, the file digests and the discard hold (deploy/deployments.h).
  deploy::Deployments deps;
  // For a test that runs nothing else on the agent while it sets or reads
  // the root record.
  ds::FileVersion& RootQCLForTest() NO_THREAD_SAFETY_ANALYSIS { return rootQCL; }

  // The generated root program: Source, SHA, Version, Name; zero when none.
  // Written with depMutex and rootQCLMutex both held for writing, so either
  // lock keeps it still: holders of depMutex read it through
  // RootQCLUnderDeps.
  ds::FileVersion rootQCL GUARDED_BY(rootQCLMutex);
  mutable RWMutex rootQCLMutex;
  // The analysis knows a field by one lock only, rootQCLMutex here; this
  // says that depMutex guards it as well.
  const ds::FileVersion& RootQCLUnderDeps() const REQUIRES_SHARED(deps.depMutex) NO_THREAD_SAFETY_ANALYSIS {
    return rootQCL;
  }


  // The cache server's certificate capability, the base-URL certificate and
  // the quarantine, each under its own lock (certs/store.h).
  certs::Store certs;

  // Options whose stored override the start refused: written by Setup
  // before the bus delivers anything, then only by Configure, which runs on
  // the one delivery thread of its subject.
  std::vector<std::string> overridesRefusedAtStart;

  std::shared_ptr<helpers::Uptime> uptime;  // set-up; none: uptime 0

  // Health and utilisation: the health-check file, the utilisation ring,
  // the interface patterns, the deployed host names, and the seams of the
  // wall clock and the host figures (health/monitor.h).
  health::Monitor health;

  std::string hostname;  // set-up: the host name the debug record reports

  QuitQueue quit;  // closed once by the quit handler; the main loop waits on it

  // Try-flags of supervision and root recovery: a job that finds its flag
  // taken returns at once.
  TryFlag verifyLock, rootRecoverLock;

  // The per-group order of the group operations and their threads (each
  // lock of it taken alone).
  ops::Serialiser opSerialiser;

  // The heartbeat's status, digests and signing key under hbMutex, the
  // change flags other concerns set, and the statistics report's count.
  report::Reports reports;

  // HTTP clients of the invalidations (its own lock), and the threads of
  // basic invalidations, stopped before the state above goes.
  invalidate::InvalidationPool invalidationPool;
  invalidate::BasicRunner basicInvalidations;

  // ---- seams (set-up) ----

  // Stand-ins for the deployments' outside steps (tests, deploy/seams.h):
  // the pass of the restore and of supervision, root generation's check of
  // an unchanged program, and the watcher of manifest and backup writes.
  // None, the agent's own step runs (and no write is watched).
  std::shared_ptr<deploy::Reconciliation> reconciliation;
  std::shared_ptr<deploy::RootCheck> rootCheck;
  std::shared_ptr<deploy::WriteSteps> writeSteps;

  // Periodic jobs, made by set-up (none before): the version ping, the
  // utilisation sample, the maintenance check, heartbeat, statistics and
  // supervision. A configuration reload stops and restarts the last four
  // around a token change and gives the last three their periods. Near the
  // end, so that they stop before the fields their jobs use go.
  std::shared_ptr<helpers::Ticker> pingTicker, utilizationTicker, maintenanceTicker, hbTicker, statTicker,
      verifyTicker;

  // The custom template's watching job (StartCustomQCLTemplate). Last, so
  // that it is stopped before any field its job uses is destroyed.
  std::shared_ptr<helpers::Ticker> customQCLTicker;
};

}  // namespace quorel::agent
