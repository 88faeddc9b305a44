// The lock that keeps a second agent off a base directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "agent/run/run.h"
#include "core/path.h"
#include "core/syserr.h"

namespace quorel::agent::run {

namespace {

// The locked descriptor. Never closed: the lock ends with the process.
int lockFd = -1;

}  // namespace

Error LockBaseDir(std::string_view baseDir) {
  const std::string p = path::Join(baseDir, kLockFile);
  // Opened, never written: the file only carries the lock. A link or a FIFO
  // planted under its name is refused, never followed or waited on.
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Errorf("failed to open the lock file of base directory %s, %w", baseDir, PathError("open", p, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("failed to lock base directory %s: %s is not a regular file", baseDir, p);
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Errorf("another agent is running on base directory %s: it holds the lock on %s", baseDir, p);
    }
    return Errorf("failed to lock base directory %s, %w", baseDir, PathError("flock", p, err));
  }
  lockFd = fd;
  return {};
}

}  // namespace quorel::agent::run
