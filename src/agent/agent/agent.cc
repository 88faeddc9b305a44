#include "agent/agent/agent.h"

#include "agent/health/healthcheck.h"
#include "agent/qadm/qadm.h"
#include "log/log.h"
#include "qnats/helper.h"
#include "qnats/subject.h"

namespace quorel::agent {

namespace {

constexpr Duration kMinCLITimeout = std::chrono::seconds(30);

}  // namespace

void HandleNatsError(const Error& err, std::initializer_list<std::string_view> context) {
  if (!err) return;
  std::string words;
  bool first = true;
  for (std::string_view w : context) {
    if (!first) words += ' ';
    words += w;
    first = false;
  }
  log::Warning("%s %v", words, err);
}

Agent::Agent() = default;

Agent::~Agent() = default;

void Agent::setUID(std::string_view uid) {
  identity.SetUID(uid, UIDFilePath(baseDir), [this] { reports.ForceStatusUpdate(); });
}

void Agent::SetCompileTimeout(Duration d) {
  WriteLock l(settings.CompileTimeoutMutex());
  if (d == settings.CompileTimeoutLocked()) return;
  const Duration cli = std::max(d, kMinCLITimeout);
  log::Debug("Setting CLI timeout to %v", std::chrono::duration<double>(cli).count());
  if (!qadm) {
    settings.SetCompileTimeoutLocked(d);
    return;
  }
  // Keep the old value when the cache server did not take the new one, so
  // that the next deployment sends it again.
  if (qadm->SetCLITimeout(cli)) return;
  settings.SetCompileTimeoutLocked(d);
}

}  // namespace quorel::agent
