// The fixture of the driver's tests: a cache-server stand-in on a free
// loopback port, a base directory with its common directory, and a driver
// set up against them. Log lines are kept in the history so that tests can
// look for them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/qadm/qadm.h"
#include "agent/templates.h"
#include "log/log.h"
#include "sim/quoreld/quoreld.h"

namespace quorel::agent::qadm::testing {

namespace sq = quorel::sim::quoreld;

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

inline constexpr std::string_view kSecret = "s3cret\n";

inline void WriteFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The messages of one level kept since the last ResetLogs.
inline std::vector<std::string> Logs(int level) {
  log::Saved h = log::GetHistory();
  const auto& list = level == log::kError     ? h.Errors
                     : level == log::kWarning ? h.Warnings
                     : level == log::kInfo    ? h.Infos
                                              : h.Debugs;
  std::vector<std::string> out;
  if (list)
    for (const auto& m : *list) out.push_back(m.Text);
  return out;
}

inline int CountLogs(int level, std::string_view part) {
  auto l = Logs(level);
  return static_cast<int>(
      std::count_if(l.begin(), l.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

inline void ResetLogs() { log::SetHistoryBuffer(500, 4000, log::kDebug); }

class Driver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<NullWriter>(), log::kDebug); }

  void SetUp() override {
    ResetLogs();
    char tmpl[] = "/tmp/qadm-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    common_ = base_ + "/common";
    WriteFile(common_ + "/" + std::string(kHealthCheckQCLFile), "import file;\n");
    startServer(sq::Options{});
    ASSERT_FALSE(q_.Setup(base_, "127.0.0.1", kSecret, srv_->Port()));
  }

  void TearDown() override {
    if (srv_) srv_->Stop();
    std::filesystem::remove_all(base_);
  }

  void startServer(sq::Options o) {
    if (srv_) srv_->Stop();
    o.secret = std::string(kSecret);
    srv_ = std::make_unique<sq::Server>(o);
    Error e = srv_->Start();
    ASSERT_FALSE(e) << e.Text();
  }

  // One answer in place of the real one, for the next line of command.
  void answer(std::string command, int status, std::string body) {
    srv_->AddFault({.command = std::move(command), .action = sq::FaultAction::Answer, .status = status,
                    .body = std::move(body)});
  }

  // The lines the server received, without the authentication.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& l : srv_->JournalLines())
      if (!l.starts_with("auth ")) out.push_back(l);
    return out;
  }

  std::string base_, common_;
  std::unique_ptr<sq::Server> srv_;
  qAdm q_;
};

}  // namespace quorel::agent::qadm::testing
