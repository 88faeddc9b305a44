#include "args/override.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "args/testutil_test.h"
#include "ds/codec.h"
#include "file/file.h"

namespace quorel::args {
namespace {

ds::Config Rec(std::string flag, std::string value, std::string type, std::string from = "override",
               int64_t setID = 0) {
  ds::Config c;
  c.Flag = std::move(flag);
  c.HasOverride = true;
  c.Override = std::move(value);
  c.DataType = std::move(type);
  c.SetFrom = ds::FlagFromType{std::move(from)};
  c.ConfigSetID = setID;
  return c;
}

ds::Config Reset(std::string flag) {
  ds::Config c;
  c.Flag = std::move(flag);
  return c;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Infos() {
  log::Saved s = log::GetHistory();
  std::vector<std::string> out;
  if (!s.Infos) return out;
  for (const auto& m : *s.Infos) out.push_back(m.Text);  // info lines carry no caller suffix
  return out;
}

class Override : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/override_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/override.json";
    ASSERT_FALSE(h.Parse({"-nats-server=nats://user:secret@bus1:4222,bus2:4222", "-private-token=PRIVATE-X"}));
    log::SetHistoryBuffer(100, 300, log::kInfo);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Write then load, as a push does.
  Error Push(const std::vector<ds::Config>& records, int64_t* count = nullptr) {
    if (Error e = WriteOverrideConfig("agent", path, records)) return e;
    auto [n, err] = LoadOverrideConfig("agent", path);
    if (count) *count = n;
    return err;
  }

  Harness h;
  std::string dir, path;
};

TEST_F(Override, Pushes) {
  struct Case {
    std::string name;
    std::vector<ds::Config> records;
    std::string err;           // of the write; empty: accepted
    int64_t count;             // records counted by the load
    std::string option, value, from;
    std::vector<std::string> logged;
  };
  const std::string levels = " is not a valid logging level (error,warning,info,debug,quiet).";
  const std::vector<Case> cases = {
      {"valid", {Rec("hb-rate", "20s", "time.duration")}, "", 1, "hb-rate", "20s", "override",
       {"Changing setting for \"hb-rate\": 3s -> 20s (override)"}},
      {"configset", {Rec("status-rate", "2m", "time.duration", "configset", 12)}, "", 1, "status-rate", "2m0s",
       "configset", {"Changing setting for \"status-rate\": 1m0s -> 2m0s (configset(12))"}},
      {"unknown option", {Rec("nope", "1", "int")}, "\"nope\" is not a valid flag for type agent", 0, "hb-rate",
       "3s", "default", {}},
      {"not overridable", {Rec("quorel-host", "10.0.0.1", "string")}, "quorel-host is not possible to override.",
       0, "quorel-host", "127.0.0.1", "default", {}},
      {"bad value", {Rec("log", "loud", "string")}, "\"loud\"" + levels, 0, "log", "warning", "default", {}},
      {"bad kind", {Rec("hb-rate", "soon", "time.duration")}, "value must be a duration (e.g. 10s) for hb-rate", 0, "hb-rate", "3s", "default", {}},
      {"bad integer, no check", {Rec("util-samples", "many", "int")},
       "value must be an integer (e.g. 10) for util-samples", 0, "util-samples", "5", "default", {}},
      {"retired name", {Rec("hb-rate", "4s", "time.duration"), Rec("accounting", "x", "string")}, "", 1,
       "hb-rate", "4s", "override", {"Changing setting for \"hb-rate\": 3s -> 4s (override)"}},
      {"private token", {Rec("private-token", "PRIVATE-Y", "string")}, "", 1, "private-token", "PRIVATE-Y",
       "override", {"Changing setting for \"private-token\": [hidden] -> [hidden] (override)"}},
      // stored, it would fail every later load, the one at start included
      {"private token of a kind that does not read", {Rec("private-token", "x", "int")},
       "value must be an integer (e.g. 10) for private-token", 0, "private-token", "PRIVATE-X", "argument", {}},
      {"default text skips the check", {Rec("log", "warning", "string")}, "", 1, "log", "warning", "override",
       {"Changing setting for \"log\": warning -> warning (override)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    ASSERT_FALSE(fresh.Parse({"-private-token=PRIVATE-X"}));
    std::filesystem::remove(path);
    log::SetHistoryBuffer(100, 300, log::kInfo);
    Error werr = WriteOverrideConfig("agent", path, c.records);
    if (!c.err.empty()) {
      ASSERT_TRUE(werr);
      EXPECT_EQ(werr.Text(), c.err);
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      ASSERT_FALSE(werr) << werr.Text();
      auto [n, lerr] = LoadOverrideConfig("agent", path);
      EXPECT_FALSE(lerr) << lerr.Text();
      EXPECT_EQ(n, c.count);
    }
    EXPECT_EQ(Harness::V(c.option), c.value);
    EXPECT_EQ(Harness::From(c.option), c.from);
    EXPECT_EQ(Infos(), c.logged);
  }
}

TEST_F(Override, RecordWithoutOverrideRestoresParsedValue) {
  ASSERT_FALSE(Push({Rec("hb-rate", "20s", "time.duration", "configset", 7)}));
  EXPECT_EQ(Harness::A("hb-rate").getConfigSetID(), 7);
  log::SetHistoryBuffer(100, 300, log::kInfo);
  int64_t n = 0;
  ASSERT_FALSE(Push({Reset("hb-rate"), Reset("util-samples")}, &n));
  EXPECT_EQ(n, 2);  // both counted, only the changed one logged
  EXPECT_EQ(Harness::V("hb-rate"), "3s");
  EXPECT_EQ(Harness::From("hb-rate"), "default");
  EXPECT_EQ(Harness::A("hb-rate").getConfigSetID(), 0);
  EXPECT_EQ(Infos(), std::vector<std::string>{"Changing setting for \"hb-rate\": 20s -> 3s (default)"});
}

TEST_F(Override, LoadingAgainLogsOnlyIntegerOptions) {
  ASSERT_FALSE(Push({Rec("util-samples", "9", "int"), Rec("ipv4", "192.0.2.1", "string"),
                     Rec("read-only", "true", "bool"), Rec("latitude", "1.5", "float64"),
                     Rec("hb-rate", "20s", "time.duration")}));
  EXPECT_EQ(Harness::V("util-samples"), "9");
  EXPECT_EQ(Harness::A("util-samples").getVal()->kind(), Kind::Int);
  log::SetHistoryBuffer(100, 300, log::kInfo);
  auto [n, err] = LoadOverrideConfig("agent", path);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(Infos(), std::vector<std::string>{"Changing setting for \"util-samples\": 9 -> 9 (override)"});
}

TEST_F(Override, LoadFailures) {
  // not JSON: a warning, nothing applied, no error
  ASSERT_FALSE(file::Create(path, "[{"));
  auto [n1, e1] = LoadOverrideConfig("agent", path);
  EXPECT_FALSE(e1);
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(LoggedTexts(false).back(), "Invalid JSON in override file " + path);

  ASSERT_FALSE(file::Create(path, "{\"Flag\":1}"));
  auto [n2, e2] = LoadOverrideConfig("agent", path);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.Text().rfind("failed to unmarshal config from file " + path + ", ", 0), 0u) << e2.Text();

  // a record that fails the checks: nothing applied, also not the records before
  auto bytes = ds::ToJSON(std::vector<ds::Config>{Rec("hb-rate", "20s", "time.duration"), Rec("log", "loud", "string")});
  ASSERT_TRUE(bytes);
  ASSERT_FALSE(file::Create(path, *bytes));
  auto [n3, e3] = LoadOverrideConfig("agent", path);
  ASSERT_TRUE(e3);
  EXPECT_EQ(n3, 0);
  EXPECT_EQ(Harness::V("hb-rate"), "3s");

  auto [n4, e4] = LoadOverrideConfig("agent", dir + "/missing.json");
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4.Text(), "failed to read " + dir + "/missing.json, open " + dir +
                           "/missing.json: no such file or directory");
}

// The file sits in a directory that others may write: a FIFO is not
// waited on and a long file is not read, by the load and by the digest; a
// push is stored only when it fits the bound of the read.
TEST_F(Override, PlantedFilesAreRefusedByName) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifoLoad = std::async(std::launch::async, [&] { return LoadOverrideConfig("agent", path).second; });
  auto fifoSHA = std::async(std::launch::async, [&] { return SHAForFileConfig(path, "agent"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (fifoLoad.wait_until(until) != std::future_status::ready ||
      fifoSHA.wait_until(until) != std::future_status::ready) {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    ADD_FAILURE() << "a read blocked on the FIFO";
  }
  const std::string fifoErr = "read " + path + ": invalid argument";
  EXPECT_EQ(fifoLoad.get().Text(), "failed to read " + path + ", " + fifoErr);
  auto sha = fifoSHA.get();
  ASSERT_FALSE(sha);
  EXPECT_EQ(sha.error().Text(), "failed to read " + path + ", " + fifoErr);
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A sparse file far beyond the bound.
  ASSERT_FALSE(file::Create(path, "[]"));
  ASSERT_EQ(::truncate(path.c_str(), off_t{256} << 20), 0);
  const std::string longErr = "failed to read " + path + ", read " + path + ": file too large";
  EXPECT_EQ(LoadOverrideConfig("agent", path).second.Text(), longErr);
  auto longSHA = SHAForFileConfig(path, "agent");
  ASSERT_FALSE(longSHA);
  EXPECT_EQ(longSHA.error().Text(), longErr);

  // A push whose stored form would pass the bound is refused, the file
  // kept; one just under it is stored and loads again.
  ASSERT_FALSE(WriteOverrideConfig("agent", path, {Rec("log", "debug", "string")}));
  const std::string before = Slurp(path);
  const size_t one = ds::ToJSON(std::vector<ds::Config>{Rec("log", "debug", "string")})->size();
  // Each record takes at least one - 2 bytes in a list.
  std::vector<ds::Config> many(kMaxOverrideFileSize / (one - 2) + 2, Rec("log", "debug", "string"));
  Error e = WriteOverrideConfig("agent", path, many);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("failed to create override file " + path + ", the records take ", 0), 0u) << e.Text();
  EXPECT_EQ(Slurp(path), before);
  many.resize(kMaxOverrideFileSize / one - 1);
  ASSERT_FALSE(WriteOverrideConfig("agent", path, many));
  EXPECT_FALSE(LoadOverrideConfig("agent", path).second);
}

TEST_F(Override, FileIsOwnerOnlyAndAFailedWriteKeepsIt) {
  for (bool secure : {false, true}) {
    file::SetSecureCreatePerms(secure);
    // an older file readable by others is replaced by an owner-only one
    std::ofstream(path) << "[]";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_FALSE(WriteOverrideConfig("agent", path, {Rec("private-token", "PRIVATE-Y", "string")}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "secure " << secure;
  }
  file::SetSecureCreatePerms(false);
  const std::string before = Slurp(path);
  ASSERT_NE(before.find("PRIVATE-Y"), std::string::npos);
  // a refused push leaves the file as it was
  EXPECT_TRUE(WriteOverrideConfig("agent", path, {Rec("log", "loud", "string")}));
  EXPECT_EQ(Slurp(path), before);
  // a write that fails (the directory takes no new file) keeps the file too
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    Error e = WriteOverrideConfig("agent", path, {Rec("hb-rate", "20s", "time.duration")});
    ::chmod(dir.c_str(), 0700);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text().rfind("failed to create override file " + path + ", ", 0), 0u) << e.Text();
    EXPECT_EQ(Slurp(path), before);
  }
}

TEST_F(Override, Digests) {
  EXPECT_EQ(*SHAForConfig({}), "cbf29ce484222325");
  // FNV-1a of "a:1:override;" written out by hand
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : std::string("a:1:override;")) h = (h ^ c) * 0x100000001b3ULL;
  std::ostringstream hex;
  hex << std::hex << h;
  EXPECT_EQ(*SHAForConfig({Rec("a", "1", "int")}), hex.str());

  // the order of the records does not matter; ids, names and flags decide it
  ds::Config a = Rec("hb-rate", "20s", "time.duration"), b = Rec("log", "debug", "string"),
             c = Rec("ipv4", "192.0.2.1", "string", "configset", 3);
  a.ID = 5;
  b.ID = 5;
  c.ID = 9;
  b.Name = "z";
  const std::string ref = *SHAForConfig({a, b, c});
  EXPECT_EQ(*SHAForConfig({c, a, b}), ref);
  EXPECT_EQ(*SHAForConfig({b, c, a}), ref);
  // the order is ID 9, then name "z" before "": c, b, a
  uint64_t g = 0xcbf29ce484222325ULL;
  for (unsigned char ch : std::string("ipv4:192.0.2.1:configset;log:debug:override;hb-rate:20s:override;"))
    g = (g ^ ch) * 0x100000001b3ULL;
  std::ostringstream ghex;
  ghex << std::hex << g;
  EXPECT_EQ(ref, ghex.str());
  // fields outside the hash
  ds::Config a2 = a;
  a2.HasOverride = false;
  a2.DataType = "string";
  a2.ConfigSetID = 44;
  EXPECT_EQ(*SHAForConfig({a2, b, c}), ref);

  ASSERT_FALSE(WriteOverrideConfig("agent", path, {b, c, a}));
  EXPECT_EQ(*SHAForFileConfig(path, "agent"), ref);
  auto missing = SHAForFileConfig(dir + "/none", "agent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("failed to read " + dir + "/none, ", 0), 0u);
  ASSERT_FALSE(file::Create(path, "{"));
  auto broken = SHAForFileConfig(path, "agent");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text().rfind("failed to unmarshal " + path + ", ", 0), 0u);
}

TEST_F(Override, ReportedSettingsHideAndMask) {
  ASSERT_FALSE(Push({Rec("ipv4", "192.0.2.1", "string", "configset", 12)}));
  auto settings = GetFlagSettings("agent");
  EXPECT_EQ(settings["ipv4"]["from"], "configset(12)");
  EXPECT_EQ(settings["ipv4"]["value"], "192.0.2.1");
  EXPECT_EQ(settings["private-token"]["value"], "[hidden]");
  EXPECT_EQ(settings["private-token"]["from"], "argument");
  EXPECT_EQ(settings["nats-token"]["value"], "[hidden]");
  EXPECT_EQ(settings["nats-server"]["value"], "nats://user:[hidden]@bus1:4222,bus2:4222");
  EXPECT_EQ(settings["hb-rate"], (std::map<std::string, std::string>{{"from", "default"}, {"value", "3s"}}));
  EXPECT_EQ(settings.size(), Registry::Get().getArrayForType("agent").size());

  const auto current = GetCurrent("agent");
  ASSERT_EQ(current.size(), Registry::Get().getArrayForType("agent").size());
  EXPECT_EQ(current.front().Flag, Registry::Get().getArrayForType("agent").front()->Name);
  bool sawNats = false, sawToken = false, sawIPv4 = false;
  for (const ds::Config& c : current) {
    EXPECT_FALSE(c.HasOverride);
    EXPECT_TRUE(c.Override.empty());
    if (c.Flag == "nats-server") {
      sawNats = true;
      EXPECT_EQ(c.Value, "nats://user:[hidden]@bus1:4222,bus2:4222");
      EXPECT_EQ(c.FallbackValue, c.Value);
      EXPECT_EQ(c.FallbackSetFrom.value, "argument");
    } else if (c.Flag == "private-token") {
      sawToken = true;
      EXPECT_EQ(c.Value, "[hidden]");
      EXPECT_EQ(c.FallbackValue, "[hidden]");
    } else if (c.Flag == "ipv4") {
      sawIPv4 = true;
      EXPECT_EQ(c.Value, "192.0.2.1");
      EXPECT_EQ(c.DataType, "string");
      EXPECT_EQ(c.SetFrom.value, "configset");
      EXPECT_EQ(c.ConfigSetID, 12);
      EXPECT_EQ(c.FallbackValue, "");
      EXPECT_EQ(c.FallbackSetFrom.value, "default");
    } else if (c.Flag == "hb-rate") {
      EXPECT_EQ(c.DataType, "time.duration");
    }
  }
  EXPECT_TRUE(sawNats && sawToken && sawIPv4);
  // a reply record with no suggestions writes Detected as null
  ds::Config plain;
  for (const ds::Config& c : current)
    if (c.Flag == "hb-rate") plain = c;
  EXPECT_NE(ds::ToJSON(plain)->find("null"), std::string::npos);
}

}  // namespace
}  // namespace quorel::args
