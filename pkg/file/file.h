// Files and directories as the agent creates them, copies of trees, listings,
// existence tests and SHA-256 digests.
//
// One process-wide switch, the secure-creation mode, decides the permissions
// and the group of everything created here:
//
//                 secure mode off (start)          secure mode on
//   files         0644 reduced by the umask        0640 and the configured group
//   directories   0777 reduced by the umask,       03770 and the configured group
//                 sticky when others may write
//   copied files  exactly 0644, less the read      0640 and the configured group
//                 bits the source lacks
//   copied trees  directories 0755 less umask      as CreateDir
//
// A directory that others than this process's user may write carries the
// sticky bit (01000), so that they may add entries to it but remove or
// rename none but their own; 03770 is 0770 with set-group-id and sticky.
// MendStickyTree gives the bit to directories made without it.
//
// Files holding secrets that only the agent reads are created with
// CreateOptions{.Secret = true} (or kSecret) and get exactly 0600 in both
// modes, without a group change. Private keys that the cache server reads
// are created with CreateOptions{.PrivateKey = true}: as any file in secure
// mode, exactly 0600 otherwise; so no other user reads them, and since a
// copy is never readable by more users than its source, neither in copies.
//
// Files are replaced atomically: the content is written to a temporary file
// beside the target, given its mode and group, flushed to stable storage and
// renamed over the target, and the directory is flushed. A failure at any
// step leaves the previous file (or no file) untouched and removes the
// temporary file. A symbolic link at the target is replaced by the new file;
// the file it pointed to is left alone. A regular file that is replaced keeps
// what the rules above do not set: its permission bits (without set-id bits)
// where the mode is left to the umask, its group where no group is given.
// Where the directory does not let this process add the temporary file, or
// the process may not give the file its group, an existing file that it may
// write is written in place instead (same inode, so mode and group stay; a
// failure removes it, or empties it where the directory forbids removal).
//
// Directories get their mode and group through a descriptor of the directory
// just made, opened without following links, never by path.
//
//   file::SetSecureCreateGroup(gid);      // numeric group id, -1 for none
//   file::SetSecureCreatePerms(true);
//   if (auto err = file::Create(path, text)) log::Error("...: %v", err);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/syserr.h"

struct evp_md_ctx_st;

namespace quorel::file {

// ---- Errors ---------------------------------------------------------------

// Errors of system calls read "op path: reason" (op is one of "open", "read",
// "chmod", "chown", "write", "sync", "rename", "mkdir", "remove", "lstat",
// "stat") and wrap ErrNotExist, ErrExist or ErrPermission where those apply.
using quorel::ErrExist;
using quorel::ErrNotExist;
using quorel::ErrPermission;
using quorel::IsNotExist;
using quorel::PathError;

// ReadFile's refusal of an entry that is not a regular file.
extern const Error ErrNotRegular;
// ReadFile's refusal of a file longer than its bound.
extern const Error ErrTooLarge;
// ReadFile's refusal of a file of another user (ReadOptions::OwnOnly).
extern const Error ErrForeign;

// ---- Creation settings ----------------------------------------------------

// Switches secure-creation mode on or off; affects operations that start
// after the call.
void SetSecureCreatePerms(bool on);
// Stores the group that secure-creation mode gives to what it creates; any
// negative value is stored as -1 (no group change). Resolving a group name to
// its id is the caller's business.
void SetSecureCreateGroup(int64_t gid);
bool IsSecureCreatePerms();
// The stored group, -1 when none.
int64_t SecureCreateGroup();

// ---- Creating files -------------------------------------------------------

struct CreateOptions {
  // The file holds a secret that only the agent reads: mode 0600 in every
  // creation mode, no group change.
  bool Secret = false;
  // The file holds a private key that the cache server reads: 0640 and the
  // group in secure mode, exactly 0600 with it off. Ignored with Secret.
  bool PrivateKey = false;
  // The replacement is not made durable by flushing the directory: after a
  // crash the path holds the old or the new content, both complete. For
  // files rewritten so often (every second) that either copy will do.
  bool NoDirSync = false;
};
inline constexpr CreateOptions kSecret{.Secret = true};

// A source of bytes for CreateFrom.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to size bytes into buf and returns their count; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// Creates or replaces path with content.
Error Create(std::string_view path, std::string_view content, CreateOptions opts = {});
// Creates or replaces path with all bytes of r. An error of r is returned as
// it is, and the target stays as it was.
Error CreateFrom(std::string_view path, Reader& r, CreateOptions opts = {});

// Creates path and its missing parents. Directories that exist already are
// left as they are; an existing entry that is not a directory is an error.
Error CreateDir(std::string_view path);
// In secure mode gives the existing directory path the secure directory mode
// and group; otherwise does nothing.
Error ApplyDirPerms(std::string_view path);

// A hidden name beside base, unlikely to collide, and short enough for the
// file system whatever base is: "." base (its first 200 bytes) "." tag "-"
// and 12 hexadecimal digits.
std::string HiddenName(std::string_view base, std::string_view tag);

// Whether an entry of the user uid counts as this process's own: one its
// user made, or root, who may do anything here anyway. In a directory that
// others may add to, anything else may have been planted.
bool OwnOrRoot(uid_t uid);

// ---- The sticky bit on directories made without it -------------------------

// What MendStickyTree did.
struct StickyMend {
  // The root lacked the bit, so the tree below it was walked.
  bool Walked = false;
  // Directories that others may write given the bit, the root among them.
  size_t Mended = 0;
  // The first kMaxStickyFailures directories that others may write and that
  // lack the bit but could not get it (a directory of another user, a failed
  // chmod, one that could not be read), each error naming its path; and how
  // many there were in all.
  std::vector<Error> Failed;
  size_t FailedCount = 0;
};
inline constexpr size_t kMaxStickyFailures = 20;
// Levels below the root that the walk goes down at most, each holding one
// descriptor; a directory deeper than that is reported as failed.
inline constexpr size_t kMaxStickyDepth = 128;

// Gives the sticky bit to every directory of this process's user below root
// that the group or others may write and that lacks it, and then to root
// itself, whether others may write it or not: a root that carries the bit
// is a tree walked already, and the call returns at once (Walked false), so
// that the walk is paid once. root is reached as its path says; below it
// no link is followed and a directory of another user is neither changed
// nor entered.
StickyMend MendStickyTree(std::string_view root);
// Gives the directory path (reached as the path says) the sticky bit when
// the group or others may write it and it lacks the bit. An error when it
// needs the bit and cannot get it, one of another user's included.
Error MendStickyDir(std::string_view path);

// ---- Reading --------------------------------------------------------------

struct ReadOptions {
  // Only a regular file is read: anything else is refused with an error
  // "read path: is a directory" (for a directory) or "read path: invalid
  // argument", wrapping ErrNotRegular. A device such as /dev/zero would never
  // end.
  bool RegularOnly = false;
  // The file is opened without blocking (and never becomes the controlling
  // terminal), so that opening a FIFO with no writer cannot hang.
  bool NonBlock = false;
  // At most this many bytes are read (0: no bound); a longer file is refused
  // with an error "read path: file too large", wrapping ErrTooLarge.
  size_t MaxSize = 0;
  // Only a file of this process's user (or of root) is read, and never
  // through a link in its place: in a directory that the group may add to,
  // a member can make a file the agent has not written yet. Another's is
  // refused with "read path: a file of uid N, not of this process's user",
  // a link with "open path: too many levels of symbolic links", both
  // wrapping ErrForeign.
  bool OwnOnly = false;
};
// The guarded read of files in directories that others may write: regular
// files only, opened without blocking.
inline constexpr ReadOptions kRegularFile{.RegularOnly = true, .NonBlock = true};
// The same for the agent's own state (manifests, its UID, the override
// file): a file someone else made in its place is not the agent's.
inline constexpr ReadOptions kOwnFile{.RegularOnly = true, .NonBlock = true, .OwnOnly = true};

// The whole content of the file path (links followed). Errors read
// "open path: reason", "stat path: reason" or "read path: reason".
Result<std::string> ReadFile(std::string_view path, ReadOptions opts = {});

// ---- Copies ---------------------------------------------------------------
//
// Sources are read in directories that others may write (group members in
// secure mode), so a copy takes only what the agent or root put there:
//   - a symbolic link is followed only when it is owned by root or by this
//     process's user (the rule the kernel applies to links in sticky
//     world-writable directories), and so is every further link on its way;
//   - only regular files are read, opened without blocking and checked on
//     the open descriptor; a directory is entered only when it is one itself.
// Anything else (a link of another user, a FIFO, a device, a socket, a link
// to a directory) is skipped with a warning that names it, and the copy goes
// on without it. The directory named by the last element of a source path
// and everything below it are held to these rules; the path above it is
// followed as it stands.

// Copies the file source to target: with secure mode off exactly 0644,
// without the group and others' read bits where the source has none (a copy
// is never readable by more users than its source); 0640 and the group with
// it on (0600 for secrets). A source that is skipped (see above) makes no
// target and is no error.
Error CopyFile(std::string_view source, std::string_view target, CreateOptions opts = {});
// Copies the tree source into target, creating target when missing (it is
// not emptied first). Entries are copied in name order; the first error ends
// the copy and what was copied stays. opts apply to every copied file. A
// source that is skipped makes no target and is no error.
Error CopyDir(std::string_view source, std::string_view target, CreateOptions opts = {});

// A directory tree written once, such as a backup. Nothing in it is
// replaced while it is written and nothing reads it before it is complete,
// so each file is created exclusively and flushed, and each directory is
// made once and flushed once, when its entries are written, instead of a
// temporary file, a rename and a directory flush per file. The flushes are
// issued many at once on threads of the tree's own while the writes go on,
// which lets the file system serve many with one commit; all of them are
// done when Close returns. Files and
// directories get the modes and groups that CopyFile, CopyDir and Create
// give them. A tree made again at the same path (within the same second, say)
// is written over: an entry in the way of a new file is removed first.
//
//   auto t = file::NewTree::Make(dir);
//   if (!t) return t.error();
//   t->CopyDir(groupDir, "7");           // dir/7/...
//   t->Create("cmds.cli", text);
//   if (Error e = t->Close()) return e;   // durable from here on
namespace internal {
class Flusher;
}  // namespace internal

class NewTree {
 public:
  // Makes dir (its missing parents as CreateDir does); an existing dir is
  // used as it is, but never through a link in its place. The directory
  // holding dir, an existing dir and every existing directory the tree is
  // written into must be this process's user's: in a directory that others
  // may add to, the owner of one in the way could swap what the tree holds.
  static Result<NewTree> Make(std::string_view dir);
  NewTree(NewTree&&) noexcept;
  NewTree& operator=(NewTree&&) noexcept;
  ~NewTree();

  // Copies the tree source to dir/name, as CopyDir does.
  Error CopyDir(std::string_view source, std::string_view name, CreateOptions opts = {});
  // Copies the file source to dir/name, as CopyFile does.
  Error CopyFile(std::string_view source, std::string_view name, CreateOptions opts = {});
  // Writes dir/name with content, as Create does.
  Error Create(std::string_view name, std::string_view content, CreateOptions opts = {});
  // Sets the mode of the file dir/name, never of what a link there names.
  Error Chmod(std::string_view name, unsigned mode);
  // Flushes dir and the directory that holds it: once it returns without
  // error, the whole tree is on stable storage.
  Error Close();

 private:
  NewTree() = default;
  std::string path_;
  int dir_ = -1;     // dir, open for reading
  int parent_ = -1;  // the directory holding it
  // Flushes the files and directories written.
  std::unique_ptr<internal::Flusher> flusher_;
};

// Test seam: hook is called with the path of every file that Create,
// CreateFrom, CopyFile or CopyDir put in place, right after it is there
// (null: none). Set it before other threads write files.
void SetWrittenHookForTest(void (*hook)(std::string_view path));

// ---- Entries --------------------------------------------------------------

// Removes the entry named by the last element of name directly inside the
// cleaned directory (a name "sub/f" removes dir/f). Names whose last element
// is empty, "." or ".." are refused.
Error RemoveFile(std::string_view dir, std::string_view name);
// true when path can be examined (links followed) and is not a directory.
bool Exists(std::string_view path);
// true when path can be examined (links followed) and is a directory.
bool DirExists(std::string_view path);

struct FileList {
  std::vector<std::string> Names;  // base names, in walk order
  Error Err;                       // the first error met, if any
};
// The base names of every entry below root that is not a directory, walking
// depth first in lexical order without following symbolic links. The first
// error ends the walk; the names gathered so far are kept.
FileList ListFiles(std::string_view root);

// ---- Digests --------------------------------------------------------------

// A running SHA-256.
class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  void Write(std::string_view data);
  // The digest of what was written so far (writing may go on), as 64
  // lower-case hexadecimal digits.
  std::string HexSum() const;

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// Hex SHA-256 of the bytes.
std::string SHABuf(std::string_view data);
// Hex SHA-256 of the texts concatenated in order, nothing between them.
std::string SHAStrings(std::initializer_list<std::string_view> texts);
std::string SHAStrings(const std::vector<std::string>& texts);
// Hex SHA-256 of the file's content, streamed.
Result<std::string> SHAFile(std::string_view path);
// Streams the file's content into h.
Error SHAFileContent(std::string_view path, SHA256& h);

}  // namespace quorel::file
