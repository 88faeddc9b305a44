// The heartbeat: the agent's periodic signed status record.
#include "agent/agent/agent.h"

namespace quorel::agent {

void Agent::SendHeartbeat() {}

void Agent::collectStatus() {}

}  // namespace quorel::agent
