// The lock that keeps a second agent off a base directory.
//
// Only the agent's user may be able to take it: flock needs no more than a
// descriptor open for reading, so whoever can open the lock file can hold
// its lock and keep every later start out. The agent therefore makes the
// file 0600 and honours only a regular file of its own user that no one
// else can open. Anything else under the name (another user's file, which a
// member of the secure group can plant in the base directory while the name
// is free: the sticky bit keeps the agent's entries the agent's, but the
// group may add its own; a file
// of ours that an older agent made 0644, whose descriptors others may still
// hold; a link, a FIFO, a directory) is replaced: a fresh file is made and
// locked under a name of its own in the same directory and exchanged with
// the entry in one rename, which follows no link and never leaves the name
// missing. What came out is then removed, or, a directory with something in
// it, left under the temporary name.
//
// Two starts of the agent's user may run this at once. A start that is to
// replace the entry replaces it only while no other start is at it (the
// fresh files under their temporary names, each held locked by its maker,
// tell who is), and only after it has looked at the entry again, so that it
// never replaces a lock file that another start put there meanwhile. Each
// way to the lock ends with a check that the name still holds the locked
// file; a start whose file was replaced meanwhile tries again.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agent/run/run.h"
#include "core/path.h"
#include "core/syserr.h"
#include "file/fd.h"
#include "log/log.h"

namespace quorel::agent::run {

namespace {

// The locked descriptor. Never closed: the lock ends with the process.
int lockFd = -1;

// The tries of one start: the entry changes under a start, or another
// start is replacing it, only while other starts of the same user take the
// lock at the same time, a few tries' worth at most.
constexpr int kLockTries = 16;
// The longest pause of a start that finds another one replacing the entry,
// drawn at random so that two that met do not meet again.
constexpr auto kMaxBackOff = std::chrono::milliseconds(50);

// The result of a try when the entry changed, or another start was at it:
// try again.
constexpr int kChanged = -1;

using file::Fd;

int retryEINTR(auto call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

uint64_t randomBits() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    r = (static_cast<uint64_t>(::getpid()) << 32) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return r;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A lock file that only this process's user can open.
bool honoured(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && (st.st_mode & S_IRUSR) != 0;
}

std::string kindText(mode_t m) {
  if (S_ISREG(m)) return "regular file";
  if (S_ISLNK(m)) return "symbolic link";
  if (S_ISDIR(m)) return "directory";
  if (S_ISFIFO(m)) return "FIFO";
  if (S_ISSOCK(m)) return "socket";
  return "device";
}

// "uid 1001 (mallory)", or "uid 1001" when the user database lacks it.
std::string ownerText(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr) return Sprintf("uid %d (%s)", uid, pw.pw_name);
  return Sprintf("uid %d", uid);
}

// "regular file, owner uid 1001 (mallory), mode 0644"
std::string describe(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Sprintf("%s, owner %s, mode %s", kindText(st.st_mode), ownerText(st.st_uid), mode);
}

// Why an entry is not honoured.
std::string whyNot(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & 077) != 0) return "open to other users";
  return "unreadable to its owner";
}

// The fresh files of replacing starts are named kNewPrefix and 12 random
// hexadecimal digits: hidden, and not of the start-up sweep's form.
const std::string kNewPrefix = "." + std::string(kLockFile) + ".new-";

std::string newName() {
  static const char digits[] = "0123456789abcdef";
  uint64_t r = randomBits();
  std::string name = kNewPrefix;
  for (int i = 0; i < 12; ++i, r >>= 4) name.push_back(digits[r & 15]);
  return name;
}

// One start's way to the lock on the entry kLockFile of the base directory
// open as dir.
class Locker {
 public:
  Locker(int dir, std::string_view baseDir)
      : dir_(dir), baseDir_(baseDir), path_(path::Join(baseDir, kLockFile)), name_(kLockFile) {}

  // The locked descriptor, kChanged, or the error that ends the start.
  Result<int> Try() {
    struct stat st;
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return createNew();
      return openFailed("lstat", path_, errno);
    }
    return honoured(st) ? lockExisting(st) : replace();
  }

  const std::string& Path() const { return path_; }

 private:
  Result<int> openFailed(std::string_view op, std::string_view p, int err) const {
    return Fail(Errorf("failed to open the lock file of base directory %s, %w", baseDir_, PathError(op, p, err)));
  }
  Result<int> lockFailed(std::string_view op, std::string_view p, int err) const {
    return Fail(Errorf("failed to lock base directory %s, %w", baseDir_, PathError(op, p, err)));
  }

  // A new file of ours that no one else can open, made under name, or
  // none with errno set (EEXIST when the name is taken).
  Fd makeOwn(const std::string& name) const {
    Fd fd(retryEINTR(
        [&] { return ::openat(dir_, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    // Exactly 0600, whatever the umask took away.
    if (fd.valid() && ::fchmod(fd.get(), 0600) != 0) {
      const int err = errno;
      ::unlinkat(dir_, name.c_str(), 0);
      errno = err;
      return Fd();
    }
    return fd;
  }

  Result<int> createNew() {
    // Exclusive: a file that another start made meanwhile is that start's
    // to lock, and is never replaced by this one.
    Fd fd = makeOwn(name_);
    if (!fd.valid()) {
      if (errno == EEXIST) return kChanged;
      return openFailed("open", path_, errno);
    }
    return lockAndCheck(std::move(fd));
  }

  Result<int> lockExisting(const struct stat& st) {
    // Opened, never written: the file only carries the lock. Nothing is
    // followed or waited on should the entry change meanwhile.
    Fd fd(retryEINTR([&] { return ::openat(dir_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == ELOOP) return kChanged;
      return openFailed("open", path_, errno);
    }
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) return openFailed("fstat", path_, errno);
    if (!sameFile(now, st)) return kChanged;
    return lockAndCheck(std::move(fd));
  }

  Result<int> lockAndCheck(Fd fd) {
    if (retryEINTR([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      if (errno == EWOULDBLOCK) {
        return Fail(Errorf("another agent is running on base directory %s: it holds the lock on %s", baseDir_, path_));
      }
      return lockFailed("flock", path_, errno);
    }
    return stillNamed(std::move(fd));
  }

  // The locked fd, when the name still holds its file.
  Result<int> stillNamed(Fd fd) {
    struct stat mine, named;
    if (::fstat(fd.get(), &mine) != 0) return lockFailed("fstat", path_, errno);
    if (::fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return kChanged;
      return lockFailed("lstat", path_, errno);
    }
    if (!sameFile(mine, named)) return kChanged;
    return fd.release();
  }

  // Whether another start is replacing the entry: one of the fresh files
  // beside ours is held locked. One that is not is a killed start's, and
  // goes. Each start makes and locks its file before it looks, so of two
  // starts that look at the same time at least one sees the other.
  Result<bool> othersReplacing(const std::string& mine) const {
    const int dup = ::fcntl(dir_, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
    if (d == nullptr) {
      const int err = errno;
      if (dup >= 0) ::close(dup);
      return Fail(Errorf("failed to lock base directory %s, %w", baseDir_, PathError("open", baseDir_, err)));
    }
    ::rewinddir(d);
    bool busy = false;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!name.starts_with(kNewPrefix) || name == mine) continue;
      struct stat st;
      if (::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !honoured(st)) continue;
      Fd fd(retryEINTR([&] { return ::openat(dir_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
      struct stat now;
      if (!fd.valid() || ::fstat(fd.get(), &now) != 0 || !sameFile(now, st)) continue;
      if (retryEINTR([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0) {
        ::unlinkat(dir_, name.c_str(), 0);
      } else if (errno == EWOULDBLOCK) {
        busy = true;
        break;
      }
    }
    ::closedir(d);
    return busy;
  }

  Result<int> replace() {
    std::string tmp;
    Fd fd;
    for (int i = 0; i < 4 && !fd.valid(); ++i) {
      tmp = newName();
      fd = makeOwn(tmp);
      if (!fd.valid() && errno != EEXIST) break;
    }
    const std::string tmpPath = path::Join(baseDir_, tmp);
    if (!fd.valid()) return lockFailed("open", tmpPath, errno);
    auto dropTmp = [&] { ::unlinkat(dir_, tmp.c_str(), 0); };
    auto backOff = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1 + randomBits() % kMaxBackOff.count())); };
    // No other user can open the new file, but another start of ours can:
    // between the file's making and its locking, one that looks for killed
    // starts' files (othersReplacing) may take its lock for a moment, and
    // removes it then. This start tries again.
    if (retryEINTR([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      const int err = errno;
      dropTmp();
      if (err != EWOULDBLOCK) return lockFailed("flock", tmpPath, err);
      backOff();
      return kChanged;
    }
    auto busy = othersReplacing(tmp);
    if (!busy || *busy) {
      dropTmp();
      if (!busy) return Fail(busy.error());
      backOff();
      return kChanged;
    }
    // Looked at again now that no other start replaces it: one may have
    // put its lock file there since this start first looked.
    struct stat seen;
    if (::fstatat(dir_, name_.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      dropTmp();
      if (err == ENOENT) return kChanged;
      return lockFailed("lstat", path_, err);
    }
    if (honoured(seen)) {
      dropTmp();
      return kChanged;
    }
    if (::renameat2(dir_, tmp.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      if (err == ENOENT) {  // gone meanwhile: made afresh on the next try
        dropTmp();
        return kChanged;
      }
      // Without the exchange a plain rename replaces anything but a
      // directory, as safely while no other start is at it.
      const bool noExchange = err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
      if (noExchange && !S_ISDIR(seen.st_mode) && ::renameat(dir_, tmp.c_str(), dir_, name_.c_str()) == 0) {
        warnReplaced(seen, "");
        return stillNamed(std::move(fd));
      }
      dropTmp();
      if (noExchange) {
        return Fail(Errorf("failed to lock base directory %s: lock file %s (%s) is %s, and this file system cannot "
                           "replace it safely; remove it",
                           baseDir_, path_, describe(seen), whyNot(seen)));
      }
      return Fail(Errorf("failed to lock base directory %s: lock file %s (%s) is %s, and replacing it failed, %w",
                         baseDir_, path_, describe(seen), whyNot(seen), PathError("rename", path_, err)));
    }
    // The new file is in place; what was there is under the temporary name.
    struct stat out;
    if (::fstatat(dir_, tmp.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0) {
      return stillNamed(std::move(fd));  // removed meanwhile by someone else
    }
    if (honoured(out)) {
      // A lock file of ours after all (put there past the steps above):
      // it goes back, untouched.
      if (::renameat2(dir_, tmp.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE) != 0) {
        return lockFailed("rename", path_, errno);
      }
      dropTmp();
      return kChanged;
    }
    std::string kept;
    if (::unlinkat(dir_, tmp.c_str(), S_ISDIR(out.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      kept = Sprintf("; it is kept as %s", tmpPath);
    }
    warnReplaced(out, kept);
    return stillNamed(std::move(fd));
  }

  void warnReplaced(const struct stat& st, std::string_view kept) const {
    log::Warning("lock file %s (%s) was %s: replaced it with a new one that only the agent's user can open%s", path_,
                 describe(st), whyNot(st), kept);
  }

  const int dir_;
  const std::string baseDir_;
  const std::string path_;
  const std::string name_;
};

}  // namespace

Error LockBaseDir(std::string_view baseDir) {
  const std::string dirPath(baseDir);
  Fd dir(retryEINTR([&] { return ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) {
    return Errorf("failed to open the lock file of base directory %s, %w", baseDir, PathError("open", baseDir, errno));
  }
  Locker locker(dir.get(), baseDir);
  for (int i = 0; i < kLockTries; ++i) {
    auto fd = locker.Try();
    if (!fd) return fd.error();
    if (*fd != kChanged) {
      lockFd = *fd;
      return {};
    }
  }
  return Errorf("failed to lock base directory %s: %s kept changing while the lock was being taken", baseDir,
                locker.Path());
}

}  // namespace quorel::agent::run
