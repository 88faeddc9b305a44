// What the hostile step compares before and after each message: every
// entry below the agent's directory with its mode, and a digest of each
// file's bytes.
//
//   auto before = Snapshot(dir);
//   ...
//   if (auto d = Differences(before, Snapshot(dir)); !d.empty()) ...
#pragma once

#include <map>
#include <string>

namespace quorel::corehub {

// Every entry below dir: "file <mode> <sha256>", "dir <mode>" or "link
// <target>" by its path relative to dir. Backups and the start-up link are
// left out (a failed deployment may take a fresh backup of the unchanged
// set and point the link at it), and so are the health-check file and the
// temporary file each rewrite of it goes through, which the agent makes on
// its own every second.
std::map<std::string, std::string> Snapshot(const std::string& dir);

// " removed P;", " changed P;" and " added P;" for each path that differs;
// empty when none does.
std::string Differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

}  // namespace quorel::corehub
