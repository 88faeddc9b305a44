/*
 * Keeps an uptime in whole seconds and a start time that agree with each other when the wall clock
 * jumps. A background thread and every reading go through the same step, which compares the clock
 * with its previous value and either lets the uptime grow or moves the start time. The state is
 * shared by the public object and the thread, so it lives until both have let go of it.
 */
#include "helpers/uptime.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/sync.h"
#include "log/log.h"

namespace quorel::helpers {

namespace {

using namespace std::chrono_literals;

constexpr Duration kResync = 10s;
// Must stay well above kResync, or the normal gap between two steps would count as a jump.
constexpr Duration kJump = 60s;

// A time as "2006-01-02 15:04:05.999999999 +0000 UTC": fraction digits
// without trailing zeros, none when the fraction is zero.
std::string TimeText(Uptime::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 need a borrow: -0.5 s gives 0 and
  // -500000000, which becomes -1 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::chrono::sys_seconds ss{std::chrono::seconds(secs)};
  auto days = std::chrono::floor<std::chrono::days>(ss);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{ss - days};
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    std::string digits = Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + " +0000 UTC";
}

}  // namespace

struct Uptime::Impl {
  Clock now;
  TimePoint prevTS;
  TimePoint startedTS;
  int64_t uptimeSec = 0;
  RWMutex m;

  // For the re-synchronisation thread.
  std::mutex quitMu;
  std::condition_variable quitCv;
  bool quit = false;

  void syncTime() {
    TimePoint was, moved;
    bool jumped = false;
    {
      std::unique_lock<RWMutex> l(m);
      TimePoint t = now();
      Duration elapsed = t - prevTS;
      if (elapsed > kJump || elapsed < -kJump) {
        was = startedTS;
        // With an uptime of 30 and a clock now at 09:00:31.4, the start becomes 09:00:01.4. The
        // uptime computed below is then 30 again.
        startedTS = t - std::chrono::seconds(uptimeSec);
        moved = startedTS;
        jumped = true;
      }
      prevTS = t;
      uptimeSec = std::chrono::duration_cast<std::chrono::seconds>(t - startedTS).count();
    }
    // Logged after the lock is released, so that readers do not wait for the log.
    if (jumped) {
      log::Warning("clock has changed, re-syncing uptime and started time, started was: %s now: %s",
                   TimeText(was), TimeText(moved));
    }
  }

  void resyncLoop(Duration every) {
    std::unique_lock<std::mutex> l(quitMu);
    for (;;) {
      // Returns true as soon as quit is set and false when the period has passed; a spurious
      // wake-up just waits on.
      if (quitCv.wait_for(l, every, [&] { return quit; })) return;
      // Released during the step, so the destructor can set quit without waiting for it.
      l.unlock();
      syncTime();
      l.lock();
    }
  }
};

Uptime::~Uptime() {
  {
    std::lock_guard<std::mutex> l(impl_->quitMu);
    impl_->quit = true;
  }
  impl_->quitCv.notify_all();
}

Uptime::UptimeAndStarted Uptime::GetUptimeAndStarted() {
  impl_->syncTime();
  // Another thread may step in between the two locks, but both values still come from one and the
  // same step.
  std::shared_lock<RWMutex> l(impl_->m);
  return {impl_->uptimeSec, impl_->startedTS};
}

std::unique_ptr<Uptime> NewUptime() {
  return NewUptimeWithClock([] { return std::chrono::system_clock::now(); }, kResync);
}

std::unique_ptr<Uptime> NewUptimeWithClock(Uptime::Clock now, Duration resync) {
  auto impl = std::make_shared<Uptime::Impl>();
  impl->now = std::move(now);
  impl->startedTS = impl->prevTS = impl->now();
  std::unique_ptr<Uptime> u(new Uptime(impl));
  try {
    std::thread([impl, resync] { impl->resyncLoop(resync); }).detach();
  } catch (const std::exception& e) {
    // Readings still re-synchronise; only long gaps between them are then
    // taken for clock jumps.
    log::Error("could not start the uptime thread: %s", e.what());
  }
  return u;
}

}  // namespace quorel::helpers
