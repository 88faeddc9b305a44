// Shared pieces of the deployment tests: packed sources as the controller
// sends them, file modes, and a base directory with its agent record.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/agent/agent.h"
#include "agent/qadm/testutil_test.h"
#include "args/registry.h"
#include "core/textform.h"
#include "file/file.h"
#include "log/log.h"
#include "zip/zip.h"

namespace quorel::agent::deploy::testing {

namespace fs = std::filesystem;
using qadm::testing::CountLogs;
using qadm::testing::Logs;
using qadm::testing::ReadFile;
using qadm::testing::WriteFile;

using zip::Gzip;

// The wire form of a file's bytes: Base64 of gzip of Base64.
using zip::Pack;

inline ds::FileVersion File(std::string name, std::string dir, std::string_view bytes, std::string label = "") {
  ds::FileVersion f;
  f.Name = std::move(name);
  f.Dir = std::move(dir);
  f.Label = std::move(label);
  f.Source = Pack(bytes);
  f.SHA = file::SHABuf(bytes);
  return f;
}

// Permission bits with the set-id bits, and the group.
inline unsigned Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
inline unsigned Group(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_gid;
}
inline ino_t Inode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A fresh base directory <tmp>/edge1 with its common directory named in the
// agent record (neither created), legacy creation mode and umask 022.
class BaseDir : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug);
  }

  void SetUp() override {
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    oldUmask_ = ::umask(022);
    file::SetSecureCreatePerms(false);
    file::SetSecureCreateGroup(-1);
    char tmpl[] = "/tmp/deploy-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    base_ = root_ + "/edge1";
    a_.baseDir = base_;
    a_.commonDir = base_ + "/common";
  }

  void TearDown() override {
    file::SetSecureCreatePerms(false);
    file::SetSecureCreateGroup(-1);
    ::umask(oldUmask_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  mode_t oldUmask_ = 022;
  std::string root_, base_;
  Agent a_;
};

}  // namespace quorel::agent::deploy::testing
