// Backups of the deployed state for a start without the agent.
#include "agent/agent/agent.h"

namespace quorel::agent {

Error Agent::CreateBackup() { return {}; }

}  // namespace quorel::agent
