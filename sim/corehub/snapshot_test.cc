// The hostile step's view of the agent's directory: what the agent changes
// on its own (the health-check file, each rewrite through a temporary file
// of its own) is no change, anything else is.
#include "snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quorel::corehub {
namespace {

namespace fs = std::filesystem;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corehub-snapshot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write("dep_manifest.json", "{}");
    Write("101/main.qcl", "qcl 4.1;\n");
    Write("traffic_router_health.json", "{\"t\":1}");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << text;
  }

  std::string dir_;
};

TEST_F(SnapshotTest, TheAgentsOwnRewritesAreNoChange) {
  const auto before = Snapshot(dir_);
  ASSERT_TRUE(before.contains("dep_manifest.json"));
  ASSERT_TRUE(before.contains("101/main.qcl"));
  // A rewrite of the health-check file caught half-way: the temporary file
  // beside it, then the new content.
  Write(".traffic_router_health.json.tmp-0123456789ab", "{\"t\":2}");
  EXPECT_EQ(Differences(before, Snapshot(dir_)), "");
  Write("traffic_router_health.json", "{\"t\":2}");
  fs::remove(dir_ + "/.traffic_router_health.json.tmp-0123456789ab");
  EXPECT_EQ(Differences(before, Snapshot(dir_)), "");

  struct Case {
    const char* name;
    const char* path;  // written below the directory
    const char* want;
  };
  const Case cases[] = {
      {"a manifest rewritten", "dep_manifest.json", " changed dep_manifest.json;"},
      {"a group file added", "101/inc/x.qcl", " added 101/inc; added 101/inc/x.qcl;"},
      {"a temporary file of another file", ".dep_manifest.json.tmp-0123456789ab", " added .dep_manifest.json.tmp-0123456789ab;"},
      {"a name that only looks like the health-check file's", ".traffic_router_health.json.tmp-xyz",
       " added .traffic_router_health.json.tmp-xyz;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = Snapshot(dir_);
    Write(c.path, "changed");
    EXPECT_EQ(Differences(base, Snapshot(dir_)), c.want);
  }
}

// The agent rewrites the health-check file every second while the hostile
// step looks: a temporary file that is renamed away between the listing
// and the look at it is no change, and the walk goes on past it.
TEST_F(SnapshotTest, RewritesDuringTheWalkAreNoChange) {
  for (int i = 0; i < 40; ++i) Write("common/f" + std::to_string(i) + ".qcl", "x");
  const auto before = Snapshot(dir_);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    const std::string health = dir_ + "/traffic_router_health.json";
    for (unsigned n = 0; !stop.load(); ++n) {
      char tmp[64];
      std::snprintf(tmp, sizeof tmp, "/.traffic_router_health.json.tmp-%012x", n);
      std::ofstream(dir_ + tmp) << n;
      std::rename((dir_ + tmp).c_str(), health.c_str());
    }
  });
  std::string first;
  for (int i = 0; i < 300 && first.empty(); ++i) first = Differences(before, Snapshot(dir_));
  stop = true;
  churn.join();
  EXPECT_EQ(first, "");
}

}  // namespace
}  // namespace quorel::corehub
