// Privilege drop by re-execution, and the hand-over of root-only files.
//
// Started as root, the agent resolves its configured user and group and
// re-executes itself under them; the files only root may read (the admin
// secret, the management certificate and key) are opened by the root parent
// and handed to the child as descriptors 3, 4 and 5. The child reads them
// with ReadFile, which picks the descriptor when the hand-over flag is set
// in its environment:
//
//   root:   auto ids = priv::GetUserGroup(user, group);
//           Error e = priv::DropPrivWithSecret(ids->uid, ids->gid, secret_path);
//   child:  auto secret = priv::ReadFile(secret_path, 3);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/envprefix.h"
#include "core/error.h"

namespace quorel::priv {

// Set to "true" in the child's environment when files are handed over.
inline constexpr std::string_view kControllerFdReadEnv = "QUOREL_CONTROLLER_FD_READ";
static_assert(kControllerFdReadEnv.starts_with(kEnvPrefix), "the flag is one of the agent's own variables");

// Set in the child's environment to the root parent's pid: the child's
// exec clears the death signal that the parent asked for, so the child asks
// for it again itself (SettleCredentials) and sees whether the parent is
// still there.
inline constexpr std::string_view kDropParentEnv = "QUOREL_CONTROLLER_DROP_PARENT";
static_assert(kDropParentEnv.starts_with(kEnvPrefix), "the pid is one of the agent's own variables");

// The descriptor numbers of the handed-over files in the child.
inline constexpr int kSecretFd = 3;
inline constexpr int kCertFd = 4;
inline constexpr int kKeyFd = 5;

struct UserGroup {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// uid of the user, then gid of the group. Names are looked up in the local
// passwd and group files first, then with the system's `getent` tool.
Result<UserGroup> GetUserGroup(std::string_view user, std::string_view group);
// The group half of GetUserGroup (used by secure file creation).
Result<uint32_t> GetGroupID(std::string_view group);

// Re-executes this program (its own arguments) as uid/gid with all groups
// of that user, handing over the secret on descriptor 3 (and the
// certificate and key on 4 and 5), standard input, output and error
// inherited; the child gets SIGTERM when the parent ends, and ends at once
// when the parent is gone before it could ask for that.
//
// The program starts with the real group id of root (of another group
// when gid is root's): a real group id that differs from the effective one
// at the exec makes the kernel start the new image undumpable, and its
// /proc files closed to the processes of its user, from its first
// instruction on, until the program settles its credentials
// (SettleCredentials), which must be the first thing it does. Its user
// ids are all uid from before the exec, so it never holds a capability.
//
// Returns when the child has ended: empty for exit status 0,
// else the error ("exit status 2", "signal: killed"), or the error that
// kept the child from starting. uid 0 is refused.
Error dropPriv(uint32_t uid, uint32_t gid, std::string_view secret, std::string_view cert,
               std::string_view key);
Error DropPrivWithSecret(uint32_t uid, uint32_t gid, std::string_view secret);
Error DropPrivWithSecretAndTLS(uint32_t uid, uint32_t gid, std::string_view secret,
                               std::string_view cert, std::string_view key);

// The first call of a program that the privilege drop may start, after it
// made itself non-dumpable (prctl(PR_SET_DUMPABLE, 0)): in a process that
// does not run as root and whose real group id differs from its effective
// one (the drop's child, see dropPriv), the real and saved group ids become
// the effective one, so that nothing in the process can go back to the
// group it was started with; the child of the drop then asks for SIGTERM at
// the death of its parent again, and fails when the parent is already gone.
// A change of the real and saved ids alone leaves the process as
// undumpable as it was. Any other process is left as it is.
Error SettleCredentials();

// The bytes of a file and the error of reading it; on a read error, data
// holds what was read before it.
struct FileData {
  std::string data;
  Error err;
};

// With the hand-over flag set, reads descriptor fd to its end (errors name
// the path) and leaves it open but close-on-exec, so that no program the
// agent starts inherits it; a descriptor that was not handed over is not
// touched and gives the read error of a bad descriptor. Otherwise reads the
// file at path.
FileData ReadFile(std::string_view path, int fd);

// Notes which of the descriptors 3-5 this process got from its parent. The
// parent hands over only the files it opened (the certificate and key only
// when the certificate exists), and the child starts with every other
// descriptor above 2 closed; a number that was not handed over may be taken
// by a descriptor of the child's own. Call this first in main, before
// anything clears the close-on-exec flag of a descriptor. Until it is
// called, every descriptor counts as handed over.
void NoteHandedOver();
// Whether fd came from the parent, as NoteHandedOver found.
bool HandedOver(int fd);

// Test seams: where the local user and group files live, which program
// answers name-service lookups, and the arguments of this process (normally
// read from /proc/self/cmdline).
struct Seams {
  std::string etc_dir = "/etc";
  std::string getent = "getent";
  std::optional<std::vector<std::string>> args;
};
void SetSeamsForTest(Seams s);
void ResetSeamsForTest();

}  // namespace quorel::priv
