// The cache server's loaded list split into programs and labels, and the
// lookup of a group's (or labelled include's) label and program in it.
//
//   auto list = qadm.QCLList();
//   deploy::LoadedSplit split = deploy::SplitLoaded(list.QCLs);
//   auto [label, program] = deploy::LabelAndQCL(nullptr, record, split);
//   if (label && program && label->QCLName == program->Name) ...
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ds/deploy.h"

namespace quorel::agent::qadm {
class qAdm;
}

namespace quorel::agent::deploy {

struct LoadedSplit {
  // Entries that are not labels, and labels, each by Name; a later entry of
  // the same name replaces an earlier one. They point into the list split,
  // which must outlive the split and stay unchanged.
  std::unordered_map<std::string_view, const ds::LoadedQCL*> programs;
  std::unordered_map<std::string_view, const ds::LoadedQCL*> labels;
};
LoadedSplit SplitLoaded(const std::vector<ds::LoadedQCL>& list);
// Not of a temporary: the split would point into it.
LoadedSplit SplitLoaded(std::vector<ds::LoadedQCL>&& list) = delete;

// Entries of a LoadedSplit; null when absent. They point into the list.
struct LabelAndProgram {
  const ds::LoadedQCL* label = nullptr;
  const ds::LoadedQCL* program = nullptr;
};
// For an include: the label named by its Label and the program named by its
// QCLName; without one: the group's label ("label-<id>") and main program.
// Both are null when a name cannot be built (logged as a warning).
LabelAndProgram LabelAndQCL(const ds::FileVersion* include, const ds::QCLDeploy& record, const LoadedSplit& split);

// The entry of the cache server's loaded list named name: empty without
// error when there is none, empty with the error when the list cannot be had.
std::pair<ds::LoadedQCL, Error> LoadedNamed(qadm::qAdm& q, std::string_view name);

// The entry's status is "active" or "available", in any case.
bool ValidLoadedQCLStatus(const ds::LoadedQCL& entry);

}  // namespace quorel::agent::deploy
