// The cache server's loaded list split into programs and labels, and the
// lookup of a group's (or labelled include's) label and program in it.
//
//   auto list = qadm.QCLList();
//   deploy::LoadedSplit split = deploy::SplitLoaded(list.QCLs);
//   auto [label, program] = deploy::LabelAndQCL(nullptr, record, split);
//   if (label && program && label->QCLName == program->Name) ...
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ds/deploy.h"

namespace quorel::agent::deploy {

struct LoadedSplit {
  // Entries that are not labels, and labels, each by Name; a later entry of
  // the same name replaces an earlier one.
  std::map<std::string, ds::LoadedQCL, std::less<>> programs;
  std::map<std::string, ds::LoadedQCL, std::less<>> labels;
};
LoadedSplit SplitLoaded(const std::vector<ds::LoadedQCL>& list);

// Entries of a LoadedSplit; null when absent. They point into the split.
struct LabelAndProgram {
  const ds::LoadedQCL* label = nullptr;
  const ds::LoadedQCL* program = nullptr;
};
// For an include: the label named by its Label and the program named by its
// QCLName; without one: the group's label ("label-<id>") and main program.
// Both are null when a name cannot be built (logged as a warning).
LabelAndProgram LabelAndQCL(const ds::FileVersion* include, const ds::QCLDeploy& record, const LoadedSplit& split);

}  // namespace quorel::agent::deploy
