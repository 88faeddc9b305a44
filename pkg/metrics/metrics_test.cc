#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/internal.h"

namespace quorel::metrics {
namespace {

namespace fs = std::filesystem;

// A temporary root directory holding fixture proc/ and sys/ files.
class Root {
 public:
  Root() {
    std::string tmpl = (fs::temp_directory_path() / "metrics-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream out(Path(rel), std::ios::binary | std::ios::trunc);
    out << content;
  }
  void Mkdir(const std::string& rel) const { fs::create_directories(Path(rel)); }

 private:
  std::string dir_;
};

// A /proc/stat whose first line holds the given counters.
std::string Stat(const std::string& counters, int cpus = 2) {
  std::string s = "cpu  " + counters + "\n";
  for (int i = 0; i < cpus; ++i) s += "cpu" + std::to_string(i) + " 1 2 3 4 5 6 7 8 9 10\n";
  s += "intr 12345 0 0\nctxt 999\nbtime 1700000000\nprocesses 42\ncpufreq 7\n";
  return s;
}

TEST(LineFile, SplitsAtLineFeedsKeepsCarriageReturnsAndLimitsLength) {
  Root r;
  r.Write("f", "a\r\n\nb c\nlast");
  auto f = LineFile::Open(r.Path("f"));
  ASSERT_TRUE(f) << f.error().Text();
  std::vector<std::string> lines;
  std::string_view l;
  while (f->Next(&l)) lines.emplace_back(l);
  EXPECT_TRUE(f->Err().ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "", "b c", "last"}));

  // A line of exactly the limit is read, one byte more is an error, with or
  // without its line feed.
  r.Write("max", "x\n" + std::string(kMaxLine, 'y') + "\n" + std::string(kMaxLine, 'z'));
  auto g = LineFile::Open(r.Path("max"));
  ASSERT_TRUE(g);
  size_t n = 0;
  while (g->Next(&l)) {
    ++n;
    if (n > 1) {
      EXPECT_EQ(l.size(), kMaxLine);
    }
  }
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(g->Err().ok());
  for (const std::string& tail : {std::string("\n"), std::string()}) {
    r.Write("long", "x\n" + std::string(kMaxLine + 1, 'y') + tail);
    auto h = LineFile::Open(r.Path("long"));
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Next(&l));
    EXPECT_FALSE(h->Next(&l));
    EXPECT_EQ(h->Err().Text(), "line too long");
  }
}

TEST(CPU, FieldsTotalsCountsAndPercentages) {
  Root r;
  Host h(r.Dir());
  // user nice system idle iowait irq softirq steal guest guest_nice, and an
  // eleventh value that is not read.
  r.Write("proc/stat", Stat("100 20 30 400 50 6 7 8 40 2 99", 3));
  auto a = h.GetCPU();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->User, 100u);
  EXPECT_EQ(a->Nice, 20u);
  EXPECT_EQ(a->System, 30u);
  EXPECT_EQ(a->Idle, 400u);
  EXPECT_EQ(a->Iowait, 50u);
  EXPECT_EQ(a->Irq, 6u);
  EXPECT_EQ(a->Softirq, 7u);
  EXPECT_EQ(a->Steal, 8u);
  EXPECT_EQ(a->Guest, 40u);
  EXPECT_EQ(a->GuestNice, 2u);
  EXPECT_EQ(a->Total, 621u);  // guest time is inside user and nice already
  EXPECT_EQ(a->CPUCount, 3);
  EXPECT_EQ(a->StatCount, 11);
  EXPECT_EQ(a->CPUPct, 0);  // first reading

  // 100 more ticks, 25 of them idle; I/O wait counts as busy.
  r.Write("proc/stat", Stat("140 20 30 425 60 6 7 33 40 2", 1));
  auto b = h.GetCPU();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Total, 721u);
  EXPECT_EQ(b->StatCount, 10);
  EXPECT_EQ(b->CPUCount, 1);
  EXPECT_EQ(b->CPUPct, 75);

  // No tick in between: the earlier percentage again.
  auto c = h.GetCPU();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CPUPct, 75);

  // A separate reader has a history of its own.
  Host other(r.Dir());
  EXPECT_EQ(other.GetCPU()->CPUPct, 0);
}

TEST(CPU, CounterThatGoesDownKeepsThePercentageInRange) {
  Root r;
  Host h(r.Dir());
  r.Write("proc/stat", Stat("1000 0 0 1000 0 0 0 0 0 0"));
  ASSERT_TRUE(h.GetCPU());
  r.Write("proc/stat", Stat("1060 0 0 1040 0 0 0 0 0 0"));  // 100 ticks, 40 idle
  ASSERT_EQ(h.GetCPU()->CPUPct, 60);

  struct Case {
    const char* name;
    const char* counters;
    double pct;
  };
  const Case cases[] = {
      // Everything reset (a restart of the counters): nothing to measure.
      {"total and idle down", "10 0 0 10 0 0 0 0 0 0", 60},
      // Measured again from the reset reading: 20 ticks, 5 idle.
      {"after the reset", "25 0 0 15 0 0 0 0 0 0", 75},
      // Idle went back while the total grew.
      {"idle down", "45 0 0 14 0 0 0 0 0 0", 75},
      // Idle grew by more than the total (another counter went back).
      {"idle beyond total", "5 0 0 64 0 0 0 0 0 0", 75},
      {"total back again", "45 0 0 14 0 0 0 0 0 0", 75},
      // Measured again: 25 ticks, 5 idle.
      {"measured", "65 0 0 19 0 0 0 0 0 0", 80},
  };
  for (const Case& c : cases) {
    r.Write("proc/stat", Stat(c.counters));
    auto s = h.GetCPU();
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->CPUPct, c.pct) << c.name;
  }

  // A counter that wraps past 2^64 still gives its true increase.
  Host w(r.Dir());
  r.Write("proc/stat", Stat("18446744073709551400 0 0 100 0 0 0 0 0 0"));
  ASSERT_TRUE(w.GetCPU());
  r.Write("proc/stat", Stat("18446744073709551450 0 0 150 0 0 0 0 0 0"));
  EXPECT_EQ(w.GetCPU()->CPUPct, 50);  // 100 ticks, 50 idle
  r.Write("proc/stat", Stat("18446744073709551450 75 0 175 0 0 0 0 0 0"));
  auto s = w.GetCPU();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Total, 84u);  // the sum wrapped
  EXPECT_EQ(s->CPUPct, 75);  // 100 ticks, 25 idle
}

TEST(CPU, Errors) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const std::string longLine(kMaxLine + 1, 'x');
  const Case cases[] = {
      {"empty file", "", "failed to scan /proc/stat"},
      {"empty first line", "\n", "failed to scan user from /proc/stat"},
      {"no values", "cpu\n", "failed to scan user from /proc/stat"},
      {"negative", "cpu -1 2 3 4 5 6 7 8 9 10\n", "failed to scan user from /proc/stat"},
      {"word", "cpu 1 x 3 4 5 6 7 8 9 10\n", "failed to scan nice from /proc/stat"},
      {"fraction", "cpu 1 2 3 4.5 5 6 7 8 9 10\n", "failed to scan idle from /proc/stat"},
      {"too big", "cpu 1 2 3 4 5 6 7 18446744073709551616 9 10\n",
       "failed to scan steal from /proc/stat"},
      {"missing values", "cpu 1 2 3 4 5 6 7 8\n", "failed to scan guest from /proc/stat"},
      {"last value", "cpu 1 2 3 4 5 6 7 8 9 1O\n", "failed to scan guest_nice from /proc/stat"},
      {"first line too long", longLine + "\n", "failed to scan /proc/stat"},
      {"later line too long", "cpu 1 2 3 4 5 6 7 8 9 10\n" + longLine + "\n",
       "scan error for /proc/stat: line too long"},
  };
  Root r;
  Host h(r.Dir());
  r.Write("proc/stat", Stat("100 0 0 100 0 0 0 0 0 0"));
  ASSERT_TRUE(h.GetCPU());
  for (const Case& c : cases) {
    r.Write("proc/stat", c.content);
    auto s = h.GetCPU();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.error) << c.name;
  }
  // The failures left the previous reading alone: 10 ticks, 5 idle since it.
  r.Write("proc/stat", Stat("105 0 0 105 0 0 0 0 0 0"));
  EXPECT_EQ(h.GetCPU()->CPUPct, 50);

  fs::remove(r.Path("proc/stat"));
  auto missing = h.GetCPU();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + r.Path("proc/stat") + ": no such file or directory");
}

TEST(CPU, ConcurrentReadersShareOneHistory) {
  Root r;
  Host h(r.Dir());
  r.Write("proc/stat", Stat("100 0 0 100 0 0 0 0 0 0"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&h] {
      for (int j = 0; j < 50; ++j) {
        auto s = h.GetCPU();
        EXPECT_TRUE(s);
        if (s) {
          EXPECT_EQ(s->CPUPct, 0);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

const char kMeminfo[] =
    "MemTotal:       16384 kB\n"
    "MemFree:         2048 kB\n"
    "MemAvailable:    8192 kB\n"
    "Buffers:          512 kB\n"
    "Cached:          4096 kB\n"
    "SwapCached:        16 kB\n"
    "Active:          6000 kB\n"
    "Inactive:        3000 kB\n"
    "Active(anon):    1000 kB\n"
    "SwapTotal:       1024 kB\n"
    "SwapFree:         256 kB\n"
    "HugePages_Total:    0\n"
    "no colon here\n";

TEST(Mem, FiguresInBytes) {
  Root r;
  Host h(r.Dir());
  r.Write("proc/meminfo", kMeminfo);
  auto m = h.GetMem();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Total, 16777216u);
  EXPECT_EQ(m->Free, 2048u * 1024);
  EXPECT_EQ(m->Available, 8192u * 1024);
  EXPECT_EQ(m->Buffers, 512u * 1024);
  EXPECT_EQ(m->Cached, 4096u * 1024);
  EXPECT_EQ(m->SwapCached, 16u * 1024);
  EXPECT_EQ(m->Active, 6000u * 1024);  // not "Active(anon)"
  EXPECT_EQ(m->Inactive, 3000u * 1024);
  EXPECT_EQ(m->SwapTotal, 1024u * 1024);
  EXPECT_EQ(m->SwapFree, 256u * 1024);
  EXPECT_EQ(m->SwapUsed, 768u * 1024);
  EXPECT_TRUE(m->MemAvailableEnabled);
  EXPECT_EQ(m->Used, (16384u - 8192u) * 1024);
}

TEST(Mem, WithoutAvailableAndOddValues) {
  Root r;
  Host h(r.Dir());
  r.Write("proc/meminfo",
          "MemTotal: 16384 kB\nMemFree: 2048 kB\nBuffers: 512 kB\nCached: 4096 kB\n"
          "SwapTotal: 0 kB\nSwapFree: 0 kB\n");
  auto m = h.GetMem();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->MemAvailableEnabled);
  EXPECT_EQ(m->Used, (16384u - 2048u - 512u - 4096u) * 1024);
  EXPECT_EQ(m->SwapUsed, 0u);

  // Values that do not parse stay 0 without an error; a MemAvailable line
  // counts even then. A value without unit is still taken as KiB.
  r.Write("proc/meminfo",
          "MemTotal: lots kB\nMemFree: 12\nMemAvailable: ? kB\nCached: -5 kB\n"
          "Buffers: 18014398509481984 kB\nSwapTotal:\n");
  m = h.GetMem();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Total, 0u);
  EXPECT_EQ(m->Free, 12u * 1024);
  EXPECT_EQ(m->Available, 0u);
  EXPECT_EQ(m->Cached, 0u);
  EXPECT_EQ(m->Buffers, 0u);  // the byte count would not fit in 64 bits
  EXPECT_TRUE(m->MemAvailableEnabled);
  EXPECT_EQ(m->Used, 0u);

  // Figures that contradict each other give 0, never a wrapped-around value.
  r.Write("proc/meminfo",
          "MemTotal: 100 kB\nMemFree: 80 kB\nBuffers: 30 kB\nCached: 10 kB\n"
          "SwapTotal: 10 kB\nSwapFree: 20 kB\n");
  m = h.GetMem();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Used, 0u);
  EXPECT_EQ(m->SwapUsed, 0u);
  r.Write("proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 200 kB\n");
  EXPECT_EQ(h.GetMem()->Used, 0u);
}

TEST(Mem, Errors) {
  Root r;
  Host h(r.Dir());
  auto m = h.GetMem();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "open " + r.Path("proc/meminfo") + ": no such file or directory");

  r.Mkdir("proc/meminfo");  // opens, but reading fails
  m = h.GetMem();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(),
            "scan error for /proc/meminfo: read " + r.Path("proc/meminfo") + ": is a directory");
}

// Every counter differs, so a field taken from the wrong position shows.
const char kNetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo: 1001 1002 1003 1004 1005 1006 1007 1008 1009 1010 1011 1012 1013 1014 1015 1016\n"
    "  eth0: 2001 2002 2003 2004 2005 2006 2007 2008 2009 2010 2011 2012 2013 2014 2015 2016\n"
    "  short: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
    "wlan1:3001 3002 3003 3004 3005 3006 3007 3008 3009 3010 3011 3012 3013 3014 3015 3016 3017\n";

TEST(Net, InterfacesInFileOrder) {
  Root r;
  Host h(r.Dir());
  r.Write("proc/net/dev", kNetDev);

  auto n = h.GetNet(false);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE(n->NetInterfaces);
  ASSERT_EQ(n->NetInterfaces->size(), 2u);
  EXPECT_EQ((*n->NetInterfaces)[0].Name, "eth0");
  EXPECT_EQ((*n->NetInterfaces)[0].RxBytes, 2001u);
  EXPECT_EQ((*n->NetInterfaces)[0].TxBytes, 2009u);
  EXPECT_EQ((*n->NetInterfaces)[1].Name, "wlan1");
  EXPECT_EQ((*n->NetInterfaces)[1].RxBytes, 3001u);
  EXPECT_EQ((*n->NetInterfaces)[1].TxBytes, 3009u);

  n = h.GetNet(true);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->NetInterfaces->size(), 3u);
  EXPECT_EQ((*n->NetInterfaces)[0].Name, "lo");
  EXPECT_EQ((*n->NetInterfaces)[0].RxBytes, 1001u);
  EXPECT_EQ((*n->NetInterfaces)[0].TxBytes, 1009u);

  // Only the header lines, or only the loopback interface when it is not
  // asked for: no list at all.
  r.Write("proc/net/dev",
          std::string(kNetDev).substr(0, std::string(kNetDev).find("  eth0")));
  n = h.GetNet(false);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->NetInterfaces);
  EXPECT_TRUE(h.GetNet(true)->NetInterfaces);
}

TEST(Net, Errors) {
  Root r;
  Host h(r.Dir());
  struct Case {
    const char* content;
    const char* error;
  };
  const Case cases[] = {
      {"eth0: x 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", "failed to parse rxBytes of eth0"},
      {" eth1: 1 2 3 4 5 6 7 8 -9 10 11 12 13 14 15 16\n", "failed to parse txBytes of eth1"},
      {"eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
       "eth2: 1 2 3 4 5 6 7 8 99999999999999999999 10 11 12 13 14 15 16\n",
       "failed to parse txBytes of eth2"},
  };
  for (const Case& c : cases) {
    r.Write("proc/net/dev", c.content);
    auto n = h.GetNet(true);
    ASSERT_FALSE(n) << c.content;
    EXPECT_EQ(n.error().Text(), c.error);
  }
  // A skipped loopback line is not parsed.
  r.Write("proc/net/dev", "lo: x 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  EXPECT_TRUE(h.GetNet(false));

  fs::remove(r.Path("proc/net/dev"));
  auto n = h.GetNet(false);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "open " + r.Path("proc/net/dev") + ": no such file or directory");
  r.Mkdir("proc/net/dev");
  n = h.GetNet(false);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(),
            "scan error for /proc/net/dev: read " + r.Path("proc/net/dev") + ": is a directory");
}

TEST(Interface, OperationalState) {
  Root r;
  Host h(r.Dir());
  struct Case {
    const char* name;
    const char* state;  // nullptr: no such interface
    bool up;
  };
  const Case cases[] = {
      {"eth0", "UP\n", true},       {"eth1", "  up \r\n", true}, {"lo", "unknown\n", true},
      {"eth2", "down\n", false},    {"eth3", "dormant\n", false}, {"eth4", "", false},
      {"eth5", "upper\n", false},   {"eth9", nullptr, false},     {"", nullptr, false},
  };
  for (const Case& c : cases) {
    if (c.state != nullptr) r.Write(std::string("sys/class/net/") + c.name + "/operstate", c.state);
    EXPECT_EQ(h.IsInterfaceOperational(c.name), c.up) << c.name;
  }

  // Names that would reach outside the interface's directory are refused,
  // even where such a file exists.
  r.Write("sys/class/operstate", "up\n");
  r.Write("sys/class/net/eth0/x/operstate", "up\n");
  r.Write("operstate", "up\n");
  for (const char* name : {"..", "eth0/x", "../..", ".", "/"}) {
    EXPECT_FALSE(h.IsInterfaceOperational(name)) << name;
  }
  // An operstate that cannot be read.
  r.Mkdir("sys/class/net/eth6/operstate");
  EXPECT_FALSE(h.IsInterfaceOperational("eth6"));
}

// The real host: the files exist and read without error.
TEST(RealHost, Smoke) {
  auto a = GetCPU();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_GT(a->Total, 0u);
  EXPECT_GE(a->CPUCount, 1);
  EXPECT_GE(a->StatCount, 10);
  auto b = GetCPU();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_GE(b->CPUPct, 0);
  EXPECT_LE(b->CPUPct, 100);

  auto m = GetMem();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_GT(m->Total, 0u);
  EXPECT_LE(m->Used, m->Total);

  auto n = GetNet(true);
  ASSERT_TRUE(n) << n.error().Text();
  if (n->NetInterfaces) {
    for (const NetIF& i : *n->NetInterfaces) EXPECT_FALSE(i.Name.empty());
  }
  if (fs::exists("/sys/class/net/lo/operstate")) {
    EXPECT_TRUE(IsInterfaceOperational("lo"));
  }
  EXPECT_FALSE(IsInterfaceOperational("no-such-interface-here"));
}

}  // namespace
}  // namespace quorel::metrics
