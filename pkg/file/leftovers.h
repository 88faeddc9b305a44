// Temporary files that the create routine (file.h) left behind.
//
// The create routine writes a new file's content to a temporary file beside
// the target, named "." + the target's name (its first 200 bytes) + ".tmp-"
// + 12 lower-case hexadecimal digits, and renames it over the target. A
// process killed between the two steps leaves that temporary file for ever.
// RemoveLeftoverTemps removes such files at start, before anything writes
// again: only regular files whose names have exactly that form; links,
// directories and other entries of that name are kept, and no link is ever
// followed, neither to a file nor to a directory.
//
// Call it only where no other process writes through the create routine at
// the same time: a temporary file under way looks like one left behind.
//
//   auto swept = file::RemoveLeftoverTemps(base, [](std::string_view sub) { return sub == "common"; });
//   for (const auto& p : swept.Removed) log::Info("removed %s", p);
//   if (swept.Err) log::Warning("%v", swept.Err);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::file {

// true when name has the form of the create routine's temporary files.
bool IsLeftoverTempName(std::string_view name);

struct TempSweep {
  std::vector<std::string> Removed;  // the paths removed, in name order per directory
  Error Err;                         // every failure, joined with "; "; the sweep goes on past them
};

// Removes the leftover temporary files directly inside dir and, when into is
// given, inside every subdirectory of dir whose name into accepts, at any
// depth below it. Errors read "open path: reason", "lstat path: reason" or
// "remove path: reason"; a file that vanished meanwhile is none.
TempSweep RemoveLeftoverTemps(std::string_view dir, const std::function<bool(std::string_view)>& into = {});

}  // namespace quorel::file
