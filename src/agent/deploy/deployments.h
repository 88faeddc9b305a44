// deploy::Deployments, what the agent has deployed and the bookkeeping the
// group operations keep around it: the deployed groups by id, the
// reconciliation pass the operations owe and the results that wait for it,
// the digests of the manifests last written, the count of root programs,
// the digests of the files on disk that reconciliation reads, and the hold
// on discards after a restore that failed.
//
// Everything but the file digests, the waiting count and the discard hold
// is under the deployment lock `depMutex`, the agent's central lock:
//   - a group operation holds it for writing from its intake to its queued
//     result (ops::OpLock; opsWaitingForDepMutex counts the operations
//     waiting for it, and while there are any, passes and root generation
//     are skipped and owed instead);
//   - reconciliation, root generation, the manifests, the certificates and
//     the restore at start hold it for writing; the supervision repair and
//     the heartbeat only try it, for reading, and never queue behind an
//     operation (the lock prefers writers).
// CLI commands of a deploy run with depMutex held: it is what keeps two
// group operations from staging at once.
//
// Lock order (outer first), as agent/agent/agent.h gives it whole:
//   reports' hbMutex -> depMutex (read, tried only)
//   depMutex -> the agent's rootQCLMutex, the health record's locks, the
//         certificate store's locks
// fileDigests takes a lock of its own, alone.
//
//   ops::OpLock lock(a);                         // a group operation
//   auto it = a.deps.deployments.find(group);
//   a.deps.unsentResults.push_back({kind, std::move(result), {}});
//   ReadLock l(a.deps.depMutex);                 // a reader elsewhere
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/ops/serialiser.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "ds/deploy.h"
#include "file/stamp.h"

namespace quorel::agent::deploy {

// The result of a group operation, kept until a reconciliation pass ran
// after it; removeDir is an undeployed group's directory, removed only once
// the start-up file no longer names it.
struct unsentResult {
  pendingKind kind = pendingKind::Deploy;
  ds::QCLDeploy result;
  std::string removeDir;
};

class Deployments {
 public:
  Deployments() = default;
  Deployments(const Deployments&) = delete;
  Deployments& operator=(const Deployments&) = delete;

  // The deployment lock.
  mutable RWMutex depMutex;

  // The deployed groups by group id, each as its deploy stored it and the
  // passes since changed it.
  std::map<int64_t, ds::QCLDeploy> deployments GUARDED_BY(depMutex);

  // Group operations waiting for depMutex (ops::OpLock). It only grows
  // while depMutex is held, so an operation that reads 0 under it knows
  // that no other waits.
  std::atomic<int64_t> opsWaitingForDepMutex{0};

  // A reconciliation pass that group operations skipped while others
  // waited (with a backup when any of them asked for one), and their
  // results, signed and sent once a pass ran after them.
  bool passOwed GUARDED_BY(depMutex) = false;
  bool passOwedBackup GUARDED_BY(depMutex) = false;
  std::vector<unsentResult> unsentResults GUARDED_BY(depMutex);

  // Digests of the texts last written to dep_manifest.json,
  // root_manifest.json, cmds-current.cli and base_url_manifest.json; empty
  // at start.
  std::string depManifestSHA GUARDED_BY(depMutex);
  std::string rootManifestSHA GUARDED_BY(depMutex);
  std::string cliFileSHA GUARDED_BY(depMutex);
  std::string baseURLCertificateSHA GUARDED_BY(depMutex);

  // Root programs generated; the next one's version is one more.
  int64_t rootReloads GUARDED_BY(depMutex) = 0;

  // Digests of the group files and root.qcl as reconciliation last read
  // them, kept while each file's stamp stays the same (its own lock).
  file::DigestCache fileDigests;

  // While held (a manifest existed but could not be restored), nothing may
  // be discarded from the cache server: no program, label or certificate.
  // Set by the restore at start; released by a restore that succeeded or
  // by the first group operation.
  bool DiscardsHeld() const { return discardHold_.load(); }
  void HoldDiscards() { discardHold_.store(true); }
  void ReleaseDiscardHold() { discardHold_.store(false); }

  // For a test that runs nothing else on the agent while it sets or reads
  // the deployments or the root program counter.
  std::map<int64_t, ds::QCLDeploy>& DeploymentsForTest() NO_THREAD_SAFETY_ANALYSIS { return deployments; }
  int64_t& RootReloadsForTest() NO_THREAD_SAFETY_ANALYSIS { return rootReloads; }

 private:
  std::atomic<bool> discardHold_{false};
};

}  // namespace quorel::agent::deploy
