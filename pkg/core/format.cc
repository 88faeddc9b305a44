/*
 * Formats text from printf-like verbs and typed arguments. VSprintfW walks the format, collects
 * flags, width and precision into a Spec and hands each verb with its argument to FormatOne. That
 * picks a formatter by the argument's kind, and the formatters send their finished text through
 * Pad. Mistakes in a format do not fail the call: they show up in the output as "%!" markers. The
 * formatters append to one shared output string and return false for a verb they don't know, which
 * makes FormatOne write the marker.
 */
#include "core/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/textform.h"

namespace quorel {

// Demangles each type name once and caches it. The returned view points into a map node, which
// stays in place as other names are added, and the map is never destroyed, so the view stays valid
// until the program ends.
std::string_view DemangledTypeName(const char* mangled) {
  static std::mutex mu;
  static auto* names = new std::map<std::string, std::string, std::less<>>();
  std::lock_guard<std::mutex> g(mu);
  auto it = names->find(mangled);
  if (it != names->end()) return it->second;
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A name that cannot be demangled is used as it is. The text is copied before d is freed, and
  // freeing null is harmless.
  std::string name = (status == 0 && d) ? d : mangled;
  std::free(d);
  return names->emplace(mangled, std::move(name)).first->second;
}

namespace {

// Widths and precisions beyond this are refused, as a sane formatter must.
constexpr int64_t kMaxWidth = 1000000;

// A width or prec of -1 means not given, which differs from 0: "%.0s" cuts a text to nothing, "%s"
// leaves it whole. The default verb 'v' is what FmtValueText relies on.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

// Counts the bytes that are not UTF-8 continuation bytes, which is the number of runes in valid
// text.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts only in front of a rune's first byte, so a multi-byte character is never split.
std::string TruncRunes(std::string_view s, int n) {
  size_t i = 0;
  int count = 0;
  while (i < s.size()) {
    if (count == n) break;
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Width is counted in runes, and longer text is never cut. Left alignment wins over zero padding,
// and zeros are used only for numeric text: "-5" at width 4 with the zero flag becomes "-005".
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t len = RuneCount(body);
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) {
    out.append(body);
    return;
  }
  size_t pad = static_cast<size_t>(sp.width) - len;
  if (sp.minus) {
    out.append(body);
    out.append(pad, ' ');
  } else if (sp.zero && numeric) {
    // zeros go after the sign
    size_t signlen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, signlen));
    out.append(pad, '0');
    out.append(body.substr(signlen));
  } else {
    out.append(pad, ' ');
    out.append(body);
  }
}

std::string UintText(uint64_t u, int base, bool upper) {
  // The loop below would leave the text empty for zero.
  if (u == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (u > 0) {
    s.insert(s.begin(), digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  }
  return s;
}

std::string RuneText(uint64_t r) {
  std::string out;
  text::AppendRune(out, r > 0x10FFFF ? -1 : static_cast<int32_t>(r));
  return out;
}

// Integer verbs; returns false for a verb that does not apply.
bool FormatInteger(std::string& out, bool neg, uint64_t mag, const Spec& sp) {
  std::string digits;
  switch (sp.verb) {
    case 'v':
    case 'd': digits = UintText(mag, 10, false); break;
    case 'x': digits = UintText(mag, 16, false); if (sp.sharp) digits = "0x" + digits; break;
    case 'X': digits = UintText(mag, 16, true); if (sp.sharp) digits = "0X" + digits; break;
    case 'o': digits = UintText(mag, 8, false); if (sp.sharp) digits = "0" + digits; break;
    case 'O': digits = "0o" + UintText(mag, 8, false); break;
    case 'b': digits = UintText(mag, 2, false); break;
    case 'c': Pad(out, RuneText(neg ? 0xFFFD : mag), sp, false); return true;
    case 'q': {
      std::string r = RuneText(neg ? 0xFFFD : mag);
      std::string q = text::Quote(r);
      q.front() = '\'';
      q.back() = '\'';
      Pad(out, q, sp, false);
      return true;
    }
    default: return false;
  }
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  // The sign flags matter only for numbers that are not negative, and plus wins over space.
  std::string body = neg ? "-" + digits : (sp.plus ? "+" + digits : (sp.space ? " " + digits : digits));
  // A given precision turns zero padding off: "%05.3d" with 7 gives two spaces and "007".
  Pad(out, body, sp, sp.prec < 0);
  return true;
}

bool FormatFloatVerb(std::string& out, double v, bool f32, const Spec& sp) {
  std::string s;
  switch (sp.verb) {
    case 'v':
    case 'g':
    case 'G': s = text::FormatFloat(v, 'g', sp.prec, f32); break;
    case 'f':
    case 'F': s = text::FormatFloat(v, 'f', sp.prec < 0 ? 6 : sp.prec, f32); break;
    case 'e':
    case 'E': s = text::FormatFloat(v, sp.verb, sp.prec < 0 ? 6 : sp.prec, f32); break;
    default: return false;
  }
  if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s.insert(s.begin(), '+');
  else if (sp.space && !s.empty() && s[0] != '-' && s[0] != '+') s.insert(s.begin(), ' ');
  // Infinities and NaN are padded with spaces even when the zero flag is set.
  Pad(out, s, sp, std::isfinite(v));
  return true;
}

bool FormatText(std::string& out, std::string_view s, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
    case 's': Pad(out, sp.prec >= 0 ? TruncRunes(s, sp.prec) : std::string(s), sp, false); return true;
    // The text is cut before it is quoted, so precision counts the runes of the source and not the
    // quotes or escapes.
    case 'q': Pad(out, text::Quote(sp.prec >= 0 ? TruncRunes(s, sp.prec) : std::string(s)), sp, false); return true;
    case 'x': Pad(out, text::Hex(s), sp, false); return true;
    case 'X': {
      std::string h = text::Hex(s);
      for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      Pad(out, h, sp, false);
      return true;
    }
    default: return false;
  }
}

// Declared ahead because FormatOne and BadVerb call each other.
void BadVerb(std::string& out, char verb, const FmtArg& a);

// Renders one argument; wrapped receives the error of a %w verb.
void FormatOne(std::string& out, const FmtArg& a, const Spec& sp, Error* wrapped) {
  using K = FmtArg::Kind;
  // Handled before the switch on kind, so %T works for an argument of whatever kind.
  if (sp.verb == 'T') {
    Pad(out, a.type, sp, false);
    return;
  }
  if (sp.verb == 'w') {
    if (a.kind == K::Err) {
      // The first error wins; a later %w still prints its text but does not replace it. wrapped is
      // null when the caller has no use for the error.
      if (wrapped && !*wrapped) *wrapped = a.err;
      Pad(out, a.err.Text(), sp, false);
    } else if (a.kind == K::Nil) {
      // No error to wrap: the system's texts read the empty text here
      // ("load failed: %w (status)" when the peer answered but refused).
    } else {
      BadVerb(out, 'w', a);
    }
    return;
  }
  bool ok = true;
  switch (a.kind) {
    case K::Bool:
      if (sp.verb == 'v' || sp.verb == 't') Pad(out, a.b ? "true" : "false", sp, false);
      else ok = false;
      break;
    case K::Int:
      // Sign and magnitude are passed separately, with the negation done in unsigned arithmetic so
      // that the smallest int64 keeps its magnitude 2^63.
      ok = FormatInteger(out, a.i < 0, a.i < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), sp);
      break;
    case K::Uint:
      ok = FormatInteger(out, false, a.u, sp);
      break;
    case K::Float:
      ok = FormatFloatVerb(out, a.f, a.is_float32, sp);
      break;
    case K::Str:
      ok = FormatText(out, a.s, sp);
      break;
    case K::Text:
      // Read from owned: an argument that was copied or moved still points
      // s at the storage of the one it came from.
      ok = FormatText(out, a.owned, sp);
      break;
    case K::Bytes:
      // The bytes of "hi" print as "[104 105]" here; the other verbs treat them as text.
      if (sp.verb == 'v' || sp.verb == 'd') {
        std::string s = "[";
        for (size_t i = 0; i < a.s.size(); ++i) {
          if (i) s += ' ';
          s += std::to_string(static_cast<unsigned char>(a.s[i]));
        }
        s += ']';
        Pad(out, s, sp, false);
      } else {
        ok = FormatText(out, a.s, sp);
      }
      break;
    case K::Err:
      ok = FormatText(out, a.err.Text(), sp);
      break;
    case K::Dur:
      if (sp.verb == 'v' || sp.verb == 's') {
        Pad(out, text::FormatDuration(Duration(a.i)), sp, false);
      } else if (sp.verb == 'q') {
        Pad(out, text::Quote(text::FormatDuration(Duration(a.i))), sp, false);
      } else {
        // The remaining verbs see the plain nanosecond count, so %d with 2s prints 2000000000.
        ok = FormatInteger(out, a.i < 0, a.i < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), sp);
      }
      break;
    case K::Nil:
      if (sp.verb == 'v') Pad(out, "<nil>", sp, false);
      else out += std::string("%!") + sp.verb + "(<nil>)";
      break;
  }
  if (!ok) BadVerb(out, sp.verb, a);
}

// Writes the verb, the type and the value, as in "%!d(T=hi)" for a text argument whose type name
// is T. The value is rendered with 'v', which FormatOne accepts for each kind, so the two
// functions do not call each other endlessly.
void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out.push_back(verb);
  out += '(';
  out += a.type;
  out += '=';
  out += FmtValueText(a);
  out += ')';
}

}  // namespace

std::string FmtValueText(const FmtArg& a) {
  std::string out;
  Spec sp;
  FormatOne(out, a, sp, nullptr);
  return out;
}

// Each round copies the plain text up to the next '%', then parses flags, width, precision and
// verb in that order. argi is the next unused argument and moves on for '*' as well as for verbs.
std::string VSprintfW(std::string_view f, std::span<const FmtArg> args, Error* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t n = f.size();
  while (i < n) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < n; ++i) {
      char c = f[i];
      // A minus cancels the zero flag in either order. In "%08d" the 0 is taken as a flag here and
      // only the 8 is left for the width.
      if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    auto readNum = [&](int& dst) {
      int v = 0;
      bool any = false;
      while (i < n && f[i] >= '0' && f[i] <= '9') {
        // Once v reaches kMaxWidth, further digits are consumed but ignored, so a long run cannot
        // overflow int: 12345678 reads as 1234567.
        if (v < kMaxWidth) v = v * 10 + (f[i] - '0');
        ++i;
        any = true;
      }
      if (any) dst = v;
      return any;
    };
    if (i < n && f[i] == '*') {
      ++i;
      if (argi < args.size() && args[argi].kind == FmtArg::Kind::Int && args[argi].i >= -kMaxWidth &&
          args[argi].i <= kMaxWidth) {
        sp.width = static_cast<int>(args[argi].i);
        // A negative width from an argument means left alignment at its absolute value.
        if (sp.width < 0) { sp.minus = true; sp.width = -sp.width; }
        ++argi;
      } else {
        // An unsuitable argument is used up all the same, so the verb takes the one after it.
        if (argi < args.size()) ++argi;
        out += "%!(BADWIDTH)";
      }
    } else {
      readNum(sp.width);
    }
    if (i < n && f[i] == '.') {
      ++i;
      if (i < n && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind == FmtArg::Kind::Int && args[argi].i >= -kMaxWidth &&
            args[argi].i <= kMaxWidth) {
          sp.prec = static_cast<int>(args[argi].i);
          // A negative precision counts as not given.
          if (sp.prec < 0) sp.prec = -1;
          ++argi;
        } else {
          if (argi < args.size()) ++argi;
          out += "%!(BADPREC)";
        }
      } else if (!readNum(sp.prec)) {
        // A point without digits means precision 0, so "%.s" prints nothing of its text.
        sp.prec = 0;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one rune.
    unsigned char vc = static_cast<unsigned char>(f[i]);
    // A non-ASCII verb is copied whole into the marker, with its continuation bytes, and takes no
    // argument.
    if (vc >= 0x80) {
      size_t j = i + 1;
      while (j < n && (static_cast<unsigned char>(f[j]) & 0xC0) == 0x80) ++j;
      out += "%!";
      out.append(f.substr(i, j - i));
      out += "(BADVERB)";
      i = j;
      continue;
    }
    sp.verb = f[i++];
    // A literal percent sign takes no argument and ignores width and flags.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[argi++], sp, wrapped);
  }
  // Arguments left over are listed with type and value, so a format with too few verbs is visible
  // in the output.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type;
      out += '=';
      out += FmtValueText(args[k]);
    }
    out += ')';
  }
  return out;
}

std::string VSprintf(std::string_view format, std::span<const FmtArg> args) {
  // With null for wrapped, %w still prints the error's text, but the error itself is not handed
  // back.
  return VSprintfW(format, args, nullptr);
}

}  // namespace quorel
