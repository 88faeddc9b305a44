/*
 * Converts between instants, calendar dates and text, and formats floating-point numbers. A Time
 * is seconds since 1970 in UTC, nanoseconds from 0 to 999999999 and a zone offset in seconds that
 * affects only how it is shown. FromUnix establishes the nanosecond range, and FromSys, Add and
 * ParseRFC3339 build their results through it. Formatting adds the offset and goes through
 * CivilFromSeconds; parsing runs the other way through DaysFromCivil and subtracts the offset.
 */
#include "ds/textforms.h"

#include <cmath>
#include <limits>

#include "core/textform.h"

namespace quorel::text {

namespace {

constexpr int64_t kSecPerDay = 86400;
constexpr int64_t kNsPerSec = 1000000000;

// C++ division rounds toward zero, which would put times before 1970 on the wrong day. This rounds
// down instead: -1 / 86400 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: the 153 formula gives 0 for March, 31 for April and 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01 and 1970-01-01, so 1970-01-01 comes out as 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, min, sec;
};

// Inverse of DaysFromCivil, plus the time of day. The caller has already added the zone offset; -1
// gives 1969-12-31 23:59:59.
Civil CivilFromSeconds(int64_t local) {
  int64_t days = FloorDiv(local, kSecPerDay);
  int64_t sod = local - days * kSecPerDay;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of a 400-year era, 146096, gives
  // 145999 / 365 = 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return Civil{y, static_cast<int>(m), static_cast<int>(d), static_cast<int>(sod / 3600),
               static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60)};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1 to 12, as it indexes the table unchecked.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

void Pad(std::string& out, int64_t v, int width) {
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) out.append(static_cast<size_t>(width) - d.size(), '0');
  out += d;
}

// ".123" for the fraction of nsec without trailing zeros; empty for 0.
void Fraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  std::string f;
  // Padding to nine digits keeps the place value: 5000000 becomes 005000000 and then .005.
  Pad(f, nsec, 9);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out.push_back('.');
  out += f;
}

// The sign is written first because -1800 / 3600 is 0 and would lose it. Odd seconds of the offset
// are dropped; 19800 gives +0530 or +05:30.
void OffsetText(std::string& out, int32_t offset, bool colon) {
  out.push_back(offset < 0 ? '-' : '+');
  int32_t a = offset < 0 ? -offset : offset;
  Pad(out, a / 3600, 2);
  if (colon) out.push_back(':');
  Pad(out, a / 60 % 60, 2);
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset) {
  Time t;
  // Carries whole seconds out of nsec, downward for negatives: 0 s and -1 ns become -1 s and
  // 999999999 ns.
  sec += FloorDiv(nsec, kNsPerSec);
  nsec -= FloorDiv(nsec, kNsPerSec) * kNsPerSec;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, kNsPerSec), ns - FloorDiv(ns, kNsPerSec) * kNsPerSec, 0);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The guards stop a second short of the limits, so that the product plus nsec_ cannot overflow;
  // beyond them the result is clamped.
  if (sec_ > kMax / kNsPerSec - 1) return kMax;
  if (sec_ < kMin / kNsPerSec + 1) return kMin;
  return sec_ * kNsPerSec + nsec_;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::In(int32_t offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  // Both parts truncate toward zero, so the nanoseconds can go negative and FromUnix carries them:
  // 10.2 s plus -1.5 s becomes 9 s and -300000000 ns, then 8.7 s.
  return FromUnix(sec_ + n / kNsPerSec, nsec_ + n % kNsPerSec, offset_);
}

Duration Time::Sub(const Time& u) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t ds = sec_ - u.sec_;  // both within any sane range of years
  const int64_t dn = static_cast<int64_t>(nsec_) - u.nsec_;
  if (ds > kMax / kNsPerSec - 1) return Duration(kMax);
  if (ds < kMin / kNsPerSec + 1) return Duration(kMin);
  return Duration(ds * kNsPerSec + dn);
}

namespace {
// "MM-DD<sep>hh:mm:ss" of a civil time, after its year and a "-".
void AppendMonthToSecond(std::string& out, const Civil& c, char sep) {
  Pad(out, c.month, 2);
  out.push_back('-');
  Pad(out, c.day, 2);
  out.push_back(sep);
  Pad(out, c.hour, 2);
  out.push_back(':');
  Pad(out, c.min, 2);
  out.push_back(':');
  Pad(out, c.sec, 2);
}
}  // namespace

std::string Time::String() const {
  Civil c = CivilFromSeconds(sec_ + offset_);
  std::string out;
  if (c.year < 0) {
    out.push_back('-');
    Pad(out, -c.year, 4);
  } else {
    Pad(out, c.year, 4);
  }
  out.push_back('-');
  AppendMonthToSecond(out, c, ' ');
  Fraction(out, nsec_);
  out.push_back(' ');
  OffsetText(out, offset_, false);
  out.push_back(' ');
  if (offset_ == 0) {
    out += "UTC";
  } else {
    OffsetText(out, offset_, false);
  }
  return out;
}

Result<std::string> FormatRFC3339(const Time& t) {
  Civil c = CivilFromSeconds(t.Unix() + t.Offset());
  // The year is the local one, after the offset, so the same instant at the end of 9999 can pass
  // in one zone and fail in another.
  if (c.year < 0 || c.year > 9999) return Fail(Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
  std::string out;
  out.reserve(35);
  Pad(out, c.year, 4);
  out.push_back('-');
  AppendMonthToSecond(out, c, 'T');
  Fraction(out, t.Nanosecond());
  if (t.Offset() == 0) {
    out.push_back('Z');
  } else {
    OffsetText(out, t.Offset(), true);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("parsing time %q as RFC 3339: %s", s, why));
  };
  bool ok = true;
  // Reads len digits at pos and clears ok on a bad digit or a value out of range. It does not
  // check the length, so callers test the size first.
  auto digits = [&](std::string_view in, size_t pos, size_t len, int64_t lo, int64_t hi) -> int64_t {
    int64_t v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (in[i] < '0' || in[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (in[i] - '0');
    }
    if (v < lo || v > hi) ok = false;
    return v;
  };
  auto num = [&](size_t pos, size_t len, int64_t lo, int64_t hi) { return digits(s, pos, len, lo, hi); };
  if (s.size() < 19) return bad("too short");
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad("bad layout");
  const int64_t year = num(0, 4, 0, 9999);
  const int64_t month = num(5, 2, 1, 12);
  // Checked before the day is read, because DaysIn must not get a month such as 0 or 13.
  if (!ok) return bad("date out of range");
  const int64_t day = num(8, 2, 1, DaysIn(static_cast<int>(month), year));
  const int64_t hour = num(11, 2, 0, 23);
  const int64_t min = num(14, 2, 0, 59);
  const int64_t sec = num(17, 2, 0, 59);
  if (!ok) return bad("field out of range");
  std::string_view rest = s.substr(19);
  int64_t nsec = 0;
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    int64_t scale = 100000000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      // Digits after the ninth are consumed but dropped, not rounded; .5 gives 500000000.
      if (n <= 9) {
        nsec += (rest[n] - '0') * scale;
        scale /= 10;
      }
      ++n;
    }
    rest.remove_prefix(n);
  }
  int32_t offset = 0;
  if (!(rest.size() == 1 && rest[0] == 'Z')) {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return bad("bad zone");
    const int64_t zh = digits(rest, 1, 2, 0, 23);
    const int64_t zm = digits(rest, 4, 2, 0, 59);
    if (!ok) return bad("zone out of range");
    offset = static_cast<int32_t>((zh * 60 + zm) * 60);
    if (rest[0] == '-') offset = -offset;
  }
  const int64_t local = DaysFromCivil(year, month, day) * kSecPerDay + hour * 3600 + min * 60 + sec;
  // A local time of 02:00 at +02:00 is stored as 00:00 UTC with offset 7200.
  return Time::FromUnix(local - offset, nsec, offset);
}

// Uses exponent form below 1e-6 and from 1e21 on, zero excepted. With f32 the comparison is made
// in float, so a value at a limit is judged at the precision it is printed in.
std::string FormatFloatJSON(double v, bool f32) {
  const double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
    if (f32) {
      const float fa = static_cast<float>(a);
      exp = fa < 1e-6f || fa >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  std::string s = FormatFloat(v, exp ? 'e' : 'f', -1, f32);
  if (exp) {
    // "1e-07" becomes "1e-7"
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

// Uses no exponent at any size: 1e-7 gives 0.0000001 here, where the JSON form gives 1e-7.
std::string FormatFloatCanonical(double v) { return FormatFloat(v, 'f', -1, false); }

}  // namespace quorel::text
