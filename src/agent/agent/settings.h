// Settings, the single values the configuration and the deployments set
// and several threads read.
//
// It keeps the count of program loads (each load's reload id), the compile
// time-out of the last deployment, the base URL's host[:port] the root
// program routes, and whether the next statistics report carries the
// counter descriptions.
//
// Each value has a read/write lock of its own: qclReloadsMutex_,
// compileTimeoutMutex_, baseHostPortMutex_ and sendStatDescrMutex_. The
// accessors hold theirs for the access only. The compile time-out's lock
// is also held across the admin CLI command that hands a new value to the
// cache server (Agent::SetCompileTimeout), so that the value and the cache
// server's time-out change together; CompileTimeoutMutex() names it for
// that caller.
//
// Lock order: the record's locks come after every lock of Agent (agent.h):
// callers may hold any of those. None of the record's locks is held while
// another lock is taken, except the compile time-out's, which is held
// across the CLI command and so comes before the cache-server driver's own
// locks.
//
//   Settings s;
//   s.SetBaseHostPort("cdn.example.com:8443");
//   s.IncrQCLReloads();
//   record.Reloads = s.GetQCLReloads();
#pragma once

#include <cstdint>
#include <string>

#include "core/format.h"
#include "core/sync.h"
#include "core/thread_annotations.h"

namespace quorel::agent {

class Settings {
 public:
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The reload id of the last program load; 0 before the first.
  void IncrQCLReloads() EXCLUDES(qclReloadsMutex_);
  int64_t GetQCLReloads() const EXCLUDES(qclReloadsMutex_);
  // Sets the count as a restore from the manifests found it.
  void SetQCLReloads(int64_t n) EXCLUDES(qclReloadsMutex_);

  // The compile time-out of the last deployment, 0 before the first.
  Duration GetCompileTimeout() const EXCLUDES(compileTimeoutMutex_);
  // The lock of the compile time-out, and the value under it, for a caller
  // that changes the value together with the cache server's.
  RWMutex& CompileTimeoutMutex() const RETURN_CAPABILITY(compileTimeoutMutex_) { return compileTimeoutMutex_; }
  Duration CompileTimeoutLocked() const REQUIRES_SHARED(compileTimeoutMutex_) { return compileTimeout_; }
  void SetCompileTimeoutLocked(Duration d) REQUIRES(compileTimeoutMutex_) { compileTimeout_ = d; }

  // host[:port] of base-url.
  void SetBaseHostPort(std::string hostPort) EXCLUDES(baseHostPortMutex_);
  std::string GetBaseHostPort() const EXCLUDES(baseHostPortMutex_);

  // The next statistics report carries the counter descriptions.
  void SetSendStatDescr(bool on) EXCLUDES(sendStatDescrMutex_);
  bool GetSendStatDescr() const EXCLUDES(sendStatDescrMutex_);

 private:
  mutable RWMutex qclReloadsMutex_;
  int64_t qclReloads_ GUARDED_BY(qclReloadsMutex_) = 0;

  mutable RWMutex compileTimeoutMutex_;
  Duration compileTimeout_ GUARDED_BY(compileTimeoutMutex_){};

  mutable RWMutex baseHostPortMutex_;
  std::string baseHostPort_ GUARDED_BY(baseHostPortMutex_);

  mutable RWMutex sendStatDescrMutex_;
  bool sendStatDescr_ GUARDED_BY(sendStatDescrMutex_) = false;
};

}  // namespace quorel::agent
