#include "helpers/uptime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/log.h"

namespace quorel::helpers {
namespace {

using namespace std::chrono_literals;
using TimePoint = Uptime::TimePoint;

class NullWriter : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

// A wall clock the test moves; counts how often it was read.
struct FakeClock {
  TimePoint base;
  std::atomic<int64_t> offsetNs{0};
  std::atomic<int> reads{0};

  Uptime::Clock Fn() {
    return [this] {
      ++reads;
      return base + std::chrono::nanoseconds(offsetNs.load());
    };
  }
  void Set(Duration d) { offsetNs = d.count(); }
  void Add(Duration d) { offsetNs += d.count(); }
};

TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
  auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
  return TimePoint(day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
                   std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

bool HistoryHas(const std::string& text) {
  log::Saved s = log::GetHistory();
  if (!s.Warnings) return false;
  for (const auto& m : *s.Warnings) {
    if (m.Text.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Uptime, SurvivesWallClockJumps) {
  log::InitNewLogger(std::make_shared<NullWriter>(), log::kWarning);
  log::SetHistoryBuffer(20, 1000, log::kWarning);

  FakeClock clk;
  clk.base = At(2024, 3, 1, 10, 0, 0, 500000000);
  auto u = NewUptimeWithClock(clk.Fn(), 1h);  // the thread stays out of the way

  clk.Set(30s + 900ms);
  auto [up, started] = u->GetUptimeAndStarted();
  EXPECT_EQ(up, 30);  // whole seconds, truncated
  EXPECT_EQ(started, clk.base);

  // The clock is set back by one hour: the uptime goes on, the start moves.
  clk.Add(-1h);
  auto r = u->GetUptimeAndStarted();
  EXPECT_EQ(r.uptimeSec, 30);
  EXPECT_EQ(r.started, clk.base - 1h + 900ms);
  EXPECT_TRUE(HistoryHas("clock has changed, re-syncing uptime and started time, started was: "
                         "2024-03-01 10:00:00.5 +0000 UTC now: 2024-03-01 09:00:01.4 +0000 UTC"));

  clk.Add(5s);
  EXPECT_EQ(u->GetUptimeAndStarted().uptimeSec, 35);

  // Forward by two hours: the same.
  clk.Add(2h);
  r = u->GetUptimeAndStarted();
  EXPECT_EQ(r.uptimeSec, 35);
  EXPECT_EQ(r.started, clk.base + 1h + 900ms);
  EXPECT_TRUE(HistoryHas("started was: 2024-03-01 09:00:01.4 +0000 UTC now: 2024-03-01 11:00:01.4 +0000 UTC"));

  // Up to 60 seconds between readings is ordinary time passing.
  clk.Add(60s);
  r = u->GetUptimeAndStarted();
  EXPECT_EQ(r.uptimeSec, 95);
}

TEST(Uptime, TheThreadKeepsLongGapsBetweenReadingsFromLookingLikeJumps) {
  FakeClock clk;
  clk.base = At(2024, 3, 1, 10, 0, 0, 0);
  auto u = NewUptimeWithClock(clk.Fn(), 1ms);
  for (int i = 0; i < 10; ++i) {
    clk.Add(20s);
    // Two more reads: at least one re-synchronisation saw the new time.
    int seen = clk.reads;
    auto until = std::chrono::steady_clock::now() + 3s;
    while (clk.reads < seen + 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  auto r = u->GetUptimeAndStarted();
  EXPECT_EQ(r.uptimeSec, 200);
  EXPECT_EQ(r.started, clk.base);
}

TEST(Uptime, RealClock) {
  auto before = std::chrono::system_clock::now();
  auto u = NewUptime();
  auto r = u->GetUptimeAndStarted();
  EXPECT_EQ(r.uptimeSec, 0);
  EXPECT_GE(r.started, before);
  EXPECT_LE(r.started, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace quorel::helpers
