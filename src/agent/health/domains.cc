// The host names of the deployed groups: the set the invalidation consults,
// and the list in the health-check file.
#include <mutex>
#include <shared_mutex>

#include "agent/agent/agent.h"
#include "agent/health/healthcheck.h"
#include "helpers/validate.h"
#include "log/log.h"

namespace quorel::agent {

bool Agent::hasDeployedDomain(std::string_view host) const {
  std::shared_lock<RWMutex> l(deployedDomainsMutex);
  if (deployedDomains.contains(host)) return true;
  if (auto candidate = helpers::WildcardCandidateForFQDN(host)) return deployedDomains.contains(*candidate);
  return false;
}

void Agent::updateDeployedDomains() {
  std::map<std::string, bool, std::less<>> set;
  for (const auto& [id, deploy] : deployments) {
    if (!deploy.Domains) continue;
    for (const auto& d : *deploy.Domains) set[d.FQDN] = true;
  }
  std::vector<std::string> list;
  list.reserve(set.size());
  for (const auto& [name, on] : set) list.push_back(name);
  {
    std::unique_lock<RWMutex> l(deployedDomainsMutex);
    deployedDomains = std::move(set);
  }
  if (!healthCheck) return;
  if (Error e = healthCheck->UpdateDomains(std::move(list))) {
    log::Error("failed to update domains in health check file: %v", e);
  }
}

}  // namespace quorel::agent
