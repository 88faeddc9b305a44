// The sweep of the create routine's leftover temporary files.
#include "file/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/path.h"
#include "core/syserr.h"
#include "file/internal.h"

namespace quorel::file {

namespace {

// The form TempName in create.cc gives: "." base ".tmp-" and 12 digits.
constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempDigits = 12;
constexpr size_t kMaxBase = 200;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The names in the open directory fd, without "." and "..", sorted.
Result<std::vector<std::string>> Names(int fd, const std::string& shown) {
  const int own = ::dup(fd);
  if (own < 0) return Fail(PathError("open", shown, errno));
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int e = errno;
    ::close(own);
    return Fail(PathError("open", shown, e));
  }
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (de == nullptr) {
      const int e = errno;
      ::closedir(d);
      if (e != 0) return Fail(PathError("readdirent", shown, e));
      break;
    }
    std::string_view name = de->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Sweep(int fd, const std::string& shown, bool whole, const std::function<bool(std::string_view)>& into,
           TempSweep& out, std::vector<Error>& errs) {
  auto names = Names(fd, shown);
  if (!names) {
    errs.push_back(names.error());
    return;
  }
  for (const auto& name : *names) {
    const std::string full = path::Join(shown, name);
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) errs.push_back(PathError("lstat", full, errno));
      continue;
    }
    if (S_ISREG(st.st_mode) && IsLeftoverTempName(name)) {
      // unlinkat never follows a link: had the entry been swapped for one
      // meanwhile, the link itself would go, not what it points to.
      if (::unlinkat(fd, name.c_str(), 0) == 0) {
        out.Removed.push_back(full);
      } else if (errno != ENOENT) {
        errs.push_back(PathError("remove", full, errno));
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode) || !(whole || (into && into(name)))) continue;
    int sub;
    do {
      sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (sub < 0 && errno == EINTR);
    if (sub < 0) {
      // Gone, or no directory any more since the lstat above (a link is
      // not followed): nothing to sweep there.
      if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) errs.push_back(PathError("open", full, errno));
      continue;
    }
    Fd subFd(sub);
    Sweep(subFd.get(), full, true, into, out, errs);
  }
}

}  // namespace

bool IsLeftoverTempName(std::string_view name) {
  if (name.size() < 1 + 1 + kTempMark.size() + kTempDigits || name.front() != '.') return false;
  if (!std::all_of(name.end() - kTempDigits, name.end(), IsLowerHex)) return false;
  const std::string_view rest = name.substr(1, name.size() - 1 - kTempDigits);
  if (!rest.ends_with(kTempMark)) return false;
  const size_t base = rest.size() - kTempMark.size();
  return base >= 1 && base <= kMaxBase;
}

TempSweep RemoveLeftoverTemps(std::string_view dir, const std::function<bool(std::string_view)>& into) {
  TempSweep out;
  const std::string shown(dir);
  int raw;
  do {
    raw = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    out.Err = PathError("open", shown, errno);
    return out;
  }
  Fd fd(raw);
  std::vector<Error> errs;
  Sweep(fd.get(), shown, false, into, out, errs);
  out.Err = JoinErrors(errs);
  return out;
}

}  // namespace quorel::file
