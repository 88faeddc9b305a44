// The fixture of the deployment tests: an agent with a base directory (and
// its common directory holding the health-check include), a driver set up
// against a cache-server stand-in on a loopback port, and helpers that put
// groups in place the way staging leaves them (files on disk, program loaded
// and labelled).
#pragma once

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/options_test.h"
#include "agent/qadm/qadm.h"
#include "agent/qadm/testutil_test.h"
#include "agent/templates.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "core/path.h"
#include "log/log.h"
#include "sim/quoreld/quoreld.h"

namespace quorel::agent::testing {

namespace sq = quorel::sim::quoreld;
using qadm::testing::CountLogs;
using qadm::testing::Logs;
using qadm::testing::ReadFile;
using qadm::testing::WriteFile;

inline ds::Domain Dom(int64_t id, std::string fqdn) {
  ds::Domain d;
  d.ID = id;
  d.FQDN = std::move(fqdn);
  return d;
}

// Which label serves a Host header in a generated root program, reading its
// tests in order as the cache server runs them; "404" when none.
inline std::string RouteOf(std::string_view program, std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  RE2::GlobalReplace(&host, ":[0-9]+$", "");
  const RE2 test(R"re(if \(req\.http\.X-QController-HostNoPort (==|~) "([^"]*)"\))re");
  const RE2 label(R"re(return \(qcl\(([^)]*)\)\);)re");
  std::string op, arg;
  bool matched = false;
  for (size_t pos = 0; pos < program.size();) {
    size_t nl = program.find('\n', pos);
    if (nl == std::string_view::npos) nl = program.size();
    const std::string line(program.substr(pos, nl - pos));
    pos = nl + 1;
    std::string l;
    // The base-URL test rewrites the host and switches to no label, so it
    // never routes by itself.
    if (RE2::PartialMatch(line, test, &op, &arg)) {
      matched = op == "==" ? host == arg : RE2::PartialMatch(host, RE2(arg));
    } else if (matched && RE2::PartialMatch(line, label, &l)) {
      return l;
    }
  }
  return "404";
}

class DeployFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }

  void SetUp() override {
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    char tmpl[] = "/tmp/deploy-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    SetOpt(args::flag::kBaseDir, args::Value::OfString(root_));
    SetOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
    a_.baseDir = root_ + "/edge1";
    a_.commonDir = a_.baseDir + "/common";
    WriteFile(a_.commonDir + "/" + std::string(kHealthCheckQCLFile), "import file;\n");
    std::filesystem::create_directories(a_.baseDir + "/acme");
    a_.identity.SetState(ds::NodeState::Running);
    startServer();
  }

  void TearDown() override {
    if (srv_) srv_->Stop();
    std::filesystem::remove_all(root_);
  }

  // A new, empty stand-in (the old one stopped) and a driver for it.
  void startServer(sq::Options o = {}) {
    if (srv_) srv_->Stop();
    o.secret = std::string(qadm::testing::kSecret);
    srv_ = std::make_unique<sq::Server>(o);
    Error e = srv_->Start();
    ASSERT_FALSE(e) << e.Text();
    a_.qadm = std::make_shared<qadm::qAdm>();
    ASSERT_FALSE(a_.qadm->Setup(a_.baseDir, "127.0.0.1", qadm::testing::kSecret, srv_->Port()));
  }

  std::string groupDir(int64_t id) const { return path::Join(a_.baseDir, std::to_string(id)); }

  // A regular group with a main file on disk, stored in the deployments;
  // loaded (program and label) unless told otherwise.
  ds::QCLDeploy& addGroup(int64_t id, std::string name, std::vector<ds::Domain> domains, bool load = true) {
    ds::QCLDeploy d;
    d.QCLGroupID = id;
    d.QCLGroupName = std::move(name);
    d.Reloads = id * 10;
    d.Deployed = true;
    d.MainQCL.Name = "main.qcl";
    d.MainQCL.SHA = "sha" + std::to_string(id);
    d.Domains = std::move(domains);
    WriteFile(groupDir(id) + "/main.qcl", "qcl 4.1;\n");
    if (load) {
      EXPECT_FALSE(a_.qadm->LoadQCL(a_.commonDir, groupDir(id), d));
      EXPECT_FALSE(a_.qadm->LabelQCL(d));
    }
    return a_.deps.DeploymentsForTest()[id] = std::move(d);
  }

  bool generate(const std::vector<ds::LoadedQCL>* list = nullptr) {
    WriteLock l(a_.deps.depMutex);
    return a_.GenerateRootQCL(list);
  }

  ds::FileVersion rootRecord() {
    ReadLock l(a_.rootQCLMutex);
    return a_.rootQCL;
  }

  // Program and label names the stand-in holds, labels as "label->target".
  std::vector<std::string> loaded() const {
    std::vector<std::string> out;
    for (const auto& p : srv_->State().programs) out.push_back(p.label ? p.name + "->" + p.target : p.name);
    return out;
  }

  // The lines the stand-in received since the last call, without the
  // authentication.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& l : srv_->JournalLines())
      if (!l.starts_with("auth ")) out.push_back(l);
    srv_->ClearJournal();
    return out;
  }

  std::string root_;
  std::unique_ptr<sq::Server> srv_;
  Agent a_;
};

}  // namespace quorel::agent::testing
