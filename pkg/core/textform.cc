/*
 * Writes floating-point values as text in fixed, exponent or general style. FormatFloat settles
 * NaN, infinities and the sign first, then has ShortestDigits reduce the magnitude to digits and a
 * decimal exponent, which ExpForm or FixedForm lays out. Fixed style with a given precision goes
 * straight to std::to_chars instead.
 */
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
  // For 1234.5, d is "12345" and point is 4; for 0.00012, d is "12" and point is -3.
  int point = 0;  // position of the decimal point relative to d
};

Digits ShortestDigits(double v, bool f32, int sigdigits /* <0 shortest */) {
  char buf[64];
  std::to_chars_result r;
  if (sigdigits < 0) {
    // The cast makes to_chars find the shortest digits of the 32-bit value; as a double, 0.1f
    // would need many more.
    r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    // Scientific precision counts digits after the point, so three significant digits need p = 2.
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
  // std::from_chars rejects a leading '+', so it is skipped, while '-' is left to be parsed.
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
    // ShortestDigits dropped trailing zeros, so they are restored here: 1.5 with prec 3 gives
    // "1.500e+00".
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
    // A negative j stands for a zero between the point and the first digit: d "5" with point -1
    // gives want 2 and "0.05".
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
  // signbit also catches negative zero, which a comparison with 0 would miss, so it prints as
  // "-0".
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
      // One digit precedes the point, hence prec + 1 significant digits.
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
  // With shortest digits, 123456 has exp 5 and stays fixed, while 1000000 has exp 6 and becomes
  // "1e+06"; 0.0001 has exp -4 and stays fixed too.
  if (a != 0 && (exp < -4 || exp >= eprec)) return sign + ExpForm(g, -1);
  return sign + FixedForm(g, -1);
}

std::string FormatFloatV(double v) { return FormatFloat(v, 'g', -1, false); }
std::string FormatFloat32V(float v) { return FormatFloat(v, 'g', -1, true); }

}  // namespace quorel::text
