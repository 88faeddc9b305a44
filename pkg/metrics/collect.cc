#include <charconv>
#include <cstdint>
#include <vector>

#include "core/format.h"
#include "metrics/internal.h"

namespace quorel::metrics {

namespace {

bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The fields of a line separated by runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsFieldSpace(s[i])) ++i;
    const size_t b = i;
    while (i < s.size() && !IsFieldSpace(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// An unsigned decimal number: digits only, within 64 bits.
bool ParseCount(std::string_view s, uint64_t* v) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// a - b, or 0 when b is larger (a figure never wraps to a huge value).
uint64_t SubFloor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// /proc/stat: the first line holds the counters of all processors together,
// the lines "cpu0", "cpu1", ... one per processor.
Result<CPUStats> collectCPUStats(LineFile& f, CPUHistory& history) {
  std::string_view line;
  if (!f.Next(&line)) return Fail(Error::New("failed to scan /proc/stat"));

  static constexpr const char* kNames[] = {"user", "nice",    "system", "idle",  "iowait",
                                           "irq",  "softirq", "steal",  "guest", "guest_nice"};
  CPUStats s;
  uint64_t* const slots[] = {&s.User, &s.Nice,    &s.System, &s.Idle,  &s.Iowait,
                             &s.Irq,  &s.Softirq, &s.Steal,  &s.Guest, &s.GuestNice};
  const std::vector<std::string_view> fields = Fields(line);
  s.StatCount = fields.empty() ? 0 : static_cast<int>(fields.size() - 1);
  for (size_t i = 0; i < std::size(slots); ++i) {
    // A value that is missing does not parse either.
    if (i + 1 >= fields.size() || !ParseCount(fields[i + 1], slots[i])) {
      return Fail(Errorf("failed to scan %s from /proc/stat", kNames[i]));
    }
    s.Total += *slots[i];
  }
  s.Total = s.Total - s.Guest - s.GuestNice;

  while (f.Next(&line)) {
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') {
      ++s.CPUCount;
    }
  }
  if (f.Err()) return Fail(Errorf("scan error for /proc/stat: %s", f.Err()));

  std::lock_guard<std::mutex> lock(history.mu);
  if (history.prev) {
    const CPUStats& p = *history.prev;
    // Differences are taken modulo 2^64, so a counter that wrapped past its
    // top still gives its true increase. A difference of 2^63 or more cannot
    // be an increase: the counter went back (a reset, or an idle count that
    // the kernel corrected downwards). Such an interval, one where idle grew
    // by more than the total, and one without ticks keep the earlier
    // percentage; every other one gives a share within 0..100.
    constexpr uint64_t kWentBack = uint64_t{1} << 63;
    const uint64_t dt = s.Total - p.Total;
    const uint64_t di = s.Idle - p.Idle;
    s.CPUPct = p.CPUPct;
    if (dt != 0 && dt < kWentBack && di < kWentBack && di <= dt) {
      const double dTotal = static_cast<double>(dt);
      const double dIdle = static_cast<double>(di);
      s.CPUPct = (dTotal - dIdle) / dTotal * 100;
    }
  }
  history.prev = s;
  return s;
}

// /proc/meminfo: "Key:   value kB" lines.
Result<MemStats> collectMemoryStats(LineFile& f) {
  MemStats m;
  std::string_view line;
  while (f.Next(&line)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    uint64_t* field = nullptr;
    if (key == "MemTotal") field = &m.Total;
    else if (key == "MemFree") field = &m.Free;
    else if (key == "MemAvailable") field = &m.Available;
    else if (key == "Buffers") field = &m.Buffers;
    else if (key == "Cached") field = &m.Cached;
    else if (key == "Active") field = &m.Active;
    else if (key == "Inactive") field = &m.Inactive;
    else if (key == "SwapCached") field = &m.SwapCached;
    else if (key == "SwapTotal") field = &m.SwapTotal;
    else if (key == "SwapFree") field = &m.SwapFree;
    else continue;
    if (key == "MemAvailable") m.MemAvailableEnabled = true;

    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == 'k' || value.back() == 'B')) value.remove_suffix(1);
    value = TrimSpace(value);
    uint64_t kib = 0;
    // A value that does not parse, or whose byte count would not fit in 64
    // bits, leaves the field at 0.
    if (ParseCount(value, &kib) && kib <= UINT64_MAX / 1024) *field = kib * 1024;
  }
  if (f.Err()) return Fail(Errorf("scan error for /proc/meminfo: %s", f.Err()));

  m.SwapUsed = SubFloor(m.SwapTotal, m.SwapFree);
  if (m.MemAvailableEnabled) {
    m.Used = SubFloor(m.Total, m.Available);
  } else {
    m.Used = SubFloor(SubFloor(SubFloor(m.Total, m.Free), m.Buffers), m.Cached);
  }
  return m;
}

// /proc/net/dev: two header lines, then "  name: rx-bytes rx-packets ... "
// with 8 receive and 8 transmit counters.
Result<NetStats> collectNetworkStats(LineFile& f, bool includeLoopback) {
  NetStats n;
  std::string_view line;
  while (f.Next(&line)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = Fields(line.substr(colon + 1));
    if (fields.size() < 16) continue;
    const std::string_view name = TrimSpace(line.substr(0, colon));
    if (name == "lo" && !includeLoopback) continue;
    NetIF nif;
    nif.Name = std::string(name);
    // Counted from 1: field 1 is the received bytes, field 9 the sent bytes.
    if (!ParseCount(fields[0], &nif.RxBytes)) {
      return Fail(Errorf("failed to parse rxBytes of %s", nif.Name));
    }
    if (!ParseCount(fields[8], &nif.TxBytes)) {
      return Fail(Errorf("failed to parse txBytes of %s", nif.Name));
    }
    if (!n.NetInterfaces) n.NetInterfaces.emplace();
    n.NetInterfaces->push_back(std::move(nif));
  }
  if (f.Err()) return Fail(Errorf("scan error for /proc/net/dev: %s", f.Err()));
  return n;
}

}  // namespace quorel::metrics
