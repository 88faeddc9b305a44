// Discarding what no deployment uses.
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "log/log.h"

namespace quorel::agent {

namespace {

// The names the deployed groups use, or the first name that cannot be
// built (logged; then nothing may be discarded).
bool KeepSet(const std::map<int64_t, ds::QCLDeploy>& deployments, std::set<std::string, std::less<>>& keep) {
  // Every stored group counts, one whose load failed in this pass too: its
  // label still routes to what it had loaded before.
  for (const auto& [id, d] : deployments) {
    auto name = QCLName(d);
    if (!name) {
      log::Warning("DiscardUnused: failed to get QCLName for qg %d, skipping discard: %v", d.QCLGroupID, name.error());
      return false;
    }
    keep.insert(*name);
    if (d.Root) {
      if (!d.Includes) continue;
      for (const ds::FileVersion& inc : *d.Includes) {
        if (inc.Label.empty()) continue;
        auto incName = QCLName(inc, d);
        if (!incName) {
          log::Warning("DiscardUnused: failed to get include QCLName for qg %d, skipping discard: %v", d.QCLGroupID,
                       incName.error());
          return false;
        }
        keep.insert(*incName);
        keep.insert(inc.Label);
      }
      continue;
    }
    auto label = LabelName(d);
    if (!label) {
      log::Warning("DiscardUnused: failed to get LabelName for qg %d, skipping discard: %v", d.QCLGroupID,
                   label.error());
      return false;
    }
    keep.insert(*label);
  }
  return true;
}

}  // namespace

void Agent::DiscardUnused() {
  log::Debug("Discarding unused QCLs.");
  auto listed = qadm->QCLList();
  if (listed.Err) {
    log::Error("DiscardUnused failed, could not get QCLs: %v", listed.Err);
    return;
  }
  ReadLock rootLock(rootQCLMutex);

  std::set<std::string, std::less<>> keep;
  if (!KeepSet(deps.deployments, keep)) return;
  const std::string defaultName = std::string(qadm::kTempRootPrefix) + qadm->DefaultQCLSHA();

  std::vector<std::string> roots, labels, programs;
  for (const ds::LoadedQCL& e : listed.QCLs) {
    if (e.Name.find(defaultName) != std::string::npos) continue;
    if (!rootQCL.SHA.empty() && e.Name == rootQCL.Name) continue;
    if (keep.contains(e.Name)) continue;
    if (e.Status == "active" || e.Busy > 0) continue;
    if (e.Label) {
      labels.push_back(e.Name);
    } else if (e.Name.find("root_") != std::string::npos) {
      roots.push_back(e.Name);
    } else {
      programs.push_back(e.Name);
    }
  }

  if (deps.DiscardsHeld()) {
    // After a restore that failed, what looks unused may be what the lost
    // manifest described.
    for (const auto* group : {&roots, &labels, &programs})
      for (const std::string& name : *group)
        log::Warning("keeping %s: the restore at start failed and no group operation arrived since", name);
    return;
  }
  for (const std::string& name : roots)
    if (Error e = qadm->Discard(name)) log::Warning("rootQCL: %v", e);
  for (const std::string& name : labels)
    if (Error e = qadm->Discard(name)) log::Warning("label: %v", e);
  for (const std::string& name : programs)
    if (Error e = qadm->Discard(name)) log::Warning("QCL: %v", e);
}

}  // namespace quorel::agent
