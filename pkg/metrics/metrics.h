// Host figures read from the Linux /proc and /sys file systems: CPU time
// counters with the busy share since the previous reading, memory figures and
// per-interface network byte counters, and the operational state of a network
// interface.
//
//   auto cpu = metrics::GetCPU();
//   if (!cpu) log::Error("%v", cpu.error());
//   auto net = metrics::GetNet(false);   // without the loopback interface
//
// The free functions read the host's own /proc and /sys and share one
// process-wide previous CPU reading. A Host reads the same files under
// another root directory (tests point it at a tree of fixture files) and
// keeps a previous CPU reading of its own. Figures is what a reader of the
// figures needs; Host is its implementation, DefaultHost the host's own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::metrics {

// The CPU time counters of the first "cpu" line of /proc/stat, in clock
// ticks. Field order and kinds are part of the records that carry it.
struct CPUStats {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t Softirq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  uint64_t GuestNice = 0;
  // Sum of the counters above without Guest and GuestNice (guest time is
  // already counted in User and Nice).
  uint64_t Total = 0;
  // Number of per-processor lines ("cpu0", "cpu1", ...).
  int CPUCount = 0;
  // Number of values on the first line.
  int StatCount = 0;
  // Busy share in percent since the previous reading (0 for the first).
  double CPUPct = 0;
};

// Memory figures of /proc/meminfo, in bytes.
struct MemStats {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t Free = 0;
  uint64_t Available = 0;
  uint64_t Active = 0;
  uint64_t Inactive = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapCached = 0;
  uint64_t SwapFree = 0;
  // The file had a "MemAvailable" line.
  bool MemAvailableEnabled = false;
};

// The byte counters of one network interface.
struct NetIF {
  std::string Name;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};

// The interfaces of /proc/net/dev in the file's order; absent (null) when
// there is none.
struct NetStats {
  std::optional<std::vector<NetIF>> NetInterfaces;
};

// The previous CPU reading shared by the callers of one reader.
struct CPUHistory {
  std::mutex mu;
  std::optional<CPUStats> prev;  // guarded by mu
};

// The host figures as their readers see them. Every operation may be
// called from any thread.
class Figures {
 public:
  virtual ~Figures() = default;
  // A new CPU reading; its CPUPct covers the time since the previous
  // successful reading of these figures by any caller.
  virtual Result<CPUStats> GetCPU() = 0;
  virtual Result<MemStats> GetMem() = 0;
  virtual Result<NetStats> GetNet(bool includeLoopback) = 0;
  // true when the interface's operstate is "up" or "unknown"; false when it
  // is anything else or cannot be read (no such interface, or a name that is
  // not a plain interface name).
  virtual bool IsInterfaceOperational(std::string_view name) const = 0;
};

// Reads the host files below one root directory.
class Host final : public Figures {
 public:
  // root is the directory that holds "proc" and "sys" ("/" for the host).
  explicit Host(std::string root = "/");
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  Result<CPUStats> GetCPU() override;
  Result<MemStats> GetMem() override;
  Result<NetStats> GetNet(bool includeLoopback) override;
  bool IsInterfaceOperational(std::string_view name) const override;

  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  CPUHistory history_;
};

// The host's own /proc and /sys, with the process-wide previous CPU reading.
Host& DefaultHost();

Result<CPUStats> GetCPU();
Result<MemStats> GetMem();
Result<NetStats> GetNet(bool includeLoopback);
bool IsInterfaceOperational(std::string_view name);

}  // namespace quorel::metrics
