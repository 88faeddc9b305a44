// Errors of system calls: "op path: reason", with the reason in lower case
// ("open /x: no such file or directory"), wrapping a sentinel for the
// conditions callers test for.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorel {

extern const Error ErrNotExist;    // no such file or directory
extern const Error ErrExist;       // file exists / directory not empty
extern const Error ErrPermission;  // permission denied / operation not permitted

// The system's text of an error number, in lower case ("no such file or directory").
std::string ErrnoText(int errnum);
// The "op path: reason" error of op on path for errnum.
Error PathError(std::string_view op, std::string_view path, int errnum);
inline bool IsNotExist(const Error& e) { return e.Is(ErrNotExist); }

}  // namespace quorel
