#include "metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/path.h"
#include "core/textform.h"
#include "metrics/internal.h"

namespace quorel::metrics {

namespace {

// Most bytes of an operstate file looked at; the real file holds one word.
constexpr size_t kMaxOperstate = 4096;

// true when name can only mean one entry of /sys/class/net: interface names
// never hold "/" and are never "." or "..", so anything else would reach
// outside the interface's own directory.
bool PlainInterfaceName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

Host::Host(std::string root) : root_(std::move(root)) {}

Result<CPUStats> Host::GetCPU() {
  auto f = LineFile::Open(path::Join(root_, "/proc/stat"));
  if (!f) return Fail(f.error());
  return collectCPUStats(*f, history_);
}

Result<MemStats> Host::GetMem() {
  auto f = LineFile::Open(path::Join(root_, "/proc/meminfo"));
  if (!f) return Fail(f.error());
  return collectMemoryStats(*f);
}

Result<NetStats> Host::GetNet(bool includeLoopback) {
  auto f = LineFile::Open(path::Join(root_, "/proc/net/dev"));
  if (!f) return Fail(f.error());
  return collectNetworkStats(*f, includeLoopback);
}

bool Host::IsInterfaceOperational(std::string_view name) const {
  if (!PlainInterfaceName(name)) return false;
  const std::string p = path::Join(root_, "/sys/class/net/" + std::string(name) + "/operstate");
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::string content(kMaxOperstate, '\0');
  size_t got = 0;
  bool ok = true;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return false;
  content.resize(got);
  const std::string state = text::ToLowerASCII(TrimSpace(content));
  return state == "up" || state == "unknown";
}

Host& DefaultHost() {
  // Never destroyed: other threads may still read when the process ends.
  static Host* const host = new Host("/");
  return *host;
}

Result<CPUStats> GetCPU() { return DefaultHost().GetCPU(); }
Result<MemStats> GetMem() { return DefaultHost().GetMem(); }
Result<NetStats> GetNet(bool includeLoopback) { return DefaultHost().GetNet(includeLoopback); }
bool IsInterfaceOperational(std::string_view name) { return DefaultHost().IsInterfaceOperational(name); }

}  // namespace quorel::metrics
