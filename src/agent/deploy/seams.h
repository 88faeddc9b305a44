// The outside steps of the deployments that a test may stand in for: one
// small interface per step, each held by Agent (reconciliation, rootCheck,
// writeSteps), set once at set-up. None set, the agent's own step runs.
//
//   struct Passes : deploy::Reconciliation {
//     int n = 0;
//     void VerifyDeployments(bool) override { ++n; }
//   };
//   auto passes = std::make_shared<Passes>();
//   agent.reconciliation = passes;
//   agent.LoadManifests();   // the restore counts its pass instead of running it
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "ds/deploy.h"

namespace quorel::agent::deploy {

// The reconciliation pass of the restore at start and of supervision, in
// place of Agent::VerifyDeployments. Called with depMutex held for writing.
class Reconciliation {
 public:
  virtual ~Reconciliation() = default;
  virtual void VerifyDeployments(bool backup) = 0;
};

// The check of an unchanged root program during root generation, in place
// of Agent::VerifyRootQCL. Called with depMutex and rootQCLMutex held for
// writing.
class RootCheck {
 public:
  virtual ~RootCheck() = default;
  virtual Error VerifyRootQCL(const std::vector<ds::LoadedQCL>& list, const ds::FileVersion& root) = 0;
};

// Told after each write of the manifests and of a backup, so that a test
// can stop or kill the agent between two writes. Each does nothing unless
// overridden.
class WriteSteps {
 public:
  virtual ~WriteSteps() = default;
  // A manifest file or the start-up command file was written (its name).
  virtual void ManifestWritten(std::string_view /*file*/) {}
  // A backup wrote one of its parts (the step texts of backup/backup.h).
  virtual void BackupStep(std::string_view /*step*/) {}
};

}  // namespace quorel::agent::deploy
