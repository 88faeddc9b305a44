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
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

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

std::string HiddenName(std::string_view base, std::string_view tag) {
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
  name.append(base.substr(0, 200)).append(".").append(tag).append("-").append(suffix);
  return name;
}

bool OwnOrRoot(uid_t uid) { return uid == ::geteuid() || uid == 0; }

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

std::string TempName(std::string_view base) { return HiddenName(base, "tmp"); }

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

// Copies every byte of r into fd; an error of r is returned as it is.
Error CopyInto(int fd, Reader& r, const std::string& shown) {
  static constexpr size_t kBuf = 32 * 1024;
  std::string buf(kBuf, '\0');
  for (;;) {
    Result<size_t> n = r.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return {};
    int werr = 0;
    if (!WriteAll(fd, buf.data(), std::min(*n, buf.size()), &werr)) return PathError("write", shown, werr);
  }
}

Error SetGroup(int fd, const std::string& shown, int64_t group) {
  int rc;
  do {
    rc = ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Error{} : PathError("chown", shown, errno);
}

Error SyncDir(int dir, const std::string& shown) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", shown, errno);
  Error err;
  if (::fsync(fd) != 0 && errno != EINVAL) err = PathError("sync", shown, errno);
  ::close(fd);
  return err;
}

// What the create routine gives the file.
struct FilePlan {
  unsigned mode = 0;
  bool exact = false;  // mode set exactly, else the umask reduces it
  int64_t group = -1;  // set when 0 or more
};

// The one rule for a new file's mode and group, whether it replaces a file
// or is created exclusively: secrets 0600 without a group; secure mode its
// file mode and group; otherwise an explicit mode exactly, or the default
// mode reduced by the umask.
FilePlan PlanFor(const internal::Settings& snap, unsigned mode, CreateOptions opts) {
  if (opts.Secret) return {internal::kSecretFileMode, true, -1};
  if (snap.secure) return {snap.fileMode, true, snap.group};
  if (opts.PrivateKey) return {internal::kSecretFileMode, true, -1};
  if (mode != 0) return {mode, true, -1};
  return {snap.fileMode, false, -1};
}

// Writes the existing regular file name in place: truncate, write, sync,
// and on a failure remove it (or, where the directory refuses that, leave
// it empty rather than holding part of the content). The file keeps its
// inode, so its mode, owner and group, but a crash part-way leaves it torn;
// used only where the atomic replacement cannot keep the file as it was.
// Returns nothing when the file cannot be opened for writing.
std::optional<Error> WriteInPlace(int dir, const std::string& name, const std::string& shown, Reader& r,
                                  const FilePlan& plan) {
  int raw;
  do {
    raw = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  auto fail = [&](Error e) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) (void)!::ftruncate(fd.get(), 0);
    return e;
  };
  if (::ftruncate(fd.get(), 0) != 0) return fail(PathError("open", shown, errno));
  if (plan.exact) {
    if (::fchmod(fd.get(), plan.mode) != 0) return fail(PathError("chmod", shown, errno));
    if (plan.group >= 0) {
      if (Error e = SetGroup(fd.get(), shown, plan.group)) return fail(e);
    }
  }
  if (Error e = CopyInto(fd.get(), r, shown)) return fail(e);
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", shown, errno));
  return Error{};
}

// Told of every file put in place (tests that stop the process there).
std::atomic<void (*)(std::string_view)> writtenHook{nullptr};

}  // namespace

namespace internal {

Error createFrom(std::string_view path, Reader& r, unsigned mode, CreateOptions opts) {
  const std::string target(path);
  const std::string dir = path::Dir(target);
  int raw;
  do {
    raw = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return PathError("open", target, errno);
  Fd d(raw);
  return createAt(d.get(), path::Base(target), target, r, mode, opts);
}

unsigned CopyModeOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return kSecretFileMode;
  return kCopyFileMode & (0600 | (st.st_mode & 0044));
}

Error createAt(int dir, const std::string& name, const std::string& shown, Reader& r, unsigned mode,
               CreateOptions opts) {
  const FilePlan plan = PlanFor(Snapshot(), mode, opts);

  // A regular file being replaced keeps what the plan does not set itself:
  // its permission bits (never set-id bits) when no mode is set exactly,
  // its group when no group is set. A link at the target is replaced
  // itself, so what it points to is of no account.
  struct stat old;
  const bool replacing = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  const bool keepMode = replacing && !plan.exact;
  const bool keepGroup = replacing && plan.group < 0;

  // A mode set afterwards starts owner-only, so the content is never
  // readable by others with more than its final mode allows.
  const unsigned openMode = plan.exact || keepMode ? 0600 : plan.mode;
  std::string tmp;
  int fd = -1;
  int openErr = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = TempName(name);
    fd = ::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, openMode);
    if (fd >= 0) break;
    openErr = errno;
    if (openErr != EEXIST && openErr != EINTR) break;
  }
  if (fd < 0) {
    // A directory that does not let this process add the temporary file,
    // holding a file that it may write: that file is written in place, as
    // the only way to replace its content at all (not atomic, see
    // WriteInPlace).
    if (openErr == EACCES && replacing) {
      if (auto done = WriteInPlace(dir, name, shown, r, plan)) return *done;
    }
    return PathError("open", shown, openErr);
  }

  auto fail = [&](Error e) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  };

  if (plan.exact || keepMode) {
    const unsigned m = plan.exact ? plan.mode : (old.st_mode & 0777);
    if (::fchmod(fd, m) != 0) return fail(PathError("chmod", shown, errno));
  }
  if (plan.group >= 0) {
    if (Error e = SetGroup(fd, shown, plan.group)) return fail(e);
  } else if (keepGroup) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return fail(PathError("stat", shown, errno));
    if (now.st_gid != old.st_gid) {
      Error e = SetGroup(fd, shown, old.st_gid);
      if (e && !e.Is(ErrPermission)) return fail(e);
      if (e) {
        // This process may not give that group (it is not a member): the
        // file is written in place, which keeps it. Where the file is not
        // writable either, it is replaced with the process's own group.
        // After an in-place write the temporary file is dropped.
        if (auto done = WriteInPlace(dir, name, shown, r, plan)) return fail(*done);
      }
    }
  }

  if (Error e = CopyInto(fd, r, shown)) return fail(e);
  if (::fsync(fd) != 0) return fail(PathError("sync", shown, errno));
  ::close(fd);  // its error is of no use after a successful fsync

  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return PathError("rename", shown, e);
  }
  Error synced = opts.NoDirSync ? Error{} : SyncDir(dir, path::Dir(shown));
  if (auto hook = writtenHook.load(); hook && !synced) hook(shown);
  return synced;
}

Error createNewAt(int dir, const std::string& name, const std::string& shown, Reader& r, unsigned mode,
                  CreateOptions opts, int* unsynced) {
  const FilePlan plan = PlanFor(Snapshot(), mode, opts);
  // As in createAt, a mode set afterwards starts owner-only.
  const unsigned openMode = plan.exact ? 0600 : plan.mode;
  int fd = -1;
  for (int removed = 0;;) {
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, openMode);
    if (fd >= 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // An entry in the way (a tree written again, or anything put there
    // meanwhile, a link included) is removed, never written through.
    if (e == EEXIST && removed++ < 3 && (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT)) continue;
    return PathError("open", shown, e);
  }
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlinkat(dir, name.c_str(), 0);
    return e;
  };
  if (plan.exact && ::fchmod(fd, plan.mode) != 0) return fail(PathError("chmod", shown, errno));
  if (plan.group >= 0) {
    if (Error e = SetGroup(fd, shown, plan.group)) return fail(e);
  }
  if (Error e = CopyInto(fd, r, shown)) return fail(e);
  if (unsynced) {
    *unsynced = fd;
  } else {
    if (::fsync(fd) != 0) return fail(PathError("sync", shown, errno));
    ::close(fd);
  }
  if (auto hook = writtenHook.load()) hook(shown);
  return {};
}

Error syncDir(int dir, const std::string& shown) { return SyncDir(dir, shown); }

Flusher::~Flusher() { Finish(); }

void Flusher::Flush(Item item) {
  const int rc = ::fsync(item.fd);
  const int err = rc != 0 && errno != EINVAL ? errno : 0;
  ::close(item.fd);
  std::lock_guard<std::mutex> l(mu_);
  if (err != 0 && (!failed_ || item.seq < failedSeq_)) {
    failed_ = PathError("sync", item.shown, err);
    failedSeq_ = item.seq;
  }
  --held_;
  room_.notify_all();
}

void Flusher::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    ++idle_;
    work_.wait(l, [&] { return !queue_.empty() || finishing_; });
    --idle_;
    if (queue_.empty()) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    Flush(std::move(item));
    l.lock();
  }
}

Error Flusher::Add(int fd, std::string shown) {
  std::unique_lock<std::mutex> l(mu_);
  room_.wait(l, [&] { return held_ < kSyncBatch; });
  if (failed_) {
    ::close(fd);
    return failed_;
  }
  ++held_;
  Item item{fd, std::move(shown), next_++};
  if (idle_ == 0 && threads_.size() < kSyncThreads) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) {  // no thread to be had: this one flushes
        l.unlock();
        Flush(std::move(item));
        l.lock();
        return failed_;
      }
    }
  }
  queue_.push_back(std::move(item));
  work_.notify_one();
  return {};
}

Error Flusher::Finish() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> l(mu_);
    room_.wait(l, [&] { return held_ == 0; });
    finishing_ = true;
    threads.swap(threads_);
  }
  work_.notify_all();
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> l(mu_);
  finishing_ = false;
  return failed_;
}

}  // namespace internal

void SetWrittenHookForTest(void (*hook)(std::string_view path)) { writtenHook.store(hook); }

Error Create(std::string_view path, std::string_view content, CreateOptions opts) {
  StringReader r(content);
  return internal::createFrom(path, r, 0, opts);
}

Error CreateFrom(std::string_view path, Reader& r, CreateOptions opts) {
  return internal::createFrom(path, r, 0, opts);
}

Error NewTree::Create(std::string_view name, std::string_view content, CreateOptions opts) {
  StringReader r(content);
  const std::string n(name);
  const std::string shown = path::Join(path_, n);
  int fd = -1;
  if (Error e = internal::createNewAt(dir_, n, shown, r, 0, opts, &fd)) return e;
  return flusher_->Add(fd, shown);
}

}  // namespace quorel::file
