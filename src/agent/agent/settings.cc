// The accessors of the single values; each holds its lock for the access only.
#include "agent/agent/settings.h"

#include <utility>

namespace quorel::agent {

// Gives threads access to single values, each under its own mutex: getters share the lock, setters
// hold it exclusively. The increment is a read and a write under one exclusive hold, so concurrent
// loads are all counted.
void Settings::IncrQCLReloads() {
  WriteLock l(qclReloadsMutex_);
  ++qclReloads_;
}

int64_t Settings::GetQCLReloads() const {
  ReadLock l(qclReloadsMutex_);
  return qclReloads_;
}

void Settings::SetQCLReloads(int64_t n) {
  WriteLock l(qclReloadsMutex_);
  qclReloads_ = n;
}

Duration Settings::GetCompileTimeout() const {
  ReadLock l(compileTimeoutMutex_);
  return compileTimeout_;
}

void Settings::SetBaseHostPort(std::string hostPort) {
  WriteLock l(baseHostPortMutex_);
  baseHostPort_ = std::move(hostPort);
}

std::string Settings::GetBaseHostPort() const {
  ReadLock l(baseHostPortMutex_);
  // The returned string is copied before the lock is released, so a concurrent setter cannot
  // disturb it.
  return baseHostPort_;
}

void Settings::SetSendStatDescr(bool on) {
  WriteLock l(sendStatDescrMutex_);
  sendStatDescr_ = on;
}

bool Settings::GetSendStatDescr() const {
  ReadLock l(sendStatDescrMutex_);
  return sendStatDescr_;
}

}  // namespace quorel::agent
