// Certificate reconciliation against the cache-server stand-in over its
// admin port: the capability, the choice of one certificate per name, the
// managed set kept equal to it, the quarantine and the base-URL message.
#include "agent/certs/reconcile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "agent/agent/agent.h"
#include "agent/certs/entries.h"
#include "agent/certs/testcert_test.h"
#include "agent/health/clock_test.h"
#include "agent/naming.h"
#include "agent/options_test.h"
#include "agent/qadm/qadm.h"
#include "agent/qadm/testutil_test.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"

namespace quorel::agent {
namespace {

using namespace std::chrono_literals;
using qadm::testing::CountLogs;
namespace sq = quorel::sim::quoreld;
using Clock = std::chrono::system_clock;

using quorel::agent::testing::SetOpt;

// A certificate of the controller with its material in the record; its
// expiry is the record's.
struct Cert {
  ds::CertificateTLS rec;
  // The id it is loaded under for a name, by group (0: base URL).
  std::string id(int64_t group, std::string_view sni) const {
    // The prefix carries the group, so one record gets a different id for each group as well as
    // for each name. That is how the cases tell which group's copy was chosen.
    std::string prefix = group == 0 ? std::string(kBaseURLCertificatePrefix) : *CertificateDomainQGPrefix(group);
    return certs::CertHashID(prefix, sni, rec.SHA, rec.SHA, "");
  }
};

// All records share one key pair, made once on the first call. Names, digest and expiry are set on
// the record, so choices that depend on them come from these fields and not from the PEM, whose
// common name matches no test domain. The digest is derived from the id, so distinct ids give
// distinct hash ids.
Cert MakeRecord(int64_t id, std::vector<std::string> san, ds::Time expiry) {
  static const testing::TestCert tc = testing::MakeCert({.CommonName = "pem.example"});
  Cert c;
  c.rec.ID = id;
  c.rec.Name = "cert" + std::to_string(id);
  c.rec.SAN = std::move(san);
  c.rec.SHA = "sha-of-" + std::to_string(id);
  c.rec.MinVersion = "TLSv1.2";
  c.rec.MaxVersion = "TLSv1.3";
  c.rec.NotAfter = expiry;
  c.rec.LocationType = ds::CertificateLocation::Database;
  c.rec.LocationDetails.Details = ds::DatabaseDetails{tc.CertPEM + tc.KeyPEM, "", false};
  return c;
}

// A null certificate pointer makes a domain without a certificate. The record is copied into the
// domain, so later changes to the Cert do not reach the deployment.
ds::QCLDeploy Deploy(int64_t group, std::vector<std::pair<std::string, const Cert*>> domains) {
  ds::QCLDeploy d;
  d.QCLGroupID = group;
  // Domains is optional; it must hold a list before the loop can append to it.
  d.Domains.emplace();
  for (auto& [fqdn, c] : domains) {
    ds::Domain dom;
    dom.FQDN = fqdn;
    if (c) dom.Certificate = c->rec;
    d.Domains->push_back(std::move(dom));
  }
  return d;
}

class Reconcile : public ::testing::Test {
 protected:
  // The level is debug because the release from quarantine and the quarantine summary are logged
  // there and the tests count those records.
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }

  void SetUp() override {
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    // Port and path are there on purpose: only cdn.example may become the name of the base-URL
    // certificate.
    SetOpt(args::flag::kBaseUrl, args::Value::OfString("https://cdn.example:8443/api"));
    // Sets the quarantine time as well: 3 x 10s = 30s.
    SetOpt(args::flag::kStatusRate, args::Value::OfDuration(10s));
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/reconcile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    start({});
  }
  void TearDown() override {
    // The server is null when SetUp stopped before start().
    if (srv_) srv_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // A fresh stand-in and a fresh agent with its capability refreshed.
  void start(sq::Options o) {
    if (srv_) srv_->Stop();
    o.secret = std::string(qadm::testing::kSecret);
    srv_ = std::make_unique<sq::Server>(o);
    ASSERT_FALSE(srv_->Start());
    // A new agent begins with an empty quarantine and no base-URL certificate, so nothing of the
    // previous case can influence the choice.
    a_ = std::make_unique<Agent>();
    a_->baseDir = dir_;
    // Record expiries are offsets from the system clock, so the manual clock starts at the same
    // time. From here it moves only through Advance.
    clock_.Set(Clock::now());
    a_->health.UseClock(clock_);
    a_->qadm = std::make_shared<qadm::qAdm>();
    ASSERT_FALSE(a_->qadm->Setup(dir_, "127.0.0.1", qadm::testing::kSecret, srv_->Port()));
    // Both capability flags are false until the first refresh, and without them resolveTLS does no
    // reconciliation at all.
    a_->certs.RefreshReloadableTLS(a_->qadm.get());
  }

  // Runs one pass the way a deploy does, with depMutex held for writing. record names the group
  // being deployed, whose own skipped certificate makes the pass fail; without it the pass belongs
  // to no deployment. The key must be in deps, since at() throws otherwise.
  Error resolve(const std::map<int64_t, ds::QCLDeploy>& deps, std::optional<int64_t> record) {
    WriteLock l(a_->deps.depMutex);
    const ds::QCLDeploy* r = nullptr;
    if (record) r = &deps.at(*record);
    return a_->resolveTLS(deps, r);
  }

  // The committed certificates by name ("name=id" each, sorted).
  std::vector<std::string> loaded() const {
    std::vector<std::string> out;
    for (const auto& c : srv_->State().certificates) out.push_back(c.name + "=" + c.id);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The certificate commands sent since the last call.
  std::vector<std::string> sent() {
    // Only commands that change the managed set are kept, by the first word of the journal line,
    // so listing and other traffic does not disturb the comparisons. The order of sending is
    // preserved.
    std::vector<std::string> out;
    for (const auto& l : srv_->JournalLines()) {
      std::string w = l.substr(0, l.find(' '));
      if (w == "tls.cert.load" || w == "tls.cert.discard" || w == "tls.cert.commit") out.push_back(w);
    }
    srv_->ClearJournal();
    return out;
  }

  std::string dir_;
  std::unique_ptr<sq::Server> srv_;
  std::unique_ptr<Agent> a_;
  health::ManualClock clock_;
};

// Every case starts from a fresh server and agent, then runs its passes in order, each on what the
// one before left loaded. After each pass the committed set, the exact commands and the error are
// compared.
TEST_F(Reconcile, Cases) {
  const ds::Time t10 = ds::Time::FromSys(Clock::now() + 10 * 24h);
  const ds::Time t30 = ds::Time::FromSys(Clock::now() + 30 * 24h);
  const Cert A = MakeRecord(11, {"a.example"}, t30);
  const Cert B = MakeRecord(12, {"a.example"}, t10);
  // Same name and expiry as A but another digest, so expiry cannot decide between them. With A in
  // group 5 and this one in group 3, group 3 wins at first; once A alone has been deployed and
  // loaded, bringing group 3 back changes nothing, because the loaded one is kept.
  const Cert Bsame = MakeRecord(13, {"a.example"}, t30);
  const Cert Other = MakeRecord(14, {"b.example"}, t30);
  const Cert Base = MakeRecord(15, {"cdn.example"}, t30);
  // Ties with Base on name and expiry, which leaves only the preference for the base-URL
  // certificate to decide.
  const Cert Group = MakeRecord(16, {"cdn.example"}, t30);
  // Without a digest the certificate is skipped: the pass goes on and what is loaded for the name
  // stays, but the group's own deployment gets an error.
  Cert Incomplete = A;
  Incomplete.rec.SHA.clear();
  // An unknown TLS version is an error and not a skip: it ends the whole pass before any command
  // is sent, so the sound certificate of group 2 is not loaded either.
  Cert Unusable = A;
  Unusable.rec.MinVersion = "SSLv3";
  using V = std::vector<std::string>;
  using Deps = std::map<int64_t, ds::QCLDeploy>;

  struct Pass {
    Deps deps;
    // Key in deps of the deployment being made; empty for a pass outside a deploy.
    std::optional<int64_t> record;
    V wantLoaded;
    V wantSent;
    std::string wantErr;  // contained in the error; empty for none
  };
  struct Case {
    const char* what;
    sq::Options server;
    // Runs after start(), so a_ and srv_ are already those of this case.
    std::function<void()> before;
    std::vector<Pass> passes;
  };
  const V loadCommit{"tls.cert.load", "tls.cert.commit"};
  const Case cases[] = {
      {"fresh load, then the same id is kept",
       {},
       nullptr,
       {{{{1, Deploy(1, {{"a.example", &A}, {"nocert.example", nullptr}})}}, 1, {"a.example=" + A.id(1, "a.example")},
         loadCommit},
        {{{1, Deploy(1, {{"a.example", &A}})}}, 1, {"a.example=" + A.id(1, "a.example")}, {}}}},
      {"a loaded certificate that expires later stays",
       {},
       nullptr,
       {{{{1, Deploy(1, {{"a.example", &A}})}}, 1, {"a.example=" + A.id(1, "a.example")}, loadCommit},
        {{{1, Deploy(1, {{"a.example", &A}})}, {2, Deploy(2, {{"a.example", &B}})}},
         2,
         {"a.example=" + A.id(1, "a.example")},
         {}}}},
      {"of two fresh certificates the later expiry is loaded",
       {},
       nullptr,
       {{{{1, Deploy(1, {{"a.example", &B}})}, {2, Deploy(2, {{"a.example", &A}})}},
         std::nullopt,
         {"a.example=" + A.id(2, "a.example")},
         loadCommit}}},
      {"a tie goes to the lower group, unless the other is loaded already",
       {},
       nullptr,
       {{{{5, Deploy(5, {{"a.example", &A}})}, {3, Deploy(3, {{"a.example", &Bsame}})}},
         std::nullopt,
         {"a.example=" + Bsame.id(3, "a.example")},
         loadCommit},
        {{{5, Deploy(5, {{"a.example", &A}})}}, 5, {"a.example=" + A.id(5, "a.example")},
         {"tls.cert.discard", "tls.cert.load", "tls.cert.commit"}},
        {{{5, Deploy(5, {{"a.example", &A}})}, {3, Deploy(3, {{"a.example", &Bsame}})}},
         3,
         {"a.example=" + A.id(5, "a.example")},
         {}}}},
      {"the base-URL certificate wins a tie",
       {},
       [&] { a_->certs.SetBaseCertificate(Base.rec); },
       {{{{2, Deploy(2, {{"cdn.example", &Group}})}}, 2, {"cdn.example=" + Base.id(0, "cdn.example")}, loadCommit}}},
      {"an unmanaged certificate of the same name is never discarded",
       {},
       [&] {
         // The id has neither managed prefix, which makes this an operator's certificate to the
         // agent, even though it serves the same name as A.
         ASSERT_EQ(srv_->Run("tls.cert.load operator_a " + dir_ + "/op.pem -i a.example").status, 200);
         // Without the commit the load would be a half-made transaction, which the next pass drops
         // before it plans.
         ASSERT_EQ(srv_->Run("tls.cert.commit").status, 200);
       },
       {{{{1, Deploy(1, {{"a.example", &A}})}}, 1,
         {"a.example=" + A.id(1, "a.example"), "a.example=operator_a"}, loadCommit},
        {{}, std::nullopt, {"a.example=operator_a"}, {"tls.cert.discard", "tls.cert.commit"}}}},
      {"an incomplete certificate keeps what is loaded; a bad one stops the pass",
       {},
       nullptr,
       {{{{1, Deploy(1, {{"a.example", &A}})}}, 1, {"a.example=" + A.id(1, "a.example")}, loadCommit},
        {{{1, Deploy(1, {{"a.example", &Incomplete}})}},
         1,
         {"a.example=" + A.id(1, "a.example")},
         {},
         "TLS load failed for QCLGroup 1: certificate for domain a.example skipped: incomplete certificate: "
         "cert11(11) has no SHA"},
        {{{1, Deploy(1, {{"a.example", &Unusable}})}, {2, Deploy(2, {{"b.example", &Other}})}},
         2,
         {"a.example=" + A.id(1, "a.example")},
         {},
         "TLS preparation failed: QCLGroup 1: could not load certificate cert11(11) for domain a.example: "
         "certificate cert11(11): unknown TLS version \"SSLv3\""}}},
      {"a certificate rejected with 106 is quarantined and the rest loaded",
       {.rejectCerts = {{Other.id(2, "b.example"), 106}}},
       nullptr,
       {{{{1, Deploy(1, {{"a.example", &A}})}, {2, Deploy(2, {{"b.example", &Other}})}},
         2,
         {"a.example=" + A.id(1, "a.example")},
         {"tls.cert.load", "tls.cert.load", "tls.cert.load", "tls.cert.commit"},
         "TLS load failed for QCLGroup 2: cert " + Other.id(2, "b.example") +
             " for domain b.example quarantined: failed to load certificate, Quorel Error:  Quorel Payload: (106 - "},
        // Other groups' deployments do not fail on it.
        {{{1, Deploy(1, {{"a.example", &A}})}, {2, Deploy(2, {{"b.example", &Other}})}},
         1,
         {"a.example=" + A.id(1, "a.example")},
         {}}}},
      {"a rejection with another status fails the pass and loads nothing",
       {.rejectCerts = {{Other.id(2, "b.example"), 104}}},
       nullptr,
       {{{{1, Deploy(1, {{"a.example", &A}})}, {2, Deploy(2, {{"b.example", &Other}})}},
         1,
         {},
         {"tls.cert.load", "tls.cert.load"},
         "failed to load TLS certificates into Quorel: QCLGroup 2: failed to load certificate"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.server);
    // Written for every case, since before() may load it and runs next.
    qadm::testing::WriteFile(dir_ + "/op.pem", testing::MakeCert({.CommonName = "a.example"}).CertPEM);
    if (c.before) c.before();
    // Empties the journal, so that the first pass is not charged with the commands of before().
    sent();
    for (size_t i = 0; i < c.passes.size(); ++i) {
      SCOPED_TRACE(i);
      const Pass& p = c.passes[i];
      Error err = resolve(p.deps, p.record);
      if (p.wantErr.empty()) {
        EXPECT_FALSE(err) << err.Text();
      } else {
        ASSERT_TRUE(err);
        EXPECT_NE(err.Text().find(p.wantErr), std::string::npos) << err.Text();
      }
      // Both sides are sorted because the hash ids do not follow the order in which the cases list
      // them.
      V want = p.wantLoaded;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(loaded(), want);
      // Rejected loads count as sent. In the 106 case the first attempt sends two loads, one of
      // them refused; the second attempt sends the remaining load and the commit, which makes
      // three loads and one commit.
      EXPECT_EQ(sent(), p.wantSent);
      // Holds after failed passes too: a load left staged would otherwise be committed along with
      // some later transaction.
      EXPECT_EQ(srv_->State().stagedCertChanges, 0u);
    }
  }
}

TEST_F(Reconcile, QuarantineLivesThreeTimesStatusRate) {
  const Cert Bad = MakeRecord(21, {"bad.example"}, ds::Time::FromSys(Clock::now() + 24h));
  const std::string badID = Bad.id(4, "bad.example");
  start({.rejectCerts = {{badID, 300}}});
  const std::map<int64_t, ds::QCLDeploy> deps{{4, Deploy(4, {{"bad.example", &Bad}})}};

  EXPECT_TRUE(resolve(deps, 4));
  // One load and no commit: with the only certificate quarantined, the second attempt has nothing
  // left to do.
  EXPECT_EQ(sent(), (std::vector<std::string>{"tls.cert.load"}));
  ASSERT_TRUE(a_->certs.quarantineLookup(badID, clock_.Now()));
  EXPECT_EQ(a_->certs.quarantineLookup(badID, clock_.Now())->qgID, 4);
  EXPECT_EQ(CountLogs(log::kWarning, "quarantined cert " + badID + " for QCLGroup 4 (status 300): "), 1);

  // Up to the time-to-live (3 x 10s) it stays out of the attempts.
  clock_.Advance(30s);
  // Exactly 30s after the rejection the entry still holds, as it is released only when its time
  // ended before now. The deploy of group 4 still fails, this time without sending a load.
  EXPECT_TRUE(resolve(deps, 4));
  EXPECT_EQ(sent(), std::vector<std::string>{});
  EXPECT_FALSE(resolve(deps, std::nullopt)) << "only the deployment's own skip fails";
  sent();

  // Past it the certificate is released and tried again.
  clock_.Advance(1s);
  // At 31s the entry is past its 30s, so planning releases it and the load is tried, and rejected,
  // once more.
  EXPECT_TRUE(resolve(deps, 4));
  EXPECT_EQ(CountLogs(log::kDebug, "released cert " + badID + " from quarantine (TTL expired, will retry)"), 1);
  EXPECT_EQ(sent(), (std::vector<std::string>{"tls.cert.load"}));
  ASSERT_TRUE(a_->certs.quarantineLookup(badID, clock_.Now()));
  // The time is that of the second rejection, so another full 30s begins.
  EXPECT_EQ(a_->certs.quarantineLookup(badID, clock_.Now())->since, clock_.Now()) << "quarantined anew";
}

TEST_F(Reconcile, QuarantineSummary) {
  EXPECT_EQ(a_->certs.quarantineSummaryLine(), (std::pair<std::string, int64_t>{"", 0}));
  for (int i = 1; i <= 7; ++i) {
    // The fields are group, hash id, status and error; group and id reappear in the summary as
    // h1(qg=1).
    a_->certs.quarantineCert({i, "h" + std::to_string(i), 106, Error::New("rejected")}, clock_.Now());
  }
  auto [line, n] = a_->certs.quarantineSummaryLine();
  EXPECT_EQ(n, 7);
  // Five entries are named in the order of their ids, and the rest are only counted: 7 - 5 = 2.
  EXPECT_EQ(line, "TLS quarantine holding 7 cert(s): h1(qg=1), h2(qg=2), h3(qg=3), h4(qg=4), h5(qg=5) +2 more");
  a_->certs.logQuarantineSummary();
  EXPECT_EQ(CountLogs(log::kDebug, line), 1);
}

TEST_F(Reconcile, Capability) {
  struct Case {
    std::string version;
    bool valid;
  };
  // The fields compare from the left, with 6.0.12r5 as the lowest accepted version: r4 of the same
  // patch fails, while 6.0.13r0 passes although its revision is lower. A string without the plus-
  // prefix, without a revision or with a malformed patch is not accepted, however high its
  // numbers.
  const Case cases[] = {
      {"plus-6.0.12r5 revision 1", true},   {"plus-6.0.12r4 revision 1", false},
      {"plus-6.0.13r0 revision 1", true},   {"plus-6.1.0r0 revision 1", true},
      {"plus-7.0.0r0 revision 1", true},    {"6.0.13r1 revision 1", false},
      {"plus-6.0.13 revision 1", false},    {"plus-6.0.x13r5 revision 1", false},
  };
  for (const Case& c : cases) {
    start({.version = c.version});
    // The second flag stays true for every version, as the TLS probe does not depend on the
    // version.
    EXPECT_EQ(a_->certs.ReloadableTLS(), (std::pair<bool, bool>{c.valid, true})) << c.version;
  }
  // A version that cannot be had counts as reloadable; no TLS configuration
  // makes the list probe fail.
  start({.version = "plus-6.0.0r0 revision 1", .tls = false});
  EXPECT_EQ(a_->certs.ReloadableTLS(), (std::pair<bool, bool>{false, false}));
  // Closing the connection on the banner hides the version. The first flag then turns from false
  // to true, so the earlier answer for 6.0.0 is not kept.
  srv_->AddFault({.command = "banner", .action = sq::FaultAction::Close});
  EXPECT_EQ(a_->certs.RefreshReloadableTLS(a_->qadm.get()), (std::pair<bool, bool>{true, false}));
  // The refresh must store the same pair that it returned.
  EXPECT_EQ(a_->certs.ReloadableTLS(), (std::pair<bool, bool>{true, false}));
}

TEST_F(Reconcile, BaseURLMessage) {
  const Cert Base = MakeRecord(31, {"cdn.example"}, ds::Time::FromSys(Clock::now() + 24h));
  const Cert A = MakeRecord(32, {"a.example"}, ds::Time::FromSys(Clock::now() + 24h));
  // The message walks the agent's own deployments and takes none as an argument, so they are set
  // here.
  a_->deps.DeploymentsForTest() = {{1, Deploy(1, {{"a.example", &A}})}};

  // Applied over all deployments.
  a_->TLSBaseURLEntry("certificate.certificate", "", Base.rec);
  std::vector<std::string> want{"a.example=" + A.id(1, "a.example"), "cdn.example=" + Base.id(0, "cdn.example")};
  EXPECT_EQ(loaded(), want);
  EXPECT_EQ(a_->certs.BaseHostname(), "cdn.example");
  // Comparing the serialized records covers the whole certificate, not just its id.
  EXPECT_EQ(ds::ToBytes(a_->certs.BaseCertificate()), ds::ToBytes(Base.rec));

  // One whose load the cache server would never get is refused on arrival:
  // the stored certificate stays, and passes, a deploy's among them, go on.
  struct Bad {
    const char* what;
    // Spoils one field of a copy of the accepted certificate, so the refusal can only come from
    // that field.
    std::function<void(ds::CertificateTLS&)> change;
    std::string why;
  };
  const Bad bad[] = {
      {"lowest version", [](auto& c) { c.MinVersion = "TLSv1.0"; },
       "unknown TLS version \"TLSv1.0\" (known: TLSv1.1, TLSv1.2, TLSv1.3)"},
      {"highest version", [](auto& c) { c.MaxVersion = "TLSv1.4"; }, "unknown TLS version \"TLSv1.4\""},
      {"file name", [](auto& c) { c.Name = "base cert"; }, "refusing certificate path "},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // Each round expects exactly one record, and the first two share the same message prefix.
    qadm::testing::ResetLogs();
    ds::CertificateTLS rec = Base.rec;
    // Differs from the stored id 31, so the log shows that the new certificate is meant.
    rec.ID = 35;
    b.change(rec);
    sent();
    a_->TLSBaseURLEntry("certificate.certificate", "", rec);
    EXPECT_EQ(CountLogs(log::kError, "refusing BaseURL certificate " + rec.Name + "(35): "), 1);
    EXPECT_EQ(CountLogs(log::kError, b.why), 1);
    EXPECT_EQ(ds::ToBytes(a_->certs.BaseCertificate()), ds::ToBytes(Base.rec));
    EXPECT_EQ(sent(), std::vector<std::string>{}) << "nothing sent for it";
    // A deploy of a new group without a certificate: it succeeds only if the pass still works with
    // the stored base-URL certificate.
    const auto withNew = std::map<int64_t, ds::QCLDeploy>{{1, Deploy(1, {{"a.example", &A}})},
                                                          {2, Deploy(2, {{"plain.example", nullptr}})}};
    EXPECT_FALSE(resolve(withNew, 2));
    EXPECT_EQ(loaded(), want);
  }

  // Without material it is ignored; id 0 removes the certificate.
  ds::CertificateTLS empty = Base.rec;
  empty.ID = 33;
  // Only the material goes; id, digest and names stay set, so the message is not taken for a
  // removal.
  std::get<ds::DatabaseDetails>(empty.LocationDetails.Details).Certificate.clear();
  a_->TLSBaseURLEntry("certificate.certificate", "", empty);
  EXPECT_EQ(CountLogs(log::kWarning, "ignoring BaseURL certificate cert31(33) received without material: "), 1);
  EXPECT_EQ(a_->certs.BaseCertificate().ID, 31);
  a_->TLSBaseURLEntry("certificate.certificate", "", ds::CertificateTLS{});
  // The removal also runs a pass: the certificate for cdn.example is discarded and the group's
  // stays.
  EXPECT_EQ(loaded(), std::vector<std::string>{"a.example=" + A.id(1, "a.example")});

  // A cache server without TLS configuration: dropped with the error log
  // and nothing changes.
  start({.tls = false});
  // start() made a new agent, which has no deployments yet.
  a_->deps.DeploymentsForTest() = {{1, Deploy(1, {{"a.example", &A}})}};
  sent();
  a_->TLSBaseURLEntry("certificate.certificate", "", Base.rec);
  EXPECT_EQ(CountLogs(log::kError,
                      "Quorel instance does not support reloadable certificates, quorel version with reloadable "
                      "certificates: true, TLS enabled: false"),
            1);
  // The refused certificate is not stored either, so it would not take effect if the capability
  // appeared later.
  EXPECT_EQ(a_->certs.BaseCertificate().ID, 0);
  EXPECT_EQ(sent(), std::vector<std::string>{});
  // Group 1 does need a certificate here, yet its deploy succeeds, because a cache server without
  // TLS must not block deployments.
  EXPECT_FALSE(resolve(a_->deps.DeploymentsForTest(), 1)) << "no reconciliation without the capability";
}

}  // namespace
}  // namespace quorel::agent
