// Status collection for the heartbeat: the cache server's state, version,
// the static tags, the base-URL certificate's digest and, on read-only or
// locked agents, the loaded programs; sent only after a change.
#include <mutex>
#include <shared_mutex>

#include "agent/agent/agent.h"
#include "agent/qadm/qadm.h"
#include "args/accessors.h"
#include "ds/codec.h"
#include "log/log.h"

namespace quorel::agent {

namespace {

// A rendering of a whole list, every field of every entry in order; only
// compared, never sent.
template <class T>
std::string ListHash(const T& list) {
  auto json = ds::ToJSON(list);
  return json ? std::move(*json) : std::string();
}

}  // namespace

bool Agent::collectStatus() {
  if (!identity.GetCorehubVerified()) return true;
  // A CLI command would wait behind the compile: try again next beat, and
  // a forced collection stays pending.
  if ((qadm && qadm->IsDeploying()) || deps.opsWaitingForDepMutex.load() > 0) {
    log::Debug("Currently deploying, skipping status collection.");
    return false;
  }

  report::statusSnapshot s;
  s.QuorelState = "unknown";
  s.StaticTags = args::GetStaticTags();

  std::optional<TryGuard> guard;
  if (qadm && qadm->IsConnected()) {
    auto [version, verr] = qadm->QuorelVersion();
    s.QuorelVersion = verr ? reports.LastCollected().QuorelVersion : std::move(version);
    s.QuorelState = qadm->QuorelState();
    if (args::GetAgentReadOnly() || identity.GetState() == ds::NodeState::Locked) {
      qadm::QCLListResult list = qadm->QCLList();
      if (list.Err) {
        log::Error("failed to get QCLs: %v", list.Err);
      } else {
        s.LoadedQCLs = std::move(list.QCLs);
      }
    } else {
      guard.emplace(reports.CollectingStatus());
      if (!*guard) return true;
    }
    s.BaseURLCertificateSHA = certs.BaseCertificateSHA();
  }

  s.loadedQCLsHash = ListHash(s.LoadedQCLs);
  s.staticTagsHash = ListHash(s.StaticTags);

  if (!reports.StatusChanged(s)) {
    log::Debug("Status collection skipped, no changes detected.");
    return true;
  }
  reports.StatusCollected(std::move(s));
  return true;
}

}  // namespace quorel::agent
