/*
 * Sizes a file and later reads its tail: a file missing at the first call counts as 0 bytes, so
 * the later read returns it whole.
 */
#include "tail.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorel::corehub {

std::string ReadFrom(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

}  // namespace quorel::corehub
