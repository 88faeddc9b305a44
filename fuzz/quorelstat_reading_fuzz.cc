// Fuzz target: arbitrary bytes are read as the statistics tool's JSON
// output, sorted with every counter let through and once more with the
// global-only sorting. Neither may crash, hang or leak; both accept the same
// texts; every stored value is a finite number; every place is in key order
// and found by its key; a second reading of the same text gives the same
// result.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "quorelstat/quorelstat.h"

namespace {

using quorel::quorelstat::Counters;
using quorel::quorelstat::DomainCounters;
using quorel::quorelstat::Reading;
using quorel::quorelstat::StatData;

// Every place in name order, one per name, every value finite.
void Sound(const Counters& m) {
  for (size_t i = 0; i < m.size(); ++i) {
    if (!std::isfinite(m[i].Value)) std::abort();
    if (i > 0 && !(m[i - 1].Name < m[i].Name)) std::abort();
    if (m.Find(m[i].Name) != m[i].Value) std::abort();
  }
}

void Sound(const StatData& d) {
  Sound(d.Global());
  for (size_t i = 0; i < d.ProgramCount(); ++i) {
    Sound(d.Program(i).Counters);
    if (i > 0 && !(d.Program(i - 1).Name < d.Program(i).Name)) std::abort();
    if (!d.FindProgram(d.Program(i).Name)) std::abort();
  }
  for (size_t i = 0; i < d.AccountingCount(); ++i) {
    const DomainCounters a = d.Accounting(i);
    Sound(a.Counters);
    if (i > 0) {
      const DomainCounters b = d.Accounting(i - 1);
      if (!(std::pair(b.Group, b.Domain) < std::pair(a.Group, a.Domain))) std::abort();
    }
    if (!d.FindAccounting(a.Group, a.Domain)) std::abort();
  }
}

bool Same(const Reading& a, const Reading& b) {
  // NaN never gets here (see Sound), so == on the values is exact.
  return a.Data == b.Data && a.Descr == b.Descr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    quorel::quorelstat::Init();
    quorel::quorelstat::AddFilters(true, {"*"});
    return true;
  }();
  (void)once;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto full = quorel::quorelstat::ParseStat(in, false);
  auto global = quorel::quorelstat::ParseStat(in, true);
  if (static_cast<bool>(full) != static_cast<bool>(global)) std::abort();
  if (!full) return 0;
  Sound(full->Data);
  Sound(global->Data);
  if (global->Data.ProgramCount() != 0 || global->Data.AccountingCount() != 0) std::abort();
  auto again = quorel::quorelstat::ParseStat(in, false);
  if (!again || !Same(*full, *again)) std::abort();
  return 0;
}
