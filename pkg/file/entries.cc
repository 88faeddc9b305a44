// Removal, existence tests and listings.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/path.h"
#include "file/file.h"
#include "file/internal.h"

namespace quorel::file {

Error RemoveFile(std::string_view dir, std::string_view name) {
  // The last element of name: what follows its last "/" once trailing
  // slashes are gone.
  std::string_view elem = name;
  while (!elem.empty() && elem.back() == '/') elem.remove_suffix(1);
  if (auto i = elem.rfind('/'); i != std::string_view::npos) elem.remove_prefix(i + 1);
  const std::string cleanDir = path::Clean(dir);
  // An empty element, "." or ".." would name the directory itself or its
  // parent, never a file inside it.
  if (elem.empty() || elem == "." || elem == "..") {
    return Error::New("remove " + cleanDir + "/" + std::string(elem) + ": invalid file name");
  }
  const std::string full = path::Join(cleanDir, elem);
  if (::unlink(full.c_str()) == 0) return {};
  int e = errno;
  if (e == EISDIR) {
    if (::rmdir(full.c_str()) == 0) return {};
    e = errno;
  }
  return PathError("remove", full, e);
}

bool Exists(std::string_view p) {
  struct stat st;
  return ::stat(std::string(p).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(std::string_view p) {
  struct stat st;
  return ::stat(std::string(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

Error Walk(const std::string& dir, std::vector<std::string>& names) {
  auto entries = internal::ReadDirSorted(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (e.isDir) {
      if (Error err = Walk(path::Join(dir, e.name), names)) return err;
    } else {
      names.push_back(e.name);
    }
  }
  return {};
}

}  // namespace

FileList ListFiles(std::string_view root) {
  FileList out;
  const std::string r(root);
  struct stat st;
  if (::lstat(r.c_str(), &st) != 0) {
    out.Err = PathError("lstat", r, errno);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.Names.push_back(path::Base(r));
    return out;
  }
  out.Err = Walk(r, out.Names);
  return out;
}

}  // namespace quorel::file
