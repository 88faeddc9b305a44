// Group operations: the controller's deploy, undeploy and reload orders
// for one QCL group, from the bus handler to the signed result.
//
// One path per order, each file a step in the order they run:
//   ops/queue.cc        the handler starts a thread that runs the per-group
//                       serialiser runQGOp (ops/serialiser.h; while eight
//                       such threads run, the handler waits for one to end,
//                       and later orders wait on the bus)
//   ops/operations.cc   doDeploy, doUndeploy, doReload: take the deployment
//                       lock (OpLock) and call the steps below in order
//   deploy/check.cc     a deploy's intake (deploy::CheckDeployIntake)
//   customtemplate/job.cc  the main file's digest as the custom template
//                       renders it (populateEffectiveSHA)
//   deploy/staging.cc   a deploy's files, with the roll-back copy
//   deploy/load.cc      loading and labelling in the cache server
//   certs/reconcile.cc  a deploy's and an undeploy's certificates (resolveTLS)
//   deploy/loaded.cc    whether the deployed group is visible
//   reconcile/verify.cc the reconciliation pass (ops::Reconcile) over the
//                       stored deployments, whatever the operation did:
//                       the certificates again (a failed deploy's are
//                       undone), loads of groups not loaded, then the
//                       manifests (manifest/generate.cc) and the backup
//                       (backup/backup.cc)
//   ops/send.cc         the result, kept until a pass ran behind it, then
//                       signed and published; a deploy first takes over
//                       the directory that an unsent undeploy of its group
//                       still holds (RemoveGroupDir)
//
// State (Agent fields):
//   opSerialiser              the per-group order and the operation
//                             threads (ops/serialiser.h)
//   deps.opsWaitingForDepMutex  atomic: operations waiting for depMutex
//   deps.passOwed, .passOwedBackup, deps.unsentResults   under depMutex: a
//                             pass that operations skipped while others
//                             waited, and their results
//                             (deploy/deployments.h)
//
// Bursts: while another operation waits for the lock, a pass does nothing,
// so only the last operation of a burst reconciles, writes the manifests
// and takes a backup. A skipped pass is owed: the next operation to hold
// the lock runs it, also when it has nothing of its own to do (a group not
// deployed), with a backup when any skipped operation asked for one. A
// result is sent only after a pass ran behind its operation, so every
// result on the bus describes state that the manifests hold: a kill never
// loses a deployment the controller was told about. For the same reason an
// undeploy removes its group's directory only after the pass rewrote the
// start-up file without it: a cache server started from that file at any
// instant finds every file it names.
//
// Lock order: the serialiser's locks alone; depMutex before everything the
// stages take.
//
//   a.Deploy(subject, reply, std::move(record));    // returns at once
//   a.PerformUndeploy(record);                      // on this thread
//   a.WaitGroupOps();                                // before shutdown
#pragma once

#include "agent/agent/agent.h"
#include "core/error.h"
#include "ds/deploy.h"

namespace quorel::agent::ops {

// Holds depMutex for writing for the life of the object, counted in
// deps.opsWaitingForDepMutex while it waits for it.
class SCOPED_CAPABILITY OpLock {
 public:
  explicit OpLock(Agent& a) ACQUIRE(a.deps.depMutex);
  ~OpLock() RELEASE();
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;

 private:
  RWMutex& mu_;
};

// The reconciliation pass at the end of an operation, with the backup flag
// of the operation and of any owed pass. Returns whether it ran: false when
// another operation waits, which then owes it.
bool Reconcile(Agent& a, bool backup) REQUIRES(a.deps.depMutex);
// Runs a pass only when one is owed, and sends the results once it ran.
// For an operation that ends early.
void ReconcileOwed(Agent& a) REQUIRES(a.deps.depMutex);
// Keeps result for SendResults; removeDir: see RemoveGroupDir.
void QueueResult(Agent& a, pendingKind kind, ds::QCLDeploy result, std::string removeDir = {})
    REQUIRES(a.deps.depMutex);
// Signs and publishes the kept results in order: deploy and reload results
// on agent.deployed, undeploy results on agent.undeployed. An undeploy's
// directory is removed first ("failed to remove qclgroup from disk." in
// its result when that fails). Only after a pass ran behind the
// operations.
void SendResults(Agent& a) REQUIRES(a.deps.depMutex);
// Removes the directory of group now when an undeploy still waits to
// remove it (the group is deployed again).
void RemoveGroupDir(Agent& a, int64_t group) REQUIRES(a.deps.depMutex);

}  // namespace quorel::agent::ops
