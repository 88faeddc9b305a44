// The controller's configuration pushes and the reload that applies the
// options.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/config/config.h"
#include "agent/deploy/deploy.h"
#include "agent/health/healthcheck.h"
#include "agent/qadm/qadm.h"
#include "args/accessors.h"
#include "args/override.h"
#include "args/registry.h"
#include "core/path.h"
#include "ds/request.h"
#include "file/file.h"
#include "helpers/ticker.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "quorelstat/quorelstat.h"
#include "tokens/tokens.h"

namespace quorel::agent {
namespace {

constexpr Duration kMaintenanceRate = std::chrono::seconds(1);

void stopTicker(const std::shared_ptr<helpers::Ticker>& t) {
  if (t) t->Stop();
}

void resetTicker(const std::shared_ptr<helpers::Ticker>& t, Duration period) {
  if (t) t->ResetTickRate(period);
}

}  // namespace

void Agent::Configure(const std::string&, const std::string& reply, std::vector<ds::Config> records) {
  auto answer = [&](const ds::ConfigResp& resp) {
    auto conn = bus.Connection();
    if (!conn) return;
    HandleNatsError(conn->Publish(reply, resp), {});
  };
  ds::ConfigResp resp;
  if (identity.GetState() == ds::NodeState::Locked) {
    log::Warning("Agent is LOCKED, will not apply configuration from corehub.");
    resp.ErrorMsg = "agent is locked";
    answer(resp);
    return;
  }
  const std::string path = path::Join(baseDir, args::kOverrideFile);
  if (Error e = args::WriteOverrideConfig("agent", path, records)) {
    resp.ErrorMsg = Sprintf("write new configuration failed, %v", e);
    answer(resp);
    return;
  }
  // The stored records that the start refused are gone from the file. An
  // option this push names has its value from the push now; the others
  // keep their errors for this reply, the first that the controller gets.
  auto clearRefused = [&](bool named) {
    std::erase_if(overridesRefusedAtStart, [&](const std::string& name) {
      const bool inPush = std::any_of(records.begin(), records.end(), [&](const ds::Config& c) { return c.Flag == name; });
      if (named && !inPush) return false;
      if (args::Arg* a = args::Registry::Get().getArgForName("agent", name)) a->setErr("");
      return true;
    });
  };
  clearRefused(true);
  auto [count, err] = args::LoadOverrideConfig("agent", path);
  if (err) {
    resp.ErrorMsg = Sprintf("load new configuration failed, %v", err);
    answer(resp);
    return;
  }
  Error reloadErr;
  if (count >= 1) reloadErr = ReloadConfiguration();
  resp.Configs = args::GetCurrent("agent");
  clearRefused(false);
  identity.SetNeedConfigSync(false);
  reports.ConfigurationChanged();
  // A token the agent could not move to is the controller's to know: the
  // agent still answers, and signs, under its previous identity.
  if (reloadErr) resp.ErrorMsg = Sprintf("nats subscribe failed: %v", reloadErr);
  answer(resp);
}

void Agent::refuseStoredOverrides(const std::vector<args::RefusedOverride>& refused) {
  for (const args::RefusedOverride& r : refused) {
    const ds::Config& c = r.record;
    args::Arg* a = args::Registry::Get().getArgForName("agent", c.Flag);
    // The value of a hidden option stays out of the log.
    const std::string value = a && a->hideValue ? "[hidden]" : c.Override;
    if (!a) {
      log::Error("not applying the stored override of %s to %q, %v", c.Flag, value, r.err);
      continue;
    }
    log::Error("not applying the stored override of %s to %q, %v; it stays %s", c.Flag, value, r.err,
               args::ReportedValue(*a, a->getVal()));
    a->setErr(r.err.Text());
    overridesRefusedAtStart.push_back(a->Name);
  }
}

Error Agent::ReloadConfiguration() {
  log::Info("Reloading configuration.");
  deploy::applySecureCreatePerms();
  log::SetLogLevel(log::GetLogLevelID(args::GetLog()));
  log::SetLogTimestamp(args::GetLogTimestamp());

  // The private token: the agent's identity on the bus and its signing key.
  // Each problem is the option's error in turn (the last one stays); all
  // of them are kept for the log line of a start without a usable token.
  std::vector<Error> tokenErrs;
  auto tokenError = [&](std::string text) {
    tokenErrs.push_back(Error::New(text));
    args::SetPrivateTokenError(std::move(text));
  };
  args::SetPrivateTokenError("");
  std::string token = args::GetPrivateToken();
  const bool tokenSet = !token.empty();
  if (!tokenSet) {
    auto fresh = tokens::NewUID(0, tokens::TokenType::System);
    if (!fresh) {
      tokenError(Sprintf("failed to generate token for agent, %v", fresh.error()));
    } else {
      token = std::move(*fresh);
    }
  }
  uint64_t id = 0;
  tokens::TokenType type = tokens::TokenType::Unknown;
  std::vector<uint8_t> key;
  auto uid = tokens::DecodeUID(token);
  if (!uid) {
    tokenError(Sprintf("invalid token, %v", uid.error()));
  } else {
    id = uid->ID;
    type = uid->Type;
    const std::string_view seed = uid->PrivateKey.Seed();
    key.assign(seed.begin(), seed.end());
  }
  if (tokenSet && type != tokens::TokenType::Private) {
    tokenError(Sprintf("Private-token was a %q token, must be a %q token", type, tokens::TokenType::Private));
  }
  if (key.empty()) tokenError("privateKey for private-token cannot be nil");
  // An agent without a key could sign nothing: no heartbeat would ever
  // leave it, and the controller would take it for dead. Where there is no
  // key to keep (at start: a bad token on the command line or in the
  // override file), it starts as a system agent with a fresh token, as for
  // an empty option; the option keeps its error, so the controller sees it
  // in the reported settings.
  const std::shared_ptr<const SigningToken> current = identity.Token();
  if (key.empty() && current->seed.empty()) {
    log::Error("%v; starting with a fresh system token", JoinErrors(tokenErrs));
    if (auto fresh = tokens::NewUID(0, tokens::TokenType::System); !fresh) {
      log::Error("failed to generate token for agent, %v", fresh.error());
    } else if (auto sys = tokens::DecodeUID(*fresh); sys) {
      id = sys->ID;
      const std::string_view seed = sys->PrivateKey.Seed();
      key.assign(seed.begin(), seed.end());
    }
  }

  Error subscribeErr;
  // A token that gave no key changes nothing: the agent keeps signing and
  // answering under the identity it has.
  if (!key.empty() && (id != current->id || current->seed.empty())) {
    stopTicker(hbTicker);
    stopTicker(verifyTicker);
    stopTicker(statTicker);
    stopTicker(maintenanceTicker);
    subscribeErr = changeToken(std::move(key), id);
    if (subscribeErr) {
      log::Error("nats subscribe failed: %v", subscribeErr);
    } else if (id == 0) {
      log::Info("Starting with private token ID: 0 (system agent)");
    } else {
      log::Info("Starting with private token ID: %d (private agent)", id);
    }
    // Started again only when it ran before.
    resetTicker(maintenanceTicker, kMaintenanceRate);
  }

  // The statistics filter.
  std::vector<std::string> filter;
  if (auto keys = config::ParseStatsFilter(args::GetAgentStatsFilter()); !keys) {
    args::SetAgentStatsFilterError(Sprintf("failed to parse accounting statistics keys, %v", keys.error()));
  } else {
    args::SetAgentStatsFilterError("");
    filter = std::move(*keys);
  }
  const bool domainStats = args::GetAgentDomainStats();
  if (quorelstat::FiltersChanged(domainStats, filter)) {
    quorelstat::Init();
    quorelstat::AddFilters(domainStats, filter);
    if (qadm && qadm->IsConnected()) {
      WriteLock l(deps.depMutex);
      GenerateRootQCL(nullptr);
    }
  }

  // Interfaces counted for utilisation, and their maxima.
  health.SetNicRegexp(config::getNicRegexp());
  health.ReloadNicMaxMbps();

  // The base URL's host and port.
  args::SetAgentBaseURLError("");
  if (const std::string base = args::GetAgentBaseURL(); !base.empty()) {
    if (auto hp = config::BaseHostPort(base); !hp) {
      args::SetAgentBaseURLError(Sprintf("not a valid BaseURL, %v", hp.error()));
    } else {
      settings.SetBaseHostPort(std::move(*hp));
    }
  }

  resetTicker(hbTicker, args::GetHbRate());
  resetTicker(verifyTicker, args::GetStatusRate());
  resetTicker(statTicker, args::GetStatsInterval());

  if (args::GetAgentReadOnly()) {
    log::Info("Starting in read-only mode.");
    identity.ChangeState(StateChange::ReadOnly, ds::NodeState::ReadOnly);
  }
  return subscribeErr;
}

}  // namespace quorel::agent
