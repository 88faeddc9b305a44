// The process-wide levelled logger.
//
//   log::Info("connected to %s", url);
//   log::Warning("retrying in %v", delay);      // gets the caller suffix
//
// Ordinary calls format on the caller's thread and queue the line for the
// printer thread of its level; the ...Sync forms write at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"

namespace quorel::log {

inline constexpr int kDebug = 1;
inline constexpr int kInfo = 0;
inline constexpr int kWarning = -1;
inline constexpr int kError = -2;
inline constexpr int kQuiet = -3;

// A destination of whole lines. Write gets one complete line, newline
// included, and must write it in one piece.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};
// The standard output writer (one write(2) per line, errors ignored).
std::shared_ptr<Writer> StdoutWriter();

// One kept line of the history (JSON keys "Msg" and "Timestamp").
struct Msg {
  std::string Text;
  std::chrono::system_clock::time_point Timestamp;
};

// The history of kept lines; an absent list is written as null.
struct Saved {
  std::optional<std::vector<log::Msg>> Errors;
  std::optional<std::vector<log::Msg>> Warnings;
  std::optional<std::vector<log::Msg>> Infos;
  std::optional<std::vector<log::Msg>> Debugs;
  int errorPtr = 0;
  int warningPtr = 0;
  int infoPtr = 0;
  int debugPtr = 0;
};

// A format text together with the location of the logging call.
struct FormatAt {
  std::string_view format;
  std::source_location loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& f, std::source_location l = std::source_location::current())
      : format(f), loc(l) {}
};

// Builds the line of a message (time prefix, text, caller suffix) and records
// it in the history; empty optional when the level does not allow it (or is
// not one of debug, info, warning, error).
std::optional<std::string> FormatLine(int level, const FormatAt& f, std::span<const FmtArg> args);
// Queues a finished line for its level's printer (blocks while the queue is full).
void Enqueue(int level, std::string line);
// Writes a finished line at once through its level's writer.
void WriteNow(int level, std::string_view line);

namespace detail {
template <class... A>
void Log(int level, bool sync, const FormatAt& f, const A&... args) {
  std::optional<std::string> line;
  if constexpr (sizeof...(A) == 0) {
    line = FormatLine(level, f, {});
  } else {
    const FmtArg list[] = {MakeFmtArg(args)...};
    line = FormatLine(level, f, std::span<const FmtArg>(list, sizeof...(A)));
  }
  if (!line) return;
  if (sync) {
    WriteNow(level, *line);
  } else {
    Enqueue(level, std::move(*line));
  }
}
}  // namespace detail

template <class... A>
void Debug(FormatAt f, const A&... a) { detail::Log(kDebug, false, f, a...); }
template <class... A>
void Info(FormatAt f, const A&... a) { detail::Log(kInfo, false, f, a...); }
template <class... A>
void Warning(FormatAt f, const A&... a) { detail::Log(kWarning, false, f, a...); }
template <class... A>
void Error(FormatAt f, const A&... a) { detail::Log(kError, false, f, a...); }
template <class... A>
void DebugSync(FormatAt f, const A&... a) { detail::Log(kDebug, true, f, a...); }
template <class... A>
void InfoSync(FormatAt f, const A&... a) { detail::Log(kInfo, true, f, a...); }
template <class... A>
void WarningSync(FormatAt f, const A&... a) { detail::Log(kWarning, true, f, a...); }
template <class... A>
void ErrorSync(FormatAt f, const A&... a) { detail::Log(kError, true, f, a...); }

// Sets the level, points the four level writers at w (standard output when
// w is null) and starts the printer threads. Called once per process; a
// later call only sets the level and the writers again.
void InitNewLogger(std::shared_ptr<Writer> w, int level);
// Writes every line still queued, at once, through its level's writer; for
// the end of the process, where the printers may not get to them.
void Flush();
void SetLogLevel(int level);
int GetLogLevel();
int GetLogLevelID(std::string_view word);
bool ValidLevel(std::string_view word);
std::vector<std::string> GetValidLevels();
void SetLogTimestamp(bool on);
bool GetLogTimestamp();
void SetHistoryBuffer(int capacity, int longest, int level);
Saved GetHistory();

// "virtual void ns::C::F(int) const" -> "ns::C::F" (the caller suffix's name).
std::string QualifiedFunctionName(std::string_view signature);

// Test seam: the clock used for line times and history stamps (null: the
// system clock). The function may be called from any logging thread.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now);

}  // namespace quorel::log
