// The custom template at start, the digest it gives a group's main file,
// and its watching job: a changed template that passed its check is
// applied to every group's main file and every group is reloaded through
// the per-group serialiser.
#include "agent/agent/agent.h"
#include "agent/customtemplate/customtemplate.h"
#include "agent/deploy/deploy.h"
#include "agent/qadm/qadm.h"
#include "args/accessors.h"
#include "file/file.h"
#include "helpers/ticker.h"
#include "log/log.h"

namespace quorel::agent {

std::pair<std::string, bool> Agent::EffectiveSHA(std::string_view source, std::string_view fallback) {
  if (!customQCLTemplate) return {std::string(fallback), false};
  ds::FileVersion f;
  f.Source = std::string(source);
  auto bytes = deploy::UnpackSource(f);
  if (!bytes) return {std::string(fallback), false};
  auto templated = customQCLTemplate->TemplateToQCL(*bytes);
  if (!templated) return {std::string(fallback), false};
  return {file::SHABuf(*templated), true};
}

void Agent::populateEffectiveSHA(ds::QCLDeploy& record) {
  auto [sha, ok] = EffectiveSHA(record.MainQCL.Source, record.MainQCL.SHA);
  if (ok) record.SetMainEffectiveSHA(std::move(sha));
}

void Agent::StartCustomQCLTemplate() {
  const std::string path = args::GetAgentCustomQCLTemplatePath();
  if (path.empty()) return;
  log::Info("Custom QCL template injection enabled, loading template from %s", path);
  auto t = std::make_shared<customtemplate::customQCLTemplate>(path);
  if (auto loaded = t->Load(); !loaded) {
    log::Error("failed to load custom QCL template (%s), %v", path, loaded.error());
  }
  customQCLTemplate = t;
  if (customQCLTicker) customQCLTicker->Stop();
  customQCLTicker =
      helpers::NewTicker([this] { checkAndReloadCustomQCLTemplate(); }, customtemplate::kCheckPeriod);
  customQCLTicker->Start();
}

void Agent::checkAndReloadCustomQCLTemplate() {
  auto t = std::dynamic_pointer_cast<customtemplate::customQCLTemplate>(customQCLTemplate);
  if (!t) return;
  const std::map<std::string, std::string> params = qadm ? qadm->GetQTCParams() : std::map<std::string, std::string>{};
  if (!t->checkAndReload(baseDir, commonDir, params, settings.GetCompileTimeout())) return;
  log::Info("custom QCL template changed, reloading existing QCLs with new template");

  std::vector<ds::QCLDeploy> copies;
  {
    WriteLock l(deps.depMutex);
    for (auto& [id, d] : deps.deployments) {
      d.SetMainEffectiveSHA("");
      copies.push_back(d);
    }
  }
  for (ds::QCLDeploy& d : copies) {
    log::Info("Reloading QG (new template): %v\n", d.QCLGroupID);
    {
      WriteLock l(deps.depMutex);
      auto it = deps.deployments.find(d.QCLGroupID);
      if (it != deps.deployments.end()) {
        VerifyFilesOnDisk(deploy::GroupDir(baseDir, d.QCLGroupID), it->second);
        // The stored record names its program by the new digest, whichever
        // way the reload reaches it.
        populateEffectiveSHA(it->second);
        d.SetMainEffectiveSHA(it->second.effectiveMainSHA);
      }
    }
    runQGOp(pendingKind::Reload, std::move(d));
  }
}

}  // namespace quorel::agent
