// Reading whole files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/format.h"
#include "file/file.h"
#include "file/internal.h"

namespace quorel::file {

// Reads whole files in two steps: openForRead opens the path and makes the checks that fstat can
// answer, then ReadFile collects bytes until end of file. The size bound is held in both steps,
// since a size taken at open says nothing of later growth. Refusals wrap one of these three
// errors, so Is tells them apart while the text keeps path and reason.
const Error ErrNotRegular = Error::New("not a regular file");
const Error ErrTooLarge = Error::New("file too large");
const Error ErrForeign = Error::New("a file of another user");

namespace internal {

Result<Fd> openForRead(const std::string& p, ReadOptions opts) {
  int flags = O_RDONLY | O_CLOEXEC;
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  if (opts.NonBlock) flags |= O_NONBLOCK | O_NOCTTY;
  if (opts.OwnOnly) flags |= O_NOFOLLOW;
  int raw;
  do {
    raw = ::open(p.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    const Error e = PathError("open", p, err);
    // Under O_NOFOLLOW a link as the last path component fails with ELOOP, so it counts as foreign
    // too.
    return Fail(opts.OwnOnly && err == ELOOP ? Error::Wrap(e.Text(), ErrForeign) : e);
  }
  Fd fd(raw);
  if (opts.RegularOnly || opts.MaxSize > 0 || opts.OwnOnly) {
    struct stat st{};
    // Asked of the descriptor, not the path: the answers hold for the very file read, even if the
    // path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", p, errno));
    if (opts.OwnOnly && !OwnOrRoot(st.st_uid)) {
      return Fail(Error::Wrap(Sprintf("read %s: a file of uid %d, not of this process's user", p, st.st_uid),
                              ErrForeign));
    }
    if (opts.RegularOnly && !S_ISREG(st.st_mode)) {
      const Error e = PathError("read", p, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
      return Fail(Error::Wrap(e.Text(), ErrNotRegular));
    }
    if (opts.MaxSize > 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > opts.MaxSize) {
      return Fail(Error::Wrap(PathError("read", p, EFBIG).Text(), ErrTooLarge));
    }
  }
  return fd;
}

}  // namespace internal

Result<std::string> ReadFile(std::string_view path, ReadOptions opts) {
  const std::string p(path);
  auto fd = internal::openForRead(p, opts);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // With a bound, never more than one byte past it: a file that grew
    // since it was examined is refused all the same.
    size_t want = sizeof buf;
    // With MaxSize 100 and 100 bytes held, this asks for 1: no byte means the end, one makes 101
    // and is refused.
    if (opts.MaxSize > 0) want = std::min(want, opts.MaxSize + 1 - out.size());
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", p, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (opts.MaxSize > 0 && out.size() > opts.MaxSize) {
      return Fail(Error::Wrap(PathError("read", p, EFBIG).Text(), ErrTooLarge));
    }
  }
  return out;
}

}  // namespace quorel::file
