// The one error type of the agent and the Result<T> built on it.
//
// An Error is either empty (success) or carries a text and, optionally, the
// error it wraps. Errors are cheap to copy (shared, immutable).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorel {

class Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // A new error with the given text that wraps cause (used by Errorf's %w).
  static Error Wrap(std::string text, Error cause);

  // true when this is an error, false for success.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for success.
  const std::string& Text() const;
  // The wrapped cause; an empty Error when there is none.
  Error Unwrap() const;
  // true when this error or one it wraps (transitively) is target itself
  // (identity, as with sentinel errors).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failed Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Joins the non-empty errors with "; "; an empty Error when none is set.
Error JoinErrors(const std::vector<Error>& errs);

}  // namespace quorel
