// Pieces shared by the file package's sources.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "file/fd.h"
#include "file/file.h"

namespace quorel::file::internal {

inline constexpr unsigned kFileMode = 0644;
inline constexpr unsigned kDirMode = 0777;
inline constexpr unsigned kSecureFileMode = 0640;
// Set-group-id, so that what is made inside gets the group too, and sticky,
// so that the group's members, who may add entries, cannot remove or rename
// the agent's.
inline constexpr unsigned kSecureDirMode = 03770;
inline constexpr unsigned kSecretFileMode = 0600;
inline constexpr unsigned kCopyFileMode = 0644;
inline constexpr unsigned kCopyTreeDirMode = 0755;

// The creation settings as one operation sees them.
struct Settings {
  bool secure = false;
  unsigned fileMode = kFileMode;
  unsigned dirMode = kDirMode;
  int64_t group = -1;
};
Settings Snapshot();

// The one create routine: path, the reader's bytes, an explicit mode
// (0 = none; used only with secure mode off).
Error createFrom(std::string_view path, Reader& r, unsigned mode, CreateOptions opts);
// The same for the entry name directly inside the open directory dir; shown
// is the target's path as errors name it.
Error createAt(int dir, const std::string& name, const std::string& shown, Reader& r, unsigned mode,
               CreateOptions opts);

// The explicit mode of a copy of the open source fd: kCopyFileMode without
// the group and others' read bits that the source lacks, so that a copy is
// never readable by more users than its source (0600 when the source cannot
// be examined).
unsigned CopyModeOf(int fd);

// The same for an entry that nothing is to be replaced by: created
// exclusively (an entry in the way is removed first), given the same mode
// and group as createAt gives, written and flushed; the directory is not
// flushed (the caller does that once for all its entries). With unsynced,
// the file is not flushed either: its open descriptor is stored there for
// the caller to flush.
Error createNewAt(int dir, const std::string& name, const std::string& shown, Reader& r, unsigned mode,
                  CreateOptions opts, int* unsynced = nullptr);

// Flushes a tree's files and directories on threads of its own while the
// writer goes on: up to kSyncThreads flushes are in flight at once, which a
// file system serves with one journal commit or one device flush where
// flushes one after the other pay one each (some 20 times the wall time for
// a thousand groups' backup on ext4), and the writer waits only while
// kSyncBatch descriptors are held. The threads are made as the flushes need
// them and live until Finish.
class Flusher {
 public:
  inline static constexpr size_t kSyncBatch = 128;
  inline static constexpr size_t kSyncThreads = 16;

  Flusher() = default;
  // Waits for the flushes in flight; every descriptor is closed.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Takes over fd (shown as errors name it), to be flushed and closed. A
  // failure of an earlier flush is returned, so that a copy stops at it.
  Error Add(int fd, std::string shown);
  // Waits for every flush handed over and returns the first failure in the
  // order they were handed over.
  Error Finish();

 private:
  struct Item {
    int fd;
    std::string shown;
    uint64_t seq;
  };
  void Run();
  void Flush(Item item);  // called without mu_

  std::mutex mu_;
  std::condition_variable work_;  // an item was queued, or Finish began
  std::condition_variable room_;  // an item was flushed
  std::deque<Item> queue_;
  size_t held_ = 0;  // queued or being flushed
  size_t idle_ = 0;  // threads waiting for work
  uint64_t next_ = 0;
  bool finishing_ = false;
  uint64_t failedSeq_ = 0;
  Error failed_;  // the failure with the lowest sequence number so far
  std::vector<std::thread> threads_;
};
// Flushes the directory open as dir (any kind of descriptor of it).
Error syncDir(int dir, const std::string& shown);

// Opens path for reading as ReadFile does with opts (the bound checked
// against the file's size).
Result<Fd> openForRead(const std::string& path, ReadOptions opts);

// The cleaned path and each of its parents, from the top down, without "."
// and "/".
std::vector<std::string> dirSegments(std::string_view path);

// How missing directories are made: with mode (reduced by the umask) and,
// when exact, then given exactly mode and, with a group of 0 or more, that
// group. A directory whose mode the umask reduced and left writable by the
// group or others gets the sticky bit as well.
struct DirPlan {
  unsigned mode = kDirMode;
  bool exact = false;
  int64_t group = -1;
};
// The directory plan of CreateDir for a snapshot.
DirPlan CreateDirPlan(const Settings& s);

// Opens the directory name inside the open directory parent (AT_FDCWD for
// the working directory), making it first when it is missing; shown is its
// path as errors name it. A directory made here is opened without following
// links and must be a directory of this process's user, so that the plan's
// mode and group only ever reach the directory just made; an existing one
// may be reached through links and is left as it is. The descriptor can
// anchor further *at calls.
Result<Fd> openDirAt(int parent, const std::string& name, const std::string& shown, const DirPlan& plan);
// Like openDirAt, but the descriptor is open for reading (it can be
// flushed and listed), and an existing directory is used only when it is
// one itself, never through a link in its place, and this process's user's
// (ownDir).
Result<Fd> openNewDirAt(int parent, const std::string& name, const std::string& shown, const DirPlan& plan);
// Nothing when the directory open as fd is this process's user's; else an
// error "mkdir shown: a directory of uid N is in the way".
Error ownDir(int fd, const std::string& shown);
// Opens path, making it and its missing parents by plan; each segment is
// made inside the descriptor of the one above it.
Result<Fd> openDirAll(std::string_view path, const DirPlan& plan);

// The entries of a directory (without "." and "..") in byte order of their
// names, each with whether it is a directory itself (links not followed).
struct Entry {
  std::string name;
  bool isDir = false;
};
Result<std::vector<Entry>> ReadDirSorted(const std::string& dir);
// The same for a directory open as dir; errors name it shown.
Result<std::vector<Entry>> ReadDirSortedAt(int dir, const std::string& shown);

}  // namespace quorel::file::internal
