// The small control handlers: heartbeat on demand, raw admin command, quit,
// ACME answers and the maintenance switch.
#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/health/healthcheck.h"
#include "agent/qadm/qadm.h"
#include "ds/request.h"
#include "log/log.h"
#include "qnats/helper.h"

namespace quorel::agent {

namespace {

constexpr Duration kRawCommandTimeout = std::chrono::seconds(30);

// The connection is fetched once and kept in nc for the whole call. With no connection, an error
// made here takes the same path as a failed publish, so callers get no result back either way.
void PublishReply(Agent& a, const std::string& reply, const qnats::Payload& p,
                  std::initializer_list<std::string_view> context) {
  auto nc = a.bus.Connection();
  if (!nc) {
    HandleNatsError(Error::New("nats: connection closed"), context);
    return;
  }
  HandleNatsError(nc->Publish(reply, p), context);
}

}  // namespace

void Agent::Heartbeat(const std::string&, const std::string&) {
  log::Debug("got request for heartbeat");
  reports.ForceStatusUpdate();
  SendHeartbeat();
}

// A null command gets no reply at all. Any other gets one reply, with failures carried in its
// Status and Error fields.
void Agent::QadmCommand(const std::string&, const std::string& reply, std::unique_ptr<ds::Command> cmd) {
  if (!cmd) return;
  log::Debug("%s got qadm command request: %s", cmd->TraceID, cmd->Command);
  ds::Command out;
  // A missing qadm and a missing helper inside it end in the same no-connection answer.
  quoreladm::Helper* adm = qadm ? qadm->Adm() : nullptr;
  if (!adm) {
    out.Status = quoreladm::kStatusNoConnection;
    out.Error = "admin CLI client not set up";
  } else {
    // The whole text is one command line; the client refuses line breaks
    // and NUL before anything is sent.
    auto [resp, err] = adm->Exec(cmd->Command, "", kRawCommandTimeout);
    // Payload and status are taken over before err is looked at, so a failed command still reports
    // them beside the error text.
    out.Result = std::move(resp.Payload);
    out.Status = resp.StatusCode;
    if (err) out.Error = err.Text();
  }
  PublishReply(*this, reply, out, {"failed to send results of qadm cmd"});
}

// Closing quit comes last, after the empty acknowledgement is published and flushed. Without a
// connection the acknowledgement is skipped, but the agent still quits.
void Agent::Quit(const std::string&, const std::string& reply, std::string msg) {
  log::DebugSync("got quit request.");
  log::WarningSync("agent will terminate, msg from corehub: %s", msg);
  if (auto nc = bus.Connection()) {
    HandleNatsError(nc->Publish(reply, std::string_view()), {""});
    // Publish only buffers the message; the flush pushes it out before shutdown begins.
    HandleNatsError(nc->Flush(), {""});
  }
  quit.Close();
}

// An empty reply means success, otherwise the reply is the error text.
void Agent::ACMESolutionDeployer(const std::string&, const std::string& reply,
                                 std::unique_ptr<ds::ACMEChallengeSolution> solution) {
  if (!solution) return;
  Error e = deploy::acmeDeploySolution(*solution, baseDir);
  const std::string text = e ? e.Text() : std::string();
  PublishReply(*this, reply, text, {"ACMESolutionDeploy"});
}

void Agent::ACMESolutionUndeployer(const std::string&, const std::string& reply,
                                   std::unique_ptr<ds::ACMEChallengeSolution> solution) {
  if (!solution) return;
  Error e = deploy::acmeUndeploySolution(*solution, baseDir);
  const std::string text = e ? e.Text() : std::string();
  PublishReply(*this, reply, text, {"ACMESolutionUndeploy"});
}

// The pointer tells a missing value from false: null changes nothing, while false is passed on.
// The sender gets no reply, so a failure shows only in the log.
void Agent::SetMaintenance(const std::string&, const std::string&, std::unique_ptr<bool> on) {
  if (!on) return;
  if (Error e = health.SetMaintenance(*on)) log::Error("failed to set maintenance: %v", e);
}

}  // namespace quorel::agent
