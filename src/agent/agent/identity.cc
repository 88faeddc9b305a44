// The binding of the agent to the controller's UID, the gate of group
// operations, the signing key and the identity's flags.
#include "agent/agent/identity.h"

#include "args/accessors.h"
#include "core/path.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent {

namespace {

constexpr size_t kSigningKeySize = 32;  // an Ed25519 seed

}  // namespace

std::string UIDFilePath(std::string_view baseDir) { return std::string(baseDir) + "/" + std::string(kUIDFile); }

std::string Identity::GetUID() const {
  ReadLock l(uidMutex_);
  return uid_;
}

bool Identity::ValidUID(std::string_view uid) const {
  ReadLock l(uidMutex_);
  return !uid_.empty() && uid == uid_;
}

bool Identity::ValidActionState(std::string_view uid) const {
  if (!ValidUID(uid)) {
    log::Error("not same UID as corehub, %s agent is bound to UID %s", uid, GetUID());
    return false;
  }
  return !args::GetAgentReadOnly() && GetState() == ds::NodeState::Running && GetCorehubVerified();
}

void Identity::SetUID(std::string_view received, const std::string& uidFile, const std::function<void()>& onLocked) {
  WriteLock l(uidMutex_);
  auto writeFile = [&] {
    uidMutex_.AssertHeld();
    if (Error e = file::Create(uidFile, uid_)) log::Warning("failed to write UID file %s: %v", uidFile, e);
  };
  if (uid_.empty()) {
    log::Debug("setting a new UID: %s", received);
    uid_ = std::string(received);
    writeFile();
    return;
  }
  if (received == uid_) return;
  if (!args::GetAgentReadOnly()) {
    log::Warning("agent has wrong UID: %s compared to corehub: %s going into LOCKED mode until manually resolved.",
                 uid_, received);
    ChangeState(StateChange::ForeignUID, ds::NodeState::Locked);
    if (onLocked) onLocked();
    return;
  }
  log::Info("read-only agent accepting new UID: %s (was: %s)", received, uid_);
  uid_ = std::string(received);
  writeFile();
}

bool Identity::ReleaseLockIfUIDFileGone(const std::string& uidFile) {
  WriteLock uidLock(uidMutex_);
  WriteLock stateLock(stateMutex_);
  if (state_ != ds::NodeState::Locked) return false;
  if (file::Exists(uidFile)) return false;
  log::Info("State LOCKED, but UID file is gone, changing state to RUNNING.");
  uid_.clear();
  state_ = ds::NodeState::Running;
  return true;
}

void Identity::SetUIDForTest(std::string uid) {
  WriteLock l(uidMutex_);
  uid_ = std::move(uid);
}

uint64_t Identity::GetPrivateTokenID() const {
  ReadLock l(keyMutex_);
  return privateTokenID_;
}

std::vector<uint8_t> Identity::GetPrivateKey() const {
  ReadLock l(keyMutex_);
  return privateKey_;
}

bool Identity::SetPrivateKeyAndID(std::vector<uint8_t> key, uint64_t id) {
  // Every report is signed with this key: a token that did not decode must
  // not leave the agent without one.
  if (key.size() != kSigningKeySize) {
    log::Error("signing key of %d bytes refused, the previous key stays in force", key.size());
    return false;
  }
  WriteLock l(keyMutex_);
  privateKey_ = std::move(key);
  privateTokenID_ = id;
  return true;
}

void Identity::SetPrivateKeyForTest(std::vector<uint8_t> key) {
  WriteLock l(keyMutex_);
  privateKey_ = std::move(key);
}

}  // namespace quorel::agent
