#include "agent/deploy/loaded.h"

#include "agent/naming.h"
#include "agent/qadm/qadm.h"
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
