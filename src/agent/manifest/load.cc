// The restore at start: the state the manifests describe becomes the
// agent's, and one reconciliation pass brings the cache server in line.
#include <stdio.h>

#include <algorithm>
#include <mutex>

#include "agent/agent/agent.h"
#include "agent/manifest/manifest.h"
#include "agent/qadm/internal.h"
#include "args/accessors.h"
#include "core/path.h"
#include "ds/codec.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent {

namespace {

// s without leading and trailing double quotes.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Keeps a manifest that could not be restored beside the new ones, in place
// of an older kept one.
void KeepAside(const std::string& path) {
  const std::string aside = path + std::string(manifest::kCorruptSuffix);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    log::Error("failed to keep unreadable manifest %s as %s: %v", path, aside, PathError("rename", path, errno));
    return;
  }
  log::Error("kept unreadable manifest %s as %s", path, aside);
}

}  // namespace

void Agent::LoadManifests() {
  if (args::GetAgentReadOnly() || !args::GetLoadFromDisk()) return;
  auto at = [this](std::string_view name) { return path::Join(baseDir, name); };
  const std::string rootPath = at(manifest::kRootManifest), depPath = at(manifest::kDepManifest);
  if (!file::Exists(rootPath)) {
    log::Debug("could not find any root manifest.");
    return;
  }
  if (!file::Exists(depPath)) {
    log::Debug("could not find any deployment manifest.");
    return;
  }
  // A manifest that is there but cannot be restored: kept aside, and no
  // discard until the controller has spoken.
  auto lost = [this](const std::string& path) {
    discardHold.store(true);
    KeepAside(path);
  };

  const std::string uidPath = uidFilePath();
  if (file::Exists(uidPath)) {
    if (auto uid = file::ReadFile(uidPath, file::kRegularFile); !uid) {
      log::Warning("failed to read UID file, %s %v", uidPath, uid.error());
    } else {
      log::Debug("Reading UID from disk: %s", *uid);
      setUID(*uid);
    }
  } else {
    log::Debug("could not find any UID file.");
  }

  auto rootText = file::ReadFile(rootPath, file::kRegularFile);
  if (!rootText) {
    log::Error("failed to read root manifest. %v", rootText.error());
    return lost(rootPath);
  }
  ds::FileVersion root;
  if (Error e = ds::FromJSON(*rootText, root)) {
    log::Error("failed to unmarshal root manifest %v", e);
    return lost(rootPath);
  }
  auto depText = file::ReadFile(depPath, file::kRegularFile);
  if (!depText) {
    log::Error("failed to read deployment manifest. %v", depText.error());
    return lost(depPath);
  }
  root.SHA = TrimQuotes(root.SHA);
  std::map<int64_t, ds::QCLDeploy> restored;
  if (Error e = ds::FromJSON(*depText, restored)) {
    log::Error("failed to unmarshal dep manifest %v", e);
    return lost(depPath);
  }
  // With a custom template the programs are named by the templated main
  // file's digest, which the manifest does not hold: without it the pass's
  // root program would find no group loaded and route none.
  for (auto& [id, d] : restored) {
    d.MainQCL.SHA = TrimQuotes(d.MainQCL.SHA);
    if (d.Includes)
      for (auto& inc : *d.Includes) inc.SHA = TrimQuotes(inc.SHA);
    populateEffectiveSHA(d);
  }

  const int64_t restoredRootReloads = root.Version <= 1 ? root.Version : 0;
  int64_t qclReloadID = 0;
  if (!restored.empty()) {
    auto [lo, hi] = std::minmax_element(restored.begin(), restored.end(), [](const auto& a, const auto& b) {
      return a.second.Reloads < b.second.Reloads;
    });
    if (lo->second.Reloads == 1) qclReloadID = hi->second.Reloads;
  }
  {
    std::unique_lock<RWMutex> l(qclReloadsMutex);
    qclReloads = qclReloadID;
  }

  const std::string basePath = at(manifest::kBaseURLManifest);
  if (file::Exists(basePath)) {
    ds::CertificateTLS cert;
    if (auto text = file::ReadFile(basePath, file::kRegularFile); !text) {
      log::Error("failed to read BaseURL certificate %v", text.error());
      KeepAside(basePath);
    } else if (Error e = ds::FromJSON(*text, cert)) {
      log::Error("failed to unmarshal BaseURL certificate %v", e);
      KeepAside(basePath);
    } else {
      {
        std::unique_lock<RWMutex> l(baseTLSMutex);
        baseTLS.certificate = cert;
      }
      log::Debug("loaded baseURL certificate: %s", cert.Name);
    }
  } else {
    log::Info("could not find any BaseURL certificate manifest.");
  }

  WriteLock l(depMutex);
  const size_t count = restored.size();
  deployments = std::move(restored);
  {
    WriteLock r(rootQCLMutex);
    rootQCL = std::move(root);
    log::Debug("Loaded deployments from manifest: %d", count);
    log::Debug("Loaded root QCL from manifest: %s", rootQCL.Name);
  }
  rootReloads = restoredRootReloads;
  log::Debug("Root Reloads ID set to: %d", rootReloads);
  log::Debug("QCL Reloads ID set to: %d", qclReloadID);
  if (verifyDeployments) {
    verifyDeployments(true);
  } else {
    VerifyDeployments(true);
  }
}

}  // namespace quorel::agent
