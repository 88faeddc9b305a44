/*
 * Turns errno values into Error objects. PathError puts the operation and path before the reason
 * from ErrnoText, and for some numbers wraps a sentinel, so callers can test the condition without
 * reading the text.
 */
#include "core/syserr.h"

#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace quorel {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrPermission = Error::New("permission denied");

std::string ErrnoText(int e) {
  const char* d = strerrordesc_np(e);
  // A number the C library has no description for yields null, so the text becomes, say, "errno
  // 9999".
  std::string s = d ? d : Sprintf("errno %d", e);
  // Lower-case the first letter unless the word is an acronym ("I/O error" stays).
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z') && s[1] != '/') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text = Sprintf("%s %s: %s", op, path, ErrnoText(errnum));
  switch (errnum) {
    case ENOENT:
      return Error::Wrap(std::move(text), ErrNotExist);
    case EEXIST:
    case ENOTEMPTY:
      return Error::Wrap(std::move(text), ErrExist);
    case EACCES:
    case EPERM:
      return Error::Wrap(std::move(text), ErrPermission);
    // These errors wrap nothing, so only their text tells them apart.
    default:
      return Error::New(std::move(text));
  }
}

}  // namespace quorel
