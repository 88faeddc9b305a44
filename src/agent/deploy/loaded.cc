// The cache server's loaded list as the deployment reads it: split, looked
// up by name, and whether a deployed group shows in it (the look-up of a
// deploy after it loaded, and of a redeploy before it stages).
#include "agent/deploy/loaded.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "core/format.h"
#include "core/textform.h"
#include "log/log.h"

namespace quorel::agent::deploy {

LoadedSplit SplitLoaded(const std::vector<ds::LoadedQCL>& list) {
  LoadedSplit s;
  s.programs.reserve(list.size());
  s.labels.reserve(list.size() / 2 + 1);
  for (const ds::LoadedQCL& e : list) (e.Label ? s.labels : s.programs)[e.Name] = &e;
  return s;
}

LabelAndProgram LabelAndQCL(const ds::FileVersion* include, const ds::QCLDeploy& record, const LoadedSplit& split) {
  std::string labelName;
  if (include) {
    labelName = include->Label;
  } else {
    auto n = LabelName(record);
    if (!n) {
      log::Warning("failed to get label name for qg %d", record.QCLGroupID);
      return {};
    }
    labelName = std::move(*n);
  }
  auto name = QCLName(include, &record);
  if (!name) {
    log::Warning("failed to get QCLName for deployment with QCLGroup ID: %d, error: %v", record.QCLGroupID,
                 name.error());
    return {};
  }
  LabelAndProgram out;
  if (auto it = split.labels.find(labelName); it != split.labels.end()) out.label = it->second;
  if (auto it = split.programs.find(*name); it != split.programs.end()) out.program = it->second;
  return out;
}

bool ValidLoadedQCLStatus(const ds::LoadedQCL& entry) {
  return text::EqualFoldASCII(entry.Status, "active") || text::EqualFoldASCII(entry.Status, "available");
}

std::pair<ds::LoadedQCL, Error> LoadedNamed(qadm::qAdm& q, std::string_view name) {
  qadm::QCLListResult list = q.QCLList();
  if (list.Err) return {ds::LoadedQCL{}, list.Err};
  for (const ds::LoadedQCL& e : list.QCLs)
    if (e.Name == name) return {e, Error{}};
  return {ds::LoadedQCL{}, Error{}};
}

}  // namespace quorel::agent::deploy

namespace quorel::agent {

std::pair<ds::LoadedQCL, Error> Agent::GetLoadedQCL(const ds::QCLDeploy& record) {
  return deploy::LoadedNamed(*qadm, QCLNameOrMainSHA(record, "", "deployment"));
}

std::pair<bool, ds::LoadedQCL> Agent::visibleDeployment(const ds::QCLDeploy& record,
                                                        const std::vector<ds::LoadedQCL>& list) const {
  const deploy::LoadedSplit split = deploy::SplitLoaded(list);
  if (record.Root) {
    if (record.Includes) {
      for (const ds::FileVersion& inc : *record.Includes) {
        if (inc.Label.empty()) continue;
        auto [label, program] = deploy::LabelAndQCL(&inc, record, split);
        if (!label || !program || label->QCLName != program->Name) return {false, {}};
      }
    }
    auto main = deploy::LabelAndQCL(nullptr, record, split).program;
    if (main && text::EqualFoldASCII(main->Status, "active")) return {true, *main};
    return {false, {}};
  }
  auto [label, program] = deploy::LabelAndQCL(nullptr, record, split);
  if (label && program && label->QCLName == program->Name && deploy::ValidLoadedQCLStatus(*program)) {
    return {true, *program};
  }
  return {false, {}};
}

std::pair<ds::LoadedQCL, Error> Agent::GetVisibleDeployment(const ds::QCLDeploy& record) {
  // Only the entries that visibleDeployment looks up are kept from the
  // list, which holds every group's: each deploy reads the whole answer,
  // but copies and frees only its own few entries. A name that cannot be
  // built is left out here and reported by the check itself.
  std::vector<std::string> names;
  auto add = [&names](Result<std::string> n) {
    if (n) names.push_back(std::move(*n));
  };
  if (record.Root) {
    if (record.Includes) {
      for (const ds::FileVersion& inc : *record.Includes) {
        if (inc.Label.empty()) continue;
        names.push_back(inc.Label);
        add(QCLName(inc, record));
      }
    }
  } else {
    add(LabelName(record));
  }
  add(QCLName(record));
  for (int round = 0; round < 2; ++round) {
    qadm::QCLListResult list = qadm->QCLList(names);
    if (list.Err) return {ds::LoadedQCL{}, list.Err};
    auto [visible, entry] = visibleDeployment(record, list.QCLs);
    if (visible) return {std::move(entry), Error{}};
  }
  return {ds::LoadedQCL{}, Errorf("deployment for QCLGroup %d not visible in qcl.list", record.QCLGroupID)};
}

}  // namespace quorel::agent
