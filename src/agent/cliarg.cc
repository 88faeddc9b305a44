/*
 * Three public checks share one scan and differ in two flags: one adds the rules on empty values
 * and blanks, the other the rule on double quotes. The scan stops at the first character it
 * refuses, and an empty Error means the value passed.
 */
#include "agent/cliarg.h"

#include "core/format.h"

namespace quorel::agent {

namespace {

// The reason a character may not stand in a value, or nullptr.
const char* ControlReason(unsigned char c) {
  // Line breaks and NUL also lie below 0x20, so they are tested first to get their own wording. c
  // is unsigned, so UTF-8 bytes from 0x80 up pass.
  if (c == '\n' || c == '\r') return "a line break";
  if (c == 0) return "a NUL character";
  if (c < 0x20 || c == 0x7f) return "a control character";
  return nullptr;
}

Error Refuse(std::string_view what, std::string_view value, std::string_view reason) {
  return Errorf("refusing %s %q for the cache server's admin CLI: it holds %s", what, value, reason);
}

Error Check(std::string_view what, std::string_view value, bool word, bool quote) {
  if (word && value.empty()) return Errorf("refusing %s for the cache server's admin CLI: it is empty", what);
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (const char* r = ControlReason(c)) return Refuse(what, value, r);
    if (word && c == ' ') return Refuse(what, value, "a blank");
    if (quote && c == '"') return Refuse(what, value, "a double quote");
  }
  return {};
}

}  // namespace

Error CheckCLIWord(std::string_view what, std::string_view value) { return Check(what, value, true, true); }

Error CheckCLIText(std::string_view what, std::string_view value) { return Check(what, value, false, false); }

Error CheckQuotedCLIText(std::string_view what, std::string_view value) {
  return Check(what, value, false, true);
}

}  // namespace quorel::agent
