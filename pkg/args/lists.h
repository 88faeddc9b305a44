// Shorthands of the option lists of the other components of the control
// plane (apigw.cc, router.cc, corehub.cc, uiserver.cc). The agent carries
// those lists (reports and tables name them) but never parses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/arg.h"
#include "args/value.h"

namespace quorel::args::lists {

inline Value S(std::string s) { return Value::OfString(std::move(s)); }
inline Value I(int64_t v) { return Value::OfInt(v); }
inline Value I64(int64_t v) { return Value::OfInt64(v); }
inline Value B(bool v) { return Value::OfBool(v); }
inline Value D(Duration d) { return Value::OfDuration(d); }

// The record of that name in a list (options of the same name in several
// lists are one record).
inline Arg* In(const std::vector<Arg*>& list, std::string_view name) {
  for (Arg* a : list) {
    if (a->Name == name) return a;
  }
  return nullptr;
}

}  // namespace quorel::args::lists
