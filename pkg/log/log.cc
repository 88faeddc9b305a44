#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/path.h"
#include "core/sync.h"
#include "core/textform.h"

namespace quorel::log {

namespace {

using Clock = std::chrono::system_clock;

// Writes each line to file descriptor 1 in one write(2); a short write is
// continued so that the line is never cut. Errors are ignored.
class StdoutLineWriter final : public Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t r = ::write(STDOUT_FILENO, p, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
  }

 private:
  std::mutex mu_;
};

// One level's writer: a fixed prefix in front of every line, one newline
// after it, one whole line per call to the destination.
class LevelWriter {
 public:
  LevelWriter(std::string_view prefix) : prefix_(prefix), out_(StdoutWriter()) {}

  void SetOutput(std::shared_ptr<Writer> w) {
    std::lock_guard<std::mutex> l(mu_);
    out_ = std::move(w);
  }

  void Println(std::string_view text) {
    try {
      std::string line;
      line.reserve(prefix_.size() + text.size() + 1);
      line.append(prefix_).append(text).push_back('\n');
      std::lock_guard<std::mutex> l(mu_);
      out_->Write(line);
    } catch (...) {
      // A failing destination loses the line; the logger reports nothing.
    }
  }

 private:
  const std::string_view prefix_;
  std::mutex mu_;
  std::shared_ptr<Writer> out_;
};

// A bounded queue of line texts; Push waits while it is full.
class LineQueue {
 public:
  LineQueue(size_t capacity) : cap_(capacity) {}

  void Push(std::string line) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(line));
    not_empty_.notify_one();
  }

  // The next line; Printed() must follow once it is written.
  std::string Pop() {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return !q_.empty(); });
    std::string line = std::move(q_.front());
    q_.pop_front();
    ++printing_;
    not_full_.notify_one();
    return line;
  }

  void Printed() {
    std::lock_guard<std::mutex> l(mu_);
    --printing_;
    printed_.notify_all();
  }

  // Waits, at most for d, until no line taken by Pop is still being
  // written.
  void AwaitPrinted(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    printed_.wait_for(l, d, [&] { return printing_ == 0; });
  }

  std::deque<std::string> TakeAll() {
    std::lock_guard<std::mutex> l(mu_);
    std::deque<std::string> out;
    out.swap(q_);
    not_full_.notify_all();
    return out;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable printed_;
  std::deque<std::string> q_;
  int printing_ = 0;
};

// Process-wide state. It is created on first use and never destroyed: the
// printer threads wait on its queues until the process ends, so no static
// destructor may take it away under them.
struct State {
  RWMutex level_mu;
  int level = kInfo;

  RWMutex timestamp_mu;
  bool timestamps = true;

  RWMutex history_mu;
  int history_level = kInfo;
  int history_capacity = 0;
  int history_longest = 0;
  Saved saved;

  RWMutex clock_mu;
  std::function<Clock::time_point()> clock;

  // Indexed by LevelIndex: debug, info, warning, error.
  LineQueue queues[4] = {{512}, {128}, {128}, {128}};
  LevelWriter writers[4] = {{"DEBUG "}, {"INFO "}, {"WARNING "}, {"ERROR "}};
  // Set for a level whose printer thread could not be started: its lines
  // are then written at once instead of waiting for a printer forever.
  std::atomic<bool> direct[4] = {false, false, false, false};
  std::once_flag printers_started;
};

State& S() {
  static State* const state = new State;
  return *state;
}

// Creates the state before main runs, so that the queues and writers exist
// before any other code can log.
[[maybe_unused]] State& initialised_early = S();

int LevelIndex(int level) {
  switch (level) {
    case kDebug: return 0;
    case kInfo: return 1;
    case kWarning: return 2;
    case kError: return 3;
    default: return -1;
  }
}

Clock::time_point Now() {
  State& s = S();
  std::shared_lock<RWMutex> l(s.clock_mu);
  if (s.clock) return s.clock();
  return Clock::now();
}

// "2006-01-02 15:04:05.000000" in UTC, microseconds cut, not rounded.
std::string TimeText(Clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{us - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

}  // namespace

// The qualified name of a function from the compiler's full signature:
// "virtual void ns::C::F(int) const" becomes "ns::C::F".
std::string QualifiedFunctionName(std::string_view signature) {
  // clang spells gcc's "{anonymous}" as "(anonymous namespace)", whose
  // parenthesis and space would end the name early.
  static constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  std::string spelled(signature);
  for (size_t at; (at = spelled.find(kClangAnonymous)) != std::string::npos;)
    spelled.replace(at, kClangAnonymous.size(), "{anonymous}");
  const std::string_view sig = spelled;
  size_t paren = 0;
  for (size_t from = 0;; from = paren + 2) {
    paren = sig.find('(', from);
    if (paren == std::string_view::npos || !(paren >= 8 && sig.substr(paren - 8, 10) == "operator()")) break;
  }
  std::string_view head = sig.substr(0, paren);
  int depth = 0;
  size_t cut = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == ' ' && depth == 0) cut = i + 1;
  }
  return std::string(head.substr(cut));
}

namespace {

// " [file => function:line]" of the logging call's caller; empty when the
// location is unknown.
std::string CallerSuffix(const std::source_location& loc) {
  if (loc.line() == 0) return {};
  const char* file = loc.file_name();
  const char* func = loc.function_name();
  return Sprintf(" [%v => %v:%v]", path::Base(file ? file : ""),
                 path::Base(QualifiedFunctionName(func ? func : "")), loc.line());
}

bool HistoryKeeps(int history_level, int level) { return level <= history_level; }

std::optional<std::vector<Msg>>* Ring(Saved& h, int level, int** pos) {
  switch (level) {
    case kError: *pos = &h.errorPtr; return &h.Errors;
    case kWarning: *pos = &h.warningPtr; return &h.Warnings;
    case kInfo: *pos = &h.infoPtr; return &h.Infos;
    case kDebug: *pos = &h.debugPtr; return &h.Debugs;
    default: return nullptr;
  }
}

// Records one line in the ring of its level.
void addHistory(int level, std::string_view text) {
  State& s = S();
  {
    std::shared_lock<RWMutex> l(s.history_mu);
    if (!HistoryKeeps(s.history_level, level)) return;
  }
  const Clock::time_point stamp = Now();
  std::unique_lock<RWMutex> l(s.history_mu);
  int* pos = nullptr;
  std::optional<std::vector<Msg>>* ring = Ring(s.saved, level, &pos);
  if (ring == nullptr || !ring->has_value() || (*ring)->empty()) return;
  std::vector<Msg>& entries = **ring;
  if (*pos < 0 || static_cast<size_t>(*pos) >= entries.size()) *pos = 0;
  const size_t longest = static_cast<size_t>(std::max(s.history_longest, 0));
  Msg& m = entries[static_cast<size_t>(*pos)];
  m.Text.assign(text.substr(0, std::min(text.size(), longest)));
  m.Timestamp = stamp;
  ++*pos;
  if (static_cast<size_t>(*pos) >= entries.size()) *pos = 0;
}

// Builds the line of a message that passed the level test: the text, the
// caller suffix (not for info), the time prefix when timestamps are on.
std::string parseMsgf(int level, const FormatAt& f, std::span<const FmtArg> args) {
  std::string text = VSprintf(f.format, args);
  if (level == kDebug || level == kWarning || level == kError) text += CallerSuffix(f.loc);
  if (GetLogTimestamp()) text = Sprintf("[%s] %s", TimeText(Now()), text);
  addHistory(level, text);
  return text;
}

// Body of a printer thread: prints its queue's lines in order, forever.
void listenLogChannel(LevelWriter* w, LineQueue* q) {
  for (;;) {
    w->Println(q->Pop());
    q->Printed();
  }
}

}  // namespace

std::shared_ptr<Writer> StdoutWriter() {
  static std::shared_ptr<Writer>* const w = new std::shared_ptr<Writer>(std::make_shared<StdoutLineWriter>());
  return *w;
}

std::optional<std::string> FormatLine(int level, const FormatAt& f, std::span<const FmtArg> args) {
  if (LevelIndex(level) < 0 || GetLogLevel() < level) return std::nullopt;
  try {
    return parseMsgf(level, f, args);
  } catch (...) {
    return std::nullopt;
  }
}

void Enqueue(int level, std::string line) {
  const int i = LevelIndex(level);
  if (i < 0) return;
  State& s = S();
  if (s.direct[i].load(std::memory_order_acquire)) {
    s.writers[i].Println(line);
    return;
  }
  s.queues[i].Push(std::move(line));
}

void WriteNow(int level, std::string_view line) {
  const int i = LevelIndex(level);
  if (i < 0) return;
  S().writers[i].Println(line);
}

void InitNewLogger(std::shared_ptr<Writer> w, int level) {
  State& s = S();
  SetLogLevel(level);
  if (!w) w = StdoutWriter();
  for (LevelWriter& lw : s.writers) lw.SetOutput(w);
  std::call_once(s.printers_started, [&s] {
    for (int i = 0; i < 4; ++i) {
      try {
        std::thread(listenLogChannel, &s.writers[i], &s.queues[i]).detach();
      } catch (...) {
        s.direct[i].store(true, std::memory_order_release);
        for (const std::string& line : s.queues[i].TakeAll()) s.writers[i].Println(line);
      }
    }
  });
}

void Flush() {
  State& s = S();
  for (int i = 0; i < 4; ++i) {
    for (const std::string& line : s.queues[i].TakeAll()) s.writers[i].Println(line);
  }
  // A line that a printer took just before is written by it: the process
  // must not end under it (a blocked destination delays the end by a
  // second at most).
  for (LineQueue& q : s.queues) q.AwaitPrinted(std::chrono::milliseconds(1000));
}

void SetLogLevel(int level) {
  State& s = S();
  std::unique_lock<RWMutex> l(s.level_mu);
  s.level = level;
}

int GetLogLevel() {
  State& s = S();
  std::shared_lock<RWMutex> l(s.level_mu);
  return s.level;
}


int GetLogLevelID(std::string_view word) {
  if (text::EqualFoldASCII(word, "debug")) return kDebug;
  if (text::EqualFoldASCII(word, "warning")) return kWarning;
  if (text::EqualFoldASCII(word, "error")) return kError;
  if (text::EqualFoldASCII(word, "quiet")) return kQuiet;
  return kInfo;
}

bool ValidLevel(std::string_view word) {
  for (const char* w : {"debug", "warning", "error", "quiet", "info"}) {
    if (text::EqualFoldASCII(word, w)) return true;
  }
  return false;
}

std::vector<std::string> GetValidLevels() { return {"error", "warning", "info", "debug", "quiet"}; }

void SetLogTimestamp(bool on) {
  State& s = S();
  std::unique_lock<RWMutex> l(s.timestamp_mu);
  s.timestamps = on;
}

bool GetLogTimestamp() {
  State& s = S();
  std::shared_lock<RWMutex> l(s.timestamp_mu);
  return s.timestamps;
}

void SetHistoryBuffer(int capacity, int longest, int level) {
  State& s = S();
  const size_t n = static_cast<size_t>(std::max(capacity, 0));
  std::unique_lock<RWMutex> l(s.history_mu);
  s.history_capacity = capacity;
  s.history_longest = longest;
  s.history_level = level;
  s.saved = Saved{};
  if (HistoryKeeps(level, kError)) s.saved.Errors.emplace(n);
  if (HistoryKeeps(level, kWarning)) s.saved.Warnings.emplace(n);
  if (HistoryKeeps(level, kInfo)) s.saved.Infos.emplace(n);
  if (HistoryKeeps(level, kDebug)) s.saved.Debugs.emplace(n);
}

Saved GetHistory() {
  State& s = S();
  Saved out;
  int level;
  {
    std::shared_lock<RWMutex> l(s.history_mu);
    out = s.saved;
    level = s.history_level;
  }
  auto kept = [](std::optional<std::vector<Msg>>& list) {
    std::vector<Msg> entries;
    if (list) {
      for (Msg& m : *list) {
        if (!m.Text.empty()) entries.push_back(std::move(m));
      }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Msg& a, const Msg& b) { return a.Timestamp > b.Timestamp; });
    list = std::move(entries);
  };
  if (HistoryKeeps(level, kError)) kept(out.Errors);
  if (HistoryKeeps(level, kWarning)) kept(out.Warnings);
  if (HistoryKeeps(level, kInfo)) kept(out.Infos);
  if (HistoryKeeps(level, kDebug)) kept(out.Debugs);
  return out;
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  State& s = S();
  std::unique_lock<RWMutex> l(s.clock_mu);
  s.clock = std::move(now);
}

}  // namespace quorel::log
