// The per-interface maxima of the nic-max-mbps option.
#include <cmath>

#include "agent/health/healthcheck.h"
#include "args/accessors.h"
#include "args/registry.h"
#include "core/format.h"
#include "core/textform.h"

namespace quorel::agent::health {

// Splits the option at commas into trimmed names and figures. A bad entry is reported through the
// error setter and skipped while the rest still count: "eth0=1000,eth1" returns eth0 at 1000 and
// reports eth1.
std::map<std::string, double> getNicMaxMbps() {
  args::SetAgentNicMaxMbpsError("");
  std::map<std::string, double> out;
  const std::string option = args::GetAgentNicMaxMbps();
  // Without this return the loop would report an empty option as an invalid entry.
  if (option.empty()) return out;
  std::string_view rest = option;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      args::SetAgentNicMaxMbpsError(Sprintf("invalid nic-max-mbps entry %q: expected name=mbps", item));
    } else {
      const std::string name(text::TrimSpace(item.substr(0, eq)));
      auto v = text::ParseFloat(text::TrimSpace(item.substr(eq + 1)));
      if (!v) {
        args::SetAgentNicMaxMbpsError(Sprintf("invalid mbps value for NIC %q: %v", name, v.error()));
      } else if (!std::isfinite(*v)) {
        // The figure goes into the health-check file, which cannot carry it.
        args::SetAgentNicMaxMbpsError(
            Sprintf("invalid mbps value for NIC %q: %v", name, Error::New("not a finite number")));
      } else {
        // A name given twice keeps its last valid figure.
        out[name] = *v;
      }
    }
    // Must come before the advance: npos + 1 wraps to 0, and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace quorel::agent::health
