// The binding of the agent to the controller's UID and the gate of group
// operations.
#include <mutex>
#include <shared_mutex>

#include "agent/agent/agent.h"
#include "args/accessors.h"
#include "core/path.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent {

std::string Agent::uidFilePath() const { return baseDir + "/" + std::string(kUIDFile); }

bool Agent::ValidUID(std::string_view uid) const {
  std::shared_lock<RWMutex> l(UIDMutex);
  return !UID.empty() && uid == UID;
}

bool Agent::ValidActionState(std::string_view uid) const {
  if (!ValidUID(uid)) {
    log::Error("not same UID as corehub, %s agent is bound to UID %s", uid, GetUID());
    return false;
  }
  return !args::GetAgentReadOnly() && GetState() == ds::NodeState::Running && GetCorehubVerified();
}

void Agent::setUID(std::string_view received) {
  std::unique_lock<RWMutex> l(UIDMutex);
  auto writeFile = [&] {
    const std::string path = uidFilePath();
    if (Error e = file::Create(path, UID)) log::Warning("failed to write UID file %s: %v", path, e);
  };
  if (UID.empty()) {
    log::Debug("setting a new UID: %s", received);
    UID = std::string(received);
    writeFile();
    return;
  }
  if (received == UID) return;
  if (!args::GetAgentReadOnly()) {
    log::Warning("agent has wrong UID: %s compared to corehub: %s going into LOCKED mode until manually resolved.",
                 UID, received);
    ChangeState(StateChange::ForeignUID, ds::NodeState::Locked);
    firstStatusUpdate.store(1);
    return;
  }
  log::Info("read-only agent accepting new UID: %s (was: %s)", received, UID);
  UID = std::string(received);
  writeFile();
}

bool Agent::releaseLockIfUIDFileGone() {
  std::unique_lock<RWMutex> uidLock(UIDMutex);
  std::unique_lock<RWMutex> stateLock(stateMutex);
  if (state != ds::NodeState::Locked) return false;
  if (file::Exists(uidFilePath())) return false;
  log::Info("State LOCKED, but UID file is gone, changing state to RUNNING.");
  UID.clear();
  state = ds::NodeState::Running;
  return true;
}

}  // namespace quorel::agent
