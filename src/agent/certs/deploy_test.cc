// Certificates on the road of group orders: an agent with certificate
// management on (the stand-in has a TLS configuration) that takes its orders
// from a real bus, writes certificates into group directories and backs
// them up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/certs/testcert_test.h"
#include "agent/ops/fixture_test.h"
#include "args/names.h"
#include "args/value.h"
#include "file/file.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
namespace sq = quorel::sim::quoreld;
using namespace std::chrono_literals;
using testing::CountLogs;
using testing::SetOpt;

// A certificate of the controller with its material in the record.
ds::CertificateTLS Record(int64_t id, std::string san, bool separateKey) {
  static const testing::TestCert tc = testing::MakeCert({.CommonName = "pem.example"});
  ds::CertificateTLS c;
  c.ID = id;
  c.Name = "cert" + std::to_string(id);
  c.SAN = std::vector<std::string>{std::move(san)};
  c.SHA = "sha-of-" + std::to_string(id);
  c.MinVersion = "TLSv1.2";
  c.MaxVersion = "TLSv1.3";
  c.NotAfter = ds::Time::FromSys(std::chrono::system_clock::now() + 24h);
  c.LocationType = ds::CertificateLocation::Database;
  c.LocationDetails.Details = separateKey ? ds::DatabaseDetails{tc.CertPEM, tc.KeyPEM, true}
                                          : ds::DatabaseDetails{tc.CertPEM + tc.KeyPEM, "", false};
  return c;
}

unsigned ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class CertDeploy : public testing::OpsFixture {
 protected:
  void SetUp() override {
    oldUmask_ = ::umask(022);
    file::SetSecureCreatePerms(false);
    file::SetSecureCreateGroup(-1);
    OpsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetOpt(args::flag::kBaseUrl, args::Value::OfString("https://cdn.example:8443/api"));
    ASSERT_EQ(a_.certs.RefreshReloadableTLS(a_.qadm.get()), (std::pair<bool, bool>{true, true}));
  }
  void TearDown() override {
    OpsFixture::TearDown();
    ::umask(oldUmask_);
  }

  // The group of the fixture with a certificate on its domain.
  ds::QCLDeploy withCertificate(int64_t id, bool separateKey) const {
    ds::QCLDeploy d = group(id, "t-cert-" + std::to_string(id));
    (*d.Domains)[0].Certificate = Record(100 + id, (*d.Domains)[0].FQDN, separateKey);
    return d;
  }

  // The only backup directory.
  std::string backupDir() const {
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(a_.baseDir + "/backup")) dirs.push_back(e.path().string());
    EXPECT_FALSE(dirs.empty());
    std::sort(dirs.begin(), dirs.end());
    return dirs.empty() ? std::string() : dirs.back();
  }

  mode_t oldUmask_ = 022;
};

TEST_F(CertDeploy, RefusedBaseURLCertificateLeavesDeploysAlone) {
  ds::CertificateTLS base = Record(31, "cdn.example", true);
  base.MinVersion = "TLSv1.0";
  a_.TLSBaseURLEntry("certificate.certificate", "", base);
  EXPECT_EQ(CountLogs(log::kError, "refusing BaseURL certificate cert31(31): certificate cert31(31): unknown TLS "
                                   "version \"TLSv1.0\""),
            1);

  // A group without certificates, and one with its own.
  send(a_.identity.Subjects()->AgentDeploy(), group(7, "t-plain"));
  ds::QCLDeploy r = nextDeployed();
  EXPECT_TRUE(r.Deployed) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Status, "available");
  send(a_.identity.Subjects()->AgentDeploy(), withCertificate(8, true));
  r = nextDeployed();
  EXPECT_TRUE(r.Deployed) << r.Error;
  EXPECT_EQ(r.Error, "");
  a_.WaitGroupOps();
  EXPECT_TRUE(stored(7).Deployed);
  EXPECT_TRUE(fs::exists(a_.baseDir + "/backup")) << "the pass ended cleanly and took its backup";

  // Undeploys carry no certificate error either.
  send(a_.identity.Subjects()->AgentUndeploy(), order(7, "t-undeploy"));
  r = nextUndeployed();
  EXPECT_EQ(r.Error, "");
  expectNoMoreResults();
}

// A deploy loads its certificates before it checks that its group shows as
// loaded. When that check fails, the group keeps its stored record, and
// the pass behind the deploy puts the stored record's certificates back.
TEST_F(CertDeploy, FailedDeployLeavesTheStoredCertificates) {
  send(a_.identity.Subjects()->AgentDeploy(), withCertificate(7, true));
  ASSERT_TRUE(nextDeployed().Deployed);
  a_.WaitGroupOps();
  const auto ids = [this] {
    std::vector<std::string> out;
    for (const auto& c : srv_->State().certificates) out.push_back(c.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = ids();
  ASSERT_FALSE(before.empty());

  // A changed group with another certificate; the look-up after its load
  // fails.
  ds::QCLDeploy next = group(7, "t-next", "sub other {}\n");
  (*next.Domains)[0].Certificate = Record(207, (*next.Domains)[0].FQDN, true);
  srv_->ClearJournal();
  srv_->AddFault({.command = "qcl.list", .action = sq::FaultAction::Answer, .status = 300, .body = "busy"});
  send(a_.identity.Subjects()->AgentDeploy(), next);
  const ds::QCLDeploy r = nextDeployed();
  EXPECT_FALSE(r.Deployed);
  EXPECT_TRUE(r.Error.starts_with("Deployment failed (state: \"\", ErrorMsg: failed to get qcl.list -j")) << r.Error;
  a_.WaitGroupOps();

  // The deploy had loaded its own certificate.
  const std::vector<std::string> journal = srv_->JournalLines();
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const std::string& l) {
    return l.starts_with("tls.cert.load ") && l.find("/certificate_207_cert207 ") != std::string::npos;
  }));
  EXPECT_EQ(ids(), before);
  EXPECT_EQ(stored(7).MainQCL.SHA, group(7, "").MainQCL.SHA);
}

// Legacy creation modes make files 0644 in 0755 directories: a private key
// must still be the agent's alone, where the cache server loads it from and
// in every backup.
TEST_F(CertDeploy, PrivateKeysInLegacyModeAreNotReadableByOthers) {
  ASSERT_FALSE(file::IsSecureCreatePerms());
  a_.TLSBaseURLEntry("certificate.certificate", "", Record(31, "cdn.example", true));
  send(a_.identity.Subjects()->AgentDeploy(), withCertificate(7, false));  // the key inside the certificate file
  ds::QCLDeploy r = nextDeployed();
  ASSERT_TRUE(r.Deployed) << r.Error;
  send(a_.identity.Subjects()->AgentDeploy(), withCertificate(8, true));
  r = nextDeployed();
  ASSERT_TRUE(r.Deployed) << r.Error;
  a_.WaitGroupOps();

  struct File {
    std::string path;  // below the base directory
    unsigned mode;
  };
  const File files[] = {
      {"7/certificates/certificate_107_cert107", 0600},
      {"8/certificates/key_108_cert108", 0600},
      {"8/certificates/certificate_108_cert108", 0644},
      {"base_url_certificate/key_31_cert31", 0600},
      {"base_url_certificate/certificate_31_cert31", 0644},
  };
  const std::string backup = backupDir();
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(ModeOf(a_.baseDir + "/" + f.path), f.mode);
    EXPECT_EQ(ModeOf(backup + "/" + f.path), f.mode) << "in the backup " << backup;
  }
  EXPECT_EQ(ModeOf(a_.baseDir + "/8/certificates"), 0755u) << "legacy directories";
  expectNoMoreResults();
}

}  // namespace
}  // namespace quorel::agent
