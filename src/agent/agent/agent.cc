#include "agent/agent/agent.h"

#include <mutex>
#include <shared_mutex>

#include "agent/health/healthcheck.h"
#include "agent/qadm/qadm.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "qnats/subject.h"

namespace quorel::agent {

namespace {

using ReadLock = std::shared_lock<RWMutex>;
using WriteLock = std::unique_lock<RWMutex>;

constexpr Duration kMinCLITimeout = std::chrono::seconds(30);
constexpr size_t kSigningKeySize = 32;  // an Ed25519 seed

}  // namespace

void HandleNatsError(const Error& err, std::initializer_list<std::string_view> context) {
  if (!err) return;
  std::string words;
  bool first = true;
  for (std::string_view w : context) {
    if (!first) words += ' ';
    words += w;
    first = false;
  }
  log::Warning("%s %v", words, err);
}

Agent::Agent() = default;

Agent::~Agent() = default;

ds::NodeState Agent::GetState() const {
  ReadLock l(stateMutex);
  return state;
}

void Agent::SetState(ds::NodeState s) {
  WriteLock l(stateMutex);
  state = s;
}

void Agent::IncrQCLReloads() {
  WriteLock l(qclReloadsMutex);
  ++qclReloads;
}

int64_t Agent::GetQCLReloads() const {
  ReadLock l(qclReloadsMutex);
  return qclReloads;
}

void Agent::SetCompileTimeout(Duration d) {
  WriteLock l(compileTimeoutMutex);
  if (d == compileTimeout) return;
  const Duration cli = std::max(d, kMinCLITimeout);
  log::Debug("Setting CLI timeout to %v", std::chrono::duration<double>(cli).count());
  if (!qadm) {
    compileTimeout = d;
    return;
  }
  // Keep the old value when the cache server did not take the new one, so
  // that the next deployment sends it again.
  if (qadm->SetCLITimeout(cli)) return;
  compileTimeout = d;
}

Duration Agent::GetCompileTimeout() const {
  ReadLock l(compileTimeoutMutex);
  return compileTimeout;
}

void Agent::SetBaseHostPort(std::string hostPort) {
  WriteLock l(baseHostPortMutex);
  baseHostPort = std::move(hostPort);
}

std::string Agent::GetBaseHostPort() const {
  ReadLock l(baseHostPortMutex);
  return baseHostPort;
}

void Agent::SetSendStatDescr(bool on) {
  WriteLock l(sendStatDescrMutex);
  sendStatDescr = on;
}

bool Agent::GetSendStatDescr() const {
  ReadLock l(sendStatDescrMutex);
  return sendStatDescr;
}

std::string Agent::GetUID() const {
  ReadLock l(UIDMutex);
  return UID;
}

uint64_t Agent::GetPrivateTokenID() const {
  ReadLock l(privTokenMutex);
  return privateTokenID;
}

std::vector<uint8_t> Agent::GetPrivateKey() const {
  ReadLock l(privTokenMutex);
  return privateKey;
}

bool Agent::SetPrivateKeyAndID(std::vector<uint8_t> key, uint64_t id) {
  // Every report is signed with this key: a token that did not decode must
  // not leave the agent without one.
  if (key.size() != kSigningKeySize) {
    log::Error("signing key of %d bytes refused, the previous key stays in force", key.size());
    return false;
  }
  WriteLock l(privTokenMutex);
  privateKey = std::move(key);
  privateTokenID = id;
  return true;
}

void Agent::SetCorehubVerified(bool on) {
  WriteLock l(corehubVerifiedMutex);
  corehubVerified = on;
}

bool Agent::GetCorehubVerified() const {
  ReadLock l(corehubVerifiedMutex);
  return corehubVerified;
}

void Agent::SetRootFailing(bool on) {
  WriteLock l(rootFailingMutex);
  rootFailed = on;
}

bool Agent::GetRootFailing() const {
  ReadLock l(rootFailingMutex);
  return rootFailed;
}

void Agent::setNeedConfigSync(bool on) {
  WriteLock l(needConfigSyncMutex);
  needConfigSync = on;
}

bool Agent::getNeedConfigSync() const {
  ReadLock l(needConfigSyncMutex);
  return needConfigSync;
}

}  // namespace quorel::agent
