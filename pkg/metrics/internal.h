// Pieces shared by the readers of this package: an opened file read line by
// line, and the three collectors that turn a file's lines into a record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "file/file.h"
#include "metrics/metrics.h"

namespace quorel::metrics {

// Longest line accepted, its line feed not counted.
inline constexpr size_t kMaxLine = size_t{64} << 10;

// A file opened read-only and read one line at a time. A line ends at a line
// feed, which is not part of it; carriage returns stay in the line. The last
// line of a file may lack its line feed. The descriptor is closed when the
// reader goes.
class LineFile {
 public:
  // Opens path read-only; the error reads "open <path>: <reason>".
  static Result<LineFile> Open(std::string path);

  LineFile(LineFile&& o) noexcept;
  LineFile& operator=(LineFile&&) = delete;
  LineFile(const LineFile&) = delete;
  ~LineFile();

  // The next line, valid until the following call; false at the end of the
  // file or on an error (see Err).
  bool Next(std::string_view* line);
  // The read error that ended the lines ("read <path>: <reason>", or
  // "line too long" for a line beyond kMaxLine); empty at the end of file.
  const Error& Err() const { return err_; }

 private:
  LineFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  bool Fill();

  int fd_ = -1;
  std::string path_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  bool done_ = false;
  Error err_;
};

Result<CPUStats> collectCPUStats(LineFile& f, CPUHistory& history);
Result<MemStats> collectMemoryStats(LineFile& f);
Result<NetStats> collectNetworkStats(LineFile& f, bool includeLoopback);

// s without the ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace quorel::metrics
