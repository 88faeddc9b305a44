// The run-time part of the debug record.
#include <gnu/libc-version.h>
#include <malloc.h>
#include <sched.h>

#include <charconv>
#include <fstream>
#include <string>

#include "core/format.h"
#include "ds/debug.h"
#include "log/log.h"
#include "qdebug/internal.h"
#include "qdebug/qdebug.h"
#include "qnats/helper.h"

namespace quorel::qdebug {

namespace internal {

// A path that can't be opened yields no lines, so the result keeps its initial values, as does the
// field of a key that is absent.
ProcStatus ReadProcStatus(const std::string& path) {
  ProcStatus st;
  std::ifstream in(path);
  std::string line;
  // Reads the digits after the blanks and stops at the first other character, so " 5120 kB" gives
  // 5120, which the callers for memory turn into 5242880 bytes. With no digits it gives 0.
  auto number = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    uint64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
  };
  while (std::getline(in, line)) {
    std::string_view l(line);
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = l.substr(0, colon), value = l.substr(colon + 1);
    if (key == "Threads") st.threads = static_cast<int64_t>(number(value));
    else if (key == "VmRSS") st.rssBytes = number(value) * 1024;
    else if (key == "VmStk") st.stackBytes = number(value) * 1024;
    else if (key == "VmData") st.dataBytes = number(value) * 1024;
  }
  return st;
}

// Counts the CPUs in the affinity mask, not those of the machine: pinned to 2 of 16, it returns 2.
// A failed call or empty mask gives 1.
int64_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

std::string RuntimeVersion() {
  return Sprintf("%s, glibc %s, C++ %d", std::string(__VERSION__), std::string(gnu_get_libc_version()),
                 static_cast<int64_t>(__cplusplus));
}

}  // namespace internal

void ProcessDebug(ds::AgentDebug& rec, qnats::NatsHelper& nc) {
  ds::Debug& d = rec.Debug;
  const struct mallinfo2 mi = mallinfo2();
  const internal::ProcStatus st = internal::ReadProcStatus("/proc/self/status");

  ds::RuntimeMemStats& m = d.Memory.MemStats;
  // Clears what is not set below, so a reused record keeps no old figures.
  m = {};
  // In use: small blocks of the arenas plus blocks mapped on their own.
  m.Alloc = mi.uordblks + mi.hblkhd;
  m.HeapAlloc = m.Alloc;
  m.HeapInuse = m.Alloc;
  // With 10 MB of arenas, 6 of them in use, and 4 MB mapped separately, HeapAlloc is 10, HeapSys
  // 14 and HeapIdle 4.
  m.HeapSys = mi.arena + mi.hblkhd;
  m.HeapIdle = mi.fordblks;
  m.HeapReleased = 0;
  m.StackInuse = st.stackBytes;
  m.StackSys = st.stackBytes;
  // Obtained from the system: the resident size when it is known.
  m.Sys = st.rssBytes > 0 ? st.rssBytes : m.HeapSys;
  // Resident size leaves out untouched pages, so it can be less than heap plus stack; the test
  // then gives 0 instead of a difference below zero.
  m.OtherSys = m.Sys > m.HeapSys + m.StackSys ? m.Sys - m.HeapSys - m.StackSys : 0;
  d.Memory.PauseNs.reset();
  d.Memory.PauseEnd.reset();
  d.Memory.BySize.reset();

  // No collector: five quantiles, all 0.
  std::map<std::string, double> q;
  for (const char* k : {"0", "0.25", "0.5", "0.75", "1"}) q[k] = 0;
  d.GCPauseQuantiles = std::move(q);
  d.GCLastRun = 0;
  d.GCPauseTotal = 0;
  d.GCNumRuns = 0;

  d.CPUs = internal::UsableCPUs();
  // A count below 1 means the status gave none; the calling thread itself makes it at least 1.
  d.CPUThreads = st.threads < 1 ? 1 : st.threads;
  d.RuntimeVersion = internal::RuntimeVersion();
  d.NumTasks = st.threads < 1 ? 1 : st.threads;

  d.LogOutputs = log::GetHistory();

  // The five counters come from one call; the values after them are asked for separately and may
  // reflect a later moment.
  const qnats::Stats s = nc.Stats();
  d.NatsStatsInMsgs = s.InMsgs;
  d.NatsStatsOutMsgs = s.OutMsgs;
  d.NatsStatsInBytes = s.InBytes;
  d.NatsStatsOutBytes = s.OutBytes;
  d.NatsStatsReconnects = s.Reconnects;
  d.NatsConnected = nc.IsConnected();
  d.NatsServers = nc.Servers();
  d.NatsMaxPayload = nc.MaxPayload();
  d.NatsNumSubscriptions = nc.NumSubscriptions();
}

}  // namespace quorel::qdebug
