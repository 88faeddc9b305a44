// Helpers of the restore tests: an agent set up as a restarted process would
// be (same base directory and options, a driver for the given stand-in),
// with a reconciliation pass that loads every restored group as staging does,
// loads the certificates, brings the root program up and writes the
// manifests; and what a stand-in holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/deploy/seams_test.h"
#include "agent/qadm/qadm.h"
#include "agent/qadm/testutil_test.h"
#include "core/path.h"
#include "sim/quoreld/quoreld.h"

namespace quorel::agent::testing {

// Programs (with their status), labels (with their targets), the active
// program and the certificates of a stand-in, sorted.
inline std::vector<std::string> Holdings(const sim::quoreld::Server& srv) {
  const auto s = srv.State();
  std::vector<std::string> out;
  for (const auto& p : s.programs) out.push_back(p.label ? p.name + "->" + p.target : p.name + " " + p.status);
  for (const auto& c : s.certificates) out.push_back("cert " + c.id + " " + c.name);
  std::sort(out.begin(), out.end());
  out.push_back("active " + s.active);
  return out;
}

// b as the agent `like` would be after a restart, driving srv.
inline void RestoredAgent(Agent& b, const Agent& like, const sim::quoreld::Server& srv) {
  b.baseDir = like.baseDir;
  b.commonDir = like.commonDir;
  b.settings.SetBaseHostPort(like.settings.GetBaseHostPort());
  b.identity.SetState(ds::NodeState::Running);
  b.certs.SetBaseHostname(like.certs.BaseHostname());
  const auto [validVersion, confEnabled] = like.certs.ReloadableTLS();
  b.certs.SetReloadableTLSForTest({validVersion, confEnabled});
  b.qadm = std::make_shared<qadm::qAdm>();
  ASSERT_FALSE(b.qadm->Setup(b.baseDir, "127.0.0.1", qadm::testing::kSecret, srv.Port()));
  ASSERT_FALSE(b.qadm->CreateTmpQCL(false));
  b.reconciliation = PassFunc([&b](bool) {
    b.deps.depMutex.AssertHeld();  // the restore runs its pass under the lock
    for (auto& [id, d] : b.deps.deployments) {
      Error e = d.Root ? b.LoadRootDeployment(d) : b.LoadRegularDeployment(d);
      EXPECT_FALSE(e) << e.Text();
    }
    if (Error e = b.resolveTLS(b.deps.deployments, nullptr)) ADD_FAILURE() << e.Text();
    b.GenerateRootQCL(nullptr);
    b.GenerateManifest();
  });
}

}  // namespace quorel::agent::testing
