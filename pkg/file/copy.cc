// Copies of files and directory trees, and trees written once.
//
// A source is reached one path element at a time, each opened without
// following links and examined on its descriptor before anything is read:
// a link is followed (its target walked the same way) only when root or
// this process's user owns it, a file is opened for reading only once it is
// known to be a regular file, and reopened without following links and
// without blocking, checked to be the one examined. A member of the secure
// group can put anything in the group directories, and a plain open() would
// follow a link to /proc/self/environ or hang on a FIFO.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/path.h"
#include "file/file.h"
#include "file/internal.h"
#include "log/log.h"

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

Result<std::vector<Entry>> ReadDirSortedAt(int dir, const std::string& shown) {
  int raw;
  do {
    raw = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(PathError("open", shown, errno));
  DIR* d = ::fdopendir(raw);
  if (!d) {
    const int e = errno;
    ::close(raw);
    return Fail(PathError("open", shown, e));
  }
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(d);
    if (!de) {
      const int e = errno;
      ::closedir(d);
      if (e != 0) return Fail(PathError("readdirent", shown, e));
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    bool isDir;
    if (de->d_type != DT_UNKNOWN) {
      isDir = de->d_type == DT_DIR;
    } else {
      struct stat st;
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        ::closedir(d);
        return Fail(PathError("lstat", path::Join(shown, name), e));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<Entry>> ReadDirSorted(const std::string& dir) {
  int raw;
  do {
    raw = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(PathError("open", dir, errno));
  Fd fd(raw);
  return ReadDirSortedAt(fd.get(), dir);
}

}  // namespace internal

namespace {

// Links met on the way to one source, at most (the kernel's own limit).
constexpr int kMaxLinks = 40;

bool TrustedLinkOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string Kind(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

// Where a source led: the entry name inside the directory parent, what it
// is, and whether a link was followed to get there; or why it is skipped.
struct Found {
  Fd holder;  // parent, when opened here
  int parent = -1;
  std::string name;
  struct stat st {};
  bool viaLink = false;
  std::string skip;  // not empty: left out, for this reason
};

void Warn(const std::string& shown, const std::string& why) { log::Warning("copy: skipped %s: %s", shown, why); }

// Walks name inside dir element by element without following links, and
// follows a link met on the way only when its owner is trusted.
Result<Found> Resolve(int dir, const std::string& name, const std::string& shown) {
  Found f;
  f.parent = dir;
  std::deque<std::string> todo{name};
  int links = 0;
  for (;;) {
    while (!todo.empty() && todo.front().empty()) todo.pop_front();
    if (todo.empty()) {
      // The walk ended on a directory (a link to "/", say).
      f.name = ".";
      if (::fstatat(f.parent, ".", &f.st, 0) != 0) return Fail(PathError("stat", shown, errno));
      return f;
    }
    const std::string elem = std::move(todo.front());
    todo.pop_front();
    int raw;
    do {
      raw = ::openat(f.parent, elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return Fail(PathError("open", shown, errno));
    Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", shown, errno));
    if (S_ISLNK(st.st_mode)) {
      if (!TrustedLinkOwner(st.st_uid)) {
        f.skip = "a symbolic link owned by uid " + std::to_string(st.st_uid);
        return f;
      }
      if (++links > kMaxLinks) return Fail(PathError("open", shown, ELOOP));
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n < 0) return Fail(PathError("readlink", shown, errno));
      if (n == 0 || static_cast<size_t>(n) == target.size()) return Fail(PathError("readlink", shown, ENOENT));
      target.resize(static_cast<size_t>(n));
      f.viaLink = true;
      std::deque<std::string> parts;
      for (size_t pos = 0; pos <= target.size();) {
        const size_t slash = std::min(target.find('/', pos), target.size());
        parts.push_back(target.substr(pos, slash - pos));
        pos = slash + 1;
      }
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (target.front() == '/') {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return Fail(PathError("open", shown, errno));
        f.holder.reset(root);
        f.parent = root;
      }
      continue;
    }
    bool last = true;
    for (const auto& t : todo) last = last && t.empty();
    if (last) {
      f.name = elem;
      f.st = st;
      return f;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("open", shown, ENOTDIR));
    f.holder = std::move(fd);
    f.parent = f.holder.get();
  }
}

// Opens what Resolve found for reading, without following links and without
// blocking; it must still be the entry examined.
Result<Fd> OpenFound(const Found& f, int flags, const std::string& shown, std::string* skip) {
  int raw;
  do {
    raw = ::openat(f.parent, f.name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(PathError("open", shown, errno));
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", shown, errno));
  if (st.st_dev != f.st.st_dev || st.st_ino != f.st.st_ino) {
    *skip = "replaced while being opened";
    return Fd();
  }
  return fd;
}

// The source top of a copy: the last element of source inside the directory
// above it, which is reached as the path says.
Result<Found> ResolveTop(std::string_view source) {
  const std::string src(source);
  const std::string up = path::Dir(src);
  int raw;
  do {
    raw = ::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(PathError("open", src, errno));
  Fd holder(raw);
  auto f = Resolve(holder.get(), path::Base(src), src);
  if (!f) return f;
  if (!f->holder.valid()) {
    f->holder = std::move(holder);
    f->parent = f->holder.get();
  }
  return f;
}

// Copies trees and files in one of two ways: replacing each target file
// atomically (CopyDir, CopyFile), or creating each one exclusively in a new
// tree whose directories are flushed once (NewTree).
struct Copier {
  internal::DirPlan plan;
  CreateOptions opts;
  // Set for a new tree: files are created exclusively and their flushes,
  // and those of the directories, handed to it.
  internal::Flusher* pending = nullptr;

  // Copies the regular file f (found as from) to name inside dst.
  Error File(const Found& f, const std::string& from, int dst, const std::string& name, const std::string& to) {
    std::string skip;
    auto in = OpenFound(f, 0, from, &skip);
    if (!in) return in.error();
    if (!skip.empty()) {
      Warn(from, skip);
      return {};
    }
    internal::FdReader r(in->get(), from);
    if (!pending) return internal::createAt(dst, name, to, r, internal::CopyModeOf(in->get()), opts);
    int fd = -1;
    if (Error e = internal::createNewAt(dst, name, to, r, internal::CopyModeOf(in->get()), opts, &fd)) return e;
    return pending->Add(fd, to);
  }

  // Copies the entries of the directory src (from) into dst (to).
  Error Tree(int src, const std::string& from, int dst, const std::string& to) {
    auto entries = internal::ReadDirSortedAt(src, from);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      const std::string fromE = path::Join(from, e.name);
      const std::string toE = path::Join(to, e.name);
      auto f = Resolve(src, e.name, fromE);
      if (!f) return f.error();
      if (!f->skip.empty()) {
        Warn(fromE, f->skip);
        continue;
      }
      if (S_ISREG(f->st.st_mode)) {
        if (Error err = File(*f, fromE, dst, e.name, toE)) return err;
        continue;
      }
      if (!S_ISDIR(f->st.st_mode) || f->viaLink) {
        Warn(fromE, f->viaLink && S_ISDIR(f->st.st_mode) ? "a symbolic link to a directory" : Kind(f->st.st_mode));
        continue;
      }
      if (Error err = Dir(*f, fromE, dst, e.name, toE)) return err;
    }
    return {};
  }

  // Copies the directory f (found as from) to name inside dst.
  Error Dir(const Found& f, const std::string& from, int dst, const std::string& name, const std::string& to) {
    std::string skip;
    auto in = OpenFound(f, O_DIRECTORY, from, &skip);
    if (!in) return in.error();
    if (!skip.empty()) {
      Warn(from, skip);
      return {};
    }
    auto out = pending ? internal::openNewDirAt(dst, name, to, plan) : internal::openDirAt(dst, name, to, plan);
    if (!out) return out.error();
    if (Error err = Tree(in->get(), from, out->get(), to)) return err;
    // Every entry is written: the directory's own flush makes them durable.
    return pending ? pending->Add(out->release(), to) : Error{};
  }
};

internal::DirPlan CopyDirPlan() {
  const internal::Settings snap = internal::Snapshot();
  return snap.secure ? internal::CreateDirPlan(snap) : internal::DirPlan{internal::kCopyTreeDirMode, false, -1};
}

// The top of a copy that is to be a regular file: found, or skipped (with
// its warning) when it is anything else.
Result<std::optional<Found>> RegularTop(std::string_view source) {
  auto f = ResolveTop(source);
  if (!f) return Fail(f.error());
  const std::string src(source);
  if (f->skip.empty() && !S_ISREG(f->st.st_mode)) f->skip = Kind(f->st.st_mode);
  if (!f->skip.empty()) {
    Warn(src, f->skip);
    return std::optional<Found>();
  }
  return std::optional<Found>(std::move(*f));
}

// The top of a copy that is to be a directory; one that is anything else is
// an error, a link of another user is skipped (with its warning).
Result<std::optional<Found>> DirTop(std::string_view source) {
  auto f = ResolveTop(source);
  if (!f) return Fail(f.error());
  const std::string src(source);
  if (!f->skip.empty()) {
    Warn(src, f->skip);
    return std::optional<Found>();
  }
  if (!S_ISDIR(f->st.st_mode)) return Fail(PathError("open", src, ENOTDIR));
  return std::optional<Found>(std::move(*f));
}

}  // namespace

Error CopyFile(std::string_view source, std::string_view target, CreateOptions opts) {
  auto top = RegularTop(source);
  if (!top) return top.error();
  if (!*top) return {};
  const std::string to(target);
  int raw;
  do {
    raw = ::open(path::Dir(to).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return PathError("open", to, errno);
  Fd dst(raw);
  Copier c{{}, opts, nullptr};
  return c.File(**top, std::string(source), dst.get(), path::Base(to), to);
}

Error CopyDir(std::string_view source, std::string_view target, CreateOptions opts) {
  auto top = DirTop(source);
  if (!top) return top.error();
  if (!*top) return {};
  const std::string src(source), to(target);
  std::string skip;
  auto in = OpenFound(**top, O_DIRECTORY, src, &skip);
  if (!in) return in.error();
  if (!skip.empty()) {
    Warn(src, skip);
    return {};
  }
  Copier c{CopyDirPlan(), opts, nullptr};
  auto dst = internal::openDirAll(to, c.plan);
  if (!dst) return dst.error();
  return c.Tree(in->get(), src, dst->get(), to);
}

// ---- NewTree ----------------------------------------------------------------

Result<NewTree> NewTree::Make(std::string_view dir) {
  const std::string top = path::Clean(dir);
  const internal::DirPlan plan = internal::CreateDirPlan(internal::Snapshot());
  auto parent = internal::openDirAll(path::Dir(top), plan);
  if (!parent) return Fail(parent.error());
  // Whoever owns the directory holding the tree may rename what is in it.
  if (Error e = internal::ownDir(parent->get(), path::Dir(top))) return Fail(e);
  auto fd = internal::openNewDirAt(parent->get(), path::Base(top), top, plan);
  if (!fd) return Fail(fd.error());
  NewTree t;
  t.path_ = top;
  t.dir_ = fd->release();
  t.parent_ = parent->release();
  t.flusher_ = std::make_unique<internal::Flusher>();
  return t;
}

NewTree::NewTree(NewTree&& o) noexcept
    : path_(std::move(o.path_)),
      dir_(std::exchange(o.dir_, -1)),
      parent_(std::exchange(o.parent_, -1)),
      flusher_(std::move(o.flusher_)) {}

NewTree& NewTree::operator=(NewTree&& o) noexcept {
  if (this != &o) {
    flusher_.reset();
    Fd(dir_).reset();
    Fd(parent_).reset();
    path_ = std::move(o.path_);
    dir_ = std::exchange(o.dir_, -1);
    parent_ = std::exchange(o.parent_, -1);
    flusher_ = std::move(o.flusher_);
  }
  return *this;
}

NewTree::~NewTree() {
  flusher_.reset();
  Fd(std::exchange(dir_, -1)).reset();
  Fd(std::exchange(parent_, -1)).reset();
}

Error NewTree::CopyDir(std::string_view source, std::string_view name, CreateOptions opts) {
  auto top = DirTop(source);
  if (!top) return top.error();
  if (!*top) return {};
  const std::string src(source), n(name), to = path::Join(path_, n);
  Copier c{CopyDirPlan(), opts, flusher_.get()};
  return c.Dir(**top, src, dir_, n, to);
}

Error NewTree::CopyFile(std::string_view source, std::string_view name, CreateOptions opts) {
  auto top = RegularTop(source);
  if (!top) return top.error();
  if (!*top) return {};
  const std::string n(name);
  Copier c{{}, opts, flusher_.get()};
  return c.File(**top, std::string(source), dir_, n, path::Join(path_, n));
}

Error NewTree::Chmod(std::string_view name, unsigned mode) {
  const std::string n(name), shown = path::Join(path_, n);
  int raw;
  do {
    raw = ::openat(dir_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return PathError("chmod", shown, errno);
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("chmod", shown, errno);
  if (!S_ISREG(st.st_mode)) return PathError("chmod", shown, EINVAL);
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", shown, errno);
  return {};
}

Error NewTree::Close() {
  Error err = flusher_ ? flusher_->Finish() : Error{};
  if (!err) err = internal::syncDir(dir_, path_);
  if (!err) err = internal::syncDir(parent_, path::Dir(path_));
  Fd(std::exchange(dir_, -1)).reset();
  Fd(std::exchange(parent_, -1)).reset();
  return err;
}

}  // namespace quorel::file
