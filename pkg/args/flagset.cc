/*
 * Parses command-line flags into typed cells and prints the usage listing. Define creates a flag
 * with its default and hands out a pointer to its cell; Parse and Set later write converted text
 * into that same cell. The kind of the default steers everything: how text is converted, whether a
 * flag may stand without a value, and which word the listing shows. Parse stops at the first
 * failure, and flags read before it keep their new values.
 */
#include "args/flagset.h"

#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/textform.h"

namespace quorel::args {

namespace {

// Both texts end up at the end of Parse's messages, where the command-line tests compare them word
// for word.
const Error kParseError = Error::New("parse error");
const Error kRangeError = Error::New("value out of range");

bool Negative(std::string_view s) { return !s.empty() && s[0] == '-'; }

// Converts text to a value of kind k; *out always receives the value that
// the conversion leaves.
Error Convert(Kind k, std::string_view s, Value* out) {
  switch (k) {
    case Kind::String:
      *out = Value::OfString(std::string(s));
      return Error();
    case Kind::Bool: {
      auto r = text::ParseBool(s);
      *out = Value::OfBool(r.value_or(false));
      // Text that is no bool leaves false in the cell along with the error.
      return r ? Error() : kParseError;
    }
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64: {
      int bits = k == Kind::Int32 ? 32 : 64;
      auto r = text::ParseInt(s, bits);
      int64_t v = 0;
      Error err;
      if (r) {
        v = *r;
      } else if (r.error().Is(text::ErrRange)) {
        int64_t max = bits == 32 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
        // Out of range clamps to the nearest limit. The lower one is computed as -max - 1 because
        // the minimum's magnitude does not fit the type: for 32 bits, -2147483647 - 1 =
        // -2147483648.
        v = Negative(s) ? -max - 1 : max;
        err = kRangeError;
      } else {
        err = kParseError;
      }
      *out = k == Kind::Int ? Value::OfInt(v) : k == Kind::Int32 ? Value::OfInt32(static_cast<int32_t>(v)) : Value::OfInt64(v);
      return err;
    }
    case Kind::Uint:
    case Kind::Uint32:
    case Kind::Uint64: {
      int bits = k == Kind::Uint32 ? 32 : 64;
      auto r = text::ParseUint(s, bits);
      uint64_t v = 0;
      Error err;
      if (r) {
        v = *r;
      } else if (r.error().Is(text::ErrRange)) {
        // Clamps upwards only, as an unsigned value that is too large has just one limit to go to.
        v = bits == 32 ? std::numeric_limits<uint32_t>::max() : std::numeric_limits<uint64_t>::max();
        err = kRangeError;
      } else {
        err = kParseError;
      }
      *out = k == Kind::Uint ? Value::OfUint(v) : k == Kind::Uint32 ? Value::OfUint32(static_cast<uint32_t>(v)) : Value::OfUint64(v);
      return err;
    }
    case Kind::Float32:
    case Kind::Float64: {
      auto r = text::ParseFloat(s, k == Kind::Float32 ? 32 : 64);
      double v = 0;
      Error err;
      if (r) {
        v = *r;
      } else if (r.error().Is(text::ErrRange)) {
        // Too large a magnitude becomes infinity with the sign of the text.
        v = Negative(s) ? -HUGE_VAL : HUGE_VAL;
        err = kRangeError;
      } else {
        err = kParseError;
      }
      *out = k == Kind::Float32 ? Value::OfFloat32(static_cast<float>(v)) : Value::OfFloat64(v);
      return err;
    }
    case Kind::Duration: {
      auto r = text::ParseDuration(s);
      *out = Value::OfDuration(r.value_or(Duration(0)));
      return r ? Error() : kParseError;
    }
  }
  return kParseError;
}

// The word after the name in the usage listing; none for bool flags.
std::string_view KindWord(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Int:
    case Kind::Int32:
    case Kind::Int64: return "int";
    case Kind::Uint:
    case Kind::Uint32:
    case Kind::Uint64: return "uint";
    case Kind::Float32:
    case Kind::Float64: return "float";
    case Kind::Duration: return "duration";
    case Kind::Bool: return "";
  }
  return "value";
}

}  // namespace

Value* FlagSet::Define(const std::string& name, const Value& def, const std::string& usage) {
  auto it = formal_.find(name);
  // A second definition of a name changes nothing: the first default and usage stay, and both
  // callers share one cell.
  if (it != formal_.end()) return &it->second->cell;
  auto f = std::make_unique<Flag>();
  f->Name = name;
  f->Usage = usage;
  f->DefValue = def;
  f->cell = def;
  // The pointer outlives the move below, since moving the unique_ptr leaves the Flag where it is
  // on the heap.
  Value* cell = &f->cell;
  formal_.emplace(name, std::move(f));
  return cell;
}

bool FlagSet::Has(std::string_view name) const { return formal_.find(name) != formal_.end(); }

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, f] : formal_) out.push_back(name);
  return out;
}

Error FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error::New(Sprintf("no such flag -%v", name));
  Flag& f = *it->second;
  // The cell is written even when conversion fails, so after an error it holds zero or a limit,
  // not the earlier value. Unlike Parse, this does not add the name to actual_.
  return Convert(f.DefValue.kind(), text, &f.cell);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [](std::string msg) { return Outcome{Outcome::kFailed, std::move(msg)}; };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    // A plain word, an empty argument or a lone "-" ends the flags; the rest is not looked at.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    // With one or two dashes removed, "---x" still starts with a dash and "-=4s" has no name, so
    // both are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(Sprintf("bad flag syntax: %s", s));
    // From here on i points at the argument that may serve as the value.
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives the value "b=c". With "-a=" the value is empty
    // but counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      // Checked only after the lookup fails, so a defined flag named "h" or "help" takes
      // precedence.
      if (name == "help" || name == "h") return Outcome{Outcome::kHelp, ""};
      return fail(Sprintf("flag provided but not defined: -%s", name));
    }
    Flag& f = *it->second;
    if (f.DefValue.kind() == Kind::Bool) {
      if (hasValue) {
        if (Error err = Convert(Kind::Bool, value, &f.cell)) {
          return fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
        }
      } else {
        // A bool never takes the next argument; "-x false" sets x to true and then stops at the
        // word "false".
        f.cell = Value::OfBool(true);
      }
    } else {
      // The next argument is taken as it is, even with a leading dash, which is what makes
      // "-max-backups -5" work.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail(Sprintf("flag needs an argument: -%s", name));
      if (Error err = Convert(f.DefValue.kind(), value, &f.cell)) {
        return fail(Sprintf("invalid value %q for flag -%s: %v", value, name, err));
      }
    }
    // Reached only after a successful conversion; a repeated flag is recorded once and its last
    // value stays in the cell.
    actual_.insert(name);
  }
  return Outcome{};
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = Sprintf("Usage of %s:\n", program);
  for (const auto& [name, f] : formal_) {
    out += "  -" + name;
    std::string_view word = KindWord(f->DefValue.kind());
    if (!word.empty()) {
      out += ' ';
      out += word;
    }
    out += "\n    \t";
    // Indents each further line of a multi-line help text like the first.
    for (char c : f->Usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    // Compares printed forms with the zero of the same kind, so a default of 0s or "" is left out.
    if (f->DefValue.String() != Value::Zero(f->DefValue.kind()).String()) {
      if (f->DefValue.IsString()) {
        out += Sprintf(" (default %q)", f->DefValue.Str());
      } else {
        out += Sprintf(" (default %v)", f->DefValue.String());
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace quorel::args
