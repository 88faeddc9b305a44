// The fixture of the group-operation tests: an agent on a base directory,
// driving a cache-server stand-in, bound to a UID with a signing key,
// connected to a real nats-server through which the test sends orders (the
// handlers subscribed with typed subscriptions) and reads the results.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/deploy/testutil_test.h"
#include "agent/ops/ops.h"
#include "agent/root/fixture_test.h"
#include "args/names.h"
#include "ds/codec.h"
#include "qnats/qnats.h"
#include "qnats/testoptions_test.h"
#include "qnats/testserver_test.h"
#include "tokens/tokens.h"

namespace quorel::agent::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kTestUID = "uid-controller-1";
inline constexpr uint64_t kTokenID = 0x1234;

// The canonical bytes of a result record, written out field by field: every
// field of the deployment record and of its main file version takes part,
// the zero ones too, and Signature is empty.
inline std::string ResultBytes(const ds::QCLDeploy& r) {
  std::string c = "TraceID" + r.TraceID;
  c += "MainQCLFileID0NameDescriptionLabelVersion0SourceSHADirGitSHACreatedAt";
  c += "IncludesDomainsReloads0Rootfalse";
  c += "Deployed" + std::string(r.Deployed ? "true" : "false");
  c += "QCLGroupID" + std::to_string(r.QCLGroupID) + "QCLGroupName";
  c += "Error" + r.Error + "Status" + r.Status + "CompileTimeout0UIDSignature";
  c += "SHA" + r.SHA;
  return c;
}

class OpsFixture : public DeployFixture {
 protected:
  static void SetUpTestSuite() {
    DeployFixture::SetUpTestSuite();
    nats_ = new qnats::testing::NatsServer();
    natsError_ = nats_->Start();
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }

  void SetUp() override {
    if (natsError_) GTEST_SKIP() << natsError_.Text();
    DeployFixture::SetUp();
    SetOpt(args::flag::kMaxBackups, args::Value::OfInt(20));
    a_.settings.SetBaseHostPort("agent.example:8443");
    ASSERT_FALSE(a_.qadm->CreateTmpQCL(true));
    ASSERT_FALSE(a_.qadm->DeployTempQCL(a_.commonDir));

    auto token = tokens::NewUID(kTokenID, tokens::TokenType::System);
    ASSERT_TRUE(token);
    auto uid = tokens::DecodeUID(*token);
    ASSERT_TRUE(uid);
    seed_ = std::string(uid->PrivateKey.Seed());
    a_.identity.SetPrivateKeyAndID(std::vector<uint8_t>(seed_.begin(), seed_.end()), kTokenID);
    a_.setUID(kTestUID);
    a_.identity.SetCorehubVerified(true);

    auto opts = qnats::testing::TestClientOpts("ops-test");
    auto c = qnats::Connect(nats_->URL(), opts.Opts);
    ASSERT_TRUE(c) << c.error().Text();
    nc_ = *c;
    auto gen = qnats::New("agent", "12-edge1");
    ASSERT_TRUE(gen);
    a_.identity.SetSubjectsForTest(std::make_shared<qnats::Subject>(*gen));
    a_.bus.SetConnection(nc_);
    auto dep = nc_->SubSync(a_.identity.Subjects()->AgentDeployed());
    auto undep = nc_->SubSync(a_.identity.Subjects()->AgentUndeployed());
    ASSERT_TRUE(dep && undep);
    deployed_ = *dep;
    undeployed_ = *undep;

    qnats::SubscriptionSet set{nc_.get()};
    using Rec = std::unique_ptr<ds::QCLDeploy>;
    qnats::AddPayload<Rec>(set, a_.identity.Subjects()->AgentDeploy(),
                           [this](const std::string& s, const std::string& r, Rec v) { a_.Deploy(s, r, std::move(v)); });
    qnats::AddPayload<Rec>(set, a_.identity.Subjects()->AgentUndeploy(), [this](const std::string& s, const std::string& r, Rec v) {
      a_.Undeploy(s, r, std::move(v));
    });
    qnats::AddPayload<Rec>(set, a_.identity.Subjects()->AgentReload(),
                           [this](const std::string& s, const std::string& r, Rec v) { a_.Reload(s, r, std::move(v)); });
    using Ids = std::unique_ptr<std::vector<int64_t>>;
    qnats::AddPayload<Ids>(set, a_.identity.Subjects()->AgentCleanStaleQGs(), [this](const std::string& s, const std::string& r,
                                                                        Ids v) { a_.CleanStaleQGs(s, r, std::move(v)); });
    ASSERT_FALSE(set.err) << set.err.Text();
    subs_ = set.subs;
  }

  void TearDown() override {
    if (natsError_) return;
    a_.WaitGroupOps();
    // CleanStaleQGs runs its undeploys on the delivery thread.
    while (!a_.opSerialiser.Idle()) {
    }
    for (auto& s : subs_) (void)s->Unsubscribe();
    subs_.clear();
    deployed_.reset();
    undeployed_.reset();
    a_.bus.SetConnection(nullptr);
    if (nc_) nc_->Close();
    nc_.reset();
    DeployFixture::TearDown();
  }

  // Group id: a main file that includes one file, and the include.
  ds::QCLDeploy group(int64_t id, std::string trace, std::string_view lib = "sub lib {}\n") const {
    ds::QCLDeploy d;
    d.TraceID = std::move(trace);
    d.UID = std::string(kTestUID);
    d.QCLGroupID = id;
    d.QCLGroupName = "shop" + std::to_string(id);
    d.SHA = "controller-sha-" + std::to_string(id) + "-" + file::SHABuf(lib).substr(0, 8);
    d.MainQCL = deploy::testing::File("main.qcl", "/", "qcl 4.1; # " + std::to_string(id) + "\ninclude \"inc/lib.qcl\";\n");
    d.MainQCL.FileID = 1;
    d.MainQCL.Version = 1;
    ds::FileVersion inc = deploy::testing::File("lib.qcl", "/inc", lib);
    inc.FileID = 2;
    inc.Version = 1;
    d.Includes = std::vector<ds::FileVersion>{inc};
    d.Domains = std::vector<ds::Domain>{Dom(id, "www" + std::to_string(id) + ".example")};
    return d;
  }
  // An order that names only the group.
  static ds::QCLDeploy order(int64_t id, std::string trace) {
    ds::QCLDeploy d;
    d.TraceID = std::move(trace);
    d.UID = std::string(kTestUID);
    d.QCLGroupID = id;
    return d;
  }

  void send(const std::string& subject, const ds::QCLDeploy& d) {
    Error e = nc_->Publish(subject, qnats::Payload(d));
    ASSERT_FALSE(e) << e.Text();
  }

  // The next result on a subscription, its signature checked with OpenSSL
  // against the canonical bytes written out here.
  ds::QCLDeploy next(qnats::NatsSubHelper& sub) {
    auto m = sub.NextMsg(60s);
    if (!m) {
      ADD_FAILURE() << "no result: " << m.error().Text();
      return {};
    }
    ds::QCLDeploy r;
    Error e = ds::FromJSON(m->Data, r);
    EXPECT_FALSE(e) << e.Text() << " " << m->Data;
    EXPECT_TRUE(verified(r)) << m->Data;
    return r;
  }
  ds::QCLDeploy nextDeployed() { return next(*deployed_); }
  ds::QCLDeploy nextUndeployed() { return next(*undeployed_); }

  bool verified(const ds::QCLDeploy& r) const {
    auto tok = tokens::decodeToken(r.Signature);
    if (!tok || tok->Type != tokens::TokenType::Private || tok->ID != kTokenID || tok->Payload.size() != 64) {
      return false;
    }
    const std::string msg = ResultBytes(r);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed_.data()), seed_.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(tok->Payload.data()), tok->Payload.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  }

  // Nothing more was published on either result subject: a marker sent on
  // the agent's own connection after its last publish is next on both.
  void expectNoMoreResults() {
    a_.WaitGroupOps();
    for (auto* sub : {deployed_.get(), undeployed_.get()}) {
      const std::string subject = sub == deployed_.get() ? a_.identity.Subjects()->AgentDeployed() : a_.identity.Subjects()->AgentUndeployed();
      ASSERT_FALSE(nc_->Publish(subject, std::string_view("end")));
      auto m = sub->NextMsg(30s);
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->Data, "end") << "unexpected result on " << subject;
    }
  }

  ds::QCLDeploy stored(int64_t id) {
    ReadLock l(a_.deps.depMutex);
    auto it = a_.deps.deployments.find(id);
    return it == a_.deps.deployments.end() ? ds::QCLDeploy{} : it->second;
  }
  bool isStored(int64_t id) {
    ReadLock l(a_.deps.depMutex);
    return a_.deps.deployments.contains(id);
  }

  // Waits until n operations wait for the deployment lock.
  void awaitWaiting(int64_t n) {
    while (a_.deps.opsWaitingForDepMutex.load() < n) std::this_thread::yield();
  }

  inline static qnats::testing::NatsServer* nats_ = nullptr;
  inline static Error natsError_;
  std::string seed_;
  std::shared_ptr<qnats::NatsWrapper> nc_;
  std::shared_ptr<qnats::NatsSubHelper> deployed_, undeployed_;
  std::vector<qnats::SubscriptionPtr> subs_;
};

}  // namespace quorel::agent::testing
