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
#include "agent/deploy/packedfile_test.h"
#include "agent/qadm/qadm.h"
#include "args/registry.h"
#include "args/value.h"
#include "file/file.h"
#include "log/log.h"
#include "tokens/tokens.h"

namespace quorel::bench {

inline constexpr std::string_view kSecret = "bench-secret\n";
inline constexpr std::string_view kUID = "bench-uid";

// Drops every log line, so the figures hold no logging.
class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// Group id as the deploy benchmarks send it: a main program including two
// files in inc/ (2 and 4 KiB) and one domain.
inline ds::QCLDeploy DeployGroup(int64_t id, std::string trace) {
  using agent::deploy::testing::PackedFile;
  const std::string tag = std::to_string(id);
  ds::QCLDeploy d;
  d.TraceID = std::move(trace);
  d.UID = std::string(kUID);
  d.QCLGroupID = id;
  d.QCLGroupName = "group" + tag;
  d.SHA = "sha-" + tag;
  d.MainQCL = PackedFile("main.qcl", "/", "qcl 4.1;\ninclude \"inc/a.qcl\";\ninclude \"inc/b.qcl\";\n# " + tag + "\n", 1);
  d.Includes = std::vector<ds::FileVersion>{PackedFile("a.qcl", "/inc", "sub a {}\n" + std::string(2048, 'a') + "\n", 2),
                                            PackedFile("b.qcl", "/inc", "sub b {}\n" + std::string(4096, 'b') + "\n", 3)};
  ds::Domain dom;
  dom.ID = id;
  dom.FQDN = "www" + tag + ".example";
  d.Domains = std::vector<ds::Domain>{dom};
  return d;
}

// Sets an agent option as a command-line argument would.
inline void SetOption(std::string_view name, const args::Value& v) {
  if (args::SetValForFlag(name, v, args::kFromArgument, "agent", 0)) std::abort();
}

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
  a->settings.SetBaseHostPort("agent.example:8443");
  a->identity.SetState(ds::NodeState::Running);
  a->identity.SetCorehubVerified(true);
  a->setUID(uid);
  auto token = tokens::DecodeUID(*tokens::NewUID(7, tokens::TokenType::System));
  const std::string_view seed = token->PrivateKey.Seed();
  a->identity.SetPrivateKeyAndID(std::vector<uint8_t>(seed.begin(), seed.end()), 7);
  return a;
}

}  // namespace quorel::bench
