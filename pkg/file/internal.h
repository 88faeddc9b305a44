// Pieces shared by the file package's sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file/file.h"

namespace quorel::file::internal {

inline constexpr unsigned kFileMode = 0644;
inline constexpr unsigned kDirMode = 0777;
inline constexpr unsigned kSecureFileMode = 0640;
inline constexpr unsigned kSecureDirMode = 02770;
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

// The cleaned path and each of its parents, from the top down, without "."
// and "/".
std::vector<std::string> dirSegments(std::string_view path);

// Makes path and its missing parents with mode (reduced by the umask).
Error mkdirAll(std::string_view path, unsigned mode);

// The entries of a directory (without "." and "..") in byte order of their
// names, each with whether it is a directory itself (links not followed).
struct Entry {
  std::string name;
  bool isDir = false;
};
Result<std::vector<Entry>> ReadDirSorted(const std::string& dir);

}  // namespace quorel::file::internal
