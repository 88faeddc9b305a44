// Parsing of integers, floats and flags with Go's rules ("+5", "0x1f",
// "1_000", "inf").
#include "core/textform.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/textform_internal.h"

namespace quorel::text {

// ---- integers ----

namespace {

// Checks that an underscore stands only between digits, or between a base prefix and a digit. The
// variable saw remembers the last kind of character: '^' at the start, '0' for a digit, '_' for an
// underscore, '!' for anything else. "1_000" passes; "_1", "1__0" and "1_" fail.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" is accepted.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Puts the cause in the text and also wraps it, so callers can test for ErrSyntax or ErrRange and
// ParseDecimal can unwrap it again.
Error NumError(std::string_view fn, std::string_view s, const Error& cause) {
  return Error::Wrap("strconv." + std::string(fn) + ": parsing " + Quote(s) + ": " + cause.Text(), cause);
}

// Parses an unsigned magnitude; base 0 means Go's prefix rules.
Result<uint64_t> ParseMag(std::string_view fn, std::string_view s0, std::string_view s, int base, int bits) {
  // s0 is the caller's full text, kept for messages and the underscore check; s is what remains
  // after a sign was removed.
  if (s.empty()) return Fail(NumError(fn, s0, ErrSyntax));
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // Requiring three characters sends a bare "0x" to the octal branch below, where 'x' is no
      // valid digit and gives a syntax error.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A plain leading zero means octal, so "017" is 15. For "0" alone nothing remains, the
        // loop does not run and the result is 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  if (bits <= 0 || bits > 64) bits = 64;
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own case.
  const uint64_t maxVal = bits == 64 ? std::numeric_limits<uint64_t>::max() : (1ULL << bits) - 1;
  // The smallest n for which n * base no longer fits 64 bits; in base 10 this is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  bool range = false;
  for (char c : s) {
    uint64_t d;
    // With an explicit base an underscore falls through to the syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return Fail(NumError(fn, s0, ErrSyntax));
    }
    if (d >= static_cast<uint64_t>(base)) return Fail(NumError(fn, s0, ErrSyntax));
    // Scanning goes on after an overflow, so that a bad character later in the text is reported as
    // a syntax error and not as a range error.
    if (range) continue;
    if (n >= cutoff) {
      range = true;
      continue;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The first test catches wraparound of the addition, the second a narrower width: with 8 bits,
    // "256" reaches 25 and then 256, which exceeds 255.
    if (n1 < n || n1 > maxVal) {
      range = true;
      continue;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Fail(NumError(fn, s0, ErrSyntax));
  if (range) return Fail(NumError(fn, s0, ErrRange));
  return n;
}

Result<int64_t> ParseSigned(std::string_view s0, int base, int bits) {
  if (s0.empty()) return Fail(NumError("ParseInt", s0, ErrSyntax));
  if (bits <= 0 || bits > 64) bits = 64;
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // The magnitude is read at 64 bits whatever the target width; the signed limits are applied
  // below. A second sign, as in "+-5", fails here as a bad digit.
  auto un = ParseMag("ParseInt", s0, s, base, 64);
  if (!un) {
    return Fail(un.error());
  }
  // The negative side reaches one further than the positive. With 8 bits the cutoff is 128, so
  // "127" and "-128" pass while "128" and "-129" are out of range.
  const uint64_t cutoff = 1ULL << (bits - 1);
  if (!neg && *un >= cutoff) return Fail(NumError("ParseInt", s0, ErrRange));
  if (neg && *un > cutoff) return Fail(NumError("ParseInt", s0, ErrRange));
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
  // has no positive int64_t.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int bits) { return ParseSigned(s, 0, bits); }

// Takes no sign: '+' and '-' are refused as bad digits.
Result<uint64_t> ParseUint(std::string_view s, int bits) { return ParseMag("ParseUint", s, s, 0, bits); }

// Fixed base 10, so "010" is 10 here but 8 in ParseInt, and underscores are refused.
Result<int64_t> ParseDecimal(std::string_view s, int bits) {
  auto r = ParseSigned(s, 10, bits);
  if (!r) {
    // strconv.Atoi names itself in its errors.
    const Error& e = r.error();
    // Unwrapping first keeps the ParseInt message from being nested inside the Atoi one.
    Error cause = e.Unwrap();
    return Fail(NumError("Atoi", s, cause));
  }
  return r;
}

// ---- floats ----

Result<double> ParseFloat(std::string_view s0, int bits) {
  auto syntax = [&] { return Fail(NumError("ParseFloat", s0, ErrSyntax)); };
  std::string_view s = s0;
  if (s.empty()) return syntax();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(s, "nan")) {
    // A length difference shows that a sign was removed above.
    if (s0.size() != s.size()) return syntax();  // no sign on NaN
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool hex = s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x';
  // Validate the literal and strip "_" separators.
  std::string clean;
  // Holds the literal without sign, "0x" and underscores, since std::from_chars accepts none of
  // them in this form.
  clean.reserve(s.size());
  size_t i = hex ? 2 : 0;
  bool sawdigits = false, sawdot = false, sawexp = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lc = Lower(c);
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot || sawexp) return syntax();
      sawdot = true;
      clean.push_back(c);
      continue;
    }
    if (c >= '0' && c <= '9') {
      sawdigits = true;
      clean.push_back(c);
      continue;
    }
    if (hex && lc >= 'a' && lc <= 'f') {
      sawdigits = true;
      clean.push_back(c);
      continue;
    }
    if ((!hex && lc == 'e') || (hex && lc == 'p')) {
      if (!sawdigits || sawexp) return syntax();
      sawexp = true;
      clean.push_back(c);
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        clean.push_back(s[i]);
        ++i;
      }
      // The exponent is consumed to the end of the text here. "1e" and "1e+" fail for lack of
      // digits, and "1e5x" because something follows them.
      size_t start = i;
      for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
        if (s[i] == '_') {
          underscores = true;
          continue;
        }
        clean.push_back(s[i]);
      }
      if (i == start) return syntax();
      if (i != s.size()) return syntax();
      break;
    }
    return syntax();
  }
  if (!sawdigits) return syntax();
  // A hexadecimal literal needs its binary exponent: "0x1.8p1" is 3, while "0x1.8" is refused.
  if (hex && !sawexp) return syntax();
  if (underscores && !UnderscoreOK(s)) return syntax();
  double v = 0;
  const char* b = clean.data();
  const char* e = clean.data() + clean.size();
  std::from_chars_result r;
  // Reading straight into a float rounds once; going through double could round twice.
  if (bits == 32) {
    float fv = 0;
    r = std::from_chars(b, e, fv, hex ? std::chars_format::hex : std::chars_format::general);
    v = fv;
  } else {
    r = std::from_chars(b, e, v, hex ? std::chars_format::hex : std::chars_format::general);
  }
  if (r.ptr != e) return syntax();
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error (the value becomes infinite); underflow reads as
    // the nearest representable value, as the peers do.
    std::string full = (hex ? "0x" : "") + clean;
    // std::from_chars gives no value when out of range, so strtod tells overflow from underflow.
    // It needs the "0x" back to recognise hexadecimal.
    double t = std::strtod(full.c_str(), nullptr);
    if (bits == 32) t = static_cast<float>(t);
    if (std::isinf(t)) return Fail(NumError("ParseFloat", s0, ErrRange));
    v = t;
  } else if (r.ec != std::errc()) {
    return syntax();
  }
  // Applying the sign last also turns "-0" into negative zero.
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NumError("ParseBool", s, ErrSyntax));
}

}  // namespace quorel::text
