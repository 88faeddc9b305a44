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

namespace {

// Opens source for reading; links are followed.
Result<internal::Fd> OpenSource(const std::string& src) {
  int fd;
  do {
    fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", src, errno));
  return internal::Fd(fd);
}

// Copies the entries of the directory src into the open directory dst
// (shown as target in errors). Every entry is made inside dst's descriptor,
// so a link swapped in for a directory of the tree never takes the copy
// elsewhere.
Error CopyTree(const std::string& src, int dst, const std::string& target, const internal::DirPlan& plan,
               CreateOptions opts) {
  auto entries = internal::ReadDirSorted(src);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    const std::string from = path::Join(src, e.name);
    const std::string to = path::Join(target, e.name);
    if (e.isDir) {
      auto sub = internal::openDirAt(dst, e.name, to, plan);
      if (!sub) return sub.error();
      if (Error err = CopyTree(from, sub->get(), to, plan, opts)) return err;
      continue;
    }
    auto in = OpenSource(from);
    if (!in) return in.error();
    internal::FdReader r(in->get(), from);
    if (Error err = internal::createAt(dst, e.name, to, r, internal::CopyModeOf(in->get()), opts)) return err;
  }
  return {};
}

}  // namespace

Error CopyFile(std::string_view source, std::string_view target, CreateOptions opts) {
  const std::string src(source);
  auto in = OpenSource(src);
  if (!in) return in.error();
  internal::FdReader r(in->get(), src);
  return internal::createFrom(target, r, internal::CopyModeOf(in->get()), opts);
}

Error CopyDir(std::string_view source, std::string_view target, CreateOptions opts) {
  const internal::Settings snap = internal::Snapshot();
  const internal::DirPlan plan = snap.secure ? internal::CreateDirPlan(snap)
                                             : internal::DirPlan{internal::kCopyTreeDirMode, false, -1};
  auto dst = internal::openDirAll(target, plan);
  if (!dst) return dst.error();
  return CopyTree(std::string(source), dst->get(), std::string(target), plan, opts);
}

}  // namespace quorel::file
