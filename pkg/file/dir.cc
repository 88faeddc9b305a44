// Directory creation.
//
// Directories are made and given their mode and group through descriptors:
// each missing segment is made inside the descriptor of the one above it,
// opened without following links and checked before its mode and group are
// set. In secure mode the parent directories are group-writable, so a path
// looked up again between two calls could by then name an entry that a
// group member swapped in, such as a link to one of the agent's own files.
//
// Every directory made here that others than the agent's user may write
// also gets the sticky bit: write access to a directory is the right to
// remove and rename any entry in it, and with the bit only an entry's owner
// (or the directory's) has it. The group still adds entries, reads and
// enters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/format.h"
#include "core/path.h"
#include "file/file.h"
#include "file/internal.h"
#include "log/log.h"

namespace quorel::file {

namespace internal {

namespace {

Error SetDirPerms(int fd, const std::string& shown, unsigned mode, int64_t group) {
  if (::fchmod(fd, mode) != 0) return PathError("chmod", shown, errno);
  if (group >= 0) {
    int rc;
    do {
      rc = ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return PathError("chown", shown, errno);
  }
  return {};
}

// A directory just made: it must still be a directory of this process's
// own (nothing was swapped in for it), and it gets the plan's mode and
// group through its descriptor.
Error claimFreshDir(int fd, const std::string& shown, const DirPlan& plan) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", shown, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error::New("mkdir " + shown + ": replaced by another entry while being made");
  }
  return SetDirPerms(fd, shown, plan.mode, plan.group);
}

// A directory just made with a mode that the umask reduced: when that left
// it writable by the group or others, it gets the sticky bit too. Nothing
// is changed in a directory of another user (one swapped in meanwhile).
Error stickyIfShared(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", shown, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0) {
    return {};
  }
  // The descriptor may be an O_PATH one, which cannot change the mode; "."
  // inside it is the same directory.
  int raw;
  do {
    raw = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return PathError("chmod", shown, errno);
  Fd dir(raw);
  if (::fchmod(dir.get(), (st.st_mode & 07777) | S_ISVTX) != 0) return PathError("chmod", shown, errno);
  return {};
}

// Whether the directory open as fd is this process's user's: the group may
// add entries to it, and only its owner may move a member's away.
bool ownParent(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The entry name inside parent (a directory of this process's user) is
// another user's: a member of the group put a directory, a link or a file
// where the agent wants a directory of its own. A fresh directory is made
// under a hidden name and swapped in for it in one step, so that the name
// is never free for the member to take again; the member's entry stays
// under the hidden name (".<name>.foreign-<digits>"), named in a warning.
Result<Fd> replaceForeign(int parent, const std::string& name, const std::string& shown, const DirPlan& plan,
                          uid_t owner) {
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    const std::string aside = HiddenName(name, "foreign");
    int rc;
    do {
      rc = ::mkdirat(parent, aside.c_str(), plan.mode);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EEXIST) continue;
      return Fail(PathError("mkdir", shown, errno));
    }
    int raw;
    do {
      raw = ::openat(parent, aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return Fail(PathError("open", shown, errno));
    Fd fd(raw);
    if (Error e = plan.exact ? claimFreshDir(fd.get(), shown, plan) : stickyIfShared(fd.get(), shown)) {
      ::unlinkat(parent, aside.c_str(), AT_REMOVEDIR);
      return Fail(e);
    }
    if (::renameat2(parent, aside.c_str(), parent, name.c_str(), RENAME_EXCHANGE) != 0) {
      const int e = errno;
      // Gone meanwhile: the fresh one takes the free name, unless it was
      // taken again.
      if (e == ENOENT && ::renameat2(parent, aside.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) {
        return fd;
      }
      ::unlinkat(parent, aside.c_str(), AT_REMOVEDIR);
      if (e == ENOENT || e == EEXIST) continue;
      return Fail(PathError("rename", shown, e));
    }
    log::Warning("%s was another user's (uid %d), where the agent keeps a directory of its own: it is kept as %s",
                 shown, owner, path::Join(path::Dir(shown), aside));
    return fd;
  }
  return Fail(Error::New("mkdir " + shown + ": another user's entries kept taking its place"));
}

}  // namespace

Error ownDir(int fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", shown, errno);
  if (st.st_uid != ::geteuid()) {
    return Error::New(Sprintf("mkdir %s: a directory of uid %d is in the way", shown, st.st_uid));
  }
  return {};
}

std::vector<std::string> dirSegments(std::string_view p) {
  std::vector<std::string> segs;
  std::string cur = path::Clean(p);
  while (cur != "." && cur != "/") {
    segs.push_back(cur);
    std::string parent = path::Dir(cur);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  std::reverse(segs.begin(), segs.end());
  return segs;
}

DirPlan CreateDirPlan(const Settings& s) {
  return DirPlan{s.dirMode, s.secure, s.secure ? s.group : -1};
}


Result<Fd> openDirAt(int parent, const std::string& name, const std::string& shown, const DirPlan& plan) {
  int rc;
  do {
    rc = ::mkdirat(parent, name.c_str(), plan.mode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    if (e != EEXIST) return Fail(PathError("mkdir", shown, e));
    // In a directory of this process's user, another user's entry in the
    // way is not used: the group may add entries there, so a member could
    // have made it to see or swap what the agent writes into it.
    struct stat st;
    if (ownParent(parent) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !OwnOrRoot(st.st_uid)) {
      return replaceForeign(parent, name, shown, plan, st.st_uid);
    }
    // An existing directory, possibly behind a link: used as it is.
    int fd;
    do {
      fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int oe = errno;
      return Fail(PathError("mkdir", shown, oe == ENOENT || oe == ELOOP ? ENOTDIR : oe));
    }
    return Fd(fd);
  }

  // Just made. Whatever the name holds now must be a directory, not a link
  // put in its place, and, before its mode and group are changed, one that
  // this process owns.
  const int flags = (plan.exact ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int raw;
  do {
    raw = ::openat(parent, name.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(PathError("open", shown, errno));
  Fd fd(raw);
  if (Error e = plan.exact ? claimFreshDir(fd.get(), shown, plan) : stickyIfShared(fd.get(), shown)) return Fail(e);
  return fd;
}

Result<Fd> openNewDirAt(int parent, const std::string& name, const std::string& shown, const DirPlan& plan) {
  int rc;
  do {
    rc = ::mkdirat(parent, name.c_str(), plan.mode);
  } while (rc != 0 && errno == EINTR);
  const bool made = rc == 0;
  if (!made && errno != EEXIST) return Fail(PathError("mkdir", shown, errno));
  int raw;
  do {
    raw = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int e = errno;
    // Not a directory itself: a file or a link stands there.
    if (!made) return Fail(PathError("mkdir", shown, e == ELOOP ? ENOTDIR : e));
    return Fail(PathError("open", shown, e));
  }
  Fd fd(raw);
  if (!made) {
    // Written into only when it is this process's user's: in a directory
    // that the group may add to, a member's directory in the way would let
    // the member swap what the tree holds once it is written.
    if (Error e = ownDir(fd.get(), shown)) return Fail(e);
    return fd;
  }
  if (Error e = plan.exact ? claimFreshDir(fd.get(), shown, plan) : stickyIfShared(fd.get(), shown)) return Fail(e);
  return fd;
}

Result<Fd> openDirAll(std::string_view p, const DirPlan& plan) {
  const std::vector<std::string> segs = dirSegments(p);
  if (segs.empty()) {
    const std::string top = path::Clean(p);
    const int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", top, errno));
    return Fd(fd);
  }
  Fd cur;
  for (size_t i = 0; i < segs.size(); ++i) {
    // The first segment is reached by its path, every later one by its name
    // inside the descriptor of the segment above.
    auto next = i == 0 ? openDirAt(AT_FDCWD, segs[0], segs[0], plan)
                       : openDirAt(cur.get(), path::Base(segs[i]), segs[i], plan);
    if (!next) return Fail(next.error());
    cur = std::move(*next);
  }
  return cur;
}

}  // namespace internal

Error CreateDir(std::string_view path) {
  auto fd = internal::openDirAll(path, internal::CreateDirPlan(internal::Snapshot()));
  return fd ? Error{} : fd.error();
}

Error ApplyDirPerms(std::string_view path) {
  const internal::Settings snap = internal::Snapshot();
  if (!snap.secure) return {};
  const std::string p(path);
  // The directory itself, never what a link in its place points to.
  int raw;
  do {
    raw = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return PathError("chmod", p, errno);
  Fd fd(raw);
  return internal::SetDirPerms(fd.get(), p, internal::kSecureDirMode, snap.group);
}

}  // namespace quorel::file
