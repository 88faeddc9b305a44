#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "qnats/options.h"

namespace quorel::qnats {

namespace {

// The length of a leading "scheme://", else 0.
size_t SchemeLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  return s.substr(i).starts_with("://") ? i + 3 : 0;
}

bool HasUserinfo(std::string_view url) { return url.find('@', SchemeLength(url)) != std::string_view::npos; }

// Masks the credentials of one URL. The userinfo runs from the scheme to
// the last "@" (a password may hold "@" itself); a user name before a ":"
// is kept, as is the scheme's colon of a URL with a token only.
std::string MaskOne(std::string_view url) {
  const size_t scheme = SchemeLength(url);
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < scheme || at == 0) return std::string(url);
  const std::string_view host = url.substr(at + 1);
  size_t colon = std::string_view::npos;
  if (url.starts_with("nats://")) colon = url.find(':', 7);
  if (colon == std::string_view::npos || colon > at) colon = url.find(':');
  if (colon != std::string_view::npos && colon < at) {
    return std::string(url.substr(0, colon + 1)) + "[hidden]@" + std::string(host);
  }
  // a token with neither scheme nor user ("token@host:4222")
  return "[hidden]@" + std::string(host);
}

}  // namespace

std::string HidePassword(std::string_view text) {
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      items.push_back(text.substr(start));
      break;
    }
    items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  std::string out;
  for (size_t i = 0; i < items.size();) {
    std::string url(items[i]);
    size_t next = i + 1;
    if (!url.empty() && !HasUserinfo(url)) {
      // A "," inside a password or token does not end the URL: it runs on
      // to the next item with an "@", unless an item that starts a URL of
      // its own comes first.
      size_t k = next;
      while (k < items.size() && SchemeLength(items[k]) == 0 && items[k].find('@') == std::string_view::npos) ++k;
      if (k < items.size() && SchemeLength(items[k]) == 0) {
        for (size_t m = next; m <= k; ++m) {
          url += ',';
          url += items[m];
        }
        next = k + 1;
      }
    }
    out += MaskOne(url);
    out += ',';
    i = next;
  }
  while (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

}  // namespace quorel::qnats
