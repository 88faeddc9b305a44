// Stand-ins of the deployments' outside steps (deploy/seams.h) that call a
// test's lambda.
//
//   int passes = 0;
//   a.reconciliation = testing::PassFunc([&](bool) { ++passes; });
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "agent/deploy/seams.h"

namespace quorel::agent::testing {

inline std::shared_ptr<deploy::Reconciliation> PassFunc(std::function<void(bool backup)> f) {
  struct Pass : deploy::Reconciliation {
    std::function<void(bool)> f;
    void VerifyDeployments(bool backup) override { f(backup); }
  };
  auto p = std::make_shared<Pass>();
  p->f = std::move(f);
  return p;
}

// manifest and backup may be empty: that step is not watched.
inline std::shared_ptr<deploy::WriteSteps> StepFuncs(std::function<void(std::string_view file)> manifest,
                                                     std::function<void(std::string_view step)> backup) {
  struct Steps : deploy::WriteSteps {
    std::function<void(std::string_view)> manifest, backup;
    void ManifestWritten(std::string_view file) override {
      if (manifest) manifest(file);
    }
    void BackupStep(std::string_view step) override {
      if (backup) backup(step);
    }
  };
  auto s = std::make_shared<Steps>();
  s->manifest = std::move(manifest);
  s->backup = std::move(backup);
  return s;
}

}  // namespace quorel::agent::testing
