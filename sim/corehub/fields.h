// Field readers of the stand-in's steps over nlohmann::json: a missing
// field or one of another kind reads as empty, zero (or def) or false.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace quorel::corehub {

inline std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline int64_t Int(const nlohmann::json& j, const char* key, int64_t def = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : def;
}

inline bool Flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace quorel::corehub
