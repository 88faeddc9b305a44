// The built-in functions of the template language.

#include <cstdio>

#include "core/format.h"
#include "template/internal.h"

namespace quorel::tmpl::detail {

namespace {

using K = Value::Kind;

// The position is the number that FindBuiltin returns, and the executor uses that number both as a
// Builtin and as an index into kArity. The three orders must stay the same, so a new function
// needs an entry at the same place in each.
constexpr std::string_view kNames[] = {
    "and", "or", "not", "len", "index", "slice", "print", "println", "printf",
    "eq",  "ne", "lt",  "le",  "gt",    "ge",    "html",  "urlquery",
};

Error Err(std::string text) { return Error::New(std::move(text)); }

// ---- comparisons ----

enum class Basic { Invalid, Bool, Int, Uint, Float, String, Other };

Basic BasicKind(const Value& v) {
  switch (v.kind()) {
    case K::Missing:
    case K::Null:
      return Basic::Invalid;
    case K::Bool:
      return Basic::Bool;
    case K::Int:
      return Basic::Int;
    case K::Uint:
      return Basic::Uint;
    case K::Float:
      return Basic::Float;
    case K::Text:
      return Basic::String;
    default:
      return Basic::Other;
  }
}

const char kBadComparisonType[] = "invalid type for comparison";
const char kBadComparison[] = "incompatible types for comparison";

// Values of different classes are an error, with two exceptions: signed and unsigned integers
// compare by value, and null or missing against anything else is just false. Two null or missing
// values are equal.
Result<bool> Equal(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  if (ka != kb) {
    // The sign is tested before the cast, because -1 cast to uint64_t becomes 18446744073709551615
    // and would equal that unsigned value.
    if (ka == Basic::Int && kb == Basic::Uint) return a.AsInt() >= 0 && static_cast<uint64_t>(a.AsInt()) == b.AsUint();
    if (ka == Basic::Uint && kb == Basic::Int) return b.AsInt() >= 0 && a.AsUint() == static_cast<uint64_t>(b.AsInt());
    if (ka != Basic::Invalid && kb != Basic::Invalid) return Fail(Err(kBadComparison));
    return false;
  }
  switch (ka) {
    case Basic::Invalid:
      return true;
    case Basic::Bool:
      return a.AsBool() == b.AsBool();
    case Basic::Int:
      return a.AsInt() == b.AsInt();
    case Basic::Uint:
      return a.AsUint() == b.AsUint();
    case Basic::Float:
      return a.AsFloat() == b.AsFloat();
    case Basic::String:
      return a.AsText() == b.AsText();
    case Basic::Other:
      break;
  }
  return Fail(Err(Sprintf("non-comparable types %s and %s", a.TypeName(), b.TypeName())));
}

// Orders numbers and texts only; null, booleans and containers are refused. Texts compare byte by
// byte. An integer and a float are incompatible here, as they are in Equal.
Result<bool> Less(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  auto usable = [](Basic k) { return k == Basic::Int || k == Basic::Uint || k == Basic::Float || k == Basic::String; };
  if (!usable(ka) || !usable(kb)) return Fail(Err(kBadComparisonType));
  if (ka != kb) {
    // A negative signed number is below any unsigned one, so it is settled before the cast. The
    // next line mirrors this: no unsigned number is below a negative one.
    if (ka == Basic::Int && kb == Basic::Uint) return a.AsInt() < 0 || static_cast<uint64_t>(a.AsInt()) < b.AsUint();
    if (ka == Basic::Uint && kb == Basic::Int) return b.AsInt() >= 0 && a.AsUint() < static_cast<uint64_t>(b.AsInt());
    return Fail(Err(kBadComparison));
  }
  switch (ka) {
    case Basic::Int:
      return a.AsInt() < b.AsInt();
    case Basic::Uint:
      return a.AsUint() < b.AsUint();
    case Basic::Float:
      return a.AsFloat() < b.AsFloat();
    default:
      return a.AsText() < b.AsText();
  }
}

// ---- indexing ----

Result<size_t> IndexArg(const Value& v, size_t len, bool inclusive) {
  int64_t x;
  switch (v.kind()) {
    case K::Int:
      x = v.AsInt();
      break;
    case K::Uint:
      // An unsigned value above INT64_MAX would not fit the cast, so it is mapped to -1 and
      // refused at once, with the original number in the message.
      x = v.AsUint() > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v.AsUint());
      if (x < 0) return Fail(Err(Sprintf("index out of range: %d", v.AsUint())));
      break;
    case K::Missing:
    case K::Null:
      return Fail(Err("cannot index slice/array with nil"));
    default:
      return Fail(Err(Sprintf("cannot index slice/array with type %s", v.TypeName())));
  }
  if (x < 0 || static_cast<uint64_t>(x) > len || (!inclusive && static_cast<uint64_t>(x) == len))
    return Fail(Err(Sprintf("index out of range: %d", x)));
  return static_cast<size_t>(x);
}

// Applies the indexes one after another, so index x 1 2 means element 2 of element 1 of x. With no
// indexes it returns the item itself.
Result<Value> Index(std::span<const Value> args) {
  Value item = args[0];
  if (item.IsNull() || item.IsMissing()) return Fail(Err("index of untyped nil"));
  for (const Value& ix : args.subspan(1)) {
    switch (item.kind()) {
      case K::Text: {
        auto x = IndexArg(ix, item.AsText().size(), false);
        if (!x) return Fail(x.error());
        // Indexing a text gives the byte as an integer, not a character. The step through unsigned
        // char keeps bytes from 0x80 up positive.
        item = Value(static_cast<int64_t>(static_cast<unsigned char>(item.AsText()[*x])));
        break;
      }
      case K::List: {
        auto x = IndexArg(ix, item.AsList().size(), false);
        if (!x) return Fail(x.error());
        // The element lives inside item, so it is copied out before item is overwritten.
        Value next = item.AsList()[*x];
        item = std::move(next);
        break;
      }
      case K::Map: {
        if (ix.IsNull() || ix.IsMissing()) return Fail(Err("value is nil; should be of type string"));
        if (ix.kind() != K::Text)
          return Fail(Err(Sprintf("value has type %s; should be string", ix.TypeName())));
        const Map& m = item.AsMap();
        auto it = m.find(ix.AsText());
        // An absent key gives null and not an error. A further index then fails as an index of a
        // nil pointer.
        Value next = it == m.end() ? Value() : it->second;
        item = std::move(next);
        break;
      }
      case K::Missing:
      case K::Null:
        return Fail(Err("index of nil pointer"));
      default:
        return Fail(Err(Sprintf("can't index item of type %s", item.TypeName())));
    }
  }
  return item;
}

Result<Value> Slice(std::span<const Value> args) {
  const Value& item = args[0];
  std::span<const Value> ix = args.subspan(1);
  if (item.IsNull() || item.IsMissing()) return Fail(Err("slice of untyped nil"));
  if (ix.size() > 3) return Fail(Err(Sprintf("too many slice indexes: %d", ix.size())));
  size_t len;
  if (item.kind() == K::Text) {
    if (ix.size() == 3) return Fail(Err("cannot 3-index slice a string"));
    len = item.AsText().size();
  } else if (item.kind() == K::List) {
    len = item.AsList().size();
  } else {
    return Fail(Err(Sprintf("can't slice item of type %s", item.TypeName())));
  }
  // Defaults for bounds that were left out. On five elements, a lone bound of 2 gives {2, 5, 5},
  // and bounds 1 and 3 give {1, 3, 5}, which selects elements 1 and 2.
  size_t idx[3] = {0, len, len};
  for (size_t k = 0; k < ix.size(); ++k) {
    auto x = IndexArg(ix[k], len, true);
    if (!x) return Fail(x.error());
    idx[k] = *x;
  }
  if (idx[0] > idx[1]) return Fail(Err(Sprintf("invalid slice index: %d > %d", idx[0], idx[1])));
  // The third bound is only checked, against the length and the second bound; it does not change
  // the elements returned.
  if (ix.size() == 3 && idx[1] > idx[2])
    return Fail(Err(Sprintf("invalid slice index: %d > %d", idx[1], idx[2])));
  // Bounds of a text are byte offsets, matching the length taken from size().
  if (item.kind() == K::Text) return Value(item.AsText().substr(idx[0], idx[1] - idx[0]));
  const List& l = item.AsList();
  return Value(List(l.begin() + static_cast<ptrdiff_t>(idx[0]), l.begin() + static_cast<ptrdiff_t>(idx[1])));
}

// ---- printing ----

// Missing values are printed as nil by the print functions.
void AppendPrinted(std::string& out, const Value& v) {
  if (v.IsMissing())
    out += "<nil>";
  else
    v.AppendTo(out);
}

// Spaces between operands when neither is a text.
std::string Sprint(std::span<const Value> args) {
  std::string out;
  bool prev_text = false;
  for (size_t k = 0; k < args.size(); ++k) {
    bool is_text = args[k].kind() == K::Text;
    if (k > 0 && !is_text && !prev_text) out += ' ';
    AppendPrinted(out, args[k]);
    prev_text = is_text;
  }
  return out;
}

// Unlike Sprint, puts a space between operands whatever their kind, and ends with a newline.
std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    AppendPrinted(out, args[k]);
  }
  out += '\n';
  return out;
}

// A width or precision taken from an argument ("%*d") is kept within
// +-100000: the formatter reads larger ones modulo 2^32, which can make it
// pad to hundreds of megabytes (or negate INT_MIN).
void ClampStarArgs(std::string_view f, std::vector<FmtArg>& args) {
  constexpr int64_t kMax = 100000;
  size_t argi = 0;
  auto star = [&] {
    if (argi < args.size() && args[argi].kind == FmtArg::Kind::Int) {
      int64_t& v = args[argi].i;
      v = v < -kMax ? -kMax : v > kMax ? kMax : v;
      ++argi;
    }
  };
  for (size_t i = 0; i < f.size();) {
    if (f[i++] != '%') continue;
    while (i < f.size() && std::string_view("-+# 0").find(f[i]) != std::string_view::npos) ++i;
    if (i < f.size() && f[i] == '*') {
      ++i;
      star();
    } else {
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        star();
      } else {
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
      }
    }
    if (i >= f.size()) break;
    auto verb = static_cast<unsigned char>(f[i++]);
    if (verb >= 0x80) {
      while (i < f.size() && (static_cast<unsigned char>(f[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    // A doubled percent sign prints itself and uses no argument. In %d%%%*d the width is therefore
    // argument 1, right after the number for the first %d.
    if (verb != '%') ++argi;
  }
}

// Translates each value into the formatter's argument type, clamps star widths and formats. Null
// and missing values both become Nil.
std::string Printf(std::string_view format, std::span<const Value> args) {
  // Sized once up front, because a.s may refer to the owned text of its own element and a
  // reallocation could move it.
  std::vector<FmtArg> fa(args.size());
  for (size_t k = 0; k < args.size(); ++k) {
    const Value& v = args[k];
    FmtArg& a = fa[k];
    a.type = v.TypeName();
    switch (v.kind()) {
      case K::Missing:
      case K::Null:
        a.kind = FmtArg::Kind::Nil;
        break;
      case K::Bool:
        a.kind = FmtArg::Kind::Bool;
        a.b = v.AsBool();
        break;
      case K::Int:
        a.kind = FmtArg::Kind::Int;
        a.i = v.AsInt();
        break;
      case K::Uint:
        a.kind = FmtArg::Kind::Uint;
        a.u = v.AsUint();
        break;
      case K::Float:
        a.kind = FmtArg::Kind::Float;
        a.f = v.AsFloat();
        break;
      case K::Text:
        a.kind = FmtArg::Kind::Str;
        a.s = v.AsText();
        break;
      default:
        // Lists, maps and records print in their %v form.
        a.kind = FmtArg::Kind::Text;
        a.owned = v.String();
        a.s = a.owned;  // the vector is not resized after this
        break;
    }
  }
  ClampStarArgs(format, fa);
  return VSprintf(format, fa);
}

// Works in a single pass, so the ampersands it writes are not escaped again, while existing ones
// are: &lt; in the input becomes &amp;lt;. Bytes of multi-byte UTF-8 characters match none of the
// cases and pass through unchanged.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // These three bytes are the UTF-8 form of U+FFFD, the replacement character, which takes the
      // place of a NUL.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c; break;
    }
  }
  return out;
}

// Escapes for a query string, where a space becomes a plus and a real plus becomes %2B. Other
// bytes outside the unreserved set are escaped one at a time, so é, stored as C3 A9, comes out as
// %C3%A9.
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and c >> 4 would index before
    // the start of kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The text given to html and urlquery: a single text as it is, else the
// operands printed as print does.
std::string EscaperArg(std::span<const Value> args) {
  if (args.size() == 1 && args[0].kind() == K::Text) return args[0].AsText();
  return Sprint(args);
}

}  // namespace

// Returns the position in kNames, or -1 when no built-in function has that name. The match is
// exact, including case.
int FindBuiltin(std::string_view name) {
  for (size_t k = 0; k < std::size(kNames); ++k)
    if (kNames[k] == name) return static_cast<int>(k);
  return -1;
}

// Expects the argument count to have been checked against kArity, since args[0], args[1] and
// args.back() are read without a test here. Failures come back as plain messages, to which the
// executor adds the function name and the place in the template.
Result<Value> CallBuiltin(Builtin b, std::span<const Value> args) {
  switch (b) {
    case Builtin::And:
    case Builtin::Or:
      // Evaluated lazily by the executor; this form takes the values.
      for (size_t k = 0; k + 1 < args.size(); ++k)
        if (args[k].Truth() == (b == Builtin::Or)) return args[k];
      return args.back();
    case Builtin::Not:
      return Value(!args[0].Truth());
    case Builtin::Len:
      switch (args[0].kind()) {
        case K::Missing:
        case K::Null:
          // A null or missing value has length 0, so a template can test the length of an absent
          // list without an error.
          return Value(int64_t{0});
        case K::Text:
          // The length of a text is in bytes, so é counts as 2.
          return Value(static_cast<int64_t>(args[0].AsText().size()));
        case K::List:
          return Value(static_cast<int64_t>(args[0].AsList().size()));
        case K::Map:
          return Value(static_cast<int64_t>(args[0].AsMap().size()));
        default:
          return Fail(Err(Sprintf("len of type %s", args[0].TypeName())));
      }
    case Builtin::Index:
      return Index(args);
    case Builtin::Slice:
      return Slice(args);
    case Builtin::Print:
      return Value(Sprint(args));
    case Builtin::Println:
      return Value(Sprintln(args));
    case Builtin::Printf:
      if (args[0].kind() != K::Text)
        return Fail(Err(Sprintf("wrong type for value; expected string; got %s", args[0].TypeName())));
      return Value(Printf(args[0].AsText(), args.subspan(1)));
    case Builtin::Eq: {
      // The arity table lets eq through with one argument, so the missing second one is caught
      // here.
      if (args.size() < 2) return Fail(Err("missing argument for comparison"));
      // True if the first argument equals at least one of the others. It stops at the first match,
      // so eq 1 1 with a text after it is true, whereas with the text in the middle the
      // incompatible types are reported first.
      for (const Value& v : args.subspan(1)) {
        auto r = Equal(args[0], v);
        if (!r) return Fail(r.error());
        if (*r) return Value(true);
      }
      return Value(false);
    }
    case Builtin::Ne: {
      auto r = Equal(args[0], args[1]);
      if (!r) return Fail(r.error());
      return Value(!*r);
    }
    case Builtin::Lt:
    case Builtin::Ge: {
      auto r = Less(args[0], args[1]);
      if (!r) return Fail(r.error());
      // Ge is computed as the negation of Lt, so both share a single call to Less.
      return Value(b == Builtin::Lt ? *r : !*r);
    }
    case Builtin::Le:
    case Builtin::Gt: {
      auto r = Less(args[0], args[1]);
      if (!r) return Fail(r.error());
      // Less or equal is put together from two tests: for 3 and 3, Less is false and Equal then
      // makes it true. Gt is the negation, so it gives false there.
      bool le = *r;
      if (!le) {
        auto e = Equal(args[0], args[1]);
        if (!e) return Fail(e.error());
        le = *e;
      }
      return Value(b == Builtin::Le ? le : !le);
    }
    case Builtin::Html:
      return Value(HtmlEscape(EscaperArg(args)));
    case Builtin::Urlquery:
      return Value(QueryEscape(EscaperArg(args)));
  }
  return Fail(Err("unknown function"));
}

}  // namespace quorel::tmpl::detail
