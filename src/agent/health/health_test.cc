/*
 * Drives the health monitor and its health-check file through a real Agent on a temporary base
 * directory, with a manual clock and fixture files in place of /proc and /sys. A test typically
 * sets options and files, calls setupHandler, moves the clock, triggers UpdateMetrics or
 * UtilizationSample, and reads the JSON back with record(). The option registry and the captured
 * logs are shared by the whole process, so SetUp resets both. The maintenance tests add a bus
 * shared by their suite and a tap that collects what the agent publishes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent/agent.h"
#include "agent/health/clock_test.h"
#include "agent/health/healthcheck.h"
#include "agent/health/monitor.h"
#include "agent/options_test.h"
#include "agent/qadm/testutil_test.h"
#include "agent/testutil_test.h"
#include "args/names.h"
#include "args/registry.h"
#include "args/value.h"
#include "ds/codec.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "qnats/options.h"
#include "qnats/subject.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"

namespace quorel::agent::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qadm::testing::CountLogs;
using qadm::testing::Logs;
using qadm::testing::ReadFile;
using qadm::testing::WriteFile;
using Clock = std::chrono::system_clock;

using quorel::agent::testing::SetOpt;

// A base directory, a fake clock shared by agent and handler, and a tree of
// /proc and /sys fixture files for the host figures.
class HealthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(std::make_shared<qadm::testing::NullWriter>(), log::kDebug); }

  void SetUp() override {
    qadm::testing::ResetLogs();
    args::Registry::ResetForTest("testhost");
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/health-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    base_ = root_ + "/edge1";
    fs::create_directories(base_);
    SetOpt(args::flag::kBaseDir, args::Value::OfString(root_));
    SetOpt(args::flag::kAgentName, args::Value::OfString("edge1"));
    SetOpt(args::flag::kScoreFile, args::Value::OfString(""));
    SetOpt(args::flag::kMaintenanceFile, args::Value::OfString(""));
    SetOpt(args::flag::kMaxMbpsHard, args::Value::OfFloat64(0));
    SetOpt(args::flag::kUtilSamples, args::Value::OfInt(5));
    // The fraction of 123456700 ns appears in the file as .1234567, so the expected texts also
    // check that trailing zeros are dropped.
    clock_.Set(Clock::time_point(std::chrono::seconds(1767323045)) + 123456700ns);  // 2026-01-02T03:04:05.1234567Z
    host_ = std::make_unique<metrics::Host>(root_ + "/host");
    setTx(0);
    // The clock and the host figures are put in place before a test calls setupHandler, because
    // the start already writes a file stamped from the clock.
    a_.health.UseClock(clock_);
    a_.health.UseHostFigures(*host_);
    a_.baseDir = base_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The tests call this themselves, so they can change options or the figures' source first.
  // ASSERT_FALSE returns from this helper only: after a failed start the calling test is marked
  // failed but goes on.
  void setupHandler() {
    Error e = a_.health.StartHealthCheck();
    ASSERT_FALSE(e) << e.Text();
  }
  HealthCheck* handler() const { return a_.health.HealthCheckForTest(); }

  // The fixture's transmitted-byte counter of "lo" and "eth0".
  void setTx(uint64_t lo, uint64_t eth0 = 0) {
    // The counter is the ninth number of a row, after eight receive columns that stay 0, so
    // reading a wrong column would give no traffic at all.
    WriteFile(root_ + "/host/proc/net/dev",
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
              "colls carrier compressed\n" +
                  Sprintf("    lo: 0 0 0 0 0 0 0 0 %d 0 0 0 0 0 0 0\n", lo) +
                  Sprintf("  eth0: 0 0 0 0 0 0 0 0 %d 0 0 0 0 0 0 0\n", eth0));
  }
  void setOperState(const std::string& nic, std::string_view state) {
    WriteFile(root_ + "/host/sys/class/net/" + nic + "/operstate", std::string(state) + "\n");
  }

  std::string file() const { return base_ + "/traffic_router_health.json"; }
  // A file that does not decode marks the test as failed, but the record is still returned, so
  // further expectations may fail after it.
  ds::HealthCheckResponse record() const {
    ds::HealthCheckResponse r;
    EXPECT_FALSE(ds::FromJSON(ReadFile(file()), r));
    return r;
  }

  std::string root_, base_;
  // The clock and the host are declared before a_ and so destroyed after it, because the agent
  // goes on using the objects it was given in SetUp.
  ManualClock clock_;
  std::unique_ptr<metrics::Host> host_;
  Agent a_;
};

TEST_F(HealthTest, FileText) {
  setupHandler();
  EXPECT_EQ(ReadFile(file()),
            R"({"version":1,"status":"healthy","updated_at":"2026-01-02T03:04:05.1234567Z","domains":null,)"
            R"("mbps":0,"max_mbps":0,"score":0})");

  // A version the file holds is kept; status, time, figures and domains are
  // the agent's.
  WriteFile(file(), R"({"version":7,"status":"healthy","domains":null})");
  WriteFile(base_ + "/score", " 12.5\n");
  WriteFile(base_ + "/maintenance", "");
  SetOpt(args::flag::kMaxMbpsHard, args::Value::OfFloat64(1000));
  // 05.1234567 plus 1.5 s gives the 06.6234567 expected below.
  clock_.Advance(1500ms);
  ASSERT_FALSE(handler()->UpdateDomains({"a.example.com", "b.example.com"}));
  ASSERT_FALSE(handler()->UpdateMetrics());
  EXPECT_EQ(ReadFile(file()),
            R"({"version":7,"status":"maintenance","updated_at":"2026-01-02T03:04:06.6234567Z",)"
            R"("domains":["a.example.com","b.example.com"],"mbps":0,"max_mbps":1000,"score":12.5})");
}

TEST_F(HealthTest, FileIsReplacedWholeAndRepairedOrRefused) {
  setupHandler();
  // A reader that opened the file before a rewrite still reads the whole
  // old text: the new file is renamed into place, never written over it.
  const std::string before = ReadFile(file());
  std::ifstream reader(file(), std::ios::binary);
  // Moving the clock changes updated_at, so the rewritten text is sure to differ from the old one.
  clock_.Advance(1s);
  ASSERT_FALSE(handler()->UpdateMetrics());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), before);
  EXPECT_NE(ReadFile(file()), before);

  // An undecodable file stops the updates and stays as it is.
  WriteFile(file(), "{broken");
  Error e = handler()->UpdateMetrics();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("failed to unmarshal health check json: ")) << e.Text();
  EXPECT_EQ(ReadFile(file()), "{broken");
  // Reached through a sample, the same failure ends in the error log.
  a_.health.UtilizationSample();
  EXPECT_EQ(CountLogs(log::kError, "failed to update health check metrics: failed to unmarshal health check json"), 1);

  // A removed file comes back at the next update.
  fs::remove(file());
  ASSERT_FALSE(handler()->UpdateMetrics());
  EXPECT_EQ(record().Version, 1);

  // Without the base directory nothing starts and nothing is written.
  fs::remove_all(base_);
  EXPECT_EQ(handler()->UpdateMetrics().Text(), "base directory does not exists");
  auto hc = SetupHealthCheck(nullptr);
  ASSERT_FALSE(hc);
  EXPECT_EQ(hc.error().Text(), "base directory does not exists");
}

// Bytes the test sends itself over the loopback interface show up in the
// utilisation of "lo".
TEST_F(HealthTest, UtilizationOfLoopbackTraffic) {
  // Real traffic does not show in the fixture files, so this test reads the real host's counters.
  a_.health.UseHostFigures(metrics::DefaultHost());
  // With a single slot the mean equals the latest sample, so GetUtilization can be compared
  // directly.
  SetOpt(args::flag::kUtilSamples, args::Value::OfInt(1));
  a_.health.SetNicRegexp({helpers::Regexp::MustCompile("^lo$")});
  setupHandler();
  a_.health.UtilizationSample();  // records the byte total only
  EXPECT_EQ(a_.health.GetUtilization(), 0);

  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so the kernel picks a free one; getsockname then writes it back into
  // addr for the connect below.
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  constexpr size_t kBytes = 8 << 20;
  // The receiver runs in its own thread because the sender would block once the socket buffers
  // were full. It stops after kBytes, or earlier when the connection ends or fails.
  std::thread sink([srv] {
    int c = ::accept(srv, nullptr, nullptr);
    char buf[65536];
    size_t got = 0;
    while (got < kBytes) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(c);
  });
  int cli = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string chunk(65536, 'x');
  // send may take fewer bytes than offered, so the loop counts what was accepted and caps the last
  // chunk at what is left.
  for (size_t sent = 0; sent < kBytes;) {
    ssize_t n = ::send(cli, chunk.data(), std::min(chunk.size(), kBytes - sent), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  // Waiting for the receiver makes sure that the bytes have crossed the interface before the
  // counters are read again.
  sink.join();
  ::close(cli);
  ::close(srv);

  // The rate is taken over the manual clock's second, however long the transfer really took.
  clock_.Advance(1s);
  a_.health.UtilizationSample();
  const double mbps = a_.health.GetUtilization();
  // 8388608 bytes in one second are about 67.1 Mbit/s. It is a lower bound only, because other
  // programs' loopback traffic is counted too.
  EXPECT_GE(mbps, 8.0 * kBytes / 1e6) << "at least the test's own bytes in one second";
  EXPECT_EQ(record().Mbps, mbps) << "the file carries the mean";
}

TEST_F(HealthTest, RingFillsResizesAndSkipsCounterResets) {
  // "lo" matches the first pattern only, while "eth0" matches both "eth" and "0$", which the last
  // part of the test relies on.
  a_.health.SetNicRegexp({helpers::Regexp::MustCompile("^lo$"), helpers::Regexp::MustCompile("eth"),
                   helpers::Regexp::MustCompile("0$")});
  setupHandler();
  uint64_t total = 1000;
  // Adds one second of traffic at the given rate to the counter of "lo", then samples: 10 Mbit/s
  // becomes 1250000 bytes. The eth argument is an absolute counter value, not an increase.
  auto tick = [&](double mbps, uint64_t eth = 0) {
    total += static_cast<uint64_t>(mbps * 1e6 / 8);
    setTx(total, eth);
    clock_.Advance(1s);
    a_.health.UtilizationSample();
  };
  // The first sample has no earlier total to compare with, so it sets the starting point and fills
  // no slot.
  setTx(total);
  a_.health.UtilizationSample();
  std::vector<double> seen;
  for (double m : {10, 20, 30, 40, 50}) {
    tick(m);
    seen.push_back(a_.health.GetUtilization());
  }
  // The mean is taken over all five slots, empty ones included: 10/5 = 2, then 30/5 = 6, 60/5 =
  // 12, 100/5 = 20 and 150/5 = 30.
  EXPECT_EQ(seen, (std::vector<double>{2, 6, 12, 20, 30}));
  EXPECT_EQ(record().Mbps, 30);

  // Shrinking keeps the last slots and restarts at the front; a counter
  // that did not grow stores nothing.
  SetOpt(args::flag::kUtilSamples, args::Value::OfInt(3));
  tick(0);
  EXPECT_EQ(a_.health.RingForTest().samples, (std::vector<double>{30, 40, 50}));
  EXPECT_EQ(a_.health.GetUtilization(), 40);
  // After the shrink the next slot is the first, so 90 replaces 30, the oldest value.
  tick(90);
  EXPECT_EQ(a_.health.RingForTest().samples, (std::vector<double>{90, 40, 50}));

  // Growing appends empty slots and goes on after the old ones.
  SetOpt(args::flag::kUtilSamples, args::Value::OfInt(5));
  // The ring grows to 90, 40, 50, 0, 0 and writing goes on at the fourth slot, not at the front.
  tick(60);
  EXPECT_EQ(a_.health.RingForTest().samples, (std::vector<double>{90, 40, 50, 60, 0}));

  // A counter reset (smaller total) stores no sample; the next growth does.
  total = 10;
  tick(0);
  EXPECT_EQ(a_.health.RingForTest().next, 4);
  // The smaller total has become the new starting point, so 1000000 more bytes count as 8 Mbit/s.
  // They fill the last slot, and the next sample goes to the front again.
  tick(8);
  EXPECT_EQ(a_.health.RingForTest().samples, (std::vector<double>{90, 40, 50, 60, 8}));

  // An interface matching two patterns counts twice.
  setTx(total, 0);
  clock_.Advance(1s);
  a_.health.UtilizationSample();
  // 1250000 bytes in one second are 10 Mbit/s; counted once for each of the two matching patterns,
  // they give the 20 expected in the first slot.
  setTx(total, 1'250'000);
  clock_.Advance(1s);
  a_.health.UtilizationSample();
  EXPECT_EQ(a_.health.RingForTest().samples[0], 20);

  // No samples wanted: nothing moves, the file is still rewritten.
  SetOpt(args::flag::kUtilSamples, args::Value::OfInt(0));
  const auto ring = a_.health.RingForTest().samples;
  tick(100);
  EXPECT_EQ(a_.health.RingForTest().samples, ring);
  EXPECT_EQ(record().UpdatedAt, ds::Time::FromSys(clock_.Now()));
}

TEST_F(HealthTest, NoPatternsMeansNoUtilization) {
  setupHandler();
  for (int i = 1; i <= 3; ++i) {
    // The counter of "lo" grows in each round, so the zero below comes from no interface being
    // selected and not from a lack of traffic.
    setTx(1000 * i);
    clock_.Advance(1s);
    a_.health.UtilizationSample();
  }
  EXPECT_EQ(record().Mbps, 0);
}

TEST_F(HealthTest, NonFiniteAndBadInputsCountAsUnreadable) {
  setupHandler();
  const std::string score = base_ + "/score";
  struct Case {
    std::string text;
    std::string reason;  // empty: a good score
    double want;
  };
  const Case cases[] = {
      {" 3.25 \n", "", 3.25},         {"NaN", "not a finite number", 0},  {"+Inf\n", "not a finite number", 0},
      {"-infinity", "not a finite number", 0}, {"1e999", "value out of range", 0}, {"secret-ish", "invalid syntax", 0},
  };
  for (const Case& c : cases) {
    qadm::testing::ResetLogs();
    WriteFile(score, c.text);
    // A bad score does not fail the update: the file is still written, with a score of 0, and the
    // reason goes to the error log.
    ASSERT_FALSE(handler()->UpdateMetrics()) << c.text;
    EXPECT_EQ(record().Score, c.want) << c.text;
    auto errs = Logs(log::kError);
    if (c.reason.empty()) {
      EXPECT_TRUE(errs.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(errs.size(), 1u) << c.text;
    EXPECT_NE(errs[0].find("failed to parse score file '" + score + "': " + c.reason + " ["), std::string::npos)
        << errs[0];
    std::string line = errs[0];
    // The path is cut out first, so that the search for the score's text cannot match inside the
    // file name.
    line.erase(line.find(score), score.size());
    EXPECT_EQ(line.find(c.text), std::string::npos) << "the content stays out of the log";
  }
  fs::remove(score);
  qadm::testing::ResetLogs();
  EXPECT_EQ(handler()->readScore(), 0);
  EXPECT_TRUE(Logs(log::kError).empty()) << "a missing score file is silent";

  // Maximum bandwidth: operational interfaces only, non-finite entries and
  // limits ignored.
  SetOpt(args::flag::kMaxMbpsHard, args::Value::OfFloat64(INFINITY));
  ASSERT_FALSE(handler()->UpdateMetrics());
  EXPECT_EQ(record().MaxMbps, 0);
  setOperState("eth0", "up");
  setOperState("eth1", "down");
  setOperState("eth2", "unknown");
  setOperState("eth3", "up");
  // 1000 from eth0 and 250 from eth2 make 1250: "unknown" counts as operational, eth1 is down,
  // eth3 has no finite value and eth9 has no operstate file. The infinite hard limit is still set
  // and must not win.
  handler()->SetNicMaxMbps({{"eth0", 1000}, {"eth1", 500}, {"eth2", 250}, {"eth3", NAN}, {"eth9", 7}});
  ASSERT_FALSE(handler()->UpdateMetrics());
  EXPECT_EQ(record().MaxMbps, 1250);
}

// Files read every second are read up to a bound: a sparse file of 64 MiB
// (no disk used) counts as unreadable without being read, while files of
// every legitimate size are read.
TEST_F(HealthTest, LongFilesCountAsUnreadable) {
  setupHandler();
  // ftruncate extends the empty file without writing data, so even 64 MiB cost next to no disk
  // space.
  auto sparse = [](const std::string& p, off_t size) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  const std::string score = base_ + "/score";

  // A score padded with blanks to the bound still reads.
  WriteFile(score, " 7.5" + std::string(kMaxScoreFileSize - 4, ' '));
  // The 4 characters of the number plus the blanks make exactly kMaxScoreFileSize bytes, so the
  // bound itself is still allowed.
  ASSERT_FALSE(handler()->UpdateMetrics());
  EXPECT_EQ(record().Score, 7.5);
  // One byte more, or a large sparse file: 0, silent like any unreadable
  // score file.
  for (off_t size : {static_cast<off_t>(kMaxScoreFileSize + 1), off_t{64} << 20}) {
    qadm::testing::ResetLogs();
    sparse(score, size);
    ASSERT_FALSE(handler()->UpdateMetrics()) << size;
    EXPECT_EQ(record().Score, 0) << size;
    EXPECT_TRUE(Logs(log::kError).empty()) << size;
  }

  // The health-check file with 20000 host names of ordinary length reads.
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("host" + std::to_string(i) + ".customer.example.com");
  // The names take about 650 kB as JSON. UpdateDomains writes them, and the UpdateMetrics that
  // follows has to read them back, so a read bound below that size would fail here.
  ASSERT_FALSE(handler()->UpdateDomains(names));
  ASSERT_FALSE(handler()->UpdateMetrics());
  EXPECT_EQ(record().Domains->size(), 20000u);

  // A sparse one past the bound is refused, and left as it is.
  sparse(file(), off_t{64} << 20);
  // The update fails rather than starting over with a new file, which would lose what the old one
  // held.
  Error e = handler()->UpdateMetrics();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "failed to read the health check file '" + file() + "': read " + file() + ": file too large");
  EXPECT_EQ(fs::file_size(file()), uintmax_t{64} << 20);
}

TEST_F(HealthTest, NicMaxMbpsOption) {
  // getNicMaxMbps returns only the map, so a complaint about an entry is looked up on the option
  // in the registry.
  auto errorText = [] { return args::Registry::Get().getArgForName("agent", args::flag::kNicMaxMbps)->getErr(); };
  struct Case {
    std::string option;
    std::map<std::string, double> want;
    std::string err;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"eth0=1000, eth1 = 2500,bad", {{"eth0", 1000}, {"eth1", 2500}}, R"(invalid nic-max-mbps entry "bad": expected name=mbps)"},
      {"eth0=1,eth0=2", {{"eth0", 2}}, ""},
      {"eth0=NaN,eth1=5,eth2=-inf", {{"eth1", 5}}, R"(invalid mbps value for NIC "eth2": not a finite number)"},
      {"eth0=x", {}, R"(invalid mbps value for NIC "eth0": strconv.ParseFloat: parsing "x": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SetOpt(args::flag::kNicMaxMbps, args::Value::OfString(c.option));
    // Usable entries survive next to bad ones, and for a repeated name the later value wins. Only
    // one error is kept, from the last bad entry: of NaN for eth0 and -inf for eth2, the text
    // names eth2. A good option after a bad one must show no error.
    EXPECT_EQ(getNicMaxMbps(), c.want) << c.option;
    EXPECT_EQ(errorText(), c.err) << c.option;
  }
}

TEST_F(HealthTest, DeployedDomainsAndWildcards) {
  setupHandler();
  auto deploy = [](int64_t id, std::vector<std::string> names) {
    ds::QCLDeploy d;
    d.QCLGroupID = id;
    d.Domains.emplace();
    for (auto& n : names) d.Domains->push_back(ds::Domain{.FQDN = n});
    return d;
  };
  a_.deps.DeploymentsForTest()[1] = deploy(1, {"a.example.com", "*.wild.example.com"});
  // "a.example.com" is in both groups, so it must be listed once, and it must stay when group 1 is
  // removed below.
  a_.deps.DeploymentsForTest()[2] = deploy(2, {"*.com", "a.example.com"});
  // A group without a domain list must be passed over.
  a_.deps.DeploymentsForTest()[3] = ds::QCLDeploy{};
  {
    WriteLock l(a_.deps.depMutex);
    a_.updateDeployedDomains();
  }
  struct Case {
    std::string host;
    bool want;
  };
  // A wildcard stands for exactly one label, so neither "wild.example.com" nor
  // "y.x.wild.example.com" matches. "example.com" is refused although "*.com" is deployed.
  for (const Case& c : {Case{"a.example.com", true}, Case{"x.wild.example.com", true},
                        Case{"wild.example.com", false}, Case{"y.x.wild.example.com", false},
                        Case{"b.example.com", false}, Case{"example.com", false}}) {
    EXPECT_EQ(a_.health.hasDeployedDomain(c.host), c.want) << c.host;
  }
  auto domains = record().Domains.value_or(std::vector<std::string>{});
  std::sort(domains.begin(), domains.end());
  EXPECT_EQ(domains, (std::vector<std::string>{"*.com", "*.wild.example.com", "a.example.com"}));

  // An undeploy shrinks the set and the file.
  {
    WriteLock l(a_.deps.depMutex);
    a_.deps.deployments.erase(1);
    a_.updateDeployedDomains();
  }
  EXPECT_FALSE(a_.health.hasDeployedDomain("x.wild.example.com"));
  EXPECT_EQ(record().Domains, (ds::List<std::string>{{"*.com", "a.example.com"}}));
}

// The maintenance marker against a real bus.
class MaintenanceTest : public HealthTest {
 protected:
  // This hides the base class's function of the same name, and GoogleTest calls only this one, so
  // the logger setup has to be called explicitly.
  static void SetUpTestSuite() {
    HealthTest::SetUpTestSuite();
    bus_.Start();
  }
  static void TearDownTestSuite() { bus_.Stop(); }
  void SetUp() override {
    if (bus_.error) GTEST_SKIP() << bus_.error.Text();
    HealthTest::SetUp();
    // A fatal failure inside a helper would only leave that helper; the macro makes it end SetUp
    // as well.
    ASSERT_NO_FATAL_FAILURE(tap_.Attach(a_, bus_.URL(), "health-test", "12-edge1"));
    a_.identity.SetCorehubVerified(true);
    // The subscription is made before the handler starts and before any check runs, so no message
    // is published unheard.
    ASSERT_NO_FATAL_FAILURE(tap_.Subscribe(a_.identity.Subjects()->AgentMaintenanceUpdate()));
    setupHandler();
  }
  void TearDown() override {
    // SetUp skipped before it attached or created anything, so there is nothing to undo.
    if (bus_.error) return;
    tap_.Detach(a_);
    HealthTest::TearDown();
  }

  // The bodies published on agent.maintenanceupdate so far.
  std::vector<std::string> published() { return tap_.Published(); }

  inline static testing::SuiteBus bus_;
  testing::AgentTap tap_;
};

TEST_F(MaintenanceTest, ByHand) {
  const std::string marker = base_ + "/maintenance";
  a_.identity.SetCorehubVerified(false);
  WriteFile(marker, "whatever");
  a_.MaintenanceCheck();
  EXPECT_TRUE(published().empty()) << "nothing before the controller is verified";
  // The check made before verification must not use up the change: the first one afterwards still
  // has to report it.
  a_.identity.SetCorehubVerified(true);

  a_.MaintenanceCheck();
  a_.health.UtilizationSample();
  EXPECT_EQ(record().Status.value, "maintenance");
  // A second check with the marker unchanged must neither publish nor log again.
  a_.MaintenanceCheck();
  EXPECT_EQ(published(), (std::vector<std::string>{"true"}));
  EXPECT_EQ(CountLogs(log::kInfo, "agent in maintenance mode"), 1);

  // Once a minute while it stays.
  clock_.Advance(59s);
  a_.MaintenanceCheck();
  EXPECT_EQ(CountLogs(log::kInfo, "agent in maintenance mode"), 1);
  clock_.Advance(1s);
  a_.MaintenanceCheck();
  EXPECT_EQ(CountLogs(log::kInfo, "agent in maintenance mode"), 2);

  fs::remove(marker);
  a_.MaintenanceCheck();
  a_.MaintenanceCheck();
  a_.health.UtilizationSample();
  EXPECT_EQ(record().Status.value, "healthy");
  // "true" was published earlier but is not expected here: published() gives what has arrived
  // since the previous call.
  EXPECT_EQ(published(), (std::vector<std::string>{"false"}));
  EXPECT_EQ(CountLogs(log::kInfo, "agent no longer in maintenance mode"), 1);
}

TEST_F(MaintenanceTest, ByController) {
  const std::string marker = base_ + "/maintenance";
  ASSERT_FALSE(handler()->SetMaintenance(true));
  struct stat st{};
  // lstat looks at the marker itself, so a symbolic link to a regular file would not pass for one.
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  // The check still notices and logs a change made by the controller; only the message on the bus
  // is left out.
  a_.MaintenanceCheck();
  a_.health.UtilizationSample();
  EXPECT_EQ(record().Status.value, "maintenance");
  ASSERT_FALSE(handler()->SetMaintenance(false));
  EXPECT_FALSE(fs::exists(marker));
  a_.MaintenanceCheck();
  EXPECT_TRUE(published().empty()) << "the controller's own switch is not reported back";
  EXPECT_EQ(CountLogs(log::kInfo, "agent in maintenance mode"), 1);
  EXPECT_EQ(CountLogs(log::kInfo, "agent no longer in maintenance mode"), 1);
}

// The marker path can come from the controller: the switch never truncates
// a file, never writes through a link and removes only regular files.
TEST_F(MaintenanceTest, MarkerIsNeverWrittenThroughOrRemovedWhenNotAFile) {
  const std::string marker = root_ + "/marker";
  // The handler is already running, so this also checks that it takes up a marker path changed
  // after the start.
  SetOpt(args::flag::kMaintenanceFile, args::Value::OfString(marker));
  ASSERT_FALSE(handler()->ensureFileExists());

  WriteFile(marker, "keep me");
  ASSERT_FALSE(handler()->SetMaintenance(true));
  EXPECT_EQ(ReadFile(marker), "keep me");
  // Switching off removes a regular file even when the switch did not create it and it has
  // content.
  ASSERT_FALSE(handler()->SetMaintenance(false));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_FALSE(handler()->SetMaintenance(false)) << "already gone counts as removed";

  // A dangling link: nothing is created at its target.
  const std::string target = root_ + "/target";
  fs::create_symlink(target, marker);
  // The link exists but its target does not, so a plain open with O_CREAT would follow it and
  // create the target. An error is expected instead.
  Error e = handler()->SetMaintenance(true);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("could not create maintenance file: ")) << e.Text();
  EXPECT_FALSE(fs::exists(target));

  // A link to a file is neither removed nor followed.
  WriteFile(target, "data");
  ASSERT_FALSE(handler()->SetMaintenance(true)) << "the marker exists through the link";
  EXPECT_EQ(ReadFile(target), "data");
  e = handler()->SetMaintenance(false);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("could not remove maintenance file: ")) << e.Text();
  EXPECT_TRUE(fs::is_symlink(marker));
  EXPECT_EQ(ReadFile(target), "data");

  fs::remove(marker);
  fs::create_directory(marker);
  // The directory is empty, so a general remove call would delete it; the switch has to refuse it
  // by its type.
  EXPECT_TRUE(handler()->SetMaintenance(false));
  EXPECT_TRUE(fs::is_directory(marker));
  // This test never runs MaintenanceCheck, so the line shows that SetMaintenance publishes nothing
  // by itself.
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace quorel::agent::health
