// Writing the manifests and the start-up command file.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "agent/agent/agent.h"
#include "agent/deploy/seams.h"
#include "agent/manifest/manifest.h"
#include "agent/qadm/qadm.h"
#include "agent/qadm/tls.h"
#include "args/accessors.h"
#include "core/path.h"
#include "ds/codec.h"
#include "file/file.h"
#include "log/log.h"

namespace quorel::agent {

namespace {

// One manifest: its file, the digest field of what was last written, the
// texts of its messages and its creation mode.
struct ManifestFile {
  // Relative to the agent's base directory; also the name handed to the write hook.
  std::string_view name;
  // Points at the field in the agent's deps, so a digest set by one call is compared in the next.
  // It changes only after a successful write.
  std::string* digest;
  // Not owned: the text is a local of GenerateManifest and must outlive the write.
  const std::string* text;
  const char* updating;
  const char* failed;
  file::CreateOptions opts;
};

// The records as the manifest keeps them: without trace id and status.
std::map<int64_t, ds::QCLDeploy> ManifestRecords(const std::map<int64_t, ds::QCLDeploy>& deployments) {
  std::map<int64_t, ds::QCLDeploy> records;
  for (const auto& [id, d] : deployments) {
    // The fields are emptied on a copy, so the records in memory keep their trace id and status.
    // The new key comes from the record's own group id, not from the key it was stored under.
    ds::QCLDeploy copy = d;
    copy.TraceID.clear();
    copy.Status.clear();
    records.emplace(copy.QCLGroupID, std::move(copy));
  }
  return records;
}

// Writes each manifest whose text differs from what was last written, or
// that was not there. False at the first that cannot be written.
bool WriteManifests(Agent& a, std::span<const ManifestFile> files, std::span<const bool> existed) {
  for (size_t i = 0; i < files.size(); ++i) {
    const ManifestFile& f = files[i];
    const std::string digest = file::SHABuf(*f.text);
    // An equal digest alone is not enough: a file deleted since the last write has unchanged text
    // but must come back.
    if (digest == *f.digest && existed[i]) continue;
    log::Debug(f.updating);
    if (Error e = file::Create(path::Join(a.baseDir, f.name), *f.text, f.opts)) {
      log::Warning(f.failed, e);
      // The digest stays as it was, so the next call tries this file again. Files written earlier
      // in the loop keep their new digests and are skipped then.
      return false;
    }
    *f.digest = digest;
    // Runs once the file is in place. The kill test ends its child from this hook, between two
    // files.
    if (a.writeSteps) a.writeSteps->ManifestWritten(f.name);
  }
  return true;
}

}  // namespace

// The start-up command file, with the certificate plan of a freshly
// started cache server: nothing loaded, quarantined certificates left out.
static bool WriteCLIFile(Agent& a, std::map<int64_t, ds::QCLDeploy>& records, bool cliExisted)
    REQUIRES(a.deps.depMutex) REQUIRES_SHARED(a.rootQCLMutex) {
  auto at = [&a](std::string_view name) { return path::Join(a.baseDir, name); };
  std::vector<ds::QCLDeploy> list;
  list.reserve(records.size());
  // Empties the caller's records, which must not be read afterwards.
  for (auto& [id, d] : records) list.push_back(std::move(d));
  std::vector<const ds::QCLDeploy*> refs;
  refs.reserve(list.size());
  // These pointers lead into list, so list must not grow or be reassigned while refs is in use.
  for (const ds::QCLDeploy& d : list) refs.push_back(&d);
  auto [plan, planErrors] = a.certs.prepareTLS(a.baseDir, {}, refs, true, a.health.Now());
  if (planErrors && planErrors->HasErrors()) {
    log::Warning("failed to prepare CLI commands: %v", planErrors->Error());
    // The start-up file keeps its old text, while the manifests before it are already written.
    return false;
  }
  const auto [validVersion, tlsEnabled] = a.certs.ReloadableTLS();
  auto text = a.qadm->GenerateCLICmds(a.baseDir, a.commonDir, list, validVersion && tlsEnabled, a.rootQCL, plan);
  // The stored records take the order the file was written in.
  for (auto& [id, d] : a.deps.deployments) qadm::SortDeploymentLists(d);
  if (!text) {
    log::Warning("failed to generate CLI commands %v", text.error());
    return false;
  }
  const std::string digest = file::SHABuf(*text);
  bool differs = !cliExisted;
  if (cliExisted) {
    auto onDisk = file::SHAFile(at(manifest::kCLIFile));
    if (!onDisk) {
      log::Warning("failed to get SHA for file %s %v", manifest::kCLIFile, onDisk.error());
      // A file that cannot be read counts as different and is replaced.
      differs = true;
    } else {
      differs = *onDisk != digest;
    }
  }
  // Both must hold: the digest this process last wrote and the one now on disk. A file edited by
  // hand fails the second check, a freshly started process the first.
  if (digest == a.deps.cliFileSHA && !differs) return true;
  log::Debug("updating current CLI file.");
  if (Error e = file::Create(at(manifest::kCLIFile), *text)) {
    log::Warning("failed to create current CLI file %v", e);
    return false;
  }
  a.deps.cliFileSHA = digest;
  if (a.writeSteps) a.writeSteps->ManifestWritten(manifest::kCLIFile);
  return true;
}

bool Agent::GenerateManifest() {
  if (args::GetAgentReadOnly()) return true;
  log::Debug("Verify manifests");
  if (deps.DiscardsHeld()) {
    log::Warning("keeping the manifests and the start-up file: the restore at start failed and no group operation "
                 "arrived since");
    return false;
  }
  auto at = [this](std::string_view name) { return path::Join(baseDir, name); };
  // Existence is noted before anything is written and passed along as it stood here.
  const bool depExisted = file::Exists(at(manifest::kDepManifest));
  const bool rootExisted = file::Exists(at(manifest::kRootManifest));
  const bool baseExisted = file::Exists(at(manifest::kBaseURLManifest));
  const bool cliExisted = file::Exists(at(manifest::kCLIFile));

  // All three texts are made before the first write, so a record that cannot be encoded leaves
  // every file untouched.
  std::map<int64_t, ds::QCLDeploy> records = ManifestRecords(deps.deployments);
  auto depText = ds::ToJSON(records);
  if (!depText) {
    log::Warning("failed to save marshalled deployments");
    return false;
  }
  const ds::CertificateTLS baseCert = certs.BaseCertificate();

  // Held to the end of the method, because WriteCLIFile reads rootQCL and requires this lock
  // shared.
  ReadLock rootLock(rootQCLMutex);
  auto rootText = ds::ToJSON(rootQCL);
  if (!rootText) {
    log::Warning("failed to save marshalled root qcl");
    return false;
  }
  auto baseText = ds::ToJSON(baseCert);
  if (!baseText) {
    log::Warning("failed to save marshalled baseURLCertificate");
    return false;
  }

  // The order here is the order of writing, which the kill test relies on: killed after one file,
  // only the deployment manifest is new.
  const ManifestFile files[] = {
      {manifest::kDepManifest, &deps.depManifestSHA, &*depText, "updating deployment manifest file.",
       "failed to create dep manifest file %v", file::kSecret},
      {manifest::kRootManifest, &deps.rootManifestSHA, &*rootText, "updating root manifest file.",
       "failed to create root manifest file %v", {}},
      {manifest::kBaseURLManifest, &deps.baseURLCertificateSHA, &*baseText, "updating baseURLCertificate file.",
       "failed to create baseURL certificate file %v", file::kSecret},
  };
  // Matched to files by index, so both arrays must keep the same order and length.
  const bool existed[] = {depExisted, rootExisted, baseExisted};
  // A failed manifest also stops the start-up file, which comes last.
  if (!WriteManifests(*this, files, existed)) return false;
  return WriteCLIFile(*this, records, cliExisted);
}

}  // namespace quorel::agent
