// The restore at start: the state the manifests describe becomes the
// agent's, and one reconciliation pass brings the cache server in line.
#include <stdio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "agent/agent/agent.h"
#include "agent/deploy/seams.h"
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

// The UID stored beside the manifests, when there is one.
void RestoreUID(Agent& a) {
  const std::string uidPath = UIDFilePath(a.baseDir);
  if (file::Exists(uidPath)) {
    if (auto uid = file::ReadFile(uidPath, file::kOwnFile); !uid) {
      log::Warning("failed to read UID file, %s %v", uidPath, uid.error());
    } else {
      log::Debug("Reading UID from disk: %s", *uid);
      a.setUID(*uid);
    }
  } else {
    log::Debug("could not find any UID file.");
  }
}

std::optional<ds::FileVersion> ReadRootManifest(const std::string& path) {
  auto text = file::ReadFile(path, file::kOwnFile);
  if (!text) {
    log::Error("failed to read root manifest. %v", text.error());
    return std::nullopt;
  }
  ds::FileVersion root;
  if (Error e = ds::FromJSON(*text, root)) {
    log::Error("failed to unmarshal root manifest %v", e);
    return std::nullopt;
  }
  root.SHA = TrimQuotes(root.SHA);
  return root;
}

std::optional<std::map<int64_t, ds::QCLDeploy>> ReadDepManifest(const std::string& path) {
  auto text = file::ReadFile(path, file::kOwnFile);
  if (!text) {
    log::Error("failed to read deployment manifest. %v", text.error());
    return std::nullopt;
  }
  std::map<int64_t, ds::QCLDeploy> restored;
  if (Error e = ds::FromJSON(*text, restored)) {
    log::Error("failed to unmarshal dep manifest %v", e);
    return std::nullopt;
  }
  return restored;
}

// With a custom template the programs are named by the templated main
// file's digest, which the manifest does not hold: without it the pass's
// root program would find no group loaded and route none.
void CleanRestored(Agent& a, std::map<int64_t, ds::QCLDeploy>& restored) {
  for (auto& [id, d] : restored) {
    d.MainQCL.SHA = TrimQuotes(d.MainQCL.SHA);
    if (d.Includes)
      for (auto& inc : *d.Includes) inc.SHA = TrimQuotes(inc.SHA);
    a.populateEffectiveSHA(d);
  }
}

// The program reload count the restored groups continue from: the highest,
// when the lowest is 1; else 0.
int64_t RestoredQCLReloads(const std::map<int64_t, ds::QCLDeploy>& restored) {
  int64_t qclReloadID = 0;
  if (!restored.empty()) {
    auto [lo, hi] = std::minmax_element(restored.begin(), restored.end(), [](const auto& a, const auto& b) {
      return a.second.Reloads < b.second.Reloads;
    });
    if (lo->second.Reloads == 1) qclReloadID = hi->second.Reloads;
  }
  return qclReloadID;
}

void RestoreBaseCertificate(Agent& a, const std::string& basePath) {
  if (file::Exists(basePath)) {
    ds::CertificateTLS cert;
    if (auto text = file::ReadFile(basePath, file::kOwnFile); !text) {
      log::Error("failed to read BaseURL certificate %v", text.error());
      KeepAside(basePath);
    } else if (Error e = ds::FromJSON(*text, cert)) {
      log::Error("failed to unmarshal BaseURL certificate %v", e);
      KeepAside(basePath);
    } else {
      a.certs.SetBaseCertificate(cert);
      log::Debug("loaded baseURL certificate: %s", cert.Name);
    }
  } else {
    log::Info("could not find any BaseURL certificate manifest.");
  }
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
    deps.HoldDiscards();
    KeepAside(path);
  };

  RestoreUID(*this);
  std::optional<ds::FileVersion> root = ReadRootManifest(rootPath);
  if (!root) return lost(rootPath);
  std::optional<std::map<int64_t, ds::QCLDeploy>> restored = ReadDepManifest(depPath);
  if (!restored) return lost(depPath);
  CleanRestored(*this, *restored);

  const int64_t restoredRootReloads = root->Version <= 1 ? root->Version : 0;
  const int64_t qclReloadID = RestoredQCLReloads(*restored);
  settings.SetQCLReloads(qclReloadID);
  RestoreBaseCertificate(*this, at(manifest::kBaseURLManifest));

  WriteLock l(deps.depMutex);
  const size_t count = restored->size();
  deps.deployments = std::move(*restored);
  {
    WriteLock r(rootQCLMutex);
    rootQCL = std::move(*root);
    log::Debug("Loaded deployments from manifest: %d", count);
    log::Debug("Loaded root QCL from manifest: %s", rootQCL.Name);
  }
  deps.rootReloads = restoredRootReloads;
  log::Debug("Root Reloads ID set to: %d", deps.rootReloads);
  log::Debug("QCL Reloads ID set to: %d", qclReloadID);
  if (reconciliation) {
    reconciliation->VerifyDeployments(true);
  } else {
    VerifyDeployments(true);
  }
}

}  // namespace quorel::agent
