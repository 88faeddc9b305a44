#include "core/textform.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/textform_internal.h"

namespace quorel::text {

const Error ErrSyntax = Error::New("invalid syntax");
const Error ErrRange = Error::New("value out of range");

namespace {

// Shortest digits and decimal exponent of a finite, non-zero |v|:
// value = 0.d1d2d3... * 10^point (point as Go's decimal point position).
struct Digits {
  std::string d;  // significant digits, no trailing zeros
  int point = 0;  // position of the decimal point relative to d
};

Digits ShortestDigits(double v, bool f32, int sigdigits /* <0 shortest */) {
  char buf[64];
  std::to_chars_result r;
  if (sigdigits < 0) {
    r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    int p = sigdigits > 0 ? sigdigits - 1 : 0;
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, p);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  Digits out;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  for (char c : mant)
    if (c != '.') out.d.push_back(c);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.point = exp + 1;
  return out;
}

std::string ExpForm(const Digits& g, int prec /* digits after point, <0: all */, char e = 'e') {
  std::string s;
  s.push_back(g.d[0]);
  std::string rest = g.d.substr(1);
  if (prec >= 0) {
    if (static_cast<int>(rest.size()) < prec) rest.append(static_cast<size_t>(prec) - rest.size(), '0');
  }
  if (!rest.empty()) {
    s.push_back('.');
    s += rest;
  }
  int exp = g.d == "0" ? 0 : g.point - 1;
  s.push_back(e);
  s.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  if (a < 10) s.push_back('0');
  s += std::to_string(a);
  return s;
}

std::string FixedForm(const Digits& g, int prec /* <0: as many as needed */) {
  std::string s;
  if (g.point <= 0) {
    s = "0";
  } else {
    for (int i = 0; i < g.point; ++i) s.push_back(i < static_cast<int>(g.d.size()) ? g.d[static_cast<size_t>(i)] : '0');
  }
  std::string frac;
  int nd = static_cast<int>(g.d.size());
  int want = prec < 0 ? std::max(0, nd - g.point) : prec;
  for (int i = 0; i < want; ++i) {
    int j = g.point + i;
    frac.push_back(j >= 0 && j < nd ? g.d[static_cast<size_t>(j)] : '0');
  }
  if (!frac.empty()) {
    s.push_back('.');
    s += frac;
  }
  return s;
}

}  // namespace

std::string FormatFloat(double v, char style, int prec, bool is_float32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(v) ? "-" : "";
  double a = std::fabs(v);
  if (style == 'f' || style == 'F') {
    if (prec >= 0) {
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, prec);
      return sign + std::string(buf, r.ptr);
    }
    if (a == 0) return sign + "0";
    return sign + FixedForm(ShortestDigits(a, is_float32, -1), -1);
  }
  if (style == 'e' || style == 'E') {
    Digits g;
    if (a == 0) {
      g.d = "0";
      g.point = 1;
    } else {
      g = ShortestDigits(a, is_float32, prec < 0 ? -1 : prec + 1);
    }
    return sign + ExpForm(g, prec, style);
  }
  // 'g'
  Digits g;
  if (a == 0) {
    g.d = "0";
    g.point = 1;
  } else {
    g = ShortestDigits(a, is_float32, prec < 0 ? -1 : (prec == 0 ? 1 : prec));
  }
  int eprec = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
  if (prec >= 0 && eprec > static_cast<int>(g.d.size()) && static_cast<int>(g.d.size()) >= g.point)
    eprec = static_cast<int>(g.d.size());
  int exp = g.point - 1;
  if (a != 0 && (exp < -4 || exp >= eprec)) return sign + ExpForm(g, -1);
  return sign + FixedForm(g, -1);
}

std::string FormatFloatV(double v) { return FormatFloat(v, 'g', -1, false); }
std::string FormatFloat32V(float v) { return FormatFloat(v, 'g', -1, true); }

// ---- durations ----

namespace {

// Writes the fraction of v/10^prec, omitting trailing zeros (and the point
// when nothing is left); returns v/10^prec.
uint64_t FmtFrac(std::string& out, uint64_t v, int prec) {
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

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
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

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + Quote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = 1ULL << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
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
    if (!pre && !post) return invalid();
    size_t k = 0;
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
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---- integers ----

namespace {

bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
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

Error NumError(std::string_view fn, std::string_view s, const Error& cause) {
  return Error::Wrap("strconv." + std::string(fn) + ": parsing " + Quote(s) + ": " + cause.Text(), cause);
}

// Parses an unsigned magnitude; base 0 means Go's prefix rules.
Result<uint64_t> ParseMag(std::string_view fn, std::string_view s0, std::string_view s, int base, int bits) {
  if (s.empty()) return Fail(NumError(fn, s0, ErrSyntax));
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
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
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  if (bits <= 0 || bits > 64) bits = 64;
  const uint64_t maxVal = bits == 64 ? std::numeric_limits<uint64_t>::max() : (1ULL << bits) - 1;
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  bool range = false;
  for (char c : s) {
    uint64_t d;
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
    if (range) continue;
    if (n >= cutoff) {
      range = true;
      continue;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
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
  auto un = ParseMag("ParseInt", s0, s, base, 64);
  if (!un) {
    return Fail(un.error());
  }
  const uint64_t cutoff = 1ULL << (bits - 1);
  if (!neg && *un >= cutoff) return Fail(NumError("ParseInt", s0, ErrRange));
  if (neg && *un > cutoff) return Fail(NumError("ParseInt", s0, ErrRange));
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int bits) { return ParseSigned(s, 0, bits); }

Result<uint64_t> ParseUint(std::string_view s, int bits) { return ParseMag("ParseUint", s, s, 0, bits); }

Result<int64_t> ParseDecimal(std::string_view s, int bits) {
  auto r = ParseSigned(s, 10, bits);
  if (!r) {
    // strconv.Atoi names itself in its errors.
    const Error& e = r.error();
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
    if (s0.size() != s.size()) return syntax();  // no sign on NaN
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool hex = s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x';
  // Validate the literal and strip "_" separators.
  std::string clean;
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
  if (hex && !sawexp) return syntax();
  if (underscores && !UnderscoreOK(s)) return syntax();
  double v = 0;
  const char* b = clean.data();
  const char* e = clean.data() + clean.size();
  std::from_chars_result r;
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
    double t = std::strtod(full.c_str(), nullptr);
    if (bits == 32) t = static_cast<float>(t);
    if (std::isinf(t)) return Fail(NumError("ParseFloat", s0, ErrRange));
    v = t;
  } else if (r.ec != std::errc()) {
    return syntax();
  }
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NumError("ParseBool", s, ErrSyntax));
}

// ---- texts ----

namespace {

}  // namespace

std::pair<int32_t, int> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {-1, 0};
  unsigned c0 = b(0);
  if (c0 < 0x80) return {static_cast<int32_t>(c0), 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {static_cast<int32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {-1, 1};
    unsigned c1 = b(1);
    if (c0 == 0xE0 && c1 < 0xA0) return {-1, 1};
    if (c0 == 0xED && c1 > 0x9F) return {-1, 1};  // surrogates
    return {static_cast<int32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {-1, 1};
    unsigned c1 = b(1);
    if (c0 == 0xF0 && c1 < 0x90) return {-1, 1};
    if (c0 == 0xF4 && c1 > 0x8F) return {-1, 1};
    return {static_cast<int32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                 (b(3) & 0x3F)),
            4};
  }
  return {-1, 1};
}

namespace {

bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      r == 0xFFFE || r == 0xFFFF || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 ||
      (r >= 0xE0000 && r <= 0xE007F))
    return false;
  return true;
}

}  // namespace

void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  uint32_t u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

namespace {

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(static_cast<size_t>(w));
  }
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto [r, w] = DecodeRune(s.substr(i));
    if (i + static_cast<size_t>(w) != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(static_cast<size_t>(w));
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (IsSpaceRune(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(w);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) { return EqualFold(a, b); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, static_cast<size_t>(w));
    s.remove_prefix(static_cast<size_t>(w));
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          out.push_back(kHexDigits[(r >> 4) & 15]);
          out.push_back(kHexDigits[r & 15]);
        } else if (r < 0x10000) {
          out += "\\u";
          for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHexDigits[(r >> sh) & 15]);
        } else {
          out += "\\U";
          for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHexDigits[(r >> sh) & 15]);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteJSON(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> Unquote(std::string_view s) {
  auto bad = [] { return Fail(ErrSyntax); };
  if (s.size() < 2) return bad();
  char q = s[0];
  if (q != s.back() || (q != '"' && q != '`')) return bad();
  s = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return bad();
    std::string out;
    for (char c : s)
      if (c != '\r') out.push_back(c);
    return out;
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return bad();
    char e = s[i];
    auto hexval = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      h = Lower(h);
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      return -1;
    };
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '\'': return bad();
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        // Eight hex digits fill 32 bits: unsigned, so that a value beyond
        // the last character is refused below instead of overflowing.
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          if (i + 1 >= s.size()) return bad();
          int h = hexval(s[++i]);
          if (h < 0) return bad();
          v = v * 16 + static_cast<uint32_t>(h);
        }
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad();
          AppendRune(out, static_cast<int32_t>(v));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = 0;
          for (int k = 0; k < 3; ++k) {
            if (i >= s.size() || s[i] < '0' || s[i] > '7') return bad();
            v = v * 8 + (s[i] - '0');
            if (k < 2) ++i;
          }
          if (v > 255) return bad();
          out.push_back(static_cast<char>(v));
          break;
        }
        return bad();
    }
  }
  return out;
}

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  auto bad = [] { return Fail(Error::New("illegal base64 data")); };
  if (clean.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + static_cast<size_t>(k)];
      int d;
      if (k >= 4 - pad) {
        d = 0;
      } else {
        d = val(c);
        if (d < 0) return bad();
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Spare bits after the last character are ignored, as the peers' decoders do.
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r < 0) return false;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r < 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, static_cast<size_t>(w)));
    s.remove_prefix(static_cast<size_t>(w));
  }
  return out;
}

}  // namespace quorel::text
