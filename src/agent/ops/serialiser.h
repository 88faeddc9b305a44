// Serialiser, the per-group order of the group operations.
//
// At most one operation of a QCL group runs at a time and at most one waits
// behind it: a newer arrival replaces the waiting one, which is dropped
// without a result. Operations of different groups run side by side and
// meet at the deployment lock. The handlers start each operation on a
// thread of its own, at most kMaxOpThreads at once; the caller (the
// subscription's delivery thread) waits for a free one meanwhile.
//
// State:
//   inFlight_, pendingOps_   under inFlightMu_: groups with a running
//                            operation and the one waiting per group
//   opThreads_               under opThreadsMu_: operation threads that
//                            run; opThreadsDone_ is signalled as each ends
//
// Lock order: inFlightMu_ and opThreadsMu_ are each taken alone, never with
// another lock, and neither is held while an operation runs.
//
//   ops::Serialiser s;
//   s.Start(std::move(record), [&](ds::QCLDeploy r) { s.Run(kind, std::move(r), runOne); });
//   s.WaitThreads();                                 // before shutdown
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/sync.h"
#include "ds/deploy.h"

namespace quorel::agent {

// The kind of a group operation; any other value runs nothing.
enum class pendingKind : int { Deploy = 0, Undeploy = 1, Reload = 2 };

// A group operation waiting for the one of its group that runs.
struct pendingOp {
  pendingKind kind = pendingKind::Deploy;
  ds::QCLDeploy dep;  // as received
};

namespace ops {

// Operation threads that run at once. Every operation waits for the one
// deployment lock, so more threads would add nothing but memory and
// scheduling: a flood of distinct groups held a thread per waiting group.
inline constexpr int64_t kMaxOpThreads = 8;

class Serialiser {
 public:
  // Runs one operation of the record's group.
  using RunFunc = std::function<void(pendingKind kind, ds::QCLDeploy& record)>;

  Serialiser() = default;
  Serialiser(const Serialiser&) = delete;
  Serialiser& operator=(const Serialiser&) = delete;

  // Runs run for the record, then for each operation of its group that
  // queued behind it meanwhile, and returns; while another operation of
  // the group runs, queues the record (replacing a waiting one) and returns
  // at once.
  void Run(pendingKind kind, ds::QCLDeploy record, const RunFunc& run) EXCLUDES(inFlightMu_);
  // Forgets every running and waiting operation (set-up).
  void Clear() EXCLUDES(inFlightMu_);
  // No operation runs.
  bool Idle() EXCLUDES(inFlightMu_);

  // Calls body with the record on a thread of its own; where no thread can
  // be started, on the caller's. While kMaxOpThreads run, waits for one to
  // end first.
  void Start(std::unique_ptr<ds::QCLDeploy> record, std::function<void(ds::QCLDeploy record)> body)
      EXCLUDES(opThreadsMu_);
  // Waits until every thread Start started has ended.
  void WaitThreads() EXCLUDES(opThreadsMu_);
  // The threads that run now.
  int64_t Threads() EXCLUDES(opThreadsMu_);

 private:
  void threadEnded() EXCLUDES(opThreadsMu_);

  Mutex inFlightMu_;
  std::map<int64_t, bool> inFlight_ GUARDED_BY(inFlightMu_);
  std::map<int64_t, pendingOp> pendingOps_ GUARDED_BY(inFlightMu_);

  Mutex opThreadsMu_;
  int64_t opThreads_ GUARDED_BY(opThreadsMu_) = 0;
  std::condition_variable_any opThreadsDone_;
};

}  // namespace ops
}  // namespace quorel::agent
