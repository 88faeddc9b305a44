// Durations in Go's notation: the text form ("1m30s", "1.5ms") and its parsing.
#include "core/textform.h"

#include <cstdint>
#include <limits>
#include <string>

#include "core/textform_internal.h"

namespace quorel::text {

// ---- durations ----

namespace {

// Writes the fraction of v/10^prec, omitting trailing zeros (and the point
// when nothing is left); returns v/10^prec.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end and go in at the front. Zeros are skipped until the first nonzero
  // digit, which drops the trailing ones: v 1500 with prec 3 yields ".5" and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void FmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

// The text grows from right to left: the unit first, then each number is inserted in front of it.
// Below one second a single unit ns, µs or ms is used; from there on seconds, minutes and hours
// are added as needed. Lower units stay even when zero, so 3600 s gives "0s", then "0m0s", then
// "1h0m0s".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 has no
  // positive int64 form.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      out = "\u00b5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = FmtFrac(out, u, prec);
    FmtInt(out, u);
  } else {
    out = "s";
    u = FmtFrac(out, u, 9);
    FmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        FmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// Reads an optional sign and then one or more number-and-unit groups, adding them up in d as
// unsigned nanoseconds. "1h30m" takes two rounds of the loop. The sign applies to the whole sum
// and is not allowed between groups.
Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + Quote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, also as "+0" or "-0".
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // The magnitude may reach 2^63, one more than the largest positive int64, because the smallest
  // negative duration needs it.
  constexpr uint64_t kMax = 1ULL << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Testing before the multiplication keeps v * 10 plus a digit inside uint64.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    s.remove_prefix(i);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once f is full, further digits are consumed but not used. scale grows only with digits
        // that went into f, so f / scale remains the fraction read so far.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = pl2 != s.size();
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit is everything up to the next digit or point, so a stray character becomes part of
    // an unknown unit.
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + Quote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return Fail(Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so half of 3600000000000 is added to v, giving
      // 5400000000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  // Without a minus sign 2^63 itself does not fit into int64; the negative case has already
  // returned.
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace quorel::text
