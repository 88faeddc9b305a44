// Backups of the deployed state: after a clean reconciliation pass that
// asks for one, everything the cache server needs to start with the current
// deployments is copied into a backup directory, the start-up link points
// the cache server at the copy, and old backups are pruned.
//
// Below the base directory:
//
//   backup/<YYYYMMDDhhmmss>/   local time of the backup; one per second
//     <group id>/              copy of each group directory
//     temp_root                copy of the default program
//     root.qcl                 copy of the root program (no root group only)
//     common/                  copy of the common directory, when present
//     base_url_certificate/    copy of the base-URL certificate, when present
//     cmds.cli                 cmds-current.cli with the base directory's path
//                              replaced by the backup's
//     restore.sh               feeds cmds.cli to the cache server by hand
//   cmds.cli -> backup/<timestamp>/cmds.cli, or -> cmds-current.cli
//
// The link is only ever replaced whole: a new link is made beside it under
// kLinkTemp and renamed over it, so the cache server always finds a
// start-up file. It moves only to a backup whose every part was written.
//
// A backup that would hold what the newest one (by modification time, the
// order retention keeps) holds already, while the link names that one, is
// not taken again: an agent restarted in a loop would otherwise fill the
// max-backups kept with copies and prune every distinct backup, the ones a
// roll-back by hand needs. What a backup holds is every entry above, byte
// for byte, with cmds.cli compared as it would be written into the newest
// backup's directory, and the modes and group the current creation mode
// gives; a newest backup with an entry missing, added, changed, of another
// kind or unreadable does not count, and a new one is taken.
//
//   WriteLock l(agent.deps.depMutex);
//   if (Error e = agent.CreateBackup()) log::Error("deployment backup failed: %v", e);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorel::agent::backup {

inline constexpr std::string_view kBackupDir = "backup";
inline constexpr std::string_view kCLILink = "cmds.cli";
inline constexpr std::string_view kLinkTemp = "cmds.cli.tmp";
inline constexpr std::string_view kRestoreScript = "restore.sh";

// Replaces <baseDir>/cmds.cli, whatever stands there, with a link to
// target: the link is made under kLinkTemp beside it (or a unique name
// when another user's entry there cannot be removed), made is called, and
// the link is renamed over cmds.cli.
Error ReplaceCLILink(std::string_view baseDir, std::string_view target, const std::function<void()>& made = {});

// What deploy::WriteSteps::BackupStep is called with, in this order: kGroupStep followed
// by the group id after each group copy, then the fixed steps (those whose
// source is missing are skipped), kLinkMadeStep once the new link exists
// under its temporary name and kLinkedStep once it is in place, and
// kPrunedStep followed by the name after each removed backup.
inline constexpr std::string_view kGroupStep = "group ";
inline constexpr std::string_view kTempRootStep = "temp_root";
inline constexpr std::string_view kRootQCLStep = "root.qcl";
inline constexpr std::string_view kCommonStep = "common";
inline constexpr std::string_view kBaseURLStep = "base_url_certificate";
inline constexpr std::string_view kCLIFileStep = "cmds.cli";
inline constexpr std::string_view kScriptStep = "restore.sh";
inline constexpr std::string_view kLinkMadeStep = "link made";
inline constexpr std::string_view kLinkedStep = "linked";
inline constexpr std::string_view kPrunedStep = "pruned ";

// The text of restore.sh for the cache server at host:port and the admin
// secret file secret.
std::string RestoreScript(std::string_view host, int64_t port, std::string_view secret);

// What a backup directory is to hold.
struct Content {
  // Entries copied from the base directory: the name in the backup and the
  // path of the source, a directory or a file.
  std::vector<std::pair<std::string, std::string>> copies;
  // Files the backup writes itself: the name, the text and the exact mode
  // given after creation (0: the creation mode's).
  struct Written {
    std::string name, text;
    unsigned mode = 0;
  };
  std::vector<Written> written;
};

// Whether the directory dir holds exactly content as a backup taken now
// would write it: no other entry; each copy with the source's entries,
// bytes, and the mode and group that a copy gets in the current creation
// mode; each written file with its text, mode and group. What it cannot
// show to be the same counts as a difference: a link, FIFO or device on
// either side (a copy would skip or follow it by rules of its own), an entry
// it cannot open or read, a tree deeper than 64 directories. Reads both
// sides once, a chunk at a time.
bool Holds(std::string_view dir, const Content& content);

}  // namespace quorel::agent::backup
