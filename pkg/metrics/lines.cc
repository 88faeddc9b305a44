/*
 * Serves a file's lines as views into one buffer. Next searches the unread bytes from start_ and
 * has Fill append a chunk when they hold no line feed. Once Next returns false, done_ makes that
 * final, and err_ tells a failure from a plain end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "metrics/internal.h"

namespace quorel::metrics {

namespace {

constexpr size_t kChunk = size_t{16} << 10;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

Result<LineFile> LineFile::Open(std::string path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(file::PathError("open", path, errno));
  return LineFile(fd, std::move(path));
}

// The source is left with -1, so its destructor does not close the descriptor now owned here.
LineFile::LineFile(LineFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      buf_(std::move(o.buf_)),
      start_(o.start_),
      eof_(o.eof_),
      done_(o.done_),
      err_(std::move(o.err_)) {}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends the next chunk of the file to the buffer; false at the end of the
// file or on a read error.
bool LineFile::Fill() {
  // Dropping consumed bytes shifts the rest to the front, so a view from an earlier Next does not
  // survive this.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, kChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int e = errno;
    buf_.resize(old);
    err_ = file::PathError("read", path_, e);
    return false;
  }
  buf_.resize(old + static_cast<size_t>(n));
  if (n == 0) eof_ = true;
  return n > 0;
}

bool LineFile::Next(std::string_view* line) {
  if (done_) return false;
  for (;;) {
    const size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      if (nl - start_ > kMaxLine) break;
      *line = std::string_view(buf_).substr(start_, nl - start_);
      start_ = nl + 1;
      return true;
    }
    // At most 65536 unread bytes get past this check, so Fill leaves at most 81920 in the buffer.
    if (buf_.size() - start_ > kMaxLine) break;
    if (eof_ || !Fill()) {
      // After a read error an unfinished line is dropped rather than returned as the last one.
      if (err_ || buf_.size() == start_) {
        done_ = true;
        return false;
      }
      if (buf_.size() - start_ > kMaxLine) break;
      // The last line, without its line feed.
      *line = std::string_view(buf_).substr(start_);
      start_ = buf_.size();
      return true;
    }
  }
  err_ = Error::New("line too long");
  done_ = true;
  return false;
}

}  // namespace quorel::metrics
