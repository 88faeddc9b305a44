// The agent record the deploy benchmarks drive: its base directory under
// root, the cache-server stand-in on port behind it, running, verified and
// bound to uid, signing with a fresh key.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/qadm/qadm.h"
#include "file/file.h"
#include "tokens/tokens.h"

namespace quorel::bench {

inline std::unique_ptr<agent::Agent> NewDeployAgent(const std::string& root, int port, std::string_view secret,
                                                    std::string_view uid) {
  auto a = std::make_unique<agent::Agent>();
  a->baseDir = root + "/edge1";
  a->commonDir = a->baseDir + "/common";
  if (file::CreateDir(a->commonDir)) std::abort();
  a->GenerateHealthCheckQCL();
  a->qadm = std::make_shared<agent::qadm::qAdm>();
  if (a->qadm->Setup(a->baseDir, "127.0.0.1", secret, port)) std::abort();
  if (a->qadm->PrepareCLI() || a->qadm->CreateTmpQCL(true) || a->qadm->DeployTempQCL(a->commonDir)) std::abort();
  a->SetBaseHostPort("agent.example:8443");
  a->SetState(ds::NodeState::Running);
  a->SetCorehubVerified(true);
  a->setUID(uid);
  auto token = tokens::DecodeUID(*tokens::NewUID(7, tokens::TokenType::System));
  const std::string_view seed = token->PrivateKey.Seed();
  a->SetPrivateKeyAndID(std::vector<uint8_t>(seed.begin(), seed.end()), 7);
  return a;
}

}  // namespace quorel::bench
