// Compiled regular expressions in RE2 syntax with the matching operations the
// agent's code uses, behaving like the peers' regular-expression library:
// leftmost-first matching, "." not matching a line feed unless the pattern
// says so, "^"/"$" at the ends of the text unless (?m) is given, ASCII "\w",
// "\d", "\s" and POSIX classes. Texts are UTF-8; a byte that is not part of
// a valid UTF-8 sequence counts as one U+FFFD character, so "." and negated
// classes match it (and the match keeps the original byte).
//
//   auto re = Regexp::Compile("(qg[0-9]*)(_[a-zA-Z0-9]*_[0-9]*)");
//   if (!re) ...;                                  // re.error().Text()
//   re->ReplaceAllString(name, "$1");
//
// A Regexp is immutable after compilation and safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::helpers {

class Regexp {
 public:
  // An empty Regexp matches nothing.
  Regexp() = default;

  // Compiles expr. The error reads "error parsing regexp: <what>: `<part>`".
  static Result<Regexp> Compile(std::string_view expr);
  // Compiles expr; when it does not compile, writes the reason to standard
  // error and ends the process with status 2. For the fixed patterns of the
  // program, whose failure is a programming error.
  static Regexp MustCompile(std::string_view expr);

  // true when the text contains a match.
  bool MatchString(std::string_view s) const;
  // The leftmost match followed by its groups (a group that took no part is
  // ""); empty when there is no match.
  std::vector<std::string> FindStringSubmatch(std::string_view s) const;
  // Every successive non-overlapping match, as FindStringSubmatch, at most n
  // of them (all when n < 0). An empty match right after a previous match is
  // not counted.
  std::vector<std::vector<std::string>> FindAllStringSubmatch(std::string_view s, int n = -1) const;
  // The text of the leftmost match; "" when there is none.
  std::string FindString(std::string_view s) const;
  // src with every match replaced by repl, in which "$1" or "${1}" stand for
  // a group by number, "$name" or "${name}" for a group by name (the longest
  // run of letters, digits and "_" after "$"), and "$$" for "$". A group that
  // does not exist or took no part gives "".
  std::string ReplaceAllString(std::string_view src, std::string_view repl) const;

  // Number of groups; index of the first group with this name, -1 if none.
  int NumSubexp() const;
  int SubexpIndex(std::string_view name) const;
  // The source text of the pattern.
  const std::string& String() const;

 private:
  struct Impl;
  explicit Regexp(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quorel::helpers
