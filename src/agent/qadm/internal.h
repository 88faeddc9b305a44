// Helpers shared by the driver's sources.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "quoreladm/quoreladm.h"

namespace quorel::agent::qadm::detail {

// Status 200 and no transport error.
inline bool OK(const quoreladm::ExecResult& r) {
  return !r.Err && r.Response.StatusCode == quoreladm::kStatusOK;
}

inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// s without trailing carriage returns and line feeds.
inline std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// s without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quorel::agent::qadm::detail
