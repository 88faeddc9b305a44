// Text forms of the shared records: points in time and their RFC 3339 text,
// and the two float forms (JSON and canonical signing bytes).
//
//   text::Time t = text::Time::Now();
//   auto s = text::FormatRFC3339(t);           // "2024-05-01T10:00:00.5Z"
//   auto back = text::ParseRFC3339(*s);
//   text::FormatFloatJSON(1e-7)      == "1e-7"
//   text::FormatFloatCanonical(1e21) == "1000000000000000000000"
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"

namespace quorel::text {

// A point in time with nanosecond precision over the years 1 to 9999 and
// beyond, plus the zone offset it is shown in (seconds east of UTC). The
// default value is the zero time, January 1 of year 1, 00:00:00 UTC.
class Time {
 public:
  // Seconds from the zero time to the Unix epoch, negated.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  // sec seconds and nsec nanoseconds after the Unix epoch (nsec is
  // normalised into 0..999999999), shown at the given offset.
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time Now();

  // The same instant as a system clock time; saturates outside its range
  // (about the years 1678 to 2262).
  std::chrono::system_clock::time_point ToSys() const;

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  // Nanoseconds since the Unix epoch; saturates like ToSys.
  int64_t UnixNano() const;
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // The same instant shown in UTC, or at another offset.
  Time UTC() const { return In(0); }
  Time In(int32_t offset) const;

  Time Add(Duration d) const;
  // t - u, saturated to the Duration range.
  Duration Sub(const Time& u) const;
  // Same instant (whatever the offsets).
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  bool Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(const Time& u) const { return u.Before(*this); }

  // The default text form: "2006-01-02 15:04:05.999999999 -0700 MST" with
  // trailing fraction zeros dropped; the zone name is "UTC" at offset 0 and
  // the numeric offset otherwise ("+0200 +0200").
  std::string String() const;

  // Instant and offset alike.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t sec_ = kZeroUnix;  // seconds since the Unix epoch (UTC)
  int32_t nsec_ = 0;         // 0..999999999
  int32_t offset_ = 0;       // display offset, seconds east of UTC
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" at
// offset 0 and "+hh:mm"/"-hh:mm" otherwise. Fails for a year (at the time's
// offset) outside 0..9999: "Time.MarshalJSON: year outside of range [0,9999]".
Result<std::string> FormatRFC3339(const Time& t);
// Reads "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123+02:00": four-digit
// year, two-digit fields, an optional fraction of any length (digits past
// the ninth are cut), "Z" or a numeric offset below 24 hours.
// Error: `parsing time "x" as RFC 3339: ...`.
Result<Time> ParseRFC3339(std::string_view s);

// The JSON number form of a finite float: shortest digits that read back to
// the same value (of a float32 when f32), fixed notation, except exponent
// form for magnitudes below 1e-6 or from 1e21 with a signed exponent without
// leading zeros ("1e-7", "1.5e+21"). The caller refuses non-finite values.
std::string FormatFloatJSON(double v, bool f32 = false);
// The canonical (signing) form: shortest digits of the 64-bit value in fixed
// notation without exponent ("0.25", "1e21" written out with 21 zeros);
// "NaN", "+Inf", "-Inf".
std::string FormatFloatCanonical(double v);

}  // namespace quorel::text
