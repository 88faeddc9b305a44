// Steps of the start owned elsewhere in the agent. Each forwards to its
// owner; where the owner is not part of this build yet, the step does the
// least that keeps the start going and says so.
#include "agent/agent/agent.h"
#include "agent/run/run.h"
#include "args/args.h"
#include "log/log.h"

namespace quorel::agent::run {

void sendPing(Agent&) {}

Error reloadConfiguration(Agent&) {
  log::SetLogLevel(log::GetLogLevelID(args::GetLog()));
  log::SetLogTimestamp(args::GetLogTimestamp());
  return {};
}

Error loadCustomQCLTemplate(Agent&, const std::string&) {
  return Error::New("custom QCL templates are not supported by this build");
}

void checkAndReloadCustomQCLTemplate(Agent&) {}

}  // namespace quorel::agent::run
