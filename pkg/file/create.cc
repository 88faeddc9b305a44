// Creation settings, the create routine and directory creation.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/path.h"
#include "core/sync.h"
#include "file/file.h"
#include "file/internal.h"

namespace quorel::file {

// ---- Settings ---------------------------------------------------------------

namespace {

RWMutex& SettingsMu() {
  static RWMutex mu;
  return mu;
}
internal::Settings& SettingsRef() {
  static internal::Settings s;
  return s;
}

}  // namespace

namespace internal {

Settings Snapshot() {
  std::shared_lock lk(SettingsMu());
  return SettingsRef();
}

}  // namespace internal

void SetSecureCreatePerms(bool on) {
  std::unique_lock lk(SettingsMu());
  auto& s = SettingsRef();
  s.secure = on;
  s.fileMode = on ? internal::kSecureFileMode : internal::kFileMode;
  s.dirMode = on ? internal::kSecureDirMode : internal::kDirMode;
}

void SetSecureCreateGroup(int64_t gid) {
  std::unique_lock lk(SettingsMu());
  SettingsRef().group = gid < 0 ? -1 : gid;
}

bool IsSecureCreatePerms() {
  std::shared_lock lk(SettingsMu());
  return SettingsRef().secure;
}

int64_t SecureCreateGroup() {
  std::shared_lock lk(SettingsMu());
  return SettingsRef().group;
}

// ---- The create routine -----------------------------------------------------

namespace {

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t size) override {
    const size_t n = std::min(size, s_.size());
    std::memcpy(buf, s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// A name for the temporary file beside the target: hidden, unlikely to
// collide, and short enough for the file system whatever the target's name.
std::string TempName(std::string_view dir, std::string_view base) {
  static std::atomic<uint64_t> counter{0};
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    r = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr));
  }
  r ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL;
  static const char digits[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 12; ++i) {
    suffix.push_back(digits[r & 15]);
    r >>= 4;
  }
  std::string name = ".";
  name.append(base.substr(0, 200)).append(".tmp-").append(suffix);
  return path::Join(dir, name);
}

bool WriteAll(int fd, const char* p, size_t n, int* err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (w == 0) {
      *err = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0 && errno != EINVAL) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

namespace internal {

Error createFrom(std::string_view path, Reader& r, unsigned mode, CreateOptions opts) {
  const Settings snap = Snapshot();
  // The mode the file gets, and whether it is set exactly (else the umask
  // reduces the creation mode).
  unsigned chosen;
  bool exact;
  bool setGroup = false;
  if (opts.Secret) {
    chosen = kSecretFileMode;
    exact = true;
  } else if (snap.secure) {
    chosen = snap.fileMode;
    exact = true;
    setGroup = snap.group >= 0;
  } else if (mode != 0) {
    chosen = mode;
    exact = true;
  } else {
    chosen = snap.fileMode;
    exact = false;
  }

  const std::string target(path);
  const std::string dir = path::Dir(target);
  const std::string base = path::Base(target);

  // A mode set exactly afterwards starts owner-only, so the content is never
  // readable by others with more than its final mode allows.
  const unsigned openMode = exact ? 0600 : chosen;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = TempName(dir, base);
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, openMode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return PathError("open", target, errno);

  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };

  if (exact) {
    if (::fchmod(fd, chosen) != 0) return fail(PathError("chmod", target, errno));
    if (setGroup) {
      int rc;
      do {
        rc = ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(snap.group));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return fail(PathError("chown", target, errno));
    }
  }

  static constexpr size_t kBuf = 32 * 1024;
  std::string buf(kBuf, '\0');
  for (;;) {
    Result<size_t> n = r.Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    int werr = 0;
    if (!WriteAll(fd, buf.data(), std::min(*n, buf.size()), &werr)) {
      return fail(PathError("write", target, werr));
    }
  }
  if (::fsync(fd) != 0) return fail(PathError("sync", target, errno));
  ::close(fd);  // its error is of no use after a successful fsync

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", target, e);
  }
  return SyncDir(dir);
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

namespace {

// mkdir of one segment; an existing directory is fine, an existing entry of
// another kind is not. made tells whether the call created it.
Error MakeSegment(const std::string& seg, unsigned mode, bool* made) {
  *made = false;
  int rc;
  do {
    rc = ::mkdir(seg.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    *made = true;
    return {};
  }
  const int e = errno;
  if (e == EEXIST) {
    struct stat st;
    if (::stat(seg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", seg, ENOTDIR);
  }
  return PathError("mkdir", seg, e);
}

Error SecureDirPerms(const std::string& p, int64_t group) {
  if (::chmod(p.c_str(), kSecureDirMode) != 0) return PathError("chmod", p, errno);
  if (group >= 0) {
    int rc;
    do {
      rc = ::chown(p.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return PathError("chown", p, errno);
  }
  return {};
}

}  // namespace

Error mkdirAll(std::string_view p, unsigned mode) {
  for (const auto& seg : dirSegments(p)) {
    bool made;
    if (Error e = MakeSegment(seg, mode, &made)) return e;
  }
  return {};
}

}  // namespace internal

Error Create(std::string_view path, std::string_view content, CreateOptions opts) {
  StringReader r(content);
  return internal::createFrom(path, r, 0, opts);
}

Error CreateFrom(std::string_view path, Reader& r, CreateOptions opts) {
  return internal::createFrom(path, r, 0, opts);
}

Error CreateDir(std::string_view path) {
  const internal::Settings snap = internal::Snapshot();
  if (!snap.secure) return internal::mkdirAll(path, snap.dirMode);
  for (const auto& seg : internal::dirSegments(path)) {
    bool made;
    if (Error e = internal::MakeSegment(seg, snap.dirMode, &made)) return e;
    if (!made) continue;  // an existing directory keeps its mode and group
    if (Error e = internal::SecureDirPerms(seg, snap.group)) return e;
  }
  return {};
}

Error ApplyDirPerms(std::string_view path) {
  const internal::Settings snap = internal::Snapshot();
  if (!snap.secure) return {};
  return internal::SecureDirPerms(std::string(path), snap.group);
}

}  // namespace quorel::file
