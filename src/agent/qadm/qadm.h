// qAdm, the agent's driver of the local cache server.
//
// It owns the admin CLI client and knows the commands the agent sends, which
// answers count as success and what a failure says about the cache server's
// reachability. Three flags live under one read/write lock: whether the
// cache server answers (connected), whether the CLI answer limit has been
// raised since the last connect (CLI prepared), and whether a program load
// is in flight (deploying). The lock is never held during a CLI command;
// commands are serialised by the client's own lock.
//
//   qadm::qAdm q;
//   if (Error e = q.Setup(baseDir, "localhost", secret, 6082)) ...;
//   q.SetCustomDefaultQCL(args::GetAgentDefaultQCL());
//   q.CreateTmpQCL(true);
//   q.Ping();
//   if (q.IsConnected()) q.Start(commonDir);
//
// Every failed command reports its status to HandleError: 0, 400 and 500
// mean that no cache server answered, any other status that one did.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/sync.h"
#include "agent/qadm/tls.h"
#include "agent/tlsplan.h"
#include "ds/deploy.h"
#include "quoreladm/quoreladm.h"

namespace quorel::agent::qadm {

// The timeout of the driver's commands, and of a root program load given
// no timeout of its own.
inline constexpr Duration kCommandTimeout = std::chrono::seconds(30);
inline constexpr Duration kRootLoadTimeout = std::chrono::seconds(120);

// The default program's file in the base directory, the prefix of its
// loaded name (followed by the digest of its text) and the ACME directory
// it serves answers from.
inline constexpr std::string_view kTempRootFile = "temp_root";
inline constexpr std::string_view kTempRootPrefix = "temp_root_";
inline constexpr std::string_view kAcmeDir = "acme";

// The answer to "start".
struct StartResult {
  int StatusCode = 0;
  std::string Payload;
  Error Err;
};

// The loaded programs and labels, and the error of the query. After an
// entry that cannot be read, the entries before it come with the error.
struct QCLListResult {
  std::vector<ds::LoadedQCL> QCLs;
  Error Err;
};

// Sorts the record's includes by FileID, then Version, highest first, and
// its domains by ID, highest first (the order the root program routes them).
void SortDeploymentLists(ds::QCLDeploy& d);

class qAdm {
 public:
  qAdm();
  ~qAdm();
  qAdm(const qAdm&) = delete;
  qAdm& operator=(const qAdm&) = delete;

  // ---- set-up (before any other thread uses the driver) ----

  // Builds the admin CLI client for host and port with the secret file's
  // bytes and resolves the address; sends nothing. An unresolvable address
  // is reported to HandleError with status 0.
  Error Setup(std::string_view baseDir, std::string_view adminHost, std::string_view secret, int64_t adminPort);
  // The custom default program's path (option default-qcl); empty for the
  // built-in one.
  void SetCustomDefaultQCL(std::string path);
  const std::string& BaseDir() const { return baseDir; }
  // The admin CLI client, for the raw-command and feature handlers; null
  // before Setup.
  quoreladm::Helper* Adm() const { return adm.get(); }

  // ---- state ----

  // Updates the connected flag from status (0, 400, 500: disconnected,
  // clearing CLI prepared too; anything else: connected) and returns err.
  Error HandleError(Error err, int status);
  bool IsConnected() const;
  void SetDeploying(bool on);
  bool IsDeploying() const;
  bool IsCLIPrepared() const;
  // The digest of the default program's text and its loaded name
  // ("temp_root_" + digest); empty before CreateTmpQCL ran.
  std::string DefaultQCLSHA() const;
  std::string DefaultQCLName() const;

  // ---- cache-server commands ----

  // Raises the CLI answer limit ("param.set cli_limit 99999999b").
  Error PrepareCLI();
  // Sets the CLI timeout of the cache server ("param.set cli_timeout 45.000000").
  Error SetCLITimeout(Duration d);
  // Starts the cache server's worker; with no active program, loads and
  // activates the default program first. Raises the CLI answer limit once
  // per connection after a start.
  Error Start(std::string_view commonDir);
  // One "start"; success also when the worker runs already.
  StartResult StartQuorel();
  // Makes the default program's text and digest, and writes the file
  // "temp_root" when it is missing or force is set.
  Error CreateTmpQCL(bool force);
  // Writes, loads (unless loaded already) and activates the default program.
  Error DeployTempQCL(std::string_view commonDir);
  // The version from the banner ("unknown" when none); an error only when
  // the banner could not be had.
  std::pair<std::string, Error> QuorelVersion();
  // Whether the cache server answers "tls.cert.list -j" (it can reload
  // certificates).
  bool TLSEnabled();
  // The worker's state ("running"), "unknown" when it cannot be had.
  std::string QuorelState();
  // Discards a program or label; an unknown name counts as done.
  Error Discard(std::string_view name);
  // Ping with 30 seconds or the given timeout; only updates the connected
  // flag.
  void Ping();
  void PingTimeout(Duration d);
  // The changed compile parameters a compile test must reproduce, by name.
  std::map<std::string, std::string> GetQTCParams();

  // ---- programs ----

  // Loads the deployment's main program from the group directory under its
  // QCLName, with the deployment's compile timeout (0: 30 seconds).
  Error LoadQCL(std::string_view commonDir, std::string_view groupDir, const ds::QCLDeploy& deploy);
  // Loads one include of the deployment under its QCLName and points the
  // include's label at name.
  Error LoadAndLabelIncludeQCL(std::string_view commonDir, std::string_view groupDir, std::string_view name,
                               const ds::FileVersion& include, const ds::QCLDeploy& deploy);
  // Points the group's label ("label-<id>") at its main program.
  Error LabelQCL(const ds::QCLDeploy& deploy);
  // Loads a root program under name from path (timeout 0: 120 seconds) and
  // makes it the active program.
  Error LoadRootQCL(std::string_view commonDir, std::string_view path, std::string_view name, Duration timeout);
  // Makes the program active.
  Error UseQCL(std::string_view name);
  // The loaded programs and labels ("qcl.list -j"). A query the cache server
  // refused is an error, not an empty list.
  QCLListResult QCLList();
  // The same query, keeping only the entries named in names (in list
  // order): a caller that looks up a few names reads the whole answer but
  // holds no copy of the other entries. Errors as QCLList's.
  QCLListResult QCLList(std::span<const std::string> names);

  // ---- certificates (tls.cc) ----

  // Runs one certificate pass as a transaction: nothing when Commit is not
  // set; else a roll-back first when Rollback is set, the discards, every
  // load (a failed load does not stop the others), and the commit only when
  // all of them were accepted. Whatever was staged when a step fails is
  // rolled back on the way out. None on success or when nothing was run;
  // otherwise the errors by group and the rejected loads. Every command
  // uses timeout (0: 30 seconds).
  std::optional<TLSPrepareErrors> runTLSCommands(Duration timeout, const TLS& pass);
  // The certificates of a frontend ("default" for an empty name, matched
  // without regard to case), after a roll-back of staged changes when
  // rollback is set. A listing the cache server refused gives an empty list
  // and no error.
  Result<std::vector<FQDN>> TLSList(std::string_view frontend, bool rollback);

  // ---- start-up command file (clicmds.cc) ----

  // The text of the start-up command file: the CLI lines that rebuild in a
  // freshly started cache server the programs, labels, active program and
  // certificates the agent set up through the admin port, then the default
  // program. deployments is sorted by group id, and within each record the
  // includes and domains are sorted (SortDeploymentLists). Sends no
  // command; may write the default program's file. An error and no text
  // when a name cannot be built or a value cannot stand in a CLI line.
  Result<std::string> GenerateCLICmds(std::string_view baseDir, std::string_view commonDir,
                                      std::vector<ds::QCLDeploy>& deployments, bool reloadableTLS,
                                      const ds::FileVersion& root, const TLS& plan);

 private:
  quoreladm::ExecResult exec(std::string_view command, std::string_view args, Duration timeout);
  // QCLList, keeping only the entries named in *names when names is set.
  QCLListResult readList(const std::span<const std::string>* names);
  void prepareCLIOnce();
  // Sets the deploying flag for the life of the guard.
  class DeployingGuard;

  std::unique_ptr<quoreladm::Helper> adm;
  std::string baseDir;
  std::string customDefaultQCL;

  mutable RWMutex mutex;  // the three flags and defaultQCLSHA
  std::string defaultQCLSHA;
  bool deploying = false;
  bool connected = false;
  bool cliPrepared = false;
};

}  // namespace quorel::agent::qadm
