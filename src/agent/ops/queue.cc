// The handlers of the group orders and the per-group serialiser.
#include <memory>
#include <set>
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

// Runs the operation on a thread of its own; while ops::kMaxOpThreads run,
// the caller (the subscription's delivery thread) waits for one to end,
// and later orders wait on the bus meanwhile.
void StartOp(Agent& a, pendingKind kind, std::unique_ptr<ds::QCLDeploy> record) {
  a.opSerialiser.Start(std::move(record), [&a, kind](ds::QCLDeploy r) { a.runQGOp(kind, std::move(r)); });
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

void Agent::WaitGroupOps() { opSerialiser.WaitThreads(); }

void Agent::runQGOp(pendingKind kind, ds::QCLDeploy record) {
  if (!identity.ValidActionState(record.UID)) {
    log::Warning("%s cannot run op, not state running.", record.TraceID);
    return;
  }
  // The controller spoke: what it deploys from now on is the truth, also
  // after a restore that failed.
  deps.ReleaseDiscardHold();
  opSerialiser.Run(kind, std::move(record), [this](pendingKind k, ds::QCLDeploy& r) {
    if (identity.ValidActionState(r.UID)) {
      RunKind(*this, k, r);
    } else {
      log::Warning("%s cannot run drained op, not state running.", r.TraceID);
    }
  });
}

void Agent::CleanStaleQGs(const std::string&, const std::string&, std::unique_ptr<std::vector<int64_t>> ids) {
  if (!ids) return;
  const std::set<int64_t> expected(ids->begin(), ids->end());
  std::vector<int64_t> stale;
  {
    ReadLock l(deps.depMutex);
    for (const auto& [id, d] : deps.deployments) {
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
    record.UID = identity.GetUID();
    runQGOp(pendingKind::Undeploy, std::move(record));
  }
}

}  // namespace quorel::agent
