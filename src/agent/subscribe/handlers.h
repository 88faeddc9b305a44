// The agent's request subjects: each task, the kind its body is decoded
// into, and the handler that takes it.
//
// Subscribe registers the table in its order under the agent's subject
// prefix (v1.agent.<token id>-<agent name>). A slot of SubscriptionHandlers
// that is set takes the place of the agent's own handler on its subject;
// tests fill it to watch what reaches a subject, and a handler that lives
// elsewhere can be plugged in the same way.
//
//   auto seams = std::make_shared<SubscriptionHandlers>();
//   seams->deploy = [](auto& subject, auto& reply, std::unique_ptr<ds::QCLDeploy> d) { ... };
//   agent.handlerSeams = seams;
//   agent.Subscribe();
//
// Bodies that are decoded by reference (a record that may be null) reach
// their handler only when they hold a record: a body that is the JSON
// literal null is dropped with a debug line and gets no reply, whatever
// handler sits in the slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ds/certificate.h"
#include "ds/deploy.h"
#include "ds/request.h"
#include "qnats/typed.h"

namespace quorel::agent {

struct SubscriptionHandlers {
  template <class T>
  using H = qnats::PayloadHandler<T>;

  H<std::unique_ptr<ds::QCLDeploy>> deploy;                    // agent.deploy
  H<std::unique_ptr<ds::QCLDeploy>> undeploy;                  // agent.undeploy
  H<std::unique_ptr<ds::QCLDeploy>> reload;                    // qcl.reload
  qnats::NoPayloadHandler heartbeat;                           // agent.hb
  H<ds::QCLGroupTrace> validate;                               // agent.validate
  H<std::string> debug;                                        // agent.debug
  H<std::string> features;                                     // agent.features
  H<std::string> quit;                                         // agent.quit
  H<std::unique_ptr<ds::Command>> command;                     // agent.cmd
  H<std::string> setUID;                                       // agent.setuid
  H<std::unique_ptr<ds::Invalidation>> basicInvalidation;      // invalidationbasic.sync
  H<std::unique_ptr<ds::Invalidation>> invalidation;           // cache.invalidation
  H<std::vector<ds::Config>> configure;                        // agent.configure
  H<ds::CertificateTLS> baseURLCertificate;                    // certificate.certificate
  H<std::unique_ptr<bool>> maintenance;                        // agent.maintenance
  H<std::string> cpu;                                          // agent.cpu
  H<std::string> mem;                                          // agent.mem
  H<std::string> net;                                          // agent.net
  H<std::unique_ptr<ds::ACMEChallengeSolution>> acmeDeploy;    // acmesolution.deploy
  H<std::unique_ptr<ds::ACMEChallengeSolution>> acmeUndeploy;  // acmesolution.undeploy
  H<ds::NATSHTTPRequest> httpRequest;                          // http.request
  H<std::unique_ptr<std::vector<int64_t>>> cleanStaleQGs;      // agent.cleanstaleqgs
};

// The number of request subjects the agent subscribes.
inline constexpr int kRequestSubjects = 22;

}  // namespace quorel::agent
