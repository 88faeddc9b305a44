// Reconciliation of the deployments with the cache server and the disk.
#include "agent/agent/agent.h"

namespace quorel::agent {

void Agent::VerifyDeployments(bool) {}
void Agent::DiscardUnused() {}
Error Agent::VerifyRootQCL(const std::vector<ds::LoadedQCL>&, ds::FileVersion) { return {}; }
Error Agent::VerifyTempQCL(const std::vector<ds::LoadedQCL>&) { return {}; }
void Agent::VerifyFilesOnDisk(const std::string&, const ds::QCLDeploy&) {}
Error Agent::VerifyFile(std::string_view, bool, const ds::FileVersion&) { return {}; }

}  // namespace quorel::agent
