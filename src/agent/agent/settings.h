// Settings, the single values the configuration and the deployments set
// and several threads read.
//
// It keeps the count of program loads (each load's reload id), the compile
// time-out of the last deployment, the base URL's host[:port] the root
// program routes, and whether the next statistics report carries the
// counter descriptions.
//
// Each value has a read/write lock of its own (a Guarded value, core/sync.h);
// the accessors hold it for the access only. The compile time-out's lock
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
#include <utility>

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
  void IncrQCLReloads() {
    qclReloads_.Update([](int64_t& n) { ++n; });
  }
  int64_t GetQCLReloads() const { return qclReloads_.Get(); }
  // Sets the count as a restore from the manifests found it.
  void SetQCLReloads(int64_t n) { qclReloads_.Set(n); }

  // The compile time-out of the last deployment, 0 before the first.
  Duration GetCompileTimeout() const { return compileTimeout_.Get(); }
  // The lock of the compile time-out, and the value under it, for a caller
  // that changes the value together with the cache server's.
  RWMutex& CompileTimeoutMutex() const RETURN_CAPABILITY(compileTimeout_.Mutex()) { return compileTimeout_.Mutex(); }
  Duration CompileTimeoutLocked() const REQUIRES_SHARED(compileTimeout_.Mutex()) { return compileTimeout_.Locked(); }
  void SetCompileTimeoutLocked(Duration d) REQUIRES(compileTimeout_.Mutex()) { compileTimeout_.SetLocked(d); }

  // host[:port] of base-url.
  void SetBaseHostPort(std::string hostPort) { baseHostPort_.Set(std::move(hostPort)); }
  std::string GetBaseHostPort() const { return baseHostPort_.Get(); }

  // The next statistics report carries the counter descriptions.
  void SetSendStatDescr(bool on) { sendStatDescr_.Set(on); }
  bool GetSendStatDescr() const { return sendStatDescr_.Get(); }

 private:
  Guarded<int64_t> qclReloads_;
  Guarded<Duration> compileTimeout_;
  Guarded<std::string> baseHostPort_;
  Guarded<bool> sendStatDescr_;
};

}  // namespace quorel::agent
