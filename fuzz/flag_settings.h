// Every option of a component with its settings, one line each: two texts
// are equal exactly when no option changed.
#pragma once

#include <string>
#include <string_view>

#include "args/override.h"

namespace quorel::fuzz {

inline std::string FlagSettings(std::string_view component = "agent") {
  std::string s;
  for (const auto& [name, m] : args::GetFlagSettings(component)) {
    s += name;
    for (const auto& [k, v] : m) s += " " + k + "=" + v;
    s += "\n";
  }
  return s;
}

}  // namespace quorel::fuzz
