/*
 * Runs the simulated admin server inside the test process and talks to it over loopback TCP with a
 * client that reads raw frames. The fixture owns a temporary directory and a server; a test
 * normally calls Launch first and then Session, which hands back a connection already past the
 * challenge. Where the wire does not show enough, tests look at the server object through State,
 * Run and Journal, or at the files in its state directory. Commands within a test build on one
 * another, so rows of the step tables cannot be reordered freely. The last test needs no server
 * and checks only the parser for fault scripts.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "sim/quoreld/quoreld.h"
#include "sim/quoreld/testclient_test.h"

namespace quorel::sim::quoreld {
namespace {

using testing::Client;
using testing::ReadText;
using testing::Reply;
using testing::TempDir;
using testing::WriteText;

const std::string kSecret = "s3cret-bytes\n";  // as read from a secret file: the newline belongs to it

class QuoreldSim : public ::testing::Test {
 protected:
  // TempDir leaves its path empty when mkdtemp fails. Stopping here keeps a test from building
  // paths such as "/state" at the root of the file system.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // Fills in only what the caller left open, so a test can pass Options with a single field
  // changed. An unset secret turns into kSecret, which means a server without a secret cannot be
  // made through this helper.
  void Launch(Options o = {}) {
    if (!o.secret) o.secret = kSecret;
    if (o.stateDir.empty()) o.stateDir = dir_ / "state";
    srv_ = std::make_unique<Server>(o);
    // Start returns a value that tests true on failure, hence the ASSERT_FALSE.
    ASSERT_FALSE(srv_->Start()) << "start failed";
    ASSERT_NE(srv_->Port(), 0);
  }

  // An authenticated connection.
  std::unique_ptr<Client> Session() {
    // Client::Auth consumes the greeting and the auth answer, so the next Read on the returned
    // connection belongs to the caller's first command. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    auto c = std::make_unique<Client>(srv_->Port());
    EXPECT_TRUE(c->connected());
    auto a = c->Auth(kSecret);
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return c;
  }

  // A QCL file in the test directory.
  std::string Qcl(const std::string& name, const std::string& text = "qcl 4.1;\nimport std;\n") {
    // Replaces a file of the same name. The returned path goes unquoted into command lines, which
    // works because neither the temporary directory nor the names used here contain blanks.
    WriteText(dir_ / name, text);
    return dir_ / name;
  }

  // Declared before srv_ and therefore destroyed after it: the server is gone before the directory
  // with its state files is removed.
  TempDir dir_;
  std::unique_ptr<Server> srv_;
};

TEST_F(QuoreldSim, AuthenticatesWithChallengeAndFramesAnswers) {
  Launch();
  Client c(srv_->Port());
  // The server speaks first. The greeting has to be read before any command is sent, or each later
  // Read would return the answer to the line before.
  auto g = c.Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 107);
  // Header: status in 3 columns, blank, length in 8 columns, newline.
  EXPECT_EQ(g->header, "107 " + std::to_string(g->body.size()) +
                           std::string(8 - std::to_string(g->body.size()).size(), ' ') + "\n");
  // The challenge is the first line of the greeting's body, without its newline; the digest input
  // below has to put that newline back.
  std::string challenge = g->body.substr(0, g->body.find('\n'));
  ASSERT_EQ(challenge.size(), 32u);
  for (char ch : challenge) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << challenge;

  // The digest covers the secret's raw bytes, final newline included.
  auto a = c.Cmd("auth " + testing::Sha256Hex(challenge + "\n" + kSecret + challenge + "\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The newline at the front of the searched text requires the version to begin a line after the
  // first one.
  EXPECT_NE(a->body.find("\nquorel-plus-6.0.13r1 "), std::string::npos) << a->body;

  // "ping" goes out with a blank before the newline.
  auto p = c.Cmd("ping ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  // A backwards search from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(p->body.rfind("PONG ", 0), 0u);

  // An empty body is one newline after the header.
  ASSERT_TRUE(c.Line("param.set cli_timeout 45.000000"));
  // Taken apart by hand because Read strips the newline after the body. The length 0 is padded to
  // eight columns, and the body's own newline still follows.
  EXPECT_EQ(c.HeaderLine(), "200 0       \n");
  EXPECT_EQ(c.Byte(), '\n');

  auto q = c.Cmd("no.such.command");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 101);
}

TEST_F(QuoreldSim, RefusesWrongDigestsAndCommandsBeforeAuth) {
  Launch();
  Client c(srv_->Port());
  auto g = c.Read();
  ASSERT_TRUE(g);
  std::string challenge = g->body.substr(0, 32);

  // Secret without its final newline: wrong.
  std::string trimmed = kSecret.substr(0, kSecret.size() - 1);
  auto a = c.Cmd("auth " + testing::Sha256Hex(challenge + "\n" + trimmed + challenge + "\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 107);
  EXPECT_NE(a->body.substr(0, 32), challenge) << "a failed attempt gets a fresh challenge";

  // A command refused for lack of authentication does not use up an attempt: this one is answered
  // 107, and two more digests are still answered afterwards. "ping" is served even before
  // authentication.
  auto s = c.Cmd("qcl.list -j");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 107);
  auto p = c.Cmd("ping");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);

  // A digest of the wrong length counts as a failed attempt too; without it the next one would be
  // only the second.
  a = c.Cmd("auth 0000");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 107);
  a = c.Cmd("auth " + std::string(64, 'a'));  // third failure: answered, then closed
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 107);
  bool closed = false;
  c.Drain(closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(srv_->State().programs.empty());
}

TEST_F(QuoreldSim, WithoutSecretGreetsWithBanner) {
  // Built by hand, since Launch would replace the unset secret with kSecret.
  Options o;
  o.secret = std::nullopt;
  o.stateDir = dir_ / "state";
  Server srv(o);
  ASSERT_FALSE(srv.Start());
  Client c(srv.Port());
  auto g = c.Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_NE(g->body.find("quorel-"), std::string::npos);
  // No auth line is sent on this connection. The worker is reported as stopped because nothing has
  // started it.
  auto s = c.Cmd("status");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "Child in state stopped");
}

TEST_F(QuoreldSim, AnswersPastTheLimitAre201UntilCliLimitIsRaised) {
  Options o;
  // Small enough that a JSON list of four programs with long names does not fit, while the short
  // answers to the loads do.
  o.cliLimit = 300;
  Launch(o);
  auto c = Session();
  std::string f = Qcl("a.qcl");
  for (int i = 0; i < 4; ++i) {
    auto r = c->Cmd("qcl.load_files -p " + dir_.path() + " qg" + std::to_string(i) + "_0123456789abcdef_1 " + f);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  }
  auto l = c->Cmd("qcl.list -j");
  ASSERT_TRUE(l);
  // Status 201 marks an answer cut down to the limit. Its body is not the whole list, so a reader
  // has to check the status before parsing.
  EXPECT_EQ(l->status, 201);
  EXPECT_EQ(l->body.size(), 300u);

  // Only the last row is accepted. The refused ones before it must leave the limit alone, and the
  // list that follows fits only because of that last row.
  struct Case {
    std::string line;
    int status;
  } cases[] = {
      {"param.set cli_limit 100b", 106},      // below the minimum
      {"param.set cli_limit lots", 106},      // not a size
      {"param.set no_such_param 1", 106},     // unknown
      {"param.set cli_limit", 104},           // value missing
      {"param.set cli_limit 99999999b", 200}, // what the agent sends
  };
  for (const auto& k : cases) {
    auto r = c->Cmd(k.line);
    ASSERT_TRUE(r) << k.line;
    EXPECT_EQ(r->status, k.status) << k.line << ": " << r->body;
  }
  l = c->Cmd("qcl.list -j");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status, 200);
  EXPECT_GT(l->body.size(), 300u);

  // The quotes keep the blanks inside one word. The value is shown in quotes again below, with its
  // "%s" untouched.
  ASSERT_TRUE(c->Cmd("param.set cc_command \"exec cc -O2 %s\""));
  auto ch = c->Cmd("param.show changed");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->status, 200);
  // The values line up in a column, so the padding after the name is part of the expected text.
  EXPECT_NE(ch->body.find("cli_limit            99999999b [bytes]"), std::string::npos) << ch->body;
  EXPECT_NE(ch->body.find("cc_command           \"exec cc -O2 %s\""), std::string::npos) << ch->body;
  EXPECT_EQ(ch->body.find("qcc_err_unref"), std::string::npos) << "unchanged parameters are not listed";

  auto j = c->Cmd("param.show -j");
  ASSERT_TRUE(j);
  // With the last argument false, a parse error yields a discarded value instead of an exception,
  // and the is_array check then fails in the normal way.
  auto doc = nlohmann::json::parse(j->body, nullptr, false);
  ASSERT_TRUE(doc.is_array());
  // The loop tests is_object first because calling value on a JSON element that is not an object
  // throws.
  bool sawQmod = false;
  for (const auto& e : doc)
    if (e.is_object() && e.value("name", "") == "qmod_path") sawQmod = e["value"].is_string();
  EXPECT_TRUE(sawQmod);
}

TEST_F(QuoreldSim, ProgramsLabelsAndTheWorker) {
  Launch();
  auto c = Session();
  // The include names a bare file that exists only in the "common" directory. Loading this program
  // therefore succeeds only when that directory is on the -p path.
  std::string a = Qcl("a.qcl", "qcl 4.1;\nimport file;\ninclude \"health.qcl\";\n");
  std::string b = Qcl("b.qcl");
  std::string common = dir_ / "common";
  std::filesystem::create_directory(common);
  WriteText(common + "/health.qcl", "import std;\n");
  std::string p = "-p " + dir_.path() + ":" + common + " ";

  // The rows share one connection and one server state. The label la points first to pa and later
  // to pb; that is why pb is then refused as held by a label while pa is refused as active. Status
  // 104 stands for a missing argument, and 300 for requests the current state forbids, such as
  // starting a running worker.
  struct Step {
    std::string line;
    int status;
    // An empty string is found in any body, so rows that leave this empty check the status alone.
    std::string contains;
  } steps[] = {
      {"start", 300, "No QCL available"},
      {"qcl.load_files " + p + "pa " + a, 200, ""},
      {"qcl.load_files " + p + "pa " + b, 106, "Already a QCL named pa"},
      {"qcl.load_files " + p + "pm " + (dir_ / "missing.qcl"), 106, "Cannot read file"},
      {"qcl.load_files -p " + dir_.path() + " pi " + a, 106, "health.qcl"},  // include not on the path
      {"qcl.load_files " + p + "9bad " + b, 106, "Illegal"},
      {"qcl.load_files " + p + "pa", 104, ""},
      {"qcl.label la pa", 200, ""},
      {"qcl.label la pa", 300, "already has label"},
      {"qcl.label la nothing", 106, "No QCL named nothing"},
      {"qcl.label lb la", 106, "cannot point to labels"},
      {"qcl.load_files " + p + "la " + b, 106, "Already a label"},
      {"qcl.load_files " + p + "pb " + b, 200, ""},
      {"qcl.label la pb", 200, ""},  // re-pointed
      {"qcl.use pa", 200, ""},
      {"qcl.use la", 300, ""},
      {"qcl.discard pa", 300, "active"},
      {"qcl.discard pb", 300, "label la"},
      {"start", 200, ""},
      {"start", 300, "Child in state running"},
      {"status", 200, "Child in state running"},
      {"debug.qmod", 200, "libqmod_file.so"},
      {"qcl.discard nothing", 106, ""},
  };
  for (const auto& s : steps) {
    auto r = c->Cmd(s.line);
    ASSERT_TRUE(r) << s.line;
    EXPECT_EQ(r->status, s.status) << s.line << ": " << r->body;
    EXPECT_NE(r->body.find(s.contains), std::string::npos) << s.line << ": " << r->body;
  }

  auto l = c->Cmd("qcl.list -j");
  ASSERT_TRUE(l && l->status == 200);
  auto doc = nlohmann::json::parse(l->body, nullptr, false);
  ASSERT_TRUE(doc.is_array()) << l->body;
  // A format version, the command and a time stamp come before the entries.
  ASSERT_EQ(doc.size(), 6u);
  EXPECT_TRUE(doc[0].is_number());
  EXPECT_TRUE(doc[1].is_array());
  EXPECT_TRUE(doc[2].is_number());
  // Entries come in the order they were created: pa, la, pb. Pointing la from pa to pb did not
  // move it behind pb.
  EXPECT_EQ(doc[3]["name"], "pa");
  EXPECT_EQ(doc[3]["status"], "active");
  EXPECT_EQ(doc[3]["busy"], 0);
  EXPECT_FALSE(doc[3].contains("label"));
  EXPECT_EQ(doc[4]["name"], "la");
  // A label's entry carries its target in a "label" object; the entry of the program pa has no
  // such key.
  EXPECT_EQ(doc[4]["label"]["name"], "pb");
  EXPECT_EQ(doc[5]["name"], "pb");
  EXPECT_EQ(doc[5]["status"], "available");
  // On a mutable JSON object, operator[] adds a null for a missing key. A missing field therefore
  // fails the is_string check rather than ending the test.
  for (size_t i = 3; i < doc.size(); ++i)
    for (const char* k : {"temperature", "state"}) EXPECT_TRUE(doc[i][k].is_string()) << k;

  // Discarding the label frees its program; the active one stays refused.
  for (const char* line : {"qcl.discard la", "qcl.discard pb"}) {
    auto r = c->Cmd(line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << line << ": " << r->body;
  }
  Snapshot s = srv_->State();
  ASSERT_EQ(s.programs.size(), 1u);
  EXPECT_EQ(s.active, "pa");
  EXPECT_TRUE(s.running);
  // a.qcl itself imports only "file"; "std" comes from the included health.qcl, so imports are
  // collected through includes as well.
  EXPECT_EQ(s.programs[0].modules, (std::vector<std::string>{"file", "std"}));
  // Sets the number that the list reports as "busy", which was 0 above. With la and pb discarded,
  // pa is still the first entry, at index 3 after the preamble.
  EXPECT_TRUE(srv_->SetBusy("pa", 2));
  l = c->Cmd("qcl.list -j");
  ASSERT_TRUE(l);
  EXPECT_EQ(nlohmann::json::parse(l->body, nullptr, false)[3]["busy"], 2);
}

// A self-signed certificate for name, valid for a day.
std::string WriteCert(const std::string& path, const std::string& name) {
  // Certificate and private key go into the same file, so tls.cert.load can take the path without
  // a separate -k.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  // The certificate takes its own reference to the key, so both objects are freed separately at
  // the end.
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Self-signed means that issuer and subject are the same name, so the subject has to be filled
  // in before it is copied here.
  X509_set_issuer_name(x, n);
  // The signature covers the fields set above; a change to any of them after this call would
  // invalidate it.
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, x);
  // Without a cipher or passphrase the key is written unencrypted, so it can be loaded without a
  // prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return path;
}

TEST_F(QuoreldSim, CertificatesAreStagedUntilCommit) {
  Launch();
  auto c = Session();
  std::string cert = WriteCert(dir_ / "a.pem", "a.example");
  WriteText(dir_ / "junk.pem", "not a certificate\n");
  // Asks the server over the wire and returns "id@name" for the first frontend only. Staged loads
  // and discards do not show up here, which is what the table relies on.
  auto ids = [&] {
    auto r = c->Cmd("tls.cert.list -j");
    std::vector<std::string> out;
    if (!r || r->status != 200) return out;
    auto doc = nlohmann::json::parse(r->body, nullptr, false);
    for (const auto& f : doc["frontends"][0]["fqdns"]) out.push_back(f["id"].get<std::string>() + "@" + f["name"].get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  // Loads and discards change the list only at a commit. A second load of h1 is refused while the
  // first is merely staged, so an id is taken from staging onwards. Bad files are refused at load
  // time, not at commit. The rollback drops the staged discard of h1, so it is issued again; the
  // last commit then applies that discard and the load of h3 together, and the list goes from h1
  // straight to h3.
  struct Step {
    std::string line;
    int status;
    std::string contains;
    V after;  // ids listed afterwards
  } steps[] = {
      {"tls.cert.load h1 " + cert + " -i a.example -p TLSv1.2,TLSv1.3", 200, "", {}},
      {"tls.cert.load h1 " + cert + " -i a.example", 300, "already exists", {}},
      {"tls.cert.commit", 200, "", {"h1@a.example"}},
      {"tls.cert.load h2 " + (dir_ / "junk.pem"), 106, "", {"h1@a.example"}},
      {"tls.cert.load h2 " + cert + " -k " + (dir_ / "nokey.pem"), 106, "nokey", {"h1@a.example"}},
      {"tls.cert.discard h1", 200, "", {"h1@a.example"}},
      {"tls.cert.rollback", 200, "", {"h1@a.example"}},
      {"tls.cert.discard h9", 106, "", {"h1@a.example"}},
      {"tls.cert.discard h1", 200, "", {"h1@a.example"}},
      {"tls.cert.load h3 " + cert + " -i b.example", 200, "", {"h1@a.example"}},
      {"tls.cert.commit", 200, "", {"h3@b.example"}},
  };
  for (const auto& s : steps) {
    auto r = c->Cmd(s.line);
    ASSERT_TRUE(r) << s.line;
    EXPECT_EQ(r->status, s.status) << s.line << ": " << r->body;
    EXPECT_NE(r->body.find(s.contains), std::string::npos) << s.line << ": " << r->body;
    EXPECT_EQ(ids(), s.after) << s.line;
  }
  EXPECT_EQ(srv_->State().certificates.at(0).expiry.size(), 20u);

  // Without -i the certificate is listed under its common name; -f puts it
  // into a frontend of its own, listed after the default one.
  ASSERT_EQ(srv_->Run("tls.cert.load h4 " + cert + " -f edge").status, 200);
  EXPECT_EQ(srv_->State().stagedLoads.at(0).name, "a.example");
  ASSERT_EQ(srv_->Run("tls.cert.commit").status, 200);
  auto r = c->Cmd("tls.cert.list -j");
  ASSERT_TRUE(r);
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  ASSERT_EQ(doc["frontends"].size(), 2u);
  EXPECT_EQ(doc["frontends"][1]["name"], "edge");
  EXPECT_EQ(doc["frontends"][1]["fqdns"][0]["name"], "a.example");
  EXPECT_EQ(doc["frontends"][1]["fqdns"][0]["id"], "h4");

  Options o;
  o.secret = kSecret;
  // Maps certificate ids to the status their load is answered with. Of the three loads below only
  // "good" ends up staged, so a refused load leaves nothing behind.
  o.rejectCerts = {{"bad106", 106}, {"bad300", 300}};
  Server rejecting(o);
  ASSERT_FALSE(rejecting.Start());
  for (auto [id, status] : {std::pair<std::string, int>{"bad106", 106}, {"bad300", 300}, {"good", 200}}) {
    EXPECT_EQ(rejecting.Run("tls.cert.load " + id + " " + cert + " -i a.example").status, status) << id;
  }
  EXPECT_EQ(rejecting.State().stagedLoads.size(), 1u);

  // Starts from fresh options so that rejectCerts does not carry over. The state directory differs
  // from that of srv_, which is still running on "state".
  o = Options{};
  o.tls = false;
  o.secret = kSecret;
  o.stateDir = dir_ / "state2";
  Server noTLS(o);
  ASSERT_FALSE(noTLS.Start());
  Client d(noTLS.Port());
  d.Auth(kSecret);
  r = d.Cmd("tls.cert.list -j");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 300);
}

TEST_F(QuoreldSim, ScriptedFaults) {
  Launch();
  std::string f = Qcl("a.qcl");
  ASSERT_EQ(srv_->Run("qcl.load_files x " + f).status, 200);
  using std::chrono::milliseconds;
  // Reply is a complete frame. Broken means that no valid frame can be read and the connection
  // then closes. Closed means the end of the stream without a single byte, and Silent means
  // neither bytes nor a close.
  enum class Want { Reply, Broken, Closed, Silent };
  // The "*" row shows a fault that must not fire: its match text "qcl.use y" does not occur in
  // "qcl.use x", so the normal answer arrives.
  struct Case {
    const char* name;
    Fault fault;
    std::string line;
    Want want;
    int status = 0;
    std::string body;
    bool used = false;  // x is active afterwards
  } cases[] = {
      {"answer replaces and does not execute", {.command = "qcl.use", .status = 106, .body = "Message:\nbroken"},
       "qcl.use x", Want::Reply, 106, "Message:\nbroken", false},
      {"answer after executing", {.command = "qcl.use", .status = 300, .execute = true}, "qcl.use x", Want::Reply, 300,
       "", true},
      {"match on the line", {.command = "*", .match = "qcl.use y", .status = 500}, "qcl.use x", Want::Reply, 200,
       "QCL 'x' now active", true},
      {"cut mid-answer", {.command = "banner", .action = FaultAction::Cut}, "banner", Want::Broken},
      {"bad header", {.command = "ping", .action = FaultAction::BadHeader}, "ping", Want::Broken},
      {"close", {.command = "qcl.use", .action = FaultAction::Close, .execute = true}, "qcl.use x", Want::Closed, 0,
       "", true},
      {"silence", {.command = "status", .action = FaultAction::Silence}, "status", Want::Silent},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each round starts with "other" active, so that finding x active afterwards proves the
    // client's command ran.
    srv_->Run("qcl.load_files other " + f);
    srv_->Run("qcl.use other");
    // Installed after the setup, so the fault is meant for the client's line and not for the
    // qcl.use above.
    srv_->SetFaults({k.fault});
    // The greeting and the login already pass through the installed faults, so a row must not
    // match either of them.
    auto c = Session();
    ASSERT_TRUE(c->Line(k.line));
    bool closed = false;
    switch (k.want) {
      case Want::Reply: {
        auto r = c->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->body, k.body);
        break;
      }
      case Want::Broken: {
        // Read gives up on an incomplete body or a header that does not parse. Drain then takes
        // whatever is left and sees the close.
        EXPECT_FALSE(c->Read());
        c->Drain(closed);
        EXPECT_TRUE(closed);
        break;
      }
      case Want::Closed: {
        EXPECT_EQ(c->Drain(closed), "");
        EXPECT_TRUE(closed);
        break;
      }
      case Want::Silent: {
        EXPECT_EQ(c->Drain(closed, 200), "");
        EXPECT_FALSE(closed);
        // Silence holds for the whole connection: even a "ping", which the fault does not name,
        // gets no answer.
        ASSERT_TRUE(c->Line("ping"));
        EXPECT_EQ(c->Drain(closed, 100), "");
        break;
      }
    }
    // Separates executed from merely answered. In the first row the client gets 106 and "other"
    // stays active; in the second it gets 300 although x has become active.
    EXPECT_EQ(srv_->State().active == "x", k.used);
    // An active program cannot be discarded, so x takes over before "other" is removed for the
    // next round.
    srv_->Run("qcl.use x");
    srv_->Run("qcl.discard other");
  }

  // skip and times: only the second ping is delayed; the greeting can be faulted too.
  srv_->SetFaults({{.command = "ping", .skip = 1, .times = 1, .delay = milliseconds(150), .action = FaultAction::Pass},
                   {.command = std::string(kGreeting), .status = 200, .body = "hello"}});
  // Connects only after SetFaults, because the greeting goes out on connection. No login follows;
  // "ping" does not need one.
  Client c(srv_->Port());
  auto g = c.Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, "hello");
  std::vector<long> ms;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Cmd("ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ms.push_back(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  // With skip=1 the first ping passes, times=1 spends the fault on the second, and the third is
  // free again. The bound of 100 ms leaves room for a slow machine while staying clear of the 150
  // ms delay.
  EXPECT_LT(ms[0], 100);
  EXPECT_GE(ms[1], 150);
  EXPECT_LT(ms[2], 100);

  // A silent connection does not hold up Stop.
  srv_->SetFaults({{.command = "ping", .action = FaultAction::Silence}});
  auto s = Session();
  ASSERT_TRUE(s->Line("ping"));
  // The client is still connected and waiting for its answer here. If Stop waited for that
  // connection to finish, the test would hang.
  srv_->Stop();
}

TEST_F(QuoreldSim, JournalsEveryLineAndWritesState) {
  Launch();
  std::string f = Qcl("a.qcl");
  {
    auto c = Session();
    for (const std::string& line :
         std::vector<std::string>{"ping ", "qcl.load_files boot " + f, "qcl.use boot", "", "bogus \"unterminated"}) {
      ASSERT_TRUE(c->Line(line));
      // An empty line gets no answer, so a Read after it would run into its timeout.
      if (!line.empty()) {
        ASSERT_TRUE(c->Read()) << line;
      }
    }
  }
  std::vector<std::string> lines = srv_->JournalLines();
  // The auth line plus the five sent here. The empty line and the one with the unterminated quote
  // are recorded too, and "ping " keeps its trailing blank.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("auth ", 0), 0u);
  EXPECT_EQ(lines[1], "ping ");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(srv_->Journal()[1].connection, srv_->Journal()[0].connection);
  // The time of a line is counted once its answer went out, so before the
  // next line is read: the load's is in, and no list was asked for.
  EXPECT_GT(srv_->CommandCPUMicros("qcl.load_files"), 0);
  EXPECT_EQ(srv_->CommandCPUMicros("qcl.list"), 0);

  std::string file;
  // The file holds the raw lines and nothing else, so the empty command appears as an empty line.
  for (const auto& l : lines) file += l + "\n";
  EXPECT_EQ(ReadText(dir_ / "state/journal.log"), file);
  // The keys checked here are among those ReadState in quorelstat looks up in the same file name.
  auto st = nlohmann::json::parse(ReadText(dir_ / "state/state.json"), nullptr, false);
  ASSERT_TRUE(st.is_object());
  EXPECT_EQ(st["active"], "boot");
  EXPECT_EQ(st["programs"][0]["file"], f);
  EXPECT_EQ(ReadText(dir_ / "state/admin_port"), std::to_string(srv_->Port()) + "\n");
}

TEST(QuoreldFaultScript, Parses) {
  auto f = ParseFaults(
      "# comment\n"
      "\n"
      "qcl.load_files answer status=106 body=\"Message:\\n\\tbroken\" match=qg7_ times=always\n"
      "ping pass delay=250ms skip=2 times=3\n"
      "qcl.use close execute=true\n"
      "@greeting silence\n");
  ASSERT_TRUE(f) << f.error().Text();
  // Six script lines give four faults, as the comment and the blank line produce no entry.
  ASSERT_EQ(f->size(), 4u);
  EXPECT_EQ((*f)[0].command, "qcl.load_files");
  EXPECT_EQ((*f)[0].action, FaultAction::Answer);
  EXPECT_EQ((*f)[0].status, 106);
  // The script contains a backslash followed by a letter; the parser turns these into a real
  // newline and tab inside the quoted body.
  EXPECT_EQ((*f)[0].body, "Message:\n\tbroken");
  EXPECT_EQ((*f)[0].match, "qg7_");
  // "always" is stored as -1.
  EXPECT_EQ((*f)[0].times, -1);
  EXPECT_EQ((*f)[1].delay, std::chrono::milliseconds(250));
  EXPECT_EQ((*f)[1].skip, 2);
  EXPECT_EQ((*f)[1].times, 3);
  EXPECT_TRUE((*f)[2].execute);
  EXPECT_EQ((*f)[3].command, kGreeting);

  for (const char* bad : {"ping", "ping explode", "ping answer status=9", "ping answer body=\"open",
                          "ping pass delay=soon", "ping answer colour=red"}) {
    auto r = ParseFaults(std::string("# first\n") + bad + "\n");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().rfind("line 2: ", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace quorel::sim::quoreld
