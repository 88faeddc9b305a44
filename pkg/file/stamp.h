// File stamps and a cache of file digests that holds while a file's stamp
// stays the same.
//
// A stamp is what stat tells of a file without reading it: device, inode,
// size, and the modification and change times in nanoseconds. Any write to
// the file moves its change time, which no user can set back, and a file
// replaced by another has another inode; so a file whose stamp is the one it
// had when it was last read still holds the bytes read then.
//
// File systems keep times at a coarse granularity (a clock tick), so a file
// changed again within the tick of its last read could keep its stamp.
// DigestCache therefore keeps only digests of files whose change time lies
// at least kSettle before the time of the read; a file touched since is read
// again at every lookup until it has settled.
//
// DigestCache has its own lock; its calls may come from any thread.
//
//   file::DigestCache cache;
//   auto sha = cache.SHA(path, std::chrono::system_clock::now());
//   if (sha && *sha == want) return;   // unchanged, or read again
//   cache.Prune();                     // after a walk over every file
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorel::file {

struct Stamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;

  bool operator==(const Stamp&) const = default;
};

// The stamp of the regular file at path, links followed (as a read follows
// them); none when stat fails or path names no regular file.
std::optional<Stamp> StampOf(std::string_view path);

class DigestCache {
 public:
  // How long before a read a file must have last changed for its digest to
  // be kept.
  static constexpr std::chrono::seconds kSettle{2};

  // The hex SHA-256 of the file at path (as SHAFile): the kept digest when
  // the file's stamp is the one it had when that digest was read, otherwise
  // read anew and kept when the file stayed the same during the read and
  // had settled by now. A failed read forgets path and returns its error.
  Result<std::string> SHA(std::string_view path, std::chrono::system_clock::time_point now);

  // Drops the digest kept for path (after writing the file, say).
  void Forget(std::string_view path);

  // Drops every digest not looked up since the previous Prune, so that the
  // files of a walk that no longer visits them are not kept for ever.
  void Prune();

  // Number of kept digests.
  size_t Size() const;

 private:
  struct Entry {
    Stamp stamp;
    std::string sha;
    uint64_t seen = 0;  // generation of the last lookup
  };

  mutable std::mutex mu_;  // guards entries_ and generation_
  std::map<std::string, Entry, std::less<>> entries_;
  uint64_t generation_ = 0;
};

}  // namespace quorel::file
