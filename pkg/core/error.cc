/*
 * Builds immutable, shared error nodes linked by cause, where a null node means success; wrapping
 * adds a node in front and leaves the cause untouched.
 */
#include "core/error.h"

namespace quorel {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause.rep_)}));
}

const std::string& Error::Text() const {
  // Text returns a reference, so the empty text needs storage that outlives the call.
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only success, not the end of a cause chain.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

// The result is a new error without a cause, so Is does not find the joined errors in it, even
// when there was just one.
Error JoinErrors(const std::vector<Error>& errs) {
  std::string text;
  bool any = false;
  for (const auto& e : errs) {
    if (!e) continue;
    if (any) text += "; ";
    text += e.Text();
    any = true;
  }
  return any ? Error::New(std::move(text)) : Error();
}

}  // namespace quorel
