// Group loading: a staged group's programs loaded and labelled in the
// cache server.
#include <string>

#include "agent/agent/agent.h"
#include "agent/deploy/deploy.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "log/log.h"

namespace quorel::agent {

// Labelled includes are loaded first, then the main program, which is activated last. The first
// failure returns at once, and includes loaded before it are not unloaded here.
Error Agent::LoadRootDeployment(const ds::QCLDeploy& record) {
  log::Debug("load root deployment");
  const std::string dir = deploy::GroupDir(baseDir, record.QCLGroupID);
  if (record.Includes) {
    for (const ds::FileVersion& inc : *record.Includes) {
      // visibleDeployment skips includes by the same test; if the two differed, it could look for
      // an entry that was never loaded.
      if (inc.Label.empty()) continue;
      auto name = QCLName(inc, record);
      if (!name) {
        log::Error("%s failed to get name for QCL, %v", record.TraceID, name.error());
        return name.error();
      }
      if (Error e = qadm->LoadAndLabelIncludeQCL(commonDir, dir, *name, inc, record)) {
        log::Error("%s failed to load QCL %s, %v", record.TraceID, inc.Name, e);
        return e;
      }
    }
  }
  const std::string name = QCLNameOrMainSHA(record, "", "root deployment");
  if (Error e = qadm->LoadQCL(commonDir, dir, record)) {
    log::Error("%s failed to load QCL for QG %d: %v", record.TraceID, record.QCLGroupID, e);
    return e;
  }
  // Loading is not enough for a root group: visibleDeployment accepts its main program only with
  // the status "active", while a regular group's may also be "available".
  if (Error e = qadm->UseQCL(name)) {
    log::Error("%s failed to activate QCL %s: %v", record.TraceID, name, e);
    return e;
  }
  return {};
}

Error Agent::LoadRegularDeployment(const ds::QCLDeploy& record) {
  log::Debug("load regular deployment");
  if (Error e = qadm->LoadQCL(commonDir, deploy::GroupDir(baseDir, record.QCLGroupID), record)) {
    log::Error("%s failed to load QCL for QG %d %v", record.TraceID, record.QCLGroupID, e);
    return e;
  }
  // The label moves only after the load succeeded, so a failed load returns before this method
  // touches it.
  if (Error e = qadm->LabelQCL(record)) {
    log::Error("%s failed to move label for qg %d %v", record.TraceID, record.QCLGroupID, e);
    return e;
  }
  return {};
}

}  // namespace quorel::agent
