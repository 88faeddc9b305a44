// Fuzz target: arbitrary bytes are read as the statistics tool's JSON
// output, sorted with every counter let through and once more with the
// global-only sorting. Neither may crash, hang or leak; both accept the same
// texts; every stored value is a finite number; a second reading of the
// same text gives the same result.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "quorelstat/quorelstat.h"

namespace {

using quorel::quorelstat::Reading;
using quorel::quorelstat::StatData;

void Finite(const std::map<std::string, double>& m) {
  for (const auto& [name, v] : m)
    if (!std::isfinite(v)) std::abort();
}

void Finite(const StatData& d) {
  Finite(d.Global);
  for (const auto& [p, m] : d.QCLGroups) Finite(m);
  for (const auto& [g, doms] : d.Accounting)
    for (const auto& [dom, m] : doms) Finite(m);
}

bool Same(const Reading& a, const Reading& b) {
  // NaN never gets here (see Finite), so == on the maps is exact.
  return a.Data.Global == b.Data.Global && a.Data.QCLGroups == b.Data.QCLGroups &&
         a.Data.Accounting == b.Data.Accounting && a.Descr == b.Descr;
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
  Finite(full->Data);
  Finite(global->Data);
  if (!global->Data.QCLGroups.empty() || !global->Data.Accounting.empty()) std::abort();
  auto again = quorel::quorelstat::ParseStat(in, false);
  if (!again || !Same(*full, *again)) std::abort();
  return 0;
}
