/*
 * Handles slash-separated paths purely as text, without asking the file system, so symbolic links
 * play no part. Clean does the real work: Join, Dir and IsLocal prepare a string and pass it on or
 * inspect its result. Base works alone and only cuts the text.
 */
#include "core/path.h"

namespace quorel::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r is the read position; dotdot is the length of out that a later ".." may not remove, namely
  // the root or leading ".." elements.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Drops the last element and its slash: "a/b/../c" goes from "a/b" to "a" and then "a/c". At
      // the root, ".." has no effect.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Dir(std::string_view p) {
  auto i = p.rfind('/');
  std::string_view d = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return Clean(d);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool IsLocal(std::string_view rel) {
  if (rel.empty() || IsAbs(rel)) return false;
  std::string c = Clean(rel);
  // Comparing with "../" keeps names such as "..x" local.
  return !(c == ".." || c.starts_with("../"));
}

}  // namespace quorel::path
