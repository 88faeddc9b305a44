// Heartbeats against a real nats-server and the cache-server stand-in. The
// test subscribes with the plain nats.c client, rebuilds the canonical
// bytes from the received JSON itself and checks the signature with
// OpenSSL against the public half of a seed it made itself.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "agent/agent/agent.h"
#include "agent/controller_test.h"
#include "agent/options_test.h"
#include "agent/qadm/qadm.h"
#include "agent/qadm/testutil_test.h"
#include "agent/templates.h"
#include "args/accessors.h"
#include "args/names.h"
#include "args/override.h"
#include "args/registry.h"
#include "file/file.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"
#include "sim/quoreld/quoreld.h"

namespace quorel::agent {
namespace {

using json = nlohmann::json;
using qadm::testing::CountLogs;
using qadm::testing::ResetLogs;
namespace sq = quorel::sim::quoreld;
using testing::Base32Decode;
using testing::Float;

constexpr uint64_t kTokenID = 12;
constexpr std::string_view kSubject = "v1.agent.12-edge1.agent.hbupdate";

using quorel::agent::testing::SetOpt;

// ---- the controller's side, written apart from the agent's code ----

std::string Scalar(const json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  if (j.is_number_float()) return Float(j.get<double>());
  return "?";
}

// The heartbeat's fields in declaration order, each its name then its
// value; lists run their entries together; the time has no fields.
std::string CanonicalHeartbeat(const json& hb) {
  static const char* fields[] = {"State",       "Mbps",          "Score",      "UID",       "Version",
                                 "Signature",   "UptimeSeconds", "Time",       "SHA",       "ConfigSHA",
                                 "QuorelState", "QuorelVersion", "StaticTags", "LoadedQCLs",
                                 "BaseURLCertificateSHA",        "GRPCHealth", "RoutingHealth",
                                 "HealthFull",  "HealthSHA"};
  static const std::pair<const char*, const char*> loaded[] = {
      {"AgentID", "agentId"}, {"Name", "name"},     {"Label", "label"}, {"QCLName", "qclName"},
      {"Temp", "temp"},       {"Status", "status"}, {"State", "state"}, {"Busy", "busy"}};
  std::string out;
  for (const char* f : fields) {
    out += f;
    const json v = hb.contains(f) ? hb[f] : json();
    if (std::string_view(f) == "Signature" || std::string_view(f) == "Time") continue;
    if (std::string_view(f) == "HealthFull" && v.is_null()) {
      out += "false";
    } else if (std::string_view(f) == "StaticTags") {
      if (v.is_array())
        for (const auto& t : v) out += t.get<std::string>();
    } else if (std::string_view(f) == "LoadedQCLs") {
      if (v.is_array())
        for (const auto& e : v)
          for (auto [name, key] : loaded) {
            EXPECT_TRUE(e.contains(key)) << key;  // every key of an entry is written
            out += name;
            out += Scalar(e.value(key, json()));
          }
    } else if (v.is_array() && !v.empty()) {
      ADD_FAILURE() << f << " unexpectedly set";
    } else if (!v.is_array()) {
      out += Scalar(v);
    }
  }
  return out;
}

bool VerifyWithOpenSSL(const std::string& pub, const std::string& message, const std::string& sigText) {
  const std::string raw = Base32Decode(sigText);
  // header 0x31: type private, one id byte (12), then 64 signature bytes
  if (raw.size() != 66 || static_cast<uint8_t>(raw[0]) != 0x31 || static_cast<uint8_t>(raw[1]) != kTokenID)
    return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = k && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw.data() + 2), 64,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

struct Keys {
  std::vector<uint8_t> seed;
  std::string pub;
};

Keys NewKeys() {
  Keys k;
  k.seed.resize(32);
  RAND_bytes(k.seed.data(), 32);
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed.data(), 32);
  size_t len = 32;
  k.pub.resize(32);
  EVP_PKEY_get_raw_public_key(p, reinterpret_cast<unsigned char*>(k.pub.data()), &len);
  EVP_PKEY_free(p);
  return k;
}

uint64_t FNV(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

std::string Hex(uint64_t v) {
  char b[17];
  auto r = std::to_chars(b, b + sizeof b, v, 16);
  return std::string(b, r.ptr);
}

class Heartbeat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }

  void SetUp() override {
    ResetLogs();
    args::Registry::ResetForTest("testhost");
    SetOpt(args::flag::kTags, args::Value::OfString("EU,Storage"));
    SetOpt(args::flag::kStatusRate, args::Value::OfDuration(std::chrono::minutes(1)));
    SetOpt(args::flag::kReadOnly, args::Value::OfBool(false));
    if (Error e = bus_.Start()) FAIL() << e.Text();
    sq::Options o;
    o.secret = std::string(qadm::testing::kSecret);
    cache_ = std::make_unique<sq::Server>(o);
    ASSERT_FALSE(cache_->Start());

    char tmpl[] = "/tmp/hb-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    a_.baseDir = tmpl;
    a_.qadm = std::make_shared<qadm::qAdm>();
    ASSERT_FALSE(a_.qadm->Setup(a_.baseDir, "127.0.0.1", qadm::testing::kSecret, cache_->Port()));
    a_.qadm->Ping();
    ASSERT_TRUE(a_.qadm->IsConnected());
    auto nc = qnats::Connect(bus_.URL(), {});
    ASSERT_TRUE(nc) << nc.error().Text();
    a_.bus.SetConnection(*nc);
    auto gen = qnats::New("agent", "12-edge1");
    ASSERT_TRUE(gen);
    a_.identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*gen));
    keys_ = NewKeys();
    a_.identity.SetPrivateKeyAndID(keys_.seed, kTokenID);
    a_.identity.SetState(ds::NodeState::Running);
    a_.identity.SetCorehubVerified(true);
    a_.identity.SetNeedConfigSync(true);
    a_.reports.DeploymentsChanged();
    a_.reports.ConfigurationChanged();
    a_.reports.ForceStatusUpdate();

    ASSERT_EQ(natsConnection_ConnectTo(&ctl_, bus_.URL().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_SubscribeSync(&sub_, ctl_, std::string(kSubject).c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(ctl_), NATS_OK);
  }

  void TearDown() override {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(ctl_);
    a_.bus.SetConnection(nullptr);
    if (cache_) cache_->Stop();
    if (!a_.baseDir.empty()) std::filesystem::remove_all(a_.baseDir);
  }

  // The next message on the heartbeat subject, as JSON.
  json Next() {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub_, 10000) != NATS_OK) {
      ADD_FAILURE() << "no heartbeat";
      return json();
    }
    std::string body(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    if (body == "marker") return json("marker");
    json j = json::parse(body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << body;
    return j;
  }

  // One heartbeat, received and checked for its signature.
  json Beat() {
    a_.SendHeartbeat();
    json hb = Next();
    if (!hb.is_object()) return hb;
    EXPECT_TRUE(VerifyWithOpenSSL(keys_.pub, CanonicalHeartbeat(hb), hb.value("Signature", "")))
        << hb.dump();
    EXPECT_TRUE(hb.contains("Time") && hb["Time"].is_null());
    EXPECT_EQ(hb["Version"], "7.6.0");
    return hb;
  }

  // Sends a heartbeat and shows that none was published: a marker sent
  // after it on the same connection arrives first.
  void ExpectNoBeat() {
    a_.SendHeartbeat();
    ASSERT_FALSE(a_.bus.Connection()->Publish(kSubject, std::string("marker")));
    EXPECT_EQ(Next(), json("marker"));
  }

  static bool HasStatus(const json& hb) {
    for (const char* k : {"QuorelState", "QuorelVersion", "StaticTags", "LoadedQCLs", "BaseURLCertificateSHA"})
      if (hb.contains(k)) return true;
    return false;
  }

  void Deploy(int64_t id, std::string sha) {
    WriteLock l(a_.deps.depMutex);
    a_.deps.deployments[id].QCLGroupID = id;
    a_.deps.deployments[id].SHA = std::move(sha);
    a_.reports.DeploymentsChanged();
  }

  qnats::testing::NatsServer bus_;
  std::unique_ptr<sq::Server> cache_;
  Agent a_;
  Keys keys_;
  natsConnection* ctl_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

TEST_F(Heartbeat, StatusFieldsOnlyAfterAChange) {
  a_.health.SetUtilizationForTest({1.5, 2.25});
  json hb = Beat();
  EXPECT_EQ(hb["State"], 1);
  EXPECT_EQ(hb["Mbps"], 1.875);
  // the check tells bytes apart: one more byte, or another key, fails it
  EXPECT_FALSE(VerifyWithOpenSSL(keys_.pub, CanonicalHeartbeat(hb) + "x", hb["Signature"]));
  EXPECT_FALSE(VerifyWithOpenSSL(NewKeys().pub, CanonicalHeartbeat(hb), hb["Signature"]));
  EXPECT_EQ(hb["QuorelState"], "stopped");
  EXPECT_EQ(hb["QuorelVersion"], "plus-6.0.13r1 revision 5f3c1a7");
  EXPECT_EQ(hb["StaticTags"], json({"EU", "Storage"}));
  EXPECT_FALSE(hb.contains("LoadedQCLs")) << "a running agent sends no program list";

  // Nothing changed and status-rate has not passed: no status, no CLI.
  const size_t commands = cache_->JournalLines().size();
  EXPECT_FALSE(HasStatus(Beat()));
  EXPECT_EQ(cache_->JournalLines().size(), commands);

  // Collecting on every beat: an unchanged status is not sent again.
  SetOpt(args::flag::kStatusRate, args::Value::OfDuration(Duration(0)));
  EXPECT_FALSE(HasStatus(Beat()));
  EXPECT_GE(CountLogs(log::kDebug, "Status collection skipped, no changes detected."), 1);

  // A forced collection (the controller's agent.hb) sends them unchanged.
  a_.reports.ForceStatusUpdate();
  hb = Beat();
  EXPECT_EQ(hb["QuorelState"], "stopped");
  EXPECT_EQ(hb["StaticTags"], json({"EU", "Storage"}));
  EXPECT_FALSE(HasStatus(Beat()));

  // A new base-URL certificate is a change.
  {
    ds::CertificateTLS base;
    base.ID = 4;
    base.SHA = "c0ffee";
    a_.certs.SetBaseCertificate(base);
  }
  hb = Beat();
  EXPECT_EQ(hb["BaseURLCertificateSHA"], "c0ffee");
  EXPECT_EQ(hb["QuorelState"], "stopped");
  EXPECT_FALSE(HasStatus(Beat()));

  // The cache server's CLI goes away: "unknown" and no version, once.
  cache_->Stop();
  a_.qadm->Ping();
  ASSERT_FALSE(a_.qadm->IsConnected());
  hb = Beat();
  EXPECT_EQ(hb["QuorelState"], "unknown");
  EXPECT_FALSE(hb.contains("QuorelVersion"));
  EXPECT_EQ(hb["StaticTags"], json({"EU", "Storage"}));
  EXPECT_FALSE(HasStatus(Beat()));
}

TEST_F(Heartbeat, ReadOnlyAgentReportsLoadedPrograms) {
  const std::string common = a_.baseDir + "/common";
  qadm::testing::WriteFile(common + "/" + std::string(kHealthCheckQCLFile), "import file;\n");
  ASSERT_FALSE(a_.qadm->CreateTmpQCL(true));
  ASSERT_FALSE(a_.qadm->DeployTempQCL(common));
  SetOpt(args::flag::kReadOnly, args::Value::OfBool(true));
  json hb = Beat();
  ASSERT_TRUE(hb["LoadedQCLs"].is_array()) << hb.dump();
  ASSERT_EQ(hb["LoadedQCLs"].size(), 1u);
  EXPECT_EQ(hb["LoadedQCLs"][0]["name"], a_.qadm->DefaultQCLName());
  EXPECT_EQ(hb["LoadedQCLs"][0]["status"], "active");

  // a change of the list alone is a change of the status
  SetOpt(args::flag::kStatusRate, args::Value::OfDuration(Duration(0)));
  EXPECT_FALSE(HasStatus(Beat()));
  sq::Answer loaded = cache_->Run("qcl.label label-1 " + a_.qadm->DefaultQCLName());
  ASSERT_EQ(loaded.status, sq::kOK) << loaded.body;
  hb = Beat();
  ASSERT_TRUE(hb["LoadedQCLs"].is_array()) << hb.dump();
  EXPECT_EQ(hb["LoadedQCLs"].size(), 2u);
}

TEST_F(Heartbeat, StatusWaitsForProgramLoads) {
  a_.qadm->SetDeploying(true);
  const size_t commands = cache_->JournalLines().size();
  json hb = Beat();
  EXPECT_FALSE(HasStatus(hb));
  EXPECT_EQ(cache_->JournalLines().size(), commands) << "no CLI command behind a compile";
  EXPECT_EQ(CountLogs(log::kDebug, "Currently deploying, skipping status collection."), 1);
  a_.deps.opsWaitingForDepMutex.store(1);
  a_.qadm->SetDeploying(false);
  EXPECT_FALSE(HasStatus(Beat()));
  a_.deps.opsWaitingForDepMutex.store(0);
  // the forced collection stayed pending, and the next beat tries again
  hb = Beat();
  EXPECT_EQ(hb["QuorelState"], "stopped");
}

TEST_F(Heartbeat, DigestsOfDeploymentsAndConfiguration) {
  json hb = Beat();
  EXPECT_EQ(hb["SHA"], "");
  EXPECT_EQ(hb["ConfigSHA"], "");

  Deploy(7, "bbb");
  Deploy(3, "aaa");
  hb = Beat();
  EXPECT_EQ(hb["SHA"], Hex(FNV("aaa3bbb7")));
  const std::string two = hb["SHA"];

  // While a group operation holds the deployment lock the last digest goes
  // out; the first beat after it carries the new one.
  {
    WriteLock l(a_.deps.depMutex);
    a_.deps.deployments[9].QCLGroupID = 9;
    a_.deps.deployments[9].SHA = "ccc";
    a_.reports.DeploymentsChanged();
    std::thread t([&] { a_.SendHeartbeat(); });
    t.join();
    hb = Next();
    EXPECT_EQ(hb["SHA"], two);
    EXPECT_EQ(CountLogs(log::kDebug, "deployment in progress, sending heartbeat with cached SHA"), 1);
  }
  hb = Beat();
  EXPECT_EQ(hb["SHA"], Hex(FNV("aaa3bbb7ccc9")));

  {
    WriteLock l(a_.deps.depMutex);
    a_.deps.deployments.clear();
    a_.reports.DeploymentsChanged();
  }
  EXPECT_EQ(Beat()["SHA"], "");

  // The configuration digest: empty until the first accepted push, even
  // with a stored file.
  const std::string path = a_.baseDir + "/override.json";
  ds::Config c;
  c.Flag = args::flag::kHbRate;
  c.HasOverride = true;
  c.Override = "20s";
  c.DataType = "time.duration";
  c.SetFrom = ds::FlagFromType{"override"};
  ASSERT_FALSE(args::WriteOverrideConfig("agent", path, {c}));
  a_.reports.ConfigurationChanged();
  EXPECT_EQ(Beat()["ConfigSHA"], "");
  a_.identity.SetNeedConfigSync(false);
  a_.reports.ConfigurationChanged();
  EXPECT_EQ(Beat()["ConfigSHA"], Hex(FNV("hb-rate:20s:override;")));
  // a broken file keeps the last digest
  ASSERT_FALSE(file::Create(path, "{"));
  a_.reports.ConfigurationChanged();
  EXPECT_EQ(Beat()["ConfigSHA"], Hex(FNV("hb-rate:20s:override;")));
  std::filesystem::remove(path);
  a_.reports.ConfigurationChanged();
  EXPECT_EQ(Beat()["ConfigSHA"], "");
}

TEST_F(Heartbeat, LockedAgentReleasedWhenUIDFileGone) {
  const std::string common = a_.baseDir + "/common";
  qadm::testing::WriteFile(common + "/" + std::string(kHealthCheckQCLFile), "import file;\n");
  ASSERT_FALSE(a_.qadm->CreateTmpQCL(true));
  ASSERT_FALSE(a_.qadm->DeployTempQCL(common));
  a_.setUID("uid-a");
  a_.setUID("uid-b");  // foreign: locked, and a full status is due
  ASSERT_EQ(a_.identity.GetState(), ds::NodeState::Locked);
  json hb = Beat();
  EXPECT_EQ(hb["State"], 5);
  EXPECT_EQ(hb["UID"], "uid-a");
  ASSERT_TRUE(hb.contains("LoadedQCLs")) << "a locked agent reports its programs";
  EXPECT_EQ(hb["LoadedQCLs"].size(), 1u);

  // The very heartbeat that finds the file gone carries state 1 and no UID.
  std::filesystem::remove(UIDFilePath(a_.baseDir));
  hb = Beat();
  EXPECT_EQ(hb["State"], 1);
  EXPECT_EQ(hb["UID"], "");
  EXPECT_EQ(a_.identity.GetState(), ds::NodeState::Running);
  EXPECT_EQ(CountLogs(log::kInfo, "State LOCKED, but UID file is gone, changing state to RUNNING."), 1);
}

TEST_F(Heartbeat, SigningKeyProblems) {
  // A key of the wrong length is never stored...
  EXPECT_FALSE(a_.identity.SetPrivateKeyAndID(std::vector<uint8_t>(31, 1), 99));
  EXPECT_FALSE(a_.identity.SetPrivateKeyAndID({}, 99));
  EXPECT_EQ(a_.identity.GetPrivateTokenID(), kTokenID);
  // ...and should one be there all the same, it signs nothing and sends
  // nothing; the status fields wait for the next heartbeat that goes out.
  {
    std::vector<uint8_t> key = a_.identity.GetPrivateKey();
    key.resize(31);
    a_.identity.SetPrivateKeyForTest(std::move(key));
  }
  ExpectNoBeat();
  EXPECT_EQ(CountLogs(log::kError, "heartbeat not sent: the signing key has 31 bytes, not 32"), 1);
  ASSERT_TRUE(a_.identity.SetPrivateKeyAndID(keys_.seed, kTokenID));
  json hb = Beat();
  EXPECT_EQ(hb["QuorelState"], "stopped");

  // A private token that does not decode, pushed by the controller, leaves
  // the key in force: heartbeats still verify with it.
  const std::string path = a_.baseDir + "/override.json";
  ds::Config c;
  c.Flag = args::flag::kPrivateToken;
  c.HasOverride = true;
  c.Override = "PRIVATE-not!base32";
  c.DataType = "string";
  c.SetFrom = ds::FlagFromType{"override"};
  ASSERT_FALSE(args::WriteOverrideConfig("agent", path, {c}));
  auto [n, err] = args::LoadOverrideConfig("agent", path);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(args::GetPrivateToken(), "PRIVATE-not!base32");
  Beat();  // signed with the old key and id
}

TEST_F(Heartbeat, NothingBeforeVerification) {
  Agent fresh;
  fresh.bus.SetConnection(a_.bus.Connection());
  fresh.identity.SetSubjectsForTest(a_.identity.Subjects());
  fresh.identity.SetPrivateKeyAndID(keys_.seed, kTokenID);
  fresh.SendHeartbeat();
  ASSERT_FALSE(a_.bus.Connection()->Publish(kSubject, std::string("marker")));
  EXPECT_EQ(Next(), json("marker"));
}

}  // namespace
}  // namespace quorel::agent
