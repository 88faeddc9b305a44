#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorel::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Collects the lines written to it; optionally holds every write until
// opened, to stand in for a stalled standard output.
class Capture : public Writer {
 public:
  explicit Capture(bool gated = false) : open_(!gated) {}

  void Write(std::string_view line) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
    lines_.emplace_back(line);
    cv_.notify_all();
  }

  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Waits until n lines arrived (a few seconds at most) and returns them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 5s, [&] { return lines_.size() >= n; });
    return lines_;
  }

  // Waits until a line containing text arrived (a few seconds at most).
  bool WaitForText(std::string_view text) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 5s, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& s) { return s.find(text) != std::string::npos; });
    });
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  std::vector<std::string> lines_;
};

// 2024-03-05 07:08:09.123456789 UTC.
Clock::time_point FixedTime() {
  using namespace std::chrono;
  return time_point_cast<Clock::duration>(sys_days{2024y / March / 5} + 7h + 8min + 9s + 123456789ns);
}

std::string Suffix(const std::source_location& loc) {
  return " [log_test.cc => " + QualifiedFunctionName(loc.function_name()) + ":" + std::to_string(loc.line()) + "]";
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<Capture>();
    InitNewLogger(out_, kDebug);
    SetLogTimestamp(false);
    SetClockForTest(FixedTime);
    SetHistoryBuffer(100, 300, kWarning);
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    SetLogTimestamp(true);
    SetLogLevel(kInfo);
  }
  std::shared_ptr<Capture> out_;
};

TEST_F(LogTest, LineFormat) {
  InfoSync("plain %d %v", 7, "x");
  DebugSync("dbg"); const auto ld = std::source_location::current();
  WarningSync("warn %q", "a"); const auto lw = std::source_location::current();
  ErrorSync("err"); const auto le = std::source_location::current();
  SetLogTimestamp(true);
  InfoSync("timed");
  WarningSync("timed"); const auto lt = std::source_location::current();
  // Microseconds are cut, not rounded.
  SetClockForTest([] { return FixedTime() + 876543210ns; });
  InfoSync("late");

  EXPECT_EQ(out_->Lines(), (std::vector<std::string>{
                               "INFO plain 7 x\n",
                               "DEBUG dbg" + Suffix(ld) + "\n",
                               "WARNING warn \"a\"" + Suffix(lw) + "\n",
                               "ERROR err" + Suffix(le) + "\n",
                               "INFO [2024-03-05 07:08:09.123456] timed\n",
                               "WARNING [2024-03-05 07:08:09.123456] timed" + Suffix(lt) + "\n",
                               "INFO [2024-03-05 07:08:09.999999] late\n",
                           }));

  // Queued lines have the same form as synchronous ones.
  SetLogTimestamp(false);
  Info("q%d", 1);
  Warning("q%d", 2); const auto lq = std::source_location::current();
  auto lines = out_->WaitFor(9);
  ASSERT_EQ(lines.size(), 9u);
  // Different levels have no order between them.
  std::sort(lines.begin() + 7, lines.end());
  EXPECT_EQ(lines[7], "INFO q1\n");
  EXPECT_EQ(lines[8], "WARNING q2" + Suffix(lq) + "\n");
}

struct Div {
  int operator/(int) const {
    WarningSync("div");
    return 0;
  }
};

TEST_F(LogTest, CallerSuffixEdges) {
  // The function name is cut after its last "/".
  (void)(Div{} / 1);
  const auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARNING div [log_test.cc => quorel::log::{anonymous}::Div::operator:")) << lines[0];
  EXPECT_EQ(QualifiedFunctionName("virtual void ns::C::F(int) const"), "ns::C::F");
  EXPECT_EQ(QualifiedFunctionName("ns::C::operator()(int)::<lambda()>"), "ns::C::operator()");
  EXPECT_EQ(QualifiedFunctionName("std::vector<int, std::allocator<int> > ns::G()"), "ns::G");
  EXPECT_EQ(QualifiedFunctionName("int ns::(anonymous namespace)::Div::operator/(int) const"), "ns::{anonymous}::Div::operator/");
  // An unknown location adds no suffix.
  EXPECT_EQ(FormatLine(kError, FormatAt("x", std::source_location{}), {}), "x");
  // The suffix names the caller also when the logging call is wrapped in a
  // helper that forwards the location.
  auto helper = [](FormatAt f) { return FormatLine(kDebug, f, {}); };
  const auto line = helper("y"); const auto here = std::source_location::current();
  EXPECT_EQ(line, "y" + Suffix(here));
}

TEST_F(LogTest, LevelFiltering) {
  struct Case {
    int current;
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {kDebug, {"DEBUG", "INFO", "WARNING", "ERROR"}},
      {kInfo, {"INFO", "WARNING", "ERROR"}},
      {kWarning, {"WARNING", "ERROR"}},
      {kError, {"ERROR"}},
      {kQuiet, {}},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<Capture>();
    InitNewLogger(out, c.current);
    EXPECT_EQ(GetLogLevel(), c.current);
    DebugSync("m");
    InfoSync("m");
    WarningSync("m");
    ErrorSync("m");
    std::vector<std::string> words;
    for (const std::string& l : out->Lines()) words.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(words, c.printed) << "level " << c.current;
  }

  // Quiet: nothing is queued and nothing is kept.
  SetHistoryBuffer(100, 300, kDebug);
  auto out = std::make_shared<Capture>();
  InitNewLogger(out, kQuiet);
  Debug("hidden");
  Info("hidden");
  Warning("hidden");
  Error("hidden");
  const Saved h = GetHistory();
  EXPECT_TRUE(h.Errors->empty() && h.Warnings->empty() && h.Infos->empty() && h.Debugs->empty());
  // A later line of each level arrives only after anything queued before it.
  SetLogLevel(kDebug);
  Debug("after");
  Info("after");
  Warning("after");
  Error("after");
  const auto lines = out->WaitFor(4);
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& l : lines) EXPECT_EQ(l.find("hidden"), std::string::npos) << l;
}

TEST_F(LogTest, QueueKeepsOrderAndBlocksWhenFull) {
  auto out = std::make_shared<Capture>(/*gated=*/true);
  InitNewLogger(out, kDebug);
  constexpr int kLines = 700;  // more than the debug queue holds
  std::atomic<int> queued{0};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      Debug("line %d", i);
      queued.fetch_add(1);
    }
  });
  // With the writer stalled the producer stops at the queue's size plus the
  // one line the printer holds; it neither drops lines nor runs ahead.
  for (int i = 0; i < 200 && queued.load() < 513; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(queued.load(), 513);
  EXPECT_GE(queued.load(), 512);
  out->Open();
  producer.join();
  const auto lines = out->WaitFor(kLines);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(lines[i].starts_with("DEBUG line " + std::to_string(i) + " [")) << lines[i];
  }
}

// Logs one warning from a fixed call site, so that its suffix has a fixed length.
void FixedWarning(const std::string& text) { Warning("%s", text); }

TEST_F(LogTest, History) {
  std::atomic<int> tick{0};
  SetClockForTest([&tick] { return FixedTime() + std::chrono::seconds(tick.fetch_add(1)); });
  SetLogTimestamp(true);

  // A 301-byte line is kept as its first 300 bytes; the printed line is whole.
  FixedWarning("x");
  const size_t base = GetHistory().Warnings->at(0).Text.size();
  const std::string text = std::string(301 - base, 'w') + "x";
  FixedWarning(text);
  const auto printed = out_->WaitFor(2);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1].size(), std::string("WARNING ").size() + 301 + 1);
  const Saved h = GetHistory();
  ASSERT_EQ(h.Warnings->size(), 2u);
  EXPECT_EQ(h.Warnings->at(0).Text, printed[1].substr(8, 300));
  EXPECT_GT(h.Warnings->at(0).Timestamp, h.Warnings->at(1).Timestamp);
  // History level -1: no error yet gives an empty list; infos and debugs are absent.
  EXPECT_TRUE(h.Errors.has_value() && h.Errors->empty());
  EXPECT_FALSE(h.Infos.has_value());
  EXPECT_FALSE(h.Debugs.has_value());

  // The 101st error overwrites the oldest; newest first.
  SetLogTimestamp(false);
  for (int i = 0; i <= 100; ++i) ErrorSync("e%d", i);
  Info("not kept");
  Saved full = GetHistory();
  ASSERT_EQ(full.Errors->size(), 100u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(full.Errors->at(i).Text.starts_with("e" + std::to_string(100 - i) + " [")) << i;
  }
  EXPECT_FALSE(full.Infos.has_value());
  // Reading leaves the ring as it is.
  EXPECT_EQ(GetHistory().Errors->size(), 100u);

  // Only kept levels are read, and a cut may split a multi-byte character.
  SetHistoryBuffer(3, 2, kDebug);
  InfoSync("\xc3\xa9\xc3\xa9");
  DebugSync("d");
  full = GetHistory();
  ASSERT_EQ(full.Infos->size(), 1u);
  EXPECT_EQ(full.Infos->at(0).Text, "\xc3\xa9");
  ASSERT_EQ(full.Debugs->size(), 1u);
  EXPECT_EQ(full.Debugs->at(0).Text, "d ");
  EXPECT_TRUE(full.Errors->empty());

  // A ring of capacity 0 keeps nothing; a history level below error keeps no level.
  SetHistoryBuffer(0, 300, kDebug);
  ErrorSync("e");
  EXPECT_TRUE(GetHistory().Errors->empty());
  SetHistoryBuffer(100, 300, kQuiet);
  ErrorSync("e");
  full = GetHistory();
  EXPECT_FALSE(full.Errors || full.Warnings || full.Infos || full.Debugs);
  EXPECT_TRUE(out_->WaitForText("INFO not kept"));
}

TEST(LogLevels, Words) {
  const struct {
    const char* word;
    int id;
    bool valid;
  } cases[] = {
      {"debug", kDebug, true},   {"DEBUG", kDebug, true},     {"info", kInfo, true},
      {"Info", kInfo, true},     {"warning", kWarning, true}, {"WARNING", kWarning, true},
      {"error", kError, true},   {"ErRoR", kError, true},     {"quiet", kQuiet, true},
      {"QUIET", kQuiet, true},   {"verbose", kInfo, false},   {"", kInfo, false},
      {"warn", kInfo, false},    {"debug ", kInfo, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetLogLevelID(c.word), c.id) << c.word;
    EXPECT_EQ(ValidLevel(c.word), c.valid) << c.word;
  }
  EXPECT_EQ(GetValidLevels(), (std::vector<std::string>{"error", "warning", "info", "debug", "quiet"}));
}

// Runs in a fresh process: the logger has not been set up yet.
[[noreturn]] void QueuedBeforeInit() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  std::FILE* tmp = std::tmpfile();
  if (tmp == nullptr || dup2(fileno(tmp), STDOUT_FILENO) < 0) fail("no stdout redirect");
  if (GetLogLevel() != kInfo || !GetLogTimestamp()) fail("wrong initial level or timestamp flag");
  SetLogTimestamp(false);
  Info("queued");
  Debug("below the level");
  InfoSync("at once");
  char buf[256] = {};
  const ssize_t n = pread(fileno(tmp), buf, sizeof buf - 1, 0);
  if (std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0) != "INFO at once\n") fail("sync line not printed alone");

  auto out = std::make_shared<Capture>();
  InitNewLogger(out, kInfo);
  const auto lines = out->WaitFor(1);
  if (lines != std::vector<std::string>{"INFO queued\n"}) fail("queued line not printed after InitNewLogger");
  // Exit with the printer threads waiting on their empty queues; static
  // destructors run while they wait.
  std::exit(0);
}

TEST(LogLifecycle, QueuedBeforeInit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(QueuedBeforeInit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorel::log
