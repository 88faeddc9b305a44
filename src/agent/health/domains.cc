// The host names of the deployed groups: the set the invalidation consults,
// and the list in the health-check file.
#include "agent/agent/agent.h"
#include "agent/health/healthcheck.h"
#include "agent/health/monitor.h"
#include "helpers/validate.h"
#include "log/log.h"

namespace quorel::agent {

namespace health {

// The exact name is tried first, then the one wildcard derived from it: "*.wild.example.com"
// covers "x.wild.example.com" but not "y.x.wild.example.com".
bool Monitor::hasDeployedDomain(std::string_view host) const {
  ReadLock l(deployedDomainsMutex);
  if (deployedDomains.contains(host)) return true;
  if (auto candidate = helpers::WildcardCandidateForFQDN(host)) return deployedDomains.contains(*candidate);
  return false;
}

void Monitor::SetDeployedDomains(DomainSet set) {
  std::vector<std::string> list;
  list.reserve(set.size());
  // The names are copied before the set is moved away, and the file is written after the lock is
  // released, so lookups don't wait for it.
  for (const auto& [name, on] : set) list.push_back(name);
  {
    WriteLock l(deployedDomainsMutex);
    deployedDomains = std::move(set);
  }
  writeDomains(std::move(list));
}

void Monitor::writeDomains(std::vector<std::string> list) {
  if (!healthCheck) return;
  if (Error e = healthCheck->UpdateDomains(std::move(list))) {
    log::Error("failed to update domains in health check file: %v", e);
  }
}

}  // namespace health

// Takes no lock itself: callers hold deps.depMutex while the deployments are walked. A name
// deployed by two groups ends up in the set once.
void Agent::updateDeployedDomains() {
  health::DomainSet set;
  for (const auto& [id, deploy] : deps.deployments) {
    if (!deploy.Domains) continue;
    for (const auto& d : *deploy.Domains) set[d.FQDN] = true;
  }
  health.SetDeployedDomains(std::move(set));
}

}  // namespace quorel::agent
