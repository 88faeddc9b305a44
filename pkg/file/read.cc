// Reading whole files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file/file.h"
#include "file/internal.h"

namespace quorel::file {

const Error ErrNotRegular = Error::New("not a regular file");

Result<std::string> ReadFile(std::string_view path, ReadOptions opts) {
  const std::string p(path);
  int flags = O_RDONLY | O_CLOEXEC;
  if (opts.NonBlock) flags |= O_NONBLOCK | O_NOCTTY;
  internal::Fd fd(::open(p.c_str(), flags));
  if (!fd.valid()) return Fail(PathError("open", p, errno));
  if (opts.RegularOnly) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", p, errno));
    if (!S_ISREG(st.st_mode)) {
      const Error e = PathError("read", p, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
      return Fail(Error::Wrap(e.Text(), ErrNotRegular));
    }
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", p, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace quorel::file
