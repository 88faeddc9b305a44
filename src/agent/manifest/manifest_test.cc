// Manifests written by a reconciliation's closing step, and the restore at
// start against the cache-server stand-in.
#include "agent/manifest/manifest.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "agent/certs/testcert_test.h"
#include "agent/deploy/seams_test.h"
#include "agent/manifest/restorepass_test.h"
#include "agent/root/fixture_test.h"
#include "args/names.h"
#include "ds/codec.h"
#include "file/file.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
namespace mf = manifest;
using testing::CountLogs;
using testing::Dom;
using testing::ReadFile;
using testing::SetOpt;
using testing::WriteFile;

// The permission bits with set-id and sticky bits. A file that cannot be examined gives 0, which
// matches none of the modes expected below.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A certificate record carrying its key, as the controller sends it.
ds::CertificateTLS Certificate(int64_t id, const std::string& name) {
  const auto tc = agent::testing::MakeCert({.CommonName = name, .DNSNames = {name}});
  ds::CertificateTLS c;
  c.ID = id;
  c.Name = name;
  c.SHA = "sha-" + name;
  c.SAN = std::vector<std::string>{name};
  // Unix seconds, in May 2033.
  c.NotAfter = ds::Time::FromUnix(2000000000);
  c.LocationType = ds::CertificateLocation::Database;
  ds::DatabaseDetails d;
  d.Certificate = tc.CertPEM;
  d.PrivateKey = tc.KeyPEM;
  d.SeparatePrivateKey = true;
  c.LocationDetails.Details = d;
  return c;
}

class Manifests : public testing::DeployFixture {
 protected:
  void SetUp() override {
    DeployFixture::SetUp();
    ::umask(022);
    SetOpt(args::flag::kLoadFromDisk, args::Value::OfBool(true));
    a_.settings.SetBaseHostPort("agent.example:8443");
    // The hook fires after each successful write, so written_ holds the names in the order the
    // files were replaced. A skipped or failed file leaves no entry.
    a_.writeSteps = testing::StepFuncs([this](std::string_view f) { written_.emplace_back(f); }, nullptr);
  }
  void TearDown() override {
    // The creation mode is a process-wide switch that ModesInBothCreationModes turns on; it is
    // reset so that later tests start from the same mode.
    file::SetSecureCreatePerms(false);
    DeployFixture::TearDown();
  }

  std::string at(std::string_view name) const { return path::Join(a_.baseDir, name); }

  // Returns just the files this one call wrote. The lock is taken here because GenerateManifest
  // needs depMutex held for writing, so callers must not hold it already.
  std::vector<std::string> write() {
    written_.clear();
    WriteLock l(a_.deps.depMutex);
    a_.GenerateManifest();
    return written_;
  }

  // Groups 3 (with a certificate) and 12, the root program, the base-URL
  // certificate, certificates loaded: what a clean pass leaves.
  void deployed() {
    // WriteCLIFile passes TLS as enabled only when both values are true; the certificate load
    // lines checked below depend on that.
    a_.certs.SetReloadableTLSForTest({true, true});
    a_.certs.SetBaseCertificate(Certificate(40, "agent.example"));
    a_.certs.SetBaseHostname("agent.example");
    ds::Domain shop = Dom(31, "shop.example");
    shop.Certificate = Certificate(30, "shop.example");
    // The trace id here and the status of group 12 are set so that a test can see them emptied in
    // the file but kept in memory.
    addGroup(3, "three", {shop, Dom(32, "www.three.example")}).TraceID = "trace-3";
    addGroup(12, "twelve", {Dom(121, "twelve.example")}).Status = "active";
    WriteLock l(a_.deps.depMutex);
    ASSERT_FALSE(a_.resolveTLS(a_.deps.deployments, nullptr));
    ASSERT_TRUE(a_.GenerateRootQCL(nullptr));
  }

  std::vector<std::string> written_;
};

// In writing order. Comparing with write() therefore checks the sequence as well as the set of
// files.
const std::vector<std::string> kAll = {std::string(mf::kDepManifest), std::string(mf::kRootManifest),
                                       std::string(mf::kBaseURLManifest), std::string(mf::kCLIFile)};

TEST_F(Manifests, WrittenWhenChangedOrMissing) {
  deployed();
  EXPECT_EQ(write(), kAll);

  // The deployment manifest: compact, keys as texts in order, trace id and
  // status emptied in the file only.
  const std::string dep = ReadFile(at(mf::kDepManifest));
  // The map in memory is ordered by number, 3 before 12, but in the file the keys are compared as
  // texts, and \"12\" sorts before \"3\" because 1 comes before 3.
  EXPECT_TRUE(dep.starts_with("{\"12\":{\"TraceID\":\"\""));
  EXPECT_LT(dep.find("\"12\":"), dep.find("\"3\":"));
  EXPECT_EQ(dep.find('\n'), std::string::npos);
  EXPECT_EQ(dep.find("\"Status\":\"active\""), std::string::npos);
  EXPECT_EQ(a_.deps.DeploymentsForTest()[3].TraceID, "trace-3");
  EXPECT_EQ(a_.deps.DeploymentsForTest()[12].Status, "active");
  ds::FileVersion root;
  ASSERT_FALSE(ds::FromJSON(ReadFile(at(mf::kRootManifest)), root));
  EXPECT_EQ(root.Name, rootRecord().Name);
  EXPECT_EQ(root.Source, rootRecord().Source);
  ds::CertificateTLS base;
  ASSERT_FALSE(ds::FromJSON(ReadFile(at(mf::kBaseURLManifest)), base));
  EXPECT_EQ(base.ID, 40);
  const std::string cli = ReadFile(at(mf::kCLIFile));
  // The program name is made of the group id, the main file's SHA and the reload count: group 12,
  // sha12, 120.
  EXPECT_NE(cli.find("qcl.label label-12 qg12_sha12_120\n"), std::string::npos) << cli;
  EXPECT_NE(cli.find("qcl.use " + root.Name + "\n"), std::string::npos) << cli;
  EXPECT_NE(cli.find("\ntls.cert.load base_url_certificate_"), std::string::npos) << cli;
  EXPECT_NE(cli.find("\ntls.cert.load domain_certificate_qg3_"), std::string::npos) << cli;

  // Nothing changed: nothing written.
  EXPECT_TRUE(write().empty());
  // A manifest removed by hand comes back although its text is the same;
  // a start-up file edited by hand is rewritten.
  fs::remove(at(mf::kRootManifest));
  WriteFile(at(mf::kCLIFile), "qcl.use something_else\n");
  // The root manifest returns because it was missing, the start-up file because its digest on disk
  // no longer matches. The two untouched manifests are skipped.
  EXPECT_EQ(write(), (std::vector<std::string>{std::string(mf::kRootManifest), std::string(mf::kCLIFile)}));
  EXPECT_EQ(ReadFile(at(mf::kCLIFile)), cli);

  // A certificate plan with a group error leaves the start-up file alone,
  // the manifests still follow the deployments.
  ds::Domain broken = Dom(122, "broken.example");
  broken.Certificate = Certificate(50, "broken.example");
  broken.Certificate.LocationType = ds::CertificateLocation::Disk;
  // Neither path exists, so the certificate plan reports an error for group 12 and WriteCLIFile
  // returns before it generates any text.
  broken.Certificate.LocationDetails.Details = ds::DiskDetails{root_ + "/gone.pem", root_ + "/gone.key", true};
  a_.deps.DeploymentsForTest()[12].Domains->push_back(broken);
  // The added domain changes only the deployment text; the root and base-URL texts keep their
  // digests.
  EXPECT_EQ(write(), (std::vector<std::string>{std::string(mf::kDepManifest)}));
  EXPECT_EQ(CountLogs(log::kWarning, "failed to prepare CLI commands: QCLGroup 12: "), 1);
  EXPECT_EQ(ReadFile(at(mf::kCLIFile)), cli);

  SetOpt(args::flag::kReadOnly, args::Value::OfBool(true));
  fs::remove(at(mf::kDepManifest));
  // A read-only agent returns before it looks at the files, so even the missing deployment
  // manifest is not replaced.
  EXPECT_TRUE(write().empty());
}

// Private keys: the two manifests that carry them are the agent's alone.
TEST_F(Manifests, ModesInBothCreationModes) {
  deployed();
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure" : "legacy");
    file::SetSecureCreatePerms(secure);
    // With unchanged texts the digests would skip every file in the second round; removing the
    // files forces them to be created under the mode being tested.
    for (const auto& f : kAll) fs::remove(at(f));
    EXPECT_EQ(write(), kAll);
    EXPECT_EQ(Mode(at(mf::kDepManifest)), 0600u);
    EXPECT_EQ(Mode(at(mf::kBaseURLManifest)), 0600u);
    // The root manifest and the start-up file are created without kSecret, so their mode follows
    // the switch, while the two above stay at 0600 either way.
    EXPECT_EQ(Mode(at(mf::kRootManifest)), secure ? 0640u : 0644u);
    EXPECT_EQ(Mode(at(mf::kCLIFile)), secure ? 0640u : 0644u);
  }
}

TEST_F(Manifests, RestoreReloadsEverything) {
  deployed();
  ASSERT_FALSE(a_.qadm->CreateTmpQCL(false));
  EXPECT_EQ(write(), kAll);
  WriteFile(UIDFilePath(a_.baseDir), "controller-uid");
  // Taken before the restart as the state the restore has to reproduce. The two certificates are
  // the base-URL one and the one of shop.example in group 3; group 12 has none.
  const auto before = testing::Holdings(*srv_);
  ASSERT_EQ(std::count_if(before.begin(), before.end(), [](const std::string& h) { return h.starts_with("cert "); }),
            2);
  std::map<int64_t, ds::QCLDeploy> stored;
  {
    ReadLock l(a_.deps.depMutex);
    stored = a_.deps.deployments;
  }
  for (auto& [id, d] : stored) d.TraceID = d.Status = "";  // never stored
  const ds::FileVersion root = rootRecord();

  // The cache server and the agent start again, empty.
  startServer();
  Agent b;
  testing::RestoredAgent(b, a_, *srv_);
  b.LoadManifests();

  EXPECT_EQ(b.identity.GetUID(), "controller-uid");
  {
    ReadLock l(b.deps.depMutex);
    EXPECT_EQ(ds::ToJSON(b.deps.deployments).value(), ds::ToJSON(stored).value());
    // A stored root version of at most 1 is taken over as the counter; a higher one would give 0.
    EXPECT_EQ(b.deps.rootReloads, 1);
  }
  EXPECT_EQ(b.RootQCLForTest().Name, root.Name);
  EXPECT_EQ(b.settings.GetQCLReloads(), 0);  // the smallest reload id is not 1
  EXPECT_EQ(b.certs.BaseCertificate().ID, 40);
  // The same programs, labels and certificates under the same names, although the server started
  // empty: the reload counts in the names come from the manifest.
  EXPECT_EQ(testing::Holdings(*srv_), before);
  EXPECT_FALSE(b.deps.DiscardsHeld());
}

// What the counters and digests become from what the manifests hold.
TEST_F(Manifests, RestoredCounters) {
  // The reload counts of the stored groups and the stored root version, then the two counters
  // expected after the restore.
  struct Case {
    std::vector<int64_t> reloads;
    int64_t rootVersion;
    int64_t wantQCLReloads, wantRootReloads;
  };
  // Reloads 1, 5, 9 have lowest 1, so the highest, 9, is taken. With 3, 5, 9 the lowest is 3 and
  // the result is 0. A single 1 is both lowest and highest and gives 1, and no groups give 0. Root
  // versions 1 and 0 are kept, while 4 becomes 0.
  const std::vector<Case> cases = {
      {{1, 5, 9}, 1, 9, 1}, {{3, 5, 9}, 4, 0, 0}, {{1}, 0, 1, 0}, {{}, 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantQCLReloads);
    std::map<int64_t, ds::QCLDeploy> deps;
    for (size_t i = 0; i < c.reloads.size(); ++i) {
      ds::QCLDeploy d;
      d.QCLGroupID = static_cast<int64_t>(i) + 1;
      d.Reloads = c.reloads[i];
      // Two quotes in front and one behind: trimming must remove every quote at either end, not
      // one matching pair, to leave m0 for the first group.
      d.MainQCL.SHA = "\"\"m" + std::to_string(i) + "\"";
      d.Includes = std::vector<ds::FileVersion>(1);
      (*d.Includes)[0].SHA = "\"inc\"";
      deps[d.QCLGroupID] = d;
    }
    ds::FileVersion root;
    root.Version = c.rootVersion;
    root.SHA = "\"r\"";
    WriteFile(at(mf::kDepManifest), ds::ToJSON(deps).value());
    WriteFile(at(mf::kRootManifest), ds::ToJSON(root).value());
    Agent b;
    b.baseDir = a_.baseDir;
    int passes = 0;
    // Replaces the real pass, so this test needs no cache server for the second agent and can
    // count the calls and check the backup argument.
    b.reconciliation = testing::PassFunc([&](bool backup) {
      EXPECT_TRUE(backup);
      ++passes;
    });
    b.LoadManifests();
    // The pass runs even when the manifest holds no groups, as in the last case.
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(b.settings.GetQCLReloads(), c.wantQCLReloads);
    EXPECT_EQ(b.deps.RootReloadsForTest(), c.wantRootReloads);
    EXPECT_EQ(b.RootQCLForTest().SHA, "r");
    EXPECT_EQ(b.deps.DeploymentsForTest().size(), c.reloads.size());
    for (const auto& [id, d] : b.deps.DeploymentsForTest()) {
      // Ids start at 1 while the SHA texts count from 0, so group 1 holds m0.
      EXPECT_EQ(d.MainQCL.SHA, "m" + std::to_string(id - 1));
      EXPECT_EQ((*d.Includes)[0].SHA, "inc");
    }
  }
}

TEST_F(Manifests, NothingToRestore) {
  WriteFile(UIDFilePath(a_.baseDir), "controller-uid");
  // Present so that the first call gets past the root check and stops at the missing deployment
  // manifest.
  WriteFile(at(mf::kRootManifest), "{}");
  int passes = 0;
  a_.reconciliation = testing::PassFunc([&](bool) { ++passes; });
  a_.LoadManifests();  // no deployment manifest
  SetOpt(args::flag::kLoadFromDisk, args::Value::OfBool(false));
  // Now both manifests exist, so only the switched-off option keeps the second call from
  // restoring.
  WriteFile(at(mf::kDepManifest), "{}");
  a_.LoadManifests();
  EXPECT_EQ(passes, 0);
  // The UID file is there but is read only after both manifests are found, so neither call binds
  // it.
  EXPECT_EQ(a_.identity.GetUID(), "");
  // A missing manifest is an ordinary first start, not a lost restore, and holds nothing.
  EXPECT_FALSE(a_.deps.DiscardsHeld());
}

// A manifest that cannot be restored is kept aside, and nothing running is
// taken down until the controller speaks.
TEST_F(Manifests, CorruptManifestKeptAsideAndNothingDiscarded) {
  deployed();
  EXPECT_EQ(write(), kAll);
  const std::string goodDep = ReadFile(at(mf::kDepManifest));
  struct Case {
    std::string_view file;
    std::string text;
    std::string error;
  };
  // A value of the wrong type, a text cut short, and valid JSON of the wrong shape.
  const std::vector<Case> cases = {
      {mf::kDepManifest, "{\"3\":{\"Reloads\":\"x\"}}", "failed to unmarshal dep manifest "},
      {mf::kDepManifest, "{\"3\":", "failed to unmarshal dep manifest "},
      {mf::kRootManifest, "[1,2]", "failed to unmarshal root manifest "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The counts of exactly one message below are per case.
    qadm::testing::ResetLogs();
    // The agent of the round before wrote its empty deployments after the hold was released, so
    // the good text is put back. This must come before the broken text, which may go into the same
    // file.
    WriteFile(at(mf::kDepManifest), goodDep);
    // Shows that the newly kept file replaces an older one.
    WriteFile(at(c.file) + std::string(mf::kCorruptSuffix), "an older one");
    WriteFile(at(c.file), c.text);
    const auto holdings = testing::Holdings(*srv_);

    Agent b;
    testing::RestoredAgent(b, a_, *srv_);
    int passes = 0;
    b.reconciliation = testing::PassFunc([&](bool) { ++passes; });
    b.LoadManifests();
    EXPECT_EQ(passes, 0);
    EXPECT_TRUE(b.deps.DeploymentsForTest().empty());
    EXPECT_EQ(CountLogs(log::kError, c.error), 1);
    EXPECT_EQ(CountLogs(log::kError, "kept unreadable manifest " + at(c.file)), 1);
    EXPECT_FALSE(fs::exists(at(c.file)));
    EXPECT_EQ(ReadFile(at(c.file) + std::string(mf::kCorruptSuffix)), c.text);
    EXPECT_TRUE(b.deps.DiscardsHeld());

    // No manifest and no start-up file replaces what the lost restore
    // described while the hold lasts; the cache server keeps its programs.
    const std::string cli = ReadFile(at(mf::kCLIFile));
    {
      WriteLock l(b.deps.depMutex);
      // Returns at the hold before any file is looked at, so the renamed manifest stays missing.
      b.GenerateManifest();
      b.GenerateRootQCL(nullptr);
      EXPECT_FALSE(b.resolveTLS(b.deps.deployments, nullptr));
    }
    EXPECT_EQ(ReadFile(at(mf::kCLIFile)), cli);
    EXPECT_FALSE(fs::exists(at(c.file)));
    EXPECT_EQ(testing::Holdings(*srv_), holdings);
    // Stands in for the arrival of a group operation, which ends the hold.
    b.deps.ReleaseDiscardHold();
    {
      WriteLock l(b.deps.depMutex);
      b.GenerateManifest();
    }
    EXPECT_TRUE(fs::exists(at(c.file)));
    EXPECT_EQ(testing::Holdings(*srv_), holdings);
  }
}

}  // namespace
}  // namespace quorel::agent

namespace quorel::agent {
namespace {

// A FIFO in place of a file read at start neither blocks the start nor is
// read: it is an unreadable file named in the message. A restore that would
// block is released after a bound and fails.
TEST_F(Manifests, FIFOsAreNotWaitedOn) {
  struct Case {
    std::string_view file;
    std::string message;  // followed by the path error
    int level;
    int passes;
  };
  // An unreadable UID or base-URL certificate is logged and the restore goes on to its pass. An
  // unreadable root or deployment manifest ends the restore before the pass.
  const std::vector<Case> cases = {
      {kUIDFile, "failed to read UID file, " + at(kUIDFile) + " ", log::kWarning, 1},
      {mf::kRootManifest, "failed to read root manifest. ", log::kError, 0},
      {mf::kDepManifest, "failed to read deployment manifest. ", log::kError, 0},
      {mf::kBaseURLManifest, "failed to read BaseURL certificate ", log::kError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    qadm::testing::ResetLogs();
    for (std::string_view f : {mf::kRootManifest, mf::kDepManifest, mf::kBaseURLManifest, std::string_view(kUIDFile)}) {
      // Clears what the round before left, so that at most one of the four is a FIFO.
      fs::remove(at(f));
    }
    WriteFile(at(mf::kDepManifest), "{}");
    WriteFile(at(mf::kRootManifest), "{}");
    const std::string fifo = at(c.file);
    // mkfifo fails on a path that exists, and two of the cases have just had a plain file written
    // there.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
    Agent b;
    b.baseDir = a_.baseDir;
    int passes = 0;
    b.reconciliation = testing::PassFunc([&](bool) { ++passes; });
    // Runs on its own thread so that the wait below can be bounded.
    auto done = std::async(std::launch::async, [&] { b.LoadManifests(); });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Opening the write end lets a reader stuck in open continue, and closing it gives that
      // reader end of file. O_NONBLOCK keeps this open from blocking when there is no reader.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the restore blocked on the FIFO";
    }
    // Joins the restore before passes and the logs are read, and rethrows anything it threw.
    done.get();
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(CountLogs(c.level, c.message + "read " + fifo + ": invalid argument"), 1);
    EXPECT_EQ(b.identity.GetUID(), "");
  }
}

}  // namespace
}  // namespace quorel::agent
