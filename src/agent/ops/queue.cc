// The handlers of the group orders and the per-group serialiser.
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/ops/ops.h"
#include "log/log.h"

namespace quorel::agent {

namespace {

void RunKind(Agent& a, pendingKind kind, ds::QCLDeploy& record) {
  switch (kind) {
    case pendingKind::Deploy:
      a.doDeploy(std::move(record));
      break;
    case pendingKind::Undeploy:
      a.doUndeploy(record);
      break;
    case pendingKind::Reload:
      a.doReload(record);
      break;
  }
}

// Operation threads that run at once. Every operation waits for the one
// deployment lock, so more threads would add nothing but memory and
// scheduling: a flood of distinct groups held a thread per waiting group.
constexpr int64_t kMaxOpThreads = 8;

void OpThreadEnded(Agent& a) {
  std::lock_guard<std::mutex> l(a.opThreadsMu);
  --a.opThreads;
  a.opThreadsDone.notify_all();
}

// Runs the operation on a thread of its own; where no thread can be
// started, on the caller's. While kMaxOpThreads run, the caller (the
// subscription's delivery thread) waits for one to end, and later orders
// wait on the bus meanwhile. The threads that wait for the lock keep the
// burst's passes skipped; the caller is not counted with them, as only a
// holder of the lock may lower that count (see ops::Reconcile).
void StartOp(Agent& a, pendingKind kind, std::unique_ptr<ds::QCLDeploy> record) {
  if (!record) return;
  {
    std::unique_lock<std::mutex> l(a.opThreadsMu);
    a.opThreadsDone.wait(l, [&a] { return a.opThreads < kMaxOpThreads; });
    ++a.opThreads;
  }
  std::shared_ptr<ds::QCLDeploy> rec(std::move(record));
  try {
    std::thread([&a, kind, rec] {
      a.runQGOp(kind, std::move(*rec));
      OpThreadEnded(a);
    }).detach();
  } catch (const std::system_error& e) {
    log::Error("%s failed to start a thread for the group operation, running it here: %s", rec->TraceID, e.what());
    a.runQGOp(kind, std::move(*rec));
    OpThreadEnded(a);
  }
}

}  // namespace

void Agent::Deploy(const std::string&, const std::string&, std::unique_ptr<ds::QCLDeploy> record) {
  StartOp(*this, pendingKind::Deploy, std::move(record));
}

void Agent::Undeploy(const std::string&, const std::string&, std::unique_ptr<ds::QCLDeploy> record) {
  StartOp(*this, pendingKind::Undeploy, std::move(record));
}

void Agent::Reload(const std::string&, const std::string&, std::unique_ptr<ds::QCLDeploy> record) {
  StartOp(*this, pendingKind::Reload, std::move(record));
}

void Agent::WaitGroupOps() {
  std::unique_lock<std::mutex> l(opThreadsMu);
  opThreadsDone.wait(l, [this] { return opThreads == 0; });
}

void Agent::runQGOp(pendingKind kind, ds::QCLDeploy record) {
  if (!ValidActionState(record.UID)) {
    log::Warning("%s cannot run op, not state running.", record.TraceID);
    return;
  }
  // The controller spoke: what it deploys from now on is the truth, also
  // after a restore that failed.
  ReleaseDiscardHold();
  const int64_t group = record.QCLGroupID;
  {
    std::lock_guard<std::mutex> l(inFlightMu);
    if (inFlight.contains(group)) {
      // Replaces the waiting one, which is dropped without a result.
      pendingOps[group] = pendingOp{kind, std::move(record)};
      return;
    }
    inFlight[group] = true;
  }
  for (;;) {
    if (ValidActionState(record.UID)) {
      RunKind(*this, kind, record);
    } else {
      log::Warning("%s cannot run drained op, not state running.", record.TraceID);
    }
    std::lock_guard<std::mutex> l(inFlightMu);
    auto it = pendingOps.find(group);
    if (it == pendingOps.end()) {
      inFlight.erase(group);
      return;
    }
    kind = it->second.kind;
    record = std::move(it->second.dep);
    pendingOps.erase(it);
  }
}

void Agent::CleanStaleQGs(const std::string&, const std::string&, std::unique_ptr<std::vector<int64_t>> ids) {
  if (!ids) return;
  const std::set<int64_t> expected(ids->begin(), ids->end());
  std::vector<int64_t> stale;
  {
    ReadLock l(depMutex);
    for (const auto& [id, d] : deployments) {
      if (!expected.contains(id)) stale.push_back(id);
    }
  }
  if (stale.empty()) {
    log::Debug("CleanStaleQGs: all deployments match expected, nothing to remove");
    return;
  }
  log::Info("CleanStaleQGs: removing %d stale QCLGroups: %v", stale.size(), stale);
  for (int64_t id : stale) {
    ds::QCLDeploy record;
    record.TraceID = "clean-stale-qgs";
    record.QCLGroupID = id;
    record.UID = GetUID();
    runQGOp(pendingKind::Undeploy, std::move(record));
  }
}

}  // namespace quorel::agent
