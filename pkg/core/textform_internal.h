// Helpers shared by the text-form sources (textform.cc, duration.cc,
// numbers.cc, quote.cc, encoding.cc); not part of the package's interface.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorel::text {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace quorel::text
