// Copies of files and directory trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/path.h"
#include "file/file.h"
#include "file/internal.h"

namespace quorel::file {

namespace internal {

// Reads an open descriptor; errors name the path it was opened from.
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return Fail(PathError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

Result<std::vector<Entry>> ReadDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) {
      const int e = errno;
      ::closedir(d);
      if (e != 0) return Fail(PathError("readdirent", dir, e));
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    bool isDir;
    if (de->d_type != DT_UNKNOWN) {
      isDir = de->d_type == DT_DIR;
    } else {
      struct stat st;
      const std::string full = path::Join(dir, name);
      if (::lstat(full.c_str(), &st) != 0) {
        const int e = errno;
        ::closedir(d);
        return Fail(PathError("lstat", full, e));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace internal

Error CopyFile(std::string_view source, std::string_view target, CreateOptions opts) {
  const std::string src(source);
  int fd;
  do {
    fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", src, errno);
  internal::FdReader r(fd, src);
  Error err = internal::createFrom(target, r, internal::kCopyFileMode, opts);
  ::close(fd);
  return err;
}

Error CopyDir(std::string_view source, std::string_view target, CreateOptions opts) {
  Error err = IsSecureCreatePerms() ? CreateDir(target)
                                    : internal::mkdirAll(target, internal::kCopyTreeDirMode);
  if (err) return err;
  const std::string src(source);
  auto entries = internal::ReadDirSorted(src);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    const std::string from = path::Join(src, e.name);
    const std::string to = path::Join(target, e.name);
    err = e.isDir ? CopyDir(from, to, opts) : CopyFile(from, to, opts);
    if (err) return err;
  }
  return {};
}

}  // namespace quorel::file
