// Whether a backup directory already holds what a backup taken now would.
//
// Both sides lie in directories that others may write (the group in secure
// mode), so nothing here follows a link or opens anything but a regular file
// or a directory: each entry is examined without following links, opened
// without following links and without blocking, and checked to be the entry
// examined. A link, a FIFO or a device on either side is a difference, and
// so a new backup is taken, which copies by its own rules what is there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agent/backup/backup.h"
#include "core/path.h"
#include "file/fd.h"
#include "file/file.h"

namespace quorel::agent::backup {

namespace {

// Directories below a copy, at most; deeper trees are not compared (a new
// backup is taken) so that the descriptors held stay bounded.
constexpr int kMaxDepth = 64;
constexpr size_t kChunk = 64 << 10;

using file::Fd;

bool IsDir(const struct stat& st) { return S_ISDIR(st.st_mode); }
bool IsFile(const struct stat& st) { return S_ISREG(st.st_mode); }

// Opens name inside dir when it is a regular file or a directory itself
// (never through a link), and st tells which; an invalid descriptor
// otherwise.
Fd OpenEntry(int dir, const std::string& name, struct stat& st) {
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fd();
  if (!IsDir(st) && !IsFile(st)) return Fd();
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (IsDir(st) ? O_DIRECTORY : 0);
  int raw;
  do {
    raw = ::openat(dir, name.c_str(), flags);
  } while (raw < 0 && errno == EINTR);
  Fd fd(raw);
  struct stat now;
  if (!fd.valid() || ::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return Fd();
  return fd;
}

// The same for a path: its last element is held to the rule, the path above
// it is followed as it stands (as a backup's copy does).
Fd OpenPath(const std::string& p, struct stat& st) {
  int raw;
  do {
    raw = ::open(path::Dir(p).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  Fd parent(raw);
  if (!parent.valid()) return Fd();
  return OpenEntry(parent.get(), path::Base(p), st);
}

// The names in the open directory dir, sorted; false when it cannot be read.
bool Names(int dir, std::vector<std::string>& out) {
  const int raw = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return false;
  DIR* d = ::fdopendir(raw);
  if (!d) {
    ::close(raw);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d);
    if (!de) break;
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) out.emplace_back(de->d_name);
  }
  const bool ok = errno == 0;
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return ok;
}

// The group that the creation mode gives what it makes, when it gives one.
bool GroupAsCreated(const struct stat& st) {
  const int64_t g = file::SecureCreateGroup();
  return !file::IsSecureCreatePerms() || g < 0 || st.st_gid == static_cast<gid_t>(g);
}

// A copy of a file with source's mode gets exactly 0640 and the group in
// secure mode; otherwise 0644 less the group and others' read bits that the
// source lacks.
bool ModeAsCopied(const struct stat& copy, const struct stat& source) {
  const unsigned want = file::IsSecureCreatePerms() ? 0640u : 0600u | (source.st_mode & 0044u);
  return (copy.st_mode & 07777u) == want && GroupAsCreated(copy);
}

class Comparer {
 public:
  // Whether the open files a and b hold the same bytes.
  bool SameBytes(int a, const struct stat& sa, int b, const struct stat& sb) {
    if (sa.st_size != sb.st_size) return false;
    for (;;) {
      const ssize_t n = ReadFull(a, bufA_);
      if (n < 0 || ReadFull(b, bufB_) != n) return false;
      if (n == 0) return true;
      if (std::memcmp(bufA_.data(), bufB_.data(), static_cast<size_t>(n)) != 0) return false;
    }
  }

  // Whether the open file holds exactly text.
  bool HoldsText(int fd, const struct stat& st, const std::string& text) {
    if (st.st_size != static_cast<off_t>(text.size())) return false;
    size_t at = 0;
    for (;;) {
      const ssize_t n = ReadFull(fd, bufA_);
      if (n < 0) return false;
      if (n == 0) return at == text.size();
      if (at + static_cast<size_t>(n) > text.size() || text.compare(at, static_cast<size_t>(n), bufA_.data(),
                                                                      static_cast<size_t>(n)) != 0) {
        return false;
      }
      at += static_cast<size_t>(n);
    }
  }

  // Whether the open directory copy holds what a copy of the open directory
  // source would: the same names, each of the same kind, files with the same
  // bytes and the mode a copy gets.
  bool SameTree(int source, int copy, int depth) {
    if (depth > kMaxDepth) return false;
    std::vector<std::string> from, to;
    if (!Names(source, from) || !Names(copy, to) || from != to) return false;
    for (const std::string& name : from) {
      struct stat ss, cs;
      Fd s = OpenEntry(source, name, ss);
      Fd c = OpenEntry(copy, name, cs);
      if (!s.valid() || !c.valid() || IsDir(ss) != IsDir(cs)) return false;
      if (IsDir(ss) ? !SameTree(s.get(), c.get(), depth + 1) : !SameFile(s.get(), ss, c.get(), cs)) return false;
    }
    return true;
  }

  bool SameFile(int source, const struct stat& ss, int copy, const struct stat& cs) {
    return ModeAsCopied(cs, ss) && SameBytes(source, ss, copy, cs);
  }

 private:
  // Reads until buf is full or the file ends; the count, -1 on an error.
  static ssize_t ReadFull(int fd, std::string& buf) {
    size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  }

  std::string bufA_ = std::string(kChunk, '\0');
  std::string bufB_ = std::string(kChunk, '\0');
};

}  // namespace

bool Holds(std::string_view dir, const Content& content) {
  struct stat st;
  Fd top = OpenPath(std::string(dir), st);
  if (!top.valid() || !IsDir(st)) return false;

  std::vector<std::string> names;
  if (!Names(top.get(), names)) return false;
  std::set<std::string> want;
  for (const auto& [name, source] : content.copies) want.insert(name);
  for (const Content::Written& w : content.written) want.insert(w.name);
  if (want.size() != content.copies.size() + content.written.size()) return false;
  if (!std::equal(names.begin(), names.end(), want.begin(), want.end())) return false;

  // The written files first: the start-up file names every program loaded,
  // so most changes show there before any copy is read.
  Comparer cmp;
  for (const Content::Written& w : content.written) {
    struct stat ws;
    Fd f = OpenEntry(top.get(), w.name, ws);
    if (!f.valid() || !IsFile(ws) || !GroupAsCreated(ws)) return false;
    // Without an exact mode, secure mode gives 0640; the legacy mode is the
    // umask's.
    const unsigned mode = ws.st_mode & 07777u;
    if (w.mode != 0 ? mode != w.mode : file::IsSecureCreatePerms() && mode != 0640u) return false;
    if (!cmp.HoldsText(f.get(), ws, w.text)) return false;
  }
  for (const auto& [name, source] : content.copies) {
    struct stat ss, cs;
    Fd s = OpenPath(source, ss);
    Fd c = OpenEntry(top.get(), name, cs);
    if (!s.valid() || !c.valid() || IsDir(ss) != IsDir(cs)) return false;
    if (IsDir(ss) ? !cmp.SameTree(s.get(), c.get(), 0) : !cmp.SameFile(s.get(), ss, c.get(), cs)) return false;
  }
  return true;
}

}  // namespace quorel::agent::backup
