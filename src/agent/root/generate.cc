// Generation, load and replacement of the root routing program.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "agent/agent/agent.h"
#include "agent/deploy/check.h"
#include "agent/deploy/seams.h"
#include "agent/deploy/loaded.h"
#include "agent/naming.h"
#include "agent/qadm/internal.h"
#include "agent/qadm/qadm.h"
#include "agent/root/root.h"
#include "args/accessors.h"
#include "core/path.h"
#include "core/textform.h"
#include "file/file.h"
#include "helpers/validate.h"
#include "log/log.h"
#include "template/template.h"

namespace quorel::agent {

namespace {

constexpr std::string_view kRoutingFailed = "failed to add domain routing.";

// The operator's template when option root-qcl names an existing file and it
// parses; else the built-in one.
Result<tmpl::Template> RootTemplate() {
  const std::string custom = args::GetAgentRootQCL();
  if (!custom.empty() && file::Exists(custom)) {
    auto text = file::ReadFile(custom);
    Result<tmpl::Template> t = text ? tmpl::Template::Parse(root::kTemplateName, *text) : Fail(text.error());
    if (t) return t;
    log::Error("tried to load custom root template but failed, using default %v", t.error());
  }
  return tmpl::Template::Parse(root::kTemplateName, root::RootQCLTemplate());
}


// What the template reads besides the routes.
root::RootData BaseRootData(const std::string& baseDir, const std::string& baseHostPort) {
  root::RootData data;
  data.AcmeDir = path::Join(baseDir, qadm::kAcmeDir);
  data.BaseHost = text::ToLowerASCII(baseHostPort);
  data.BaseHostNoPort = root::HostNoPort(data.BaseHost);
  data.AgentName = args::GetAgentName();
  data.DomainStats = args::GetAgentDomainStats();
  return data;
}

// The programs the cache server has loaded: given, else asked for (into
// queried). Null when the cache server cannot tell.
const std::vector<ds::LoadedQCL>* LoadedQCLs(qadm::qAdm* q, const std::vector<ds::LoadedQCL>* given,
                                             std::vector<ds::LoadedQCL>& queried) {
  if (given) return given;
  auto r = q->QCLList();
  if (r.Err) {
    log::Error("failed to get loaded QCLs %v", r.Err);
    return nullptr;
  }
  queried = std::move(r.QCLs);
  return &queried;
}

// The group's domains, highest id first, as routes to its label.
void AddDomainRoutes(root::RootData& data, int64_t id, ds::QCLDeploy& d, const std::string& label) {
  std::stable_sort(d.Domains->begin(), d.Domains->end(),
                   [](const ds::Domain& x, const ds::Domain& y) { return x.ID > y.ID; });
  for (const auto& dom : *d.Domains) {
    if (helpers::IsWildcardFQDN(dom.FQDN)) {
      root::WildcardRoute w;
      w.Label = label;
      w.Suffix = text::ToLowerASCII(std::string_view(dom.FQDN).substr(2));
      w.SuffixRegex = "^[^.]+\\." + root::QuoteMeta(w.Suffix) + "$";
      w.QCLGroupID = id;
      w.QCLGroupName = d.QCLGroupName;
      w.DomainID = dom.ID;
      data.WildcardRoutes.push_back(std::move(w));
    } else {
      data.Routes.push_back({label, text::ToLowerASCII(dom.FQDN), id, d.QCLGroupName, dom.ID});
    }
  }
}

// The routes of every group whose programs are loaded; the groups whose
// routes cannot be added go into failed. False, with the routes unfinished,
// when a group is itself the root program.
bool AddRoutes(root::RootData& data, std::map<int64_t, ds::QCLDeploy>& deployments, const deploy::LoadedSplit& split,
               std::vector<int64_t>& failed) {
  // The map iterates in ascending group id.
  for (auto& [id, d] : deployments) {
    if (d.Root) return false;
    auto label = LabelName(d);
    if (!label) {
      log::Error("failed to get label name for qg %d", id);
      failed.push_back(id);
      continue;
    }
    // Checked at intake too; a record that slipped through must not break
    // the program that serves every group.
    if (Error e = deploy::CheckDeployTexts(d)) {
      log::Error("failed to add routes of qg %d to root.qcl: %v", id, e);
      failed.push_back(id);
      continue;
    }
    auto [labelEntry, program] = deploy::LabelAndQCL(nullptr, d, split);
    if (!labelEntry || !program) {
      log::Debug("skipping QCLGroup in root.qcl (not yet loaded): %d for root.qcl, QCL: %v Label: %v", id,
                 program ? program->Name : std::string("<nil>"), labelEntry ? labelEntry->Name : std::string("<nil>"));
      continue;
    }
    if (!d.Domains) continue;
    AddDomainRoutes(data, id, d, *label);
  }
  return true;
}

// Longer wildcard suffixes first; each group's namespace once, exact
// routes' groups before wildcard ones'.
void OrderRoutes(root::RootData& data) {
  std::stable_sort(data.WildcardRoutes.begin(), data.WildcardRoutes.end(),
                   [](const root::WildcardRoute& x, const root::WildcardRoute& y) {
                     return x.Suffix.size() > y.Suffix.size();
                   });
  std::set<int64_t> seen;
  for (const auto& r : data.Routes)
    if (seen.insert(r.QCLGroupID).second) data.Namespaces.push_back(r.QCLGroupID);
  for (const auto& r : data.WildcardRoutes)
    if (seen.insert(r.QCLGroupID).second) data.Namespaces.push_back(r.QCLGroupID);
}

void MarkRoutingFailed(std::map<int64_t, ds::QCLDeploy>& deployments, const std::vector<int64_t>& failed) {
  for (int64_t id : failed) {
    auto& d = deployments[id];
    d.Deployed = false;
    d.Error = std::string(kRoutingFailed);
  }
}

Result<std::string> RenderRoot(const root::RootData& data) {
  auto tmpl = RootTemplate();
  if (!tmpl) return Fail(tmpl.error());
  return tmpl->Execute(root::RootDataValue(data));
}

}  // namespace

// The base directory without a group: the default program is made active,
// the generated program discarded and its file removed.
static bool RootWithoutGroups(Agent& a) REQUIRES(a.deps.depMutex, a.rootQCLMutex) {
  if (a.deps.DiscardsHeld()) {
    // No group after a restore that failed does not mean none is deployed.
    log::Warning("keeping the running root program: the restore at start failed and no group operation arrived since");
    return false;
  }
  if (a.qadm) {
    if (Error e = a.qadm->DeployTempQCL(a.commonDir)) log::Warning("%v", e);
  }
  if (!a.rootQCL.SHA.empty()) {
    if (auto name = RootQCLName(a.rootQCL); name && a.qadm) {
      if (Error e = a.qadm->Discard(*name)) log::Warning("%v", e);
    }
  }
  a.rootQCL = ds::FileVersion{};
  const std::string path = path::Join(a.baseDir, root::kRootQCLFile);
  if (file::Exists(path)) {
    if (Error e = file::RemoveFile(a.baseDir, root::kRootQCLFile)) {
      log::Error("failed to remove root QCL %s %v", path, e);
    }
  }
  a.identity.SetRootFailing(false);
  a.updateDeployedDomains();
  return false;
}

enum class RootLoad { NotWritten, Failed, Loaded };

// Writes the root program's file and loads it; once loaded, the program it
// replaces is discarded.
static RootLoad WriteAndLoadRoot(Agent& a, const ds::FileVersion& previous) REQUIRES(a.rootQCLMutex) {
  const std::string rootPath = path::Join(a.baseDir, root::kRootQCLFile);
  if (Error e = file::Create(rootPath, a.rootQCL.Source)) {
    log::Error("failed to create root.qcl on disk, %v", e);
    return RootLoad::NotWritten;
  }
  if (Error e = a.qadm->LoadRootQCL(a.commonDir, rootPath, a.rootQCL.Name, a.settings.GetCompileTimeout())) {
    log::Error("failed to load new root qcl, %v", e);
    return RootLoad::Failed;
  }
  if (!previous.Name.empty() && previous.Name != a.rootQCL.Name) {
    if (Error e = a.qadm->Discard(previous.Name)) {
      log::Error("failed to discard old root qcl %s %v", previous.Name, e);
    }
  }
  return RootLoad::Loaded;
}

// The rendered program replaces the running one when its text, its include
// or the loaded programs changed; the file is written and the program
// loaded, the one it replaces discarded. True when a new program is loaded.
static bool LoadRootWhenChanged(Agent& a, std::string source) REQUIRES(a.deps.depMutex, a.rootQCLMutex) {
  // The record changes only as a whole, once the new program has its name.
  const ds::FileVersion previous = a.rootQCL;
  ds::FileVersion next = a.rootQCL;
  next.Source = std::move(source);
  next.SHA = file::SHABuf(next.Source);

  auto list = a.qadm->QCLList();
  if (list.Err) {
    log::Error("failed to get QCLs: %v", list.Err);
    a.identity.SetRootFailing(true);
    return false;
  }
  const bool shaChanged = previous.SHA != next.SHA;
  Error verifyError;
  if (!shaChanged) {
    verifyError = a.rootCheck ? a.rootCheck->VerifyRootQCL(list.QCLs, a.rootQCL) : a.VerifyRootQCL(list.QCLs, a.rootQCL);
  }
  const bool includeChanged = a.reports.HealthCheckIncludeDirty();
  if (!shaChanged && !includeChanged && !verifyError) {
    a.identity.SetRootFailing(false);
    a.settings.SetSendStatDescr(true);
    a.updateDeployedDomains();
    return false;
  }

  // A changed include takes a new version too: loading the same name again
  // is refused as "already loaded" and would never compile the new include.
  if (shaChanged || includeChanged) {
    if (shaChanged) log::Debug("new SHA for root qcl, was: %s now: %s", previous.SHA, next.SHA);
    const int64_t version = a.deps.rootReloads + 1;
    next.Version = version;
    auto name = RootQCLName(next);
    if (!name) {
      log::Error("failed to retrieve name for root QCL %v", name.error());
      a.identity.SetRootFailing(true);
      return false;
    }
    next.Name = *name;
    a.deps.rootReloads = version;
  }
  a.rootQCL = next;
  a.reports.HealthCheckIncludeLoaded();

  const RootLoad loaded = WriteAndLoadRoot(a, previous);
  if (loaded == RootLoad::Failed) {
    a.identity.ChangeState(StateChange::RootLoadFailed, ds::NodeState::Failing);
    a.identity.SetRootFailing(true);
    return false;
  }
  a.identity.SetRootFailing(false);
  a.settings.SetSendStatDescr(true);
  a.updateDeployedDomains();
  return loaded == RootLoad::Loaded;
}

bool Agent::GenerateRootQCL(const std::vector<ds::LoadedQCL>* given) {
  if (args::GetAgentReadOnly()) return false;
  if (deps.opsWaitingForDepMutex.load() > 0) {
    log::Debug("More changes incoming, waiting to reload root QCL.");
    return false;
  }
  WriteLock rootLock(rootQCLMutex);
  if (deps.deployments.empty()) return RootWithoutGroups(*this);

  root::RootData data = BaseRootData(baseDir, settings.GetBaseHostPort());
  std::vector<ds::LoadedQCL> queried;
  given = LoadedQCLs(qadm.get(), given, queried);
  if (!given) return false;
  const deploy::LoadedSplit split = deploy::SplitLoaded(*given);
  std::vector<int64_t> failed;
  if (!AddRoutes(data, deps.deployments, split, failed)) {
    identity.SetRootFailing(false);
    updateDeployedDomains();
    return false;
  }
  OrderRoutes(data);
  MarkRoutingFailed(deps.deployments, failed);

  Result<std::string> text = RenderRoot(data);
  if (!text) {
    log::Error("failed to generate root qcl from template %v", text.error());
    identity.SetRootFailing(true);
    return false;
  }
  return LoadRootWhenChanged(*this, std::move(*text));
}

}  // namespace quorel::agent
