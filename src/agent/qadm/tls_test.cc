// The certificate transaction, the certificate list and the load command
// text, against the cache-server stand-in.
#include <gtest/gtest.h>

#include <map>

#include "agent/certs/testcert_test.h"
#include "agent/qadm/qadm.h"
#include "agent/qadm/testutil_test.h"

namespace quorel::agent::qadm {
namespace {

using namespace std::chrono_literals;
using testing::CountLogs;
using testing::Driver;
using testing::WriteFile;
namespace sq = quorel::sim::quoreld;

// Tests the load text as a pure function and the transaction and list against a simulated cache
// server. Record supplies the certificate record for both. The Transaction fixture commits
// certificates as a starting state, builds load commands with generateCertLoadCmd and reads back
// what the server holds. The transaction tests inject faults, run a pass, then compare the
// returned errors, the commands sent and the server's state. Seeding has to come before faults are
// set and before the journal is cleared, or it would disturb both.
ds::CertificateTLS Record(std::vector<std::string> suites, std::string min = "TLSv1.2", std::string max = "TLSv1.3") {
  ds::CertificateTLS c;
  // The ID and Name show up in the refusal texts as "shop(7)".
  c.ID = 7;
  c.Name = "shop";
  // An empty list is assigned too, so Record({}) has a suite list that is present but holds
  // nothing.
  c.CipherSuites = std::move(suites);
  c.MinVersion = std::move(min);
  c.MaxVersion = std::move(max);
  return c;
}

TEST(CertLoadCommand, Text) {
  struct Case {
    const char* what;
    std::string sni, key;
    ds::CertificateTLS cert;
    std::string want;
  };
  // In the first case seven names go in. Two are TLS 1.3 suites and go to "-s"; three, one of them
  // a repeat, go to "-c" in record order. The RC4 suite and the lower-case name have no row in the
  // table and vanish.
  const Case cases[] = {
      {"both suite kinds, duplicates kept, unknown names dropped",
       "shop.example",
       "/b/k.pem",
       Record({"TLS_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_RC4_128_SHA",
               "TLS_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
               "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "tls_aes_256_gcm_sha384"}),
       "h1 /b/c.pem -i shop.example -k /b/k.pem -s TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256 "
       "-c ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256 -p TLSv1.2,TLSv1.3"},
      {"older suites only: no -s",
       "shop.example",
       "",
       Record({"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}, "TLSv1.1", "TLSv1.2"),
       "h1 /b/c.pem -i shop.example -c ECDHE-RSA-CHACHA20-POLY1305 -p TLSv1.1,TLSv1.2"},
      {"no suites, no key, versions left empty",
       "*.shop.example",
       "",
       Record({}, "", ""),
       "h1 /b/c.pem -i *.shop.example -p ,"},
  };
  for (const Case& c : cases) {
    auto got = generateCertLoadCmd(c.sni, "h1", "/b/c.pem", c.key, c.cert);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    // The whole text is compared, so the order of the options is fixed here as well.
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(CertLoadCommand, RefusesTextsUnfitForTheCommandLine) {
  struct Case {
    const char* what;
    std::string sni, cert, key;
    ds::CertificateTLS rec;
    std::string want;
  };
  // Each case spoils one input and leaves the others usable, so the refusal can only come from the
  // check it names. The blank and the line break in a server name stand for texts that would
  // otherwise add an argument or a second command.
  const Case cases[] = {
      {"server name with a blank", "a.example -k /etc/shadow", "/c", "", Record({}),
       "certificate shop(7): server name \"a.example -k /etc/shadow\" is not a usable TLS server name"},
      {"server name with a line break", "a.example\ntls.cert.commit", "/c", "", Record({}), "is not a usable"},
      {"empty server name", "", "/c", "", Record({}), "is not a usable"},
      {"unknown version", "a.example", "/c", "", Record({}, "TLSv1.2 -x", "TLSv1.3"),
       "certificate shop(7): unknown TLS version \"TLSv1.2 -x\" (known: TLSv1.1, TLSv1.2, TLSv1.3)"},
      {"SSL version", "a.example", "/c", "", Record({}, "TLSv1.2", "SSLv3"), "unknown TLS version \"SSLv3\""},
      {"certificate path with a blank", "a.example", "/b/certificate_7_my shop", "", Record({}),
       "refusing certificate path \"/b/certificate_7_my shop\" for the cache server's admin CLI: it holds a blank"},
      {"key path with a quote", "a.example", "/c", "/b/key\"x", Record({}), "refusing private key path"},
  };
  for (const Case& c : cases) {
    auto got = generateCertLoadCmd(c.sni, "h1", c.cert, c.key, c.rec);
    ASSERT_FALSE(got) << c.what << ": " << *got;
    // A part of the text is enough, so a case may name just the words that tell its check from the
    // others.
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << c.what << ": " << got.error().Text();
  }
}

// Gives the transaction tests one certificate file on disk and helpers to seed the server, build
// loads and read the result. All ids load the same file, so every certificate bears the name
// a.example.
class Transaction : public Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    certFile_ = base_ + "/c.pem";
    WriteFile(certFile_, agent::testing::MakeCert({.CommonName = "a.example"}).CertPEM);
  }

  // Loads and commits the ids in the stand-in, as a former pass would have.
  void committed(std::vector<std::string> ids) {
    // ASSERT in a helper leaves only the helper; the calling test goes on after a failed seeding.
    for (const auto& id : ids) ASSERT_EQ(srv_->Run("tls.cert.load " + id + " " + certFile_).status, 200);
    // The commit is sent for an empty id list too and must still answer 200.
    ASSERT_EQ(srv_->Run("tls.cert.commit").status, 200);
  }

  TLSLoadCommand load(int64_t group, std::string id) {
    auto cmd = generateCertLoadCmd("a.example", id, certFile_, "", Record({}));
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(cmd);
    return {group, id, *cmd};
  }

  // The ids come in the server's own order, and the tests compare that order: a newly loaded
  // certificate stands after those that were kept.
  std::vector<std::string> committedIDs() const {
    std::vector<std::string> out;
    for (const auto& c : srv_->State().certificates) out.push_back(c.id);
    return out;
  }

  std::string certFile_;
};

// Runs each case on a fresh server and checks four things: the returned errors, the load failures,
// the commands sent and what is committed and staged afterwards.
TEST_F(Transaction, Passes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    sq::Options server;
    V before;  // committed before the pass
    std::vector<sq::Fault> faults;
    bool rollback = false;
    V discards;
    std::vector<std::pair<int64_t, std::string>> loads;
    bool commit = true;
    // True means that runTLSCommands must return an empty optional, its sign of success.
    bool wantNone = true;
    // The number of entries is checked too, so an error under an unexpected group fails the case.
    // Key -1 is where errors of roll-back, discard and commit are filed, as they belong to no
    // group.
    std::map<int64_t, std::string> wantErrors;  // group -> text the error contains
    // Group, hash id and status of each failed load, in the order of the loads.
    std::vector<std::tuple<int64_t, std::string, int>> wantFailures;
    V wantSent;   // command words sent, in order
    V wantAfter;  // committed afterwards
  };
  // Builds a fault that gives a fixed answer to a command. The body "busy\n\n" in the commit case
  // shows that trailing newlines are trimmed from the error text.
  auto answer = [](std::string cmd, int status, std::string body, std::string match = "") {
    return sq::Fault{.command = std::move(cmd), .match = std::move(match), .action = sq::FaultAction::Answer,
                     .status = status, .body = std::move(body)};
  };
  // With five loads of which l2 and l4 are rejected, all five are sent, then a roll-back and no
  // commit. Errors stand under groups 2 and 4, and l1, l3 and l5 are not committed either. In the
  // discard case d2 was never committed, so the server itself answers 106 and no fault is needed.
  // The closed connection in the last case leaves status 0, as no answer was read.
  const Case cases[] = {
      {.what = "no commit: nothing is sent",
       .before = {"d1"},
       .discards = {"d1"},
       .loads = {{1, "l1"}},
       .commit = false,
       .wantSent = {},
       .wantAfter = {"d1"}},
      {.what = "roll-back, discards, loads and commit; a known id counts as loaded",
       .before = {"d1", "keep", "l2"},
       .rollback = true,
       .discards = {"d1"},
       .loads = {{1, "l1"}, {2, "l2"}},
       .wantSent = {"tls.cert.rollback", "tls.cert.discard", "tls.cert.load", "tls.cert.load", "tls.cert.commit"},
       .wantAfter = {"keep", "l2", "l1"}},
      {.what = "the first roll-back fails: nothing else, no roll-back on exit",
       .faults = {answer("tls.cert.rollback", 300, "nope")},
       .rollback = true,
       .discards = {"d1"},
       .loads = {{1, "l1"}},
       .wantNone = false,
       .wantErrors = {{-1,
                       "failed to rollback non-active certificates, Quorel Error:  Quorel Payload: (300 - nope)"}},
       .wantSent = {"tls.cert.rollback"}},
      {.what = "the second of three discards fails",
       .before = {"d1", "d3"},
       .discards = {"d1", "d2", "d3"},
       .loads = {{1, "l1"}},
       .wantNone = false,
       .wantErrors = {{-1,
                       "failed to discard certificate, Quorel Error: , Quorel Payload: (106 - No certificate with "
                       "id d2)"}},
       .wantSent = {"tls.cert.discard", "tls.cert.discard", "tls.cert.rollback"},
       .wantAfter = {"d1", "d3"}},
      {.what = "two of five loads fail: all are sent, no commit",
       .server = {.rejectCerts = {{"l2", 106}, {"l4", 300}}},
       .loads = {{1, "l1"}, {2, "l2"}, {3, "l3"}, {4, "l4"}, {5, "l5"}},
       .wantNone = false,
       .wantErrors = {{2,
                       "failed to load certificate, Quorel Error:  Quorel Payload: (106 - Could not load certificate "
                       "l2: rejected by the TLS library)"},
                      {4, "(300 - Could not load certificate l4"}},
       .wantFailures = {{2, "l2", 106}, {4, "l4", 300}},
       .wantSent = {"tls.cert.load", "tls.cert.load", "tls.cert.load", "tls.cert.load", "tls.cert.load",
                    "tls.cert.rollback"}},
      {.what = "the commit fails: rolled back on exit",
       .before = {"d1"},
       .faults = {answer("tls.cert.commit", 300, "busy\n\n")},
       .discards = {"d1"},
       .loads = {{1, "l1"}},
       .wantNone = false,
       .wantErrors = {{-1, "failed to commit certificates, Quorel Error:  Quorel Payload: (300 - busy)"}},
       .wantSent = {"tls.cert.discard", "tls.cert.load", "tls.cert.commit", "tls.cert.rollback"},
       .wantAfter = {"d1"}},
      {.what = "a load without an answer is a failure with the transport error",
       .faults = {{.command = "tls.cert.load", .action = sq::FaultAction::Close, .execute = true}},
       .loads = {{3, "l1"}},
       .wantNone = false,
       .wantErrors = {{3, "failed to load certificate, Quorel Error: "}},
       .wantFailures = {{3, "l1", 0}},
       .wantSent = {"tls.cert.load", "tls.cert.rollback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sq::Options o = c.server;
    // A new server for each case keeps certificates and faults of the former one out. q_ must then
    // be set up again with the new port.
    startServer(o);
    ASSERT_FALSE(q_.Setup(base_, "127.0.0.1", testing::kSecret, srv_->Port()));
    // Seeded before the faults are set, so that a fault on load or commit hits the pass and not
    // the seeding.
    committed(c.before);
    srv_->SetFaults(c.faults);
    // Clears the seeding commands, which would otherwise be counted in wantSent.
    srv_->ClearJournal();

    TLS pass;
    pass.Rollback = c.rollback;
    pass.Commit = c.commit;
    pass.Discards = c.discards;
    for (const auto& [g, id] : c.loads) pass.Loads.push_back(load(g, id));
    // runTLSCommands does not read Active; its steps follow from the other four fields.
    pass.Active = !pass.Loads.empty();

    auto got = q_.runTLSCommands(5s, pass);
    // The error text is read only when there is one, since `got` is empty on success.
    ASSERT_EQ(!got, c.wantNone) << (got ? got->Error() : "");
    if (got) {
      ASSERT_EQ(got->Errors().size(), c.wantErrors.size()) << got->Error();
      for (const auto& [g, want] : c.wantErrors) {
        const Error e = got->GetError(g);
        ASSERT_TRUE(e) << g;
        EXPECT_NE(e.Text().find(want), std::string::npos) << e.Text();
      }
      ASSERT_EQ(got->LoadFailures().size(), c.wantFailures.size());
      for (size_t i = 0; i < c.wantFailures.size(); ++i) {
        const TLSLoadFailure& f = got->LoadFailures()[i];
        EXPECT_EQ(f.QCLGroupID, std::get<0>(c.wantFailures[i]));
        EXPECT_EQ(f.HashID, std::get<1>(c.wantFailures[i]));
        EXPECT_EQ(f.StatusCode, std::get<2>(c.wantFailures[i]));
        // The same error must be reachable by group and through the failure list.
        EXPECT_EQ(f.Err, got->GetError(f.QCLGroupID)) << "a group's only error is its failure's";
      }
    }
    V sent;
    // Keeps the command word alone. A command without arguments is journalled with a trailing
    // blank, which this cuts off too.
    for (const auto& l : commands()) sent.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(sent, c.wantSent);
    EXPECT_EQ(committedIDs(), c.wantAfter);
    // Holds for failed passes as well: whatever was staged has been committed or rolled back.
    EXPECT_EQ(srv_->State().stagedCertChanges, 0u) << "nothing is left staged";
  }
}

// The refused commit forces the roll-back on exit, and the way that roll-back fails decides what
// is logged. The pass reports its commit failure in both runs.
TEST_F(Transaction, RollbackOnExitReportsOnlyATransportError) {
  srv_->SetFaults({{.command = "tls.cert.commit", .action = sq::FaultAction::Answer, .status = 300, .body = "no"},
                   {.command = "tls.cert.rollback", .action = sq::FaultAction::Close}});
  TLS pass;
  pass.Commit = true;
  pass.Loads.push_back(load(1, "l1"));
  auto got = q_.runTLSCommands(5s, pass);
  ASSERT_TRUE(got);
  // The closed connection is a transport error, so the error line is written and the debug line is
  // not.
  EXPECT_EQ(CountLogs(log::kError, "tried rollback after TLS failure. Error: "), 1);
  EXPECT_EQ(CountLogs(log::kDebug, "rolledback after TLS failure"), 0);

  // A refused roll-back is only logged as done.
  srv_->SetFaults({{.command = "tls.cert.commit", .action = sq::FaultAction::Answer, .status = 300, .body = "no"},
                   {.command = "tls.cert.rollback", .action = sq::FaultAction::Answer, .status = 300, .body = "x"}});
  // The same pass runs again. Should l1 still be held from the first run, an "already exists"
  // answer counts as loaded and the pass still gets to the commit.
  ASSERT_TRUE(q_.runTLSCommands(5s, pass));
  // The count covers both runs, so 1 means that the second run added no error line.
  EXPECT_EQ(CountLogs(log::kError, "tried rollback after TLS failure"), 1);
  EXPECT_EQ(CountLogs(log::kDebug, "rolledback after TLS failure"), 1);
}

// Goes from a real list of the simulated server to fixed answers that show how a frontend is
// chosen and which failures become errors.
TEST_F(Transaction, List) {
  committed({"c1", "c2"});
  auto got = q_.TLSList("", true);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].ID, "c2");
  EXPECT_EQ((*got)[1].Name, "a.example");
  EXPECT_EQ((*got)[1].State, "active");
  EXPECT_EQ((*got)[1].Expiry.size(), 20u);
  // The roll-back goes out before the list. Its trailing blank comes from the empty argument text.
  EXPECT_EQ(commands(), (std::vector<std::string>{"tls.cert.rollback ", "tls.cert.list -j"}));

  auto answerList = [&](int status, std::string body) {
    srv_->SetFaults({{.command = "tls.cert.list", .action = sq::FaultAction::Answer, .status = status,
                      .body = std::move(body)}});
  };
  // The frontend is matched without regard to case; "default" when none
  // is named.
  answerList(200, R"({"frontends":[{"name":"edge","fqdns":[{"id":"e"}]},{"name":"Default","fqdns":[{"id":"d"}]}]})");
  // "Default" stands second in the answer and is still chosen, so the choice goes by name and not
  // by place.
  got = q_.TLSList("", false);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "d");
  answerList(200, R"({"frontends":[{"name":"edge","fqdns":[{"id":"e"}]}]})");
  got = q_.TLSList("EDGE", false);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "e");
  answerList(200, R"({"frontends":[{"name":"edge","fqdns":[{"id":"e"}]}]})");
  // With no frontend called "default" the result is empty; the certificates of "edge" are not
  // taken in its place.
  got = q_.TLSList("", false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // A refused listing is an empty list without error; an unreadable one an
  // error; a failed roll-back an error with nothing listed.
  answerList(300, "TLS is not configured");
  got = q_.TLSList("", false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // The "<nil>" shows that there was no transport error, only status 300. The log line is then the
  // sole trace of the refusal.
  EXPECT_EQ(CountLogs(log::kError, "failed to get tls.cert.list -j <nil> 300"), 1);
  // Here "frontends" is an object where the record needs an array, so reading the answer fails
  // although the status is 200.
  answerList(200, R"({"frontends":{"name":"default"}})");
  EXPECT_FALSE(q_.TLSList("", false));
  srv_->SetFaults({{.command = "tls.cert.rollback", .action = sq::FaultAction::Answer, .status = 300, .body = "no"}});
  srv_->ClearJournal();
  got = q_.TLSList("", true);
  ASSERT_FALSE(got);
  // Unlike runTLSCommands, TLSList does not trim the payload, so the line break stays in the text.
  // The two blanks stand around the missing transport error.
  EXPECT_EQ(got.error().Text(), "failed to rollback non-active certificates:  (300 - no\n)");
  // The journal shows that no list was requested after the failed roll-back.
  EXPECT_EQ(commands(), std::vector<std::string>{"tls.cert.rollback "});
}

}  // namespace
}  // namespace quorel::agent::qadm
