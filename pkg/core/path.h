// Slash-separated paths with the cleaning rules the system relies on:
// Clean removes "." elements, resolves ".." lexically, collapses repeated
// slashes and drops a trailing slash ("" becomes "."); Join joins the
// non-empty elements with "/" and cleans the result.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorel::path {

std::string Clean(std::string_view p);
std::string Join(std::initializer_list<std::string_view> elems);
template <class... S>
std::string Join(const S&... elems) {
  return Join({std::string_view(elems)...});
}
// Last element ("." for empty, "/" for all slashes).
std::string Base(std::string_view p);
// All but the last element, cleaned.
std::string Dir(std::string_view p);
bool IsAbs(std::string_view p);
// true when p is a non-empty relative path that stays inside the directory
// it is joined to: Join(dir, p) never leaves dir.
bool IsLocal(std::string_view p);

}  // namespace quorel::path
