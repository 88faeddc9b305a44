// The statistics report against the statistics tool stand-in (a fixture of
// counters) and a real nats-server: which counters go out, when the
// descriptions do, and a signature that OpenSSL verifies over canonical
// bytes written out here from the received JSON.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/controller_test.h"
#include "agent/naming.h"
#include "agent/qadm/testutil_test.h"
#include "agent/report/stats.h"
#include "agent/testutil_test.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "qnats/options.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"
#include "quorelstat/quorelstat.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qadm::testing::CountLogs;
using qadm::testing::WriteFile;
using json = nlohmann::json;
using testing::Base32Decode;
using testing::Float;

// The id fits in one byte, so the shortest layout Verifies accepts is 1 header byte, 1 id byte and
// 64 signature bytes, 66 in all.
constexpr uint64_t kTokenID = 77;
// An Ed25519 seed is exactly 32 bytes. The agent signs with it and Verifies derives the checking
// key from it, so both sides must use this same constant.
const std::string kSeed(32, '\x2a');

// ---- what the controller does with a report, written from the wire rules ----

std::string Int(const json& v) { return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                                               : std::to_string(v.get<int64_t>()); }

// Field names in declaration order, then the value; a null record gives
// its name only.
std::string CanonicalBytes(const json& r) {
  // Names and values are joined without separators, so order and number text must match the
  // agent's signing code exactly; one differing character makes Verifies fail. The records are
  // read with operator[] on const JSON, which requires the key to exist: a record may be null but
  // not absent.
  std::string b = "Stats";
  for (const auto& e : r["Stats"]) {
    // Timestamp adds its name and no value, whatever the received entry holds there.
    b += "ID" + Int(e["ID"]) + "QCLGroupID" + Int(e["QCLGroupID"]) + "AgentID" + Int(e["AgentID"]) + "RouterID" +
         Int(e["RouterID"]) + "DomainID" + Int(e["DomainID"]) + "Descr" + e["Descr"].get<std::string>() + "Name" +
         e["Name"].get<std::string>() + "Value" + Float(e["Value"].get<double>()) + "Flag" +
         e["Flag"].get<std::string>() + "Timestamp" + "Average" + Float(e["Average"].get<double>()) + "Count" +
         Int(e["Count"]);
  }
  b += "Descr";
  // The JSON keys are lower case while the signed names start with a capital, so the first letter
  // is raised and the rest appended. The entry for req becomes "NamereqDescrRequestsFlagcFormati".
  if (!r["Descr"].is_null())
    for (const auto& d : r["Descr"])
      for (const char* k : {"name", "descr", "flag", "format"})
        b += std::string(1, static_cast<char>(k[0] - 'a' + 'A')) + (k + 1) + d[k].get<std::string>();
  b += "CPU";
  if (const json& c = r["CPU"]; !c.is_null()) {
    // The order of this list is the signed order, not the order of keys in the parsed JSON, which
    // nlohmann::json sorts by name.
    for (const char* k : {"User", "Nice", "System", "Idle", "Iowait", "Irq", "Softirq", "Steal", "Guest",
                          "GuestNice", "Total", "CPUCount", "StatCount"})
      b += k + Int(c[k]);
    // The percentage is a floating-point number and needs the Float text form; Int would cut off
    // its fraction.
    b += "CPUPct" + Float(c["CPUPct"].get<double>());
  }
  b += "Memory";
  if (const json& m = r["Memory"]; !m.is_null()) {
    for (const char* k : {"Total", "Used", "Buffers", "Cached", "Free", "Available", "Active", "Inactive",
                          "SwapTotal", "SwapUsed", "SwapCached", "SwapFree"})
      b += k + Int(m[k]);
    b += std::string("MemAvailableEnabled") + (m["MemAvailableEnabled"].get<bool>() ? "true" : "false");
  }
  b += "Network";
  if (const json& n = r["Network"]; !n.is_null()) {
    b += "NetInterfaces";
    // A null list still leaves both names, giving "NetworkNetInterfaces". Failures reaches this
    // case once the host files are gone.
    if (!n["NetInterfaces"].is_null())
      for (const auto& i : n["NetInterfaces"])
        b += "Name" + i["Name"].get<std::string>() + "RxBytes" + Int(i["RxBytes"]) + "TxBytes" + Int(i["TxBytes"]);
  }
  // The signature cannot cover itself, so only its field name closes the signed bytes.
  return b + "Signature";
}

// The signature text checked the way the controller checks it: type
// private, the agent's token id, and an Ed25519 signature of msg by the key
// made from seed.
::testing::AssertionResult Verifies(const std::string& signature, const std::string& msg) {
  // The empty check must come before raw[0] is read as the header.
  const std::string raw = Base32Decode(signature);
  if (raw.empty()) return ::testing::AssertionFailure() << "not Base32: " << signature;
  const unsigned header = static_cast<unsigned char>(raw[0]);
  // The header's high four bits hold the type and the low four the number of id bytes. For type 3
  // and a one-byte id it is 0x31.
  const size_t n = header & 0x0f;
  uint64_t id = 0;
  // The id is stored lowest byte first: a single byte 0x4d gives 77. The second loop condition
  // stops at the end of a short text, which the size test below then reports.
  for (size_t i = 0; i < n && i + 1 < raw.size(); ++i) id |= uint64_t(static_cast<unsigned char>(raw[1 + i])) << (8 * i);
  if (header >> 4 != 3 || id != kTokenID || raw.size() != 1 + n + 64)
    return ::testing::AssertionFailure() << "layout: header " << header << " id " << id << " size " << raw.size();
  const std::string sig = raw.substr(1 + n);
  // OpenSSL derives the public half from the seed, so this private key can also verify.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(kSeed.data()), kSeed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null digest argument, and is verified in a single
  // call over the whole message. The results are compared with 1 because OpenSSL may also return
  // negative values for errors.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // Both free functions accept null, so this also holds when creating the key or the context
  // failed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return ::testing::AssertionFailure() << "signature does not verify over " << msg;
  return ::testing::AssertionSuccess();
}

// ---- the fixture ----

struct Counter {
  std::string name, descr, flag;
  std::string value;  // the JSON token
};

// Texts go in unescaped, so they must not contain quotes or backslashes. The value is inserted as
// a bare token, which keeps 7.25 a JSON number. The format is fixed at "i", which the expected
// descriptions therefore end with.
std::string CounterJSON(const std::vector<Counter>& counters) {
  std::string s = "{\"timestamp\": \"2026-12-15T10:00:00\"";
  for (const auto& c : counters)
    s += ",\n \"" + c.name + "\": {\"description\": \"" + c.descr + "\", \"flag\": \"" + c.flag +
         "\", \"format\": \"i\", \"value\": " + c.value + "}";
  return s + "\n}\n";
}

using Sample = std::tuple<int64_t, int64_t, std::string, double, std::string>;  // group, domain, name, value, flag

// Being a set, the result compares without regard to the order of entries, and identical entries
// count once.
std::set<Sample> Samples(const json& report) {
  std::set<Sample> out;
  for (const auto& e : report["Stats"])
    out.emplace(e["QCLGroupID"].get<int64_t>(), e["DomainID"].get<int64_t>(), e["Name"].get<std::string>(),
                e["Value"].get<double>(), e["Flag"].get<std::string>());
  return out;
}

// The bus, the temporary directory and the environment are shared by the suite, while the agent,
// its host figures and the tap are new for each test. A test writes counters, optionally adds
// deployments, then calls report() to run one SendStats and read back what reached the bus.
class StatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug);
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/stats-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    // The agent runs "quorelstat" from its PATH; the stand-in prints the
    // fixture named here. Set once, before any bus thread exists.
    ::setenv("QUORELSTAT_SIM_FIXTURE", (*dir_ + "/counters.json").c_str(), 1);
    const char* path = ::getenv("PATH");
    ::setenv("PATH", (std::string(QUOREL_SIM_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    bus_.Start();
  }
  static void TearDownTestSuite() {
    bus_.Stop();
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    // Without a bus the tests are skipped, not failed. GoogleTest still calls TearDown after a
    // skip, which is why that returns early on the same error.
    if (bus_.error) GTEST_SKIP() << bus_.error.Text();
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    Error e = args::SetValForFlag(args::flag::kQuorelName, args::Value::OfString("quorel1"), args::kFromArgument, "agent", 0);
    ASSERT_FALSE(e) << e.Text();
    quorelstat::Init();
    quorelstat::AddFilters(true, {"*"});

    host_root_ = *dir_ + "/host";
    // The cpu line supplies the expected User figure of 100, and the single cpu0 line makes
    // CPUCount 1.
    WriteFile(host_root_ + "/proc/stat", "cpu  100 20 30 400 50 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n");
    // These figures are in kB and the report carries bytes: 16384 kB is expected as 16384 * 1024 =
    // 16777216.
    WriteFile(host_root_ + "/proc/meminfo",
              "MemTotal: 16384 kB\nMemFree: 2048 kB\nMemAvailable: 8192 kB\nBuffers: 512 kB\nCached: 4096 kB\n"
              "SwapTotal: 1024 kB\nSwapFree: 256 kB\n");
    // Every column has a different number, so reading the wrong one shows. For eth0 the first
    // column is received bytes, 2001, and the ninth is sent bytes, 2009.
    WriteFile(host_root_ + "/proc/net/dev",
              "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
              "    lo: 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010 1011 1012 1013 1014 1015 1016\n"
              "  eth0: 2001 2002 2003 2004 2005 2006 2007 2008 2009 2010 2011 2012 2013 2014 2015 2016\n");
    host_ = std::make_unique<metrics::Host>(host_root_);
    a_.health.UseHostFigures(*host_);

    // A usable key, a verified controller and due descriptions are the starting state; Failures
    // takes the first two away in turn.
    a_.identity.SetPrivateKeyAndID(std::vector<uint8_t>(kSeed.begin(), kSeed.end()), kTokenID);
    a_.identity.SetCorehubVerified(true);
    a_.settings.SetSendStatDescr(true);

    // A failed ASSERT inside a helper only returns from that helper; the wrapper makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(tap_.Attach(a_, bus_.URL(), "stats-test", "77-edge1"));
    ASSERT_NO_FATAL_FAILURE(tap_.Subscribe(a_.identity.Subjects()->AgentStatsUpdate()));
  }

  void TearDown() override {
    if (bus_.error) return;
    tap_.Detach(a_);
    quorelstat::Init();
  }

  void counters(const std::vector<Counter>& c) { WriteFile(*dir_ + "/counters.json", CounterJSON(c)); }

  // The SHA and reload count derive from the id, so group 12 gets sha12 and 120. The returned
  // reference points at the map entry and stays valid while that entry exists.
  ds::QCLDeploy& deploy(int64_t id, std::vector<int64_t> domains) {
    ds::QCLDeploy d;
    d.QCLGroupID = id;
    d.Reloads = id * 10;
    d.Deployed = true;
    d.MainQCL.SHA = "sha" + std::to_string(id);
    // The optional list is created even without domains, so deploy(14, {}) has an empty list, not
    // a missing one.
    d.Domains.emplace();
    for (int64_t dom : domains) d.Domains->push_back(ds::Domain{.ID = dom, .FQDN = "d" + std::to_string(dom)});
    return a_.deps.DeploymentsForTest()[id] = std::move(d);
  }

  // One SendStats and what it published.
  std::vector<json> report() {
    a_.SendStats();
    std::vector<json> out;
    // Parsing without exceptions turns a malformed body into a discarded value, so it still counts
    // as published and fails in the test's own checks.
    for (const std::string& body : tap_.Published()) out.push_back(json::parse(body, nullptr, false));
    return out;
  }

  inline static std::string* dir_ = nullptr;
  inline static testing::SuiteBus bus_;
  std::string host_root_;
  // Declared before a_, so it is destroyed after the agent that was given it.
  std::unique_ptr<metrics::Host> host_;
  testing::AgentTap tap_;
  Agent a_;
};

TEST_F(StatsTest, DeployedCountersGlobalsFiguresAndSignature) {
  // The fixture's counter must carry the exact program name of the deployed group, so it is taken
  // from QCLName.
  const std::string g12 = *QCLName(deploy(12, {5, 6}));
  deploy(14, {});  // deployed, but the cache server has nothing for it
  counters({
      {"MAIN.cache_hit", "Cache hits", "c", "42"},
      {"MAIN.n_object", "Objects", "g", "7.25"},
      {"uptime", "Seconds up", "c", "3"},  // no "." in the name
      {"MAIN.status", "Status bits", "b", "1"},  // a bitmap: its description only
      {"QBE." + g12 + ".default.req", "Requests", "c", "10"},
      {"QBE.qg13_sha13_130.default.req", "Requests", "c", "11"},  // not deployed
      {"ACCG.qg_12.total.client_req_count", "Client requests", "c", "100"},
      {"ACCG.qg_12.dom_5.client_req_count", "Client requests", "c", "60"},
      {"ACCG.qg_12.dom_9.client_req_count", "Client requests", "c", "40"},  // no deployment lists 9
      {"ACCG.qg_13.total.client_req_count", "Client requests", "c", "50"},  // not deployed
      {"ACCG.qg_13.dom_5.client_req_count", "Client requests", "c", "20"},
  });

  auto got = report();
  ASSERT_EQ(got.size(), 1u);
  const json r = got[0];
  ASSERT_TRUE(r.is_object());
  // Program and accounting counters lose their prefix and carry the group id instead, with domain
  // 0 for totals; global counters keep the full name under group 0.
  EXPECT_EQ(Samples(r), (std::set<Sample>{
                            {12, 0, "default.req", 10, "c"},
                            {12, 0, "client_req_count", 100, "c"},
                            {12, 5, "client_req_count", 60, "c"},
                            {0, 0, "MAIN.cache_hit", 42, "c"},
                            {0, 0, "MAIN.n_object", 7.25, "g"},
                            {0, 0, "uptime", 3, "c"},
                        }));
  std::set<std::string> descr;
  for (const auto& d : r["Descr"])
    descr.insert(d["name"].get<std::string>() + "|" + d["descr"].get<std::string>() + "|" +
                 d["flag"].get<std::string>() + "|" + d["format"].get<std::string>());
  // Eleven counters share six short names, and each short name is described once.
  EXPECT_EQ(descr, (std::set<std::string>{"cache_hit|Cache hits|c|i", "n_object|Objects|g|i",
                                          "uptime|Seconds up|c|i", "status|Status bits|b|i", "req|Requests|c|i",
                                          "client_req_count|Client requests|c|i"}));
  EXPECT_EQ(r["CPU"]["User"], 100);
  EXPECT_EQ(r["CPU"]["CPUCount"], 1);
  EXPECT_EQ(r["Memory"]["Total"], 16384u * 1024);
  EXPECT_EQ(r["Network"]["NetInterfaces"], json::parse(R"([{"Name":"eth0","RxBytes":2001,"TxBytes":2009}])"));
  EXPECT_TRUE(Verifies(r["Signature"].get<std::string>(), CanonicalBytes(r)));
  EXPECT_EQ(a_.reports.StatCount(), 1);

  // Descriptions only in the first report, until a deploy flags them again.
  got = report();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["Descr"].is_null()) << got[0]["Descr"];
  EXPECT_EQ(Samples(got[0]), Samples(r));
  EXPECT_TRUE(Verifies(got[0]["Signature"].get<std::string>(), CanonicalBytes(got[0])));

  a_.settings.SetSendStatDescr(true);
  got = report();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["Descr"].size(), 6u);
  EXPECT_FALSE(a_.settings.GetSendStatDescr());
}

TEST_F(StatsTest, NothingDeployedSendsGlobalsOnly) {
  counters({
      {"MAIN.cache_hit", "Cache hits", "c", "1"},
      {"QBE.qg12_sha12_120.default.req", "Requests", "c", "10"},
      {"ACCG.qg_12.total.client_req_count", "Client requests", "c", "100"},
  });
  auto got = report();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Samples(got[0]), (std::set<Sample>{{0, 0, "MAIN.cache_hit", 1, "c"}}));
}

// Nothing goes out before the controller is verified, while another report
// is being made, when the tool fails, or when the report cannot be signed; unreadable host figures leave empty
// records in a report that still goes out.
TEST_F(StatsTest, Failures) {
  // Each step undoes its obstacle before the next, so an empty result has one cause at a time.
  counters({{"MAIN.cache_hit", "Cache hits", "c", "1"}});
  a_.identity.SetCorehubVerified(false);
  EXPECT_TRUE(report().empty());
  a_.identity.SetCorehubVerified(true);
  ASSERT_TRUE(a_.reports.MakingStats().TryAcquire());  // another report is being made
  EXPECT_TRUE(report().empty());
  // Left held, this would block every later report and hide the causes tested below.
  a_.reports.MakingStats().Release();

  // JSON cut off in the middle of a value makes the fetch fail.
  WriteFile(*dir_ + "/counters.json", "{\"MAIN.cache_hit\": {\"value\": ");
  EXPECT_TRUE(report().empty());
  EXPECT_EQ(CountLogs(log::kWarning, "failed to fetch statistics, "), 1);
  EXPECT_TRUE(a_.settings.GetSendStatDescr()) << "descriptions stay due";

  counters({{"MAIN.cache_hit", "Cache hits", "c", "1"}});
  // The setter refuses such keys; the report still checks what it signs with.
  for (size_t size : {0, 31, 64}) {
    // None of these sizes is the 32 bytes a seed needs; each must log one error, hence the count
    // of 3 below.
    a_.identity.SetPrivateKeyForTest(std::vector<uint8_t>(size, 1));
    EXPECT_TRUE(report().empty()) << size;
  }
  EXPECT_EQ(CountLogs(log::kError, "statistics not sent: the signing key has"), 3);

  a_.identity.SetPrivateKeyAndID(std::vector<uint8_t>(kSeed.begin(), kSeed.end()), kTokenID);
  // Three proc files disappear, which gives the three errors counted at the end.
  fs::remove_all(host_root_);
  auto got = report();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["CPU"]["Total"], 0);
  EXPECT_EQ(got[0]["Memory"]["Total"], 0);
  EXPECT_TRUE(got[0]["Network"]["NetInterfaces"].is_null());
  EXPECT_TRUE(Verifies(got[0]["Signature"].get<std::string>(), CanonicalBytes(got[0])));
  EXPECT_EQ(CountLogs(log::kError, "no such file or directory"), 3);
}

// The cases cover a dotted name, a name without a dot, a description with an empty flag, an
// unknown short name, and a trailing dot that leaves an empty short name.
TEST(StatFlagForName, ShortNamesAndCache) {
  const quorelstat::Descriptions d{{"req", "Requests", "c", "i"}, {"uptime", "Up", "g", "d"}, {"odd", "x", "", ""}};
  struct Case {
    std::string name, flag;
  };
  // The cache views into the names, as it views into a reading.
  const std::vector<Case> cases{
      {"QBE.qg1_a_1.default.req", "c"}, {"uptime", "g"}, {"a.odd", ""}, {"a.unknown", ""}, {"req.", ""}};
  StatFlagCache cache;
  for (const Case& c : cases) EXPECT_EQ(statFlagForName(d, cache, c.name), c.flag) << c.name;
  // All five names are cached, including the three whose flag is empty.
  EXPECT_EQ(cache.size(), 5u);
  // The planted value differs from the described flag "g", so the next lookup shows which source
  // was used.
  cache["uptime"] = "cached";  // the cache answers first
  EXPECT_EQ(statFlagForName(d, cache, "uptime"), "cached");
}

}  // namespace
}  // namespace quorel::agent
