// A group file as the controller sends it, for the test programs, benchmarks
// and fuzz targets that build deployment records: version 1 of file id, its
// bytes packed as on the wire and their digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ds/deploy.h"
#include "file/file.h"
#include "zip/zip.h"

namespace quorel::agent::deploy::testing {

inline ds::FileVersion PackedFile(std::string name, std::string dir, std::string_view bytes, int64_t id) {
  ds::FileVersion f;
  f.FileID = id;
  f.Version = 1;
  f.Name = std::move(name);
  f.Dir = std::move(dir);
  f.Source = zip::Pack(bytes);
  f.SHA = file::SHABuf(bytes);
  return f;
}

}  // namespace quorel::agent::deploy::testing
