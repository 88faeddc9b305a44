#include "helpers/regexp.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "core/textform.h"

namespace quorel::helpers {

struct Regexp::Impl {
  std::string source;
  std::unique_ptr<re2::RE2> re;
  // Group index -> name ("" for an unnamed group); entry 0 is the whole match.
  std::vector<std::string> names;
};

namespace {

// The peers' wording of a syntax error.
std::string_view ErrorWords(re2::RE2::ErrorCode c) {
  switch (c) {
    case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass: return "invalid character class";
    case re2::RE2::ErrorBadCharRange: return "invalid character class range";
    case re2::RE2::ErrorMissingBracket: return "missing closing ]";
    case re2::RE2::ErrorMissingParen: return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "regexp/syntax: internal error";
  }
}

// Byte length of the UTF-8 sequence at s[i]; 1 for an invalid byte.
size_t RuneWidth(std::string_view s, size_t i) { return static_cast<size_t>(std::max(1, text::DecodeRune(s.substr(i)).second)); }

// Offsets of one match: 2*(groups+1) entries, -1 for a group that took no part.
using Loc = std::vector<long>;

// The text as the engine searches it. The peers' engine reads every byte
// that is not part of a valid UTF-8 sequence as U+FFFD, which "." and
// negated classes match; RE2 would match such a byte with nothing. So a text
// with invalid bytes is searched with each of them replaced by U+FFFD, and
// the offsets of a match are mapped back to the original text.
class Subject {
 public:
  explicit Subject(std::string_view s) : orig_(s) {
    // ASCII, the common case, eight bytes at a time.
    size_t i = 0;
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    while (i < s.size() && !(static_cast<unsigned char>(s[i]) >= 0x80 && RuneWidth(s, i) == 1)) {
      i += RuneWidth(s, i);
    }
    if (i == s.size()) return;  // valid UTF-8: searched as it is
    mapped_ = true;
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    for (i = 0; i < s.size();) {
      const size_t w = RuneWidth(s, i);
      const bool bad = w == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
      const std::string_view piece = bad ? kReplacement : s.substr(i, w);
      for (size_t k = 0; k < piece.size(); ++k) back_.push_back(bad ? i : i + k);
      text_.append(piece);
      i += w;
    }
    back_.push_back(s.size());
  }

  std::string_view Text() const { return mapped_ ? std::string_view(text_) : orig_; }
  // back_ never decreases: the first offset that maps to orig or beyond.
  size_t ToText(size_t orig) const {
    if (!mapped_) return orig;
    return static_cast<size_t>(std::lower_bound(back_.begin(), back_.end(), orig) - back_.begin());
  }
  long ToOrig(long t) const { return mapped_ && t >= 0 ? static_cast<long>(back_[static_cast<size_t>(t)]) : t; }

 private:
  std::string_view orig_;
  bool mapped_ = false;
  std::string text_;
  std::vector<size_t> back_;  // offset in text_ (and its end) -> original offset
};

// Searches the subject from pos, an offset in the original text (the text
// before pos still counts for "^", "\b" and the like), and fills loc with
// the offsets of the leftmost match in the original text.
bool MatchAt(const re2::RE2& re, int ngroups, const Subject& subj, size_t pos, Loc& loc) {
  static const char kEmpty[1] = {0};
  const std::string_view s = subj.Text();
  const char* base = s.data() != nullptr ? s.data() : kEmpty;
  re2::StringPiece text(base, s.size());
  std::vector<re2::StringPiece> sub(static_cast<size_t>(ngroups) + 1);
  if (!re.Match(text, subj.ToText(pos), s.size(), re2::RE2::UNANCHORED, sub.data(), ngroups + 1)) return false;
  loc.assign(sub.size() * 2, -1);
  for (size_t g = 0; g < sub.size(); ++g) {
    if (sub[g].data() == nullptr) continue;
    const long start = sub[g].data() - base;
    loc[2 * g] = subj.ToOrig(start);
    loc[2 * g + 1] = subj.ToOrig(start + static_cast<long>(sub[g].size()));
  }
  return true;
}

// Calls deliver for each successive match, as the peers' "find all" does:
// an empty match right after the previous match is skipped.
template <class F>
void AllMatches(const re2::RE2& re, int ngroups, std::string_view s, int n, F deliver) {
  const Subject subj(s);
  Loc loc;
  long prevEnd = -1;
  int count = 0;
  size_t pos = 0;
  while ((n < 0 || count < n) && pos <= s.size()) {
    if (!MatchAt(re, ngroups, subj, pos, loc)) break;
    bool accept = true;
    if (loc[1] == static_cast<long>(pos)) {
      if (loc[0] == prevEnd) accept = false;
      pos += pos < s.size() ? RuneWidth(s, pos) : 1;
    } else {
      pos = static_cast<size_t>(loc[1]);
    }
    prevEnd = loc[1];
    if (accept) {
      deliver(loc);
      ++count;
    }
  }
}

std::vector<std::string> Groups(std::string_view s, const Loc& loc) {
  std::vector<std::string> out(loc.size() / 2);
  for (size_t g = 0; g < out.size(); ++g) {
    if (loc[2 * g] >= 0) out[g] = std::string(s.substr(loc[2 * g], loc[2 * g + 1] - loc[2 * g]));
  }
  return out;
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Result<Regexp> Regexp::Compile(std::string_view expr) {
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  auto impl = std::make_shared<Impl>();
  impl->source = std::string(expr);
  impl->re = std::make_unique<re2::RE2>(re2::StringPiece(expr.data(), expr.size()), opt);
  if (!impl->re->ok()) {
    return Fail(Error::New(Sprintf("error parsing regexp: %s: `%s`", ErrorWords(impl->re->error_code()),
                                   impl->re->error_arg())));
  }
  impl->names.assign(static_cast<size_t>(impl->re->NumberOfCapturingGroups()) + 1, "");
  for (const auto& [idx, name] : impl->re->CapturingGroupNames()) {
    if (idx >= 0 && static_cast<size_t>(idx) < impl->names.size()) impl->names[idx] = name;
  }
  return Regexp(std::move(impl));
}

Regexp Regexp::MustCompile(std::string_view expr) {
  auto r = Compile(expr);
  if (!r) {
    std::string msg = Sprintf("regexp: Compile(%q): %v\n", expr, r.error());
    ssize_t w = ::write(STDERR_FILENO, msg.data(), msg.size());
    (void)w;
    std::_Exit(2);
  }
  return std::move(*r);
}

bool Regexp::MatchString(std::string_view s) const {
  if (!impl_) return false;
  const Subject subj(s);
  const std::string_view t = subj.Text();
  return re2::RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), *impl_->re);
}

std::vector<std::string> Regexp::FindStringSubmatch(std::string_view s) const {
  if (!impl_) return {};
  Loc loc;
  if (!MatchAt(*impl_->re, NumSubexp(), Subject(s), 0, loc)) return {};
  return Groups(s, loc);
}

std::vector<std::vector<std::string>> Regexp::FindAllStringSubmatch(std::string_view s, int n) const {
  std::vector<std::vector<std::string>> out;
  if (!impl_ || n == 0) return out;
  AllMatches(*impl_->re, NumSubexp(), s, n, [&](const Loc& loc) { out.push_back(Groups(s, loc)); });
  return out;
}

std::string Regexp::FindString(std::string_view s) const {
  if (!impl_) return "";
  Loc loc;
  if (!MatchAt(*impl_->re, 0, Subject(s), 0, loc)) return "";
  return std::string(s.substr(loc[0], loc[1] - loc[0]));
}

std::string Regexp::ReplaceAllString(std::string_view src, std::string_view repl) const {
  if (!impl_) return std::string(src);
  std::string out;
  long lastEnd = 0;
  size_t pos = 0;
  Loc loc;
  const int ngroups = NumSubexp();
  const Subject subj(src);
  auto group = [&](long g) {
    if (g < 0 || 2 * g + 1 >= static_cast<long>(loc.size()) || loc[2 * g] < 0) return;
    out.append(src.substr(loc[2 * g], loc[2 * g + 1] - loc[2 * g]));
  };
  auto expand = [&] {
    std::string_view t = repl;
    while (!t.empty()) {
      size_t d = t.find('$');
      if (d == std::string_view::npos) break;
      out.append(t.substr(0, d));
      t.remove_prefix(d + 1);
      if (!t.empty() && t[0] == '$') {
        out.push_back('$');
        t.remove_prefix(1);
        continue;
      }
      bool brace = !t.empty() && t[0] == '{';
      size_t i = brace ? 1 : 0;
      size_t start = i;
      while (i < t.size() && IsNameByte(t[i])) ++i;
      if (i == start || (brace && (i >= t.size() || t[i] != '}'))) {
        out.push_back('$');  // malformed: the "$" stays as it is
        continue;
      }
      std::string_view name = t.substr(start, i - start);
      t.remove_prefix(brace ? i + 1 : i);
      long num = 0;
      for (char c : name) {
        if (c < '0' || c > '9' || num >= 100000000) {
          num = -1;
          break;
        }
        num = num * 10 + (c - '0');
      }
      if (num >= 0) {
        group(num);
      } else {
        for (size_t g = 1; g < impl_->names.size(); ++g) {
          if (impl_->names[g] == name) {
            group(static_cast<long>(g));
            break;
          }
        }
      }
    }
    out.append(t);
  };
  while (pos <= src.size()) {
    if (!MatchAt(*impl_->re, ngroups, subj, pos, loc)) break;
    out.append(src.substr(lastEnd, loc[0] - lastEnd));
    // No replacement for an empty match right after the previous match.
    if (loc[1] > lastEnd || loc[0] == 0) expand();
    lastEnd = loc[1];
    size_t width = pos < src.size() ? RuneWidth(src, pos) : 1;
    if (pos + width > static_cast<size_t>(loc[1])) {
      pos += width;
    } else if (pos + 1 > static_cast<size_t>(loc[1])) {
      pos += 1;
    } else {
      pos = static_cast<size_t>(loc[1]);
    }
  }
  out.append(src.substr(static_cast<size_t>(lastEnd)));
  return out;
}

int Regexp::NumSubexp() const { return impl_ ? impl_->re->NumberOfCapturingGroups() : 0; }

int Regexp::SubexpIndex(std::string_view name) const {
  if (!impl_ || name.empty()) return -1;
  for (size_t g = 1; g < impl_->names.size(); ++g) {
    if (impl_->names[g] == name) return static_cast<int>(g);
  }
  return -1;
}

const std::string& Regexp::String() const {
  static const std::string kEmpty;
  return impl_ ? impl_->source : kEmpty;
}

}  // namespace quorel::helpers
