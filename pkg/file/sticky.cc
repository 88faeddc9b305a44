// The sticky bit on directories that were made without it.
//
// The walk goes down one directory at a time, each opened by its name
// inside the one above without following links and examined on its
// descriptor, which it holds until it is done with that directory. What it
// remembers of each directory on the way is the names of that directory's
// own subdirectories still to visit. A directory is given the bit before
// its entries are looked at, the root last of all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/path.h"
#include "file/fd.h"
#include "file/file.h"

namespace quorel::file {

namespace {

bool Shared(const struct stat& st) { return (st.st_mode & 022) != 0; }
bool HasSticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }
bool Own(const struct stat& st) { return st.st_uid == ::geteuid(); }

Error NotOwn(const std::string& shown, const struct stat& st) {
  return Error::New(Sprintf("chmod %s: a directory of uid %d, not of this process's user", shown, st.st_uid));
}

Fd OpenDirAt(int parent, const char* name, int flags) {
  int raw;
  do {
    raw = ::openat(parent, name, flags | O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  return Fd(raw);
}

Error AddSticky(int fd, const struct stat& st, const std::string& shown) {
  if (::fchmod(fd, (st.st_mode & 07777) | S_ISVTX) != 0) return PathError("chmod", shown, errno);
  return {};
}

class Walk {
 public:
  StickyMend out;

  void Failed(Error e) {
    ++out.FailedCount;
    if (out.Failed.size() < kMaxStickyFailures) out.Failed.push_back(std::move(e));
  }

  // Gives the open directory fd the bit when it needs it.
  void Mend(int fd, const struct stat& st, const std::string& shown) {
    if (!Shared(st) || HasSticky(st)) return;
    if (Error e = AddSticky(fd, st, shown)) return Failed(std::move(e));
    ++out.Mended;
  }

  // The subdirectories of the open directory fd to walk: those of this
  // process's user, in name order. Another user's that needs the bit is
  // reported. Nothing else is kept, so that a directory full of other
  // entries costs no memory. False when the directory cannot be read.
  bool Subdirs(int fd, const std::string& shown, std::vector<std::string>& names) {
    Fd own = OpenDirAt(fd, ".", 0);
    DIR* d = own.valid() ? ::fdopendir(own.get()) : nullptr;
    if (d == nullptr) {
      Failed(PathError("open", shown, errno));
      return false;
    }
    own.release();
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(d);
      if (de == nullptr) break;
      if (de->d_type != DT_DIR && de->d_type != DT_UNKNOWN) continue;
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (Own(st)) {
        names.emplace_back(name);
      } else if (Shared(st) && !HasSticky(st)) {
        Failed(NotOwn(path::Join(shown, name), st));
      }
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) {
      Failed(PathError("readdirent", shown, err));
      return false;
    }
    std::sort(names.begin(), names.end());
    return true;
  }
};

// A directory on the way down: its descriptor, where it is, and its
// subdirectories still to visit.
struct Level {
  Fd fd;
  std::string path;
  std::vector<std::string> subdirs;
  size_t next = 0;
};

// Walks the tree below the root, open as rootFd; false when the root could
// not be read. Each directory on the way is held open, so that one moved
// meanwhile (where its parent still lacked the bit) is walked where it went,
// and the walk never loses its way; a directory mounted inside itself ends
// at the depth bound.
bool WalkBelow(Walk& w, int rootFd, const std::string& root) {
  std::vector<Level> stack;
  stack.push_back({Fd(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0)), root, {}});
  if (!stack.back().fd.valid()) {
    w.Failed(PathError("open", root, errno));
    return false;
  }
  if (!w.Subdirs(stack.back().fd.get(), root, stack.back().subdirs)) return false;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.subdirs.size()) {
      stack.pop_back();
      continue;
    }
    const std::string shown = path::Join(top.path, top.subdirs[top.next++]);
    Fd child = OpenDirAt(top.fd.get(), path::Base(shown).c_str(), O_NOFOLLOW);
    if (!child.valid()) {
      // Gone, or replaced by something that is not a directory: nothing of
      // the agent's to walk there any more.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) w.Failed(PathError("open", shown, errno));
      continue;
    }
    struct stat st;
    if (::fstat(child.get(), &st) != 0) {
      w.Failed(PathError("stat", shown, errno));
      continue;
    }
    if (!Own(st)) {
      if (Shared(st) && !HasSticky(st)) w.Failed(NotOwn(shown, st));
      continue;
    }
    w.Mend(child.get(), st, shown);
    Level next{std::move(child), shown, {}};
    if (!w.Subdirs(next.fd.get(), shown, next.subdirs) || next.subdirs.empty()) continue;
    // Its subdirectories would lie one level deeper than it does.
    if (stack.size() >= kMaxStickyDepth) {
      w.Failed(Error::New(Sprintf("chmod %s/*: more than %d levels below %s, not walked", shown, kMaxStickyDepth, root)));
      continue;
    }
    stack.push_back(std::move(next));
  }
  return true;
}

}  // namespace

StickyMend MendStickyTree(std::string_view rootPath) {
  Walk w;
  const std::string root(rootPath);
  Fd fd = OpenDirAt(AT_FDCWD, root.c_str(), 0);
  if (!fd.valid()) {
    w.Failed(PathError("open", root, errno));
    return w.out;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    w.Failed(PathError("stat", root, errno));
    return w.out;
  }
  if (HasSticky(st)) return w.out;
  w.out.Walked = true;
  // Otherwise the root keeps lacking the bit, so that the next call walks
  // again.
  if (!WalkBelow(w, fd.get(), root)) return w.out;
  // The root last, so that a walk cut short (the process killed) is walked
  // again next time.
  if (!Own(st)) {
    if (Shared(st)) w.Failed(NotOwn(root, st));
    return w.out;
  }
  if (Error e = AddSticky(fd.get(), st, root)) {
    w.Failed(std::move(e));
  } else if (Shared(st)) {
    ++w.out.Mended;
  }
  return w.out;
}

Error MendStickyDir(std::string_view dirPath) {
  const std::string p(dirPath);
  Fd fd = OpenDirAt(AT_FDCWD, p.c_str(), 0);
  if (!fd.valid()) return PathError("open", p, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", p, errno);
  if (!Shared(st) || HasSticky(st)) return {};
  if (!Own(st)) return NotOwn(p, st);
  return AddSticky(fd.get(), st, p);
}

}  // namespace quorel::file
