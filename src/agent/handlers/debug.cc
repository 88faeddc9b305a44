// The debug record on request.
#include <cmath>
#include <shared_mutex>

#include "agent/agent/agent.h"
#include "agent/health/healthcheck.h"
#include "agent/version.h"
#include "args/accessors.h"
#include "args/override.h"
#include "ds/debug.h"
#include "helpers/uptime.h"
#include "log/log.h"
#include "qdebug/qdebug.h"
#include "qnats/helper.h"

namespace quorel::agent {

namespace {

// The one mode that changes the record; other texts, "full" among them, give the whole of it.
constexpr std::string_view kMonitoringMode = "monitoring";

std::string StateText(ds::NodeState s) {
  switch (s) {
    case ds::NodeState::Running: return "Running";
    case ds::NodeState::Failing: return "Failing";
    case ds::NodeState::Down: return "Down";
    case ds::NodeState::ReadOnly: return "ReadOnly";
    case ds::NodeState::Locked: return "Locked";
    default: return "Unknown";
  }
}

// A copy for the debug record: no program sources, certificates by id only.
ds::QCLDeploy DebugCopy(const ds::QCLDeploy& d) {
  // The copy is what gets cleared, so the agent's own deployment keeps its sources.
  ds::QCLDeploy c = d;
  c.MainQCL.Source.clear();
  if (c.Includes)
    for (auto& inc : *c.Includes) inc.Source.clear();
  if (c.Domains)
    for (auto& dom : *c.Domains) {
      // Starting from a fresh certificate also keeps out fields added to the type later, which
      // clearing them one by one would not.
      ds::CertificateTLS only;
      only.ID = dom.Certificate.ID;
      dom.Certificate = std::move(only);
    }
  return c;
}

}  // namespace

// Each lock is held just for its copy and released before the next is taken, so no lock order
// arises here. Fields skipped in monitoring mode keep their defaults.
ds::AgentDebug Agent::GetDebug(std::string_view mode) {
  ds::AgentDebug rec;
  if (auto nc = bus.Connection()) qdebug::ProcessDebug(rec, *nc);

  const bool monitoring = mode == kMonitoringMode;
  {
    // One read lock covers deployments and rootReloads, so in a full record both come from the
    // same moment.
    ReadLock l(deps.depMutex);
    if (!monitoring) {
      std::map<int64_t, ds::QCLDeploy> copies;
      for (const auto& [id, d] : deps.deployments) copies.emplace(id, DebugCopy(d));
      rec.Deployments = std::move(copies);
    }
    rec.RootReloads = deps.rootReloads;
  }
  if (!monitoring) {
    {
      ReadLock l(rootQCLMutex);
      // Unlike the deployments, the root QCL goes out with its source.
      rec.RootQCL = rootQCL;
    }
    rec.StaticTags = args::GetStaticTags();
  }

  rec.Name = args::GetAgentName();
  rec.CorehubUID = identity.GetUID();
  rec.State = StateText(identity.GetState());
  rec.StatCount = reports.StatCount();
  rec.QCLReloads = settings.GetQCLReloads();
  rec.Mbps = ds::TruncateToUint(health.GetUtilization());
  rec.Score = health.ReadScore();

  ds::Debug& d = rec.Debug;
  // Without an uptime source StartedTime stays at its default and Uptime reads "0".
  if (uptime) {
    auto u = uptime->GetUptimeAndStarted();
    d.StartedTime = text::Time::FromSys(u.started);
    d.Uptime = std::to_string(u.uptimeSec);
  } else {
    // (A string, not a literal: gcc 12 inlines the literal's assignment and
    // warns of an overlapping copy that cannot happen.)
    d.Uptime = std::string("0");
  }
  d.Version = std::string(kAgentVersion);
  d.Revision = std::string(BuildRevision());
  d.Configuration = args::GetFlagSettings("agent");
  d.Hostname = hostname;
  return rec;
}

void Agent::Debug(const std::string&, const std::string& reply, std::string mode) {
  log::Debug("%s got request for debug information.", mode);
  ds::AgentDebug rec = GetDebug(mode);
  auto nc = bus.Connection();
  // A missing connection becomes an error value, so both outcomes end in the same helper.
  HandleNatsError(nc ? nc->PublishGzip(reply, rec) : Error::New("nats: connection closed"), {"debug"});
}

}  // namespace quorel::agent
