// The per-group serialiser and the bounded operation threads.
#include "agent/ops/serialiser.h"

#include <openssl/crypto.h>

#include <system_error>
#include <thread>
#include <utility>

#include "log/log.h"

namespace quorel::agent::ops {

void Serialiser::Run(pendingKind kind, ds::QCLDeploy record, const RunFunc& run) {
  const int64_t group = record.QCLGroupID;
  {
    MutexLock l(inFlightMu_);
    if (inFlight_.contains(group)) {
      // Replaces the waiting one, which is dropped without a result.
      pendingOps_[group] = pendingOp{kind, std::move(record)};
      return;
    }
    inFlight_[group] = true;
  }
  for (;;) {
    run(kind, record);
    MutexLock l(inFlightMu_);
    auto it = pendingOps_.find(group);
    if (it == pendingOps_.end()) {
      inFlight_.erase(group);
      return;
    }
    kind = it->second.kind;
    record = std::move(it->second.dep);
    pendingOps_.erase(it);
  }
}

void Serialiser::Clear() {
  MutexLock l(inFlightMu_);
  inFlight_.clear();
  pendingOps_.clear();
}

bool Serialiser::Idle() {
  MutexLock l(inFlightMu_);
  return inFlight_.empty();
}

void Serialiser::threadEnded() {
  MutexLock l(opThreadsMu_);
  --opThreads_;
  opThreadsDone_.notify_all();
}

// The threads that wait for the deployment lock keep the burst's passes
// skipped; the caller is not counted with them, as only a holder of the
// lock may lower that count (see ops::Reconcile).
void Serialiser::Start(std::unique_ptr<ds::QCLDeploy> record, std::function<void(ds::QCLDeploy record)> body) {
  if (!record) return;
  {
    MutexLock l(opThreadsMu_);
    opThreadsDone_.wait(l, [this] {
      opThreadsMu_.AssertHeld();
      return opThreads_ < kMaxOpThreads;
    });
    ++opThreads_;
  }
  std::shared_ptr<ds::QCLDeploy> rec(std::move(record));
  try {
    std::thread([this, body, rec] {
      body(std::move(*rec));
      // What OpenSSL keeps for this thread (its error queue above all) goes
      // now, not when the thread's keys are destroyed after it has counted
      // itself out: a process that ends once WaitThreads returns runs the
      // library's exit clean-up, which deletes those keys, and a thread
      // still ending then would leave its state behind for good.
      OPENSSL_thread_stop();
      threadEnded();
    }).detach();
  } catch (const std::system_error& e) {
    log::Error("%s failed to start a thread for the group operation, running it here: %s", rec->TraceID, e.what());
    body(std::move(*rec));
    threadEnded();
  }
}

void Serialiser::WaitThreads() {
  MutexLock l(opThreadsMu_);
  opThreadsDone_.wait(l, [this] {
    opThreadsMu_.AssertHeld();
    return opThreads_ == 0;
  });
}

int64_t Serialiser::Threads() {
  MutexLock l(opThreadsMu_);
  return opThreads_;
}

}  // namespace quorel::agent::ops
