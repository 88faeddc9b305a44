// The binding of the agent to the controller's UID, the gate of group
// operations, the signing token and the identity's flags.
#include "agent/agent/identity.h"

#include <utility>

#include "args/accessors.h"
#include "core/format.h"
#include "core/path.h"
#include "file/file.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tokens/wipe.h"

namespace quorel::agent {

// Binds the agent to one controller UID and replaces its signing token as whole records. SetUID
// takes the first UID it is given and answers a later, different one by locking the node or, in
// read-only mode, by rebinding; ReleaseLockIfUIDFileGone undoes the lock once the file is deleted.
// ValidActionState combines the binding with the node state and the verified flag. Token setters
// build a new SigningToken and swap the pointer under tokenMutex_, so a reader holding the earlier
// record keeps a consistent key, id and subjects.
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
    // GetUID takes uidMutex_ again, which works because ValidUID has already released it.
    log::Error("not same UID as corehub, %s agent is bound to UID %s", uid, GetUID());
    return false;
  }
  return !args::GetAgentReadOnly() && GetState() == ds::NodeState::Running && GetCorehubVerified();
}

void Identity::SetUID(std::string_view received, const std::string& uidFile, const std::function<void()>& onLocked) {
  WriteLock l(uidMutex_);
  auto writeFile = [&] {
    uidMutex_.AssertHeld();
    // A failed write is only logged: the binding in memory stands, though the file does not
    // reflect it.
    if (Error e = file::Create(uidFile, uid_)) log::Warning("failed to write UID file %s: %v", uidFile, e);
  };
  if (uid_.empty()) {
    log::Debug("setting a new UID: %s", received);
    uid_ = std::string(received);
    writeFile();
    return;
  }
  // A matching UID changes nothing, so it does not lift an existing Locked state either.
  if (received == uid_) return;
  if (!args::GetAgentReadOnly()) {
    log::Warning("agent has wrong UID: %s compared to corehub: %s going into LOCKED mode until manually resolved.",
                 uid_, received);
    // uid_ keeps the old value, so ValidUID goes on refusing the foreign UID, and each further
    // call with it runs onLocked again.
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
  // Both locks stay held from the check to the change, so SetUID cannot bind or lock in between.
  // The state is assigned directly because ChangeState would take stateMutex_ a second time.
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

SigningToken::SigningToken(uint64_t id, std::vector<uint8_t> seed,
                           std::shared_ptr<const qnats::SubjectGenerator> subjects)
    : id(id), seed(std::move(seed)), subjects(std::move(subjects)) {
  // The parameter was moved from, so this->seed is needed to reach the member.
  if (this->seed.size() != tokens::kSeedSize) return;
  auto k = tokens::PrivateKey::FromSeed(
      std::string_view(reinterpret_cast<const char*>(this->seed.data()), this->seed.size()));
  if (k) key = std::move(*k);
}

SigningToken::SigningToken(const SigningToken& other) = default;

SigningToken::~SigningToken() {
  // Each copy owns its seed bytes and wipes them itself.
  if (!seed.empty()) tokens::WipeBytes(seed.data(), seed.size());
}

std::shared_ptr<const SigningToken> Identity::Token() const {
  ReadLock l(tokenMutex_);
  return token_;
}

bool Identity::SetToken(std::vector<uint8_t> key, uint64_t id,
                        std::shared_ptr<const qnats::SubjectGenerator> subjects) {
  // Every report is signed with this key: a token that did not decode must
  // not leave the agent without one.
  if (key.size() != tokens::kSeedSize) {
    log::Error("signing key of %d bytes refused, the previous key stays in force", key.size());
    return false;
  }
  // The key is derived before the lock is taken, so readers do not wait for it.
  auto next = std::make_shared<const SigningToken>(id, std::move(key), std::move(subjects));
  WriteLock l(tokenMutex_);
  token_ = std::move(next);
  return true;
}

bool Identity::SetPrivateKeyAndID(std::vector<uint8_t> key, uint64_t id) {
  return SetToken(std::move(key), id, Subjects());
}

bool Identity::SetSubjects(uint64_t id, std::shared_ptr<const qnats::SubjectGenerator> subjects) {
  WriteLock l(tokenMutex_);
  // If token 8 replaced token 7 while a subscription under 7 was being made, its subjects are
  // refused here.
  if (token_->id != id) return false;
  // The copy is non-const so that its subjects can be set before it is published.
  auto next = std::make_shared<SigningToken>(*token_);
  next->subjects = std::move(subjects);
  token_ = std::move(next);
  return true;
}

void Identity::SetPrivateKeyForTest(std::vector<uint8_t> key) {
  WriteLock l(tokenMutex_);
  token_ = std::make_shared<const SigningToken>(token_->id, std::move(key), token_->subjects);
}

void Identity::SetSubjectsForTest(std::shared_ptr<const qnats::SubjectGenerator> subjects) {
  WriteLock l(tokenMutex_);
  auto next = std::make_shared<SigningToken>(*token_);
  next->subjects = std::move(subjects);
  token_ = std::move(next);
}

// Token id 42 and agent name "edge" give "42-edge".
std::string AgentNamePart(uint64_t tokenID) { return Sprintf("%d-%s", tokenID, args::GetAgentName()); }

Result<std::shared_ptr<const qnats::SubjectGenerator>> AgentSubjects(uint64_t tokenID) {
  auto gen = qnats::New("agent", AgentNamePart(tokenID));
  if (!gen) return Fail(gen.error());
  return std::shared_ptr<const qnats::SubjectGenerator>(std::make_shared<qnats::Subject>(std::move(*gen)));
}

}  // namespace quorel::agent
