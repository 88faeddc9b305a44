#include "file/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/path.h"
#include "file/testutil_test.h"

namespace quorel::file::testing {
namespace {

// A reader that hands out some bytes and then ends the process, as a kill
// in the middle of a write would: the create routine's temporary file stays.
class DyingReader final : public Reader {
 public:
  Result<size_t> Read(char* buf, size_t size) override {
    if (given_) ::_exit(0);
    given_ = true;
    const size_t n = std::min<size_t>(size, 5);
    std::fill(buf, buf + n, 'x');
    return n;
  }

 private:
  bool given_ = false;
};

class LeftoversTest : public FileTest {
 protected:
  // The temporary file that a write of path killed half-way leaves, by name
  // (empty when there is none or more than one new entry).
  std::string KilledWrite(const std::string& path) {
    const std::string dir = path::Dir(path);
    const auto before = Names(dir);
    InChild([&] {
      DyingReader r;
      (void)CreateFrom(path, r);
      return std::string();
    });
    std::vector<std::string> added;
    for (const auto& n : Names(dir)) {
      if (std::find(before.begin(), before.end(), n) == before.end()) added.push_back(n);
    }
    return added.size() == 1 ? path::Join(dir, added[0]) : "";
  }
};

TEST_F(LeftoversTest, NamesOfTheCreateRoutineAndNothingElse) {
  struct Case {
    std::string name;
    bool temp;
  };
  const std::string longBase(200, 'n');
  const std::vector<Case> cases = {
      {".dep_manifest.json.tmp-0123456789ab", true},
      {".a.tmp-ffffffffffff", true},
      {".a.tmp-b.tmp-000000000000", true},  // a target named "a.tmp-b"
      {"." + longBase + ".tmp-0123456789ab", true},
      {"." + longBase + "n.tmp-0123456789ab", false},  // longer than the routine cuts names
      {"..tmp-0123456789ab", false},                   // no target name
      {"dep_manifest.json.tmp-0123456789ab", false},   // not hidden
      {".dep_manifest.json.tmp-0123456789a", false},   // 11 digits
      {".dep_manifest.json.tmp-0123456789abc", false}, // 13 digits
      {".dep_manifest.json.tmp-0123456789AB", false},  // upper case
      {".dep_manifest.json.tmp-0123456789ag", false},
      {".dep_manifest.json.tmp0123456789ab", false},
      {".dep_manifest.json-tmp-0123456789ab", false},
      {".dep_manifest.json.tmp-0123456789ab~", false},
      {".dep_manifest.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLeftoverTempName(c.name), c.temp) << c.name;
}

TEST_F(LeftoversTest, RemovesWhatKilledWritesLeftAndKeepsLookAlikes) {
  ASSERT_FALSE(CreateDir(P("base/common")));
  ASSERT_FALSE(CreateDir(P("base/12/inc/deep")));
  ASSERT_FALSE(CreateDir(P("base/backup/2026")));
  ASSERT_FALSE(CreateDir(P("elsewhere")));

  // Real leftovers of the create routine, one per place the agent writes,
  // beside the files they were to replace.
  std::vector<std::string> leftovers;
  // A name longer than the routine keeps in its temporary names, too.
  const std::vector<std::string> targets = {"base/dep_manifest.json", "base/common/traffic_router_health.qcl",
                                            "base/12/main.qcl", "base/12/inc/deep/x.qcl",
                                            "base/" + std::string(250, 'l')};
  for (const auto& target : targets) {
    Write(P(target), "old");
    const std::string left = KilledWrite(P(target));
    ASSERT_FALSE(left.empty()) << target;
    EXPECT_EQ(Read(P(target)), "old");
    leftovers.push_back(left);
  }
  // One in a directory that the sweep is not asked to enter, and one in a
  // directory outside, reached only through a link.
  const std::string inBackup = KilledWrite(P("base/backup/2026/dep_manifest.json"));
  const std::string outside = KilledWrite(P("elsewhere/f"));
  ASSERT_FALSE(inBackup.empty());
  ASSERT_FALSE(outside.empty());

  // Look-alikes that stay: names of another form, and entries of the right
  // name that are not regular files.
  const std::vector<std::string> kept = {
      P("base/dep_manifest.json.tmp-0123456789ab"), P("base/.dep_manifest.json.tmp-0123456789AB"),
      P("base/.x.tmp-0123456789abc"), P("base/12/.main.qcl.tmp-12345"), P("base/common/..tmp-0123456789ab")};
  for (const auto& k : kept) Write(k, "keep");
  ASSERT_FALSE(CreateDir(P("base/.dir.tmp-0123456789ab")));
  ASSERT_EQ(::mkfifo(P("base/.fifo.tmp-0123456789ab").c_str(), 0600), 0);
  Write(P("elsewhere/target"), "target");
  ASSERT_EQ(::symlink("../elsewhere/target", P("base/.link.tmp-0123456789ab").c_str()), 0);
  ASSERT_EQ(::symlink("../../elsewhere", P("base/12/linked").c_str()), 0);
  ASSERT_EQ(::symlink("../elsewhere", P("base/13").c_str()), 0);

  auto into = [](std::string_view sub) { return sub == "common" || sub == "12" || sub == "13"; };
  TempSweep swept = RemoveLeftoverTemps(P("base"), into);
  EXPECT_FALSE(swept.Err) << swept.Err.Text();
  std::vector<std::string> want = leftovers;
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = swept.Removed;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (const auto& l : leftovers) EXPECT_FALSE(std::filesystem::exists(l)) << l;
  for (const auto& target : targets) {
    EXPECT_EQ(Read(P(target)), "old") << target;
  }

  EXPECT_TRUE(std::filesystem::exists(inBackup));
  EXPECT_TRUE(std::filesystem::exists(outside));
  for (const auto& k : kept) EXPECT_EQ(Read(k), "keep") << k;
  EXPECT_TRUE(DirExists(P("base/.dir.tmp-0123456789ab")));
  struct stat st;
  ASSERT_EQ(::lstat(P("base/.fifo.tmp-0123456789ab").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(P("base/.link.tmp-0123456789ab").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(P("elsewhere/target")), "target");

  // A second sweep finds nothing more.
  swept = RemoveLeftoverTemps(P("base"), into);
  EXPECT_FALSE(swept.Err);
  EXPECT_TRUE(swept.Removed.empty());

  // Without into, only the directory itself.
  const std::string again = KilledWrite(P("base/12/main.qcl"));
  ASSERT_FALSE(again.empty());
  swept = RemoveLeftoverTemps(P("base"));
  EXPECT_TRUE(swept.Removed.empty());
  EXPECT_TRUE(std::filesystem::exists(again));
}

TEST_F(LeftoversTest, FailuresAreReportedAndTheSweepGoesOn) {
  TempSweep missing = RemoveLeftoverTemps(P("nothing"));
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Err.Text(), "open nothing: no such file or directory");

  // A directory that does not let the sweep remove its entry, beside one
  // that does; as root, the sweep runs as nobody, whom modes still bind.
  ASSERT_FALSE(CreateDir(P("base/1")));
  ASSERT_FALSE(CreateDir(P("base/2")));
  Write(P("base/1/.f.tmp-0123456789ab"), "x");
  Write(P("base/2/.f.tmp-0123456789ab"), "x");
  auto sweep = [] {
    TempSweep s = RemoveLeftoverTemps(P("base"), [](std::string_view) { return true; });
    std::string out = s.Err.Text();
    for (const auto& r : s.Removed) out += "|" + r;
    return out;
  };
  std::string got;
  if (::geteuid() == 0) {
    auto nobody = Nobody();
    if (!nobody) GTEST_SKIP() << "no unprivileged user to run the sweep as";
    for (const char* d : {"base", "base/1", "base/2"}) ASSERT_EQ(::chown(P(d).c_str(), nobody->uid, nobody->gid), 0);
    ASSERT_EQ(::chmod(P("base/1").c_str(), 0555), 0);
    got = RunAs(*nobody, sweep);
  } else {
    ASSERT_EQ(::chmod(P("base/1").c_str(), 0555), 0);
    got = sweep();
  }
  ::chmod(P("base/1").c_str(), 0755);
  EXPECT_EQ(got, "remove base/1/.f.tmp-0123456789ab: permission denied|base/2/.f.tmp-0123456789ab");
  EXPECT_TRUE(Exists(P("base/1/.f.tmp-0123456789ab")));
  EXPECT_FALSE(Exists(P("base/2/.f.tmp-0123456789ab")));
}

}  // namespace
}  // namespace quorel::file::testing
