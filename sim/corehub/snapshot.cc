#include "snapshot.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "core/format.h"
#include "wire.h"

namespace quorel::corehub {

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The health-check file and the temporary file each rewrite of it goes
// through (".traffic_router_health.json.tmp-" and twelve hexadecimal
// digits), which the agent makes on its own every second.
bool HealthCheckFile(const std::string& rel) {
  static constexpr std::string_view kName = "traffic_router_health.json";
  if (rel == kName) return true;
  const std::string temp = "." + std::string(kName) + ".tmp-";
  if (!rel.starts_with(temp) || rel.size() != temp.size() + 12) return false;
  return rel.find_first_not_of("0123456789abcdef", temp.size()) == std::string::npos;
}

}  // namespace

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (dir.empty()) return out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    const std::string rel = fs::relative(it->path(), dir, ec).string();
    if (rel == "backup" || rel.starts_with("backup/") || rel == "cmds.cli" || HealthCheckFile(rel)) continue;
    const auto mode = static_cast<unsigned>(st.permissions()) & 07777u;
    if (fs::is_regular_file(st)) {
      out[rel] = Sprintf("file %o %s", static_cast<int64_t>(mode), Sha256Hex(ReadAll(it->path().string())));
    } else if (fs::is_directory(st)) {
      out[rel] = Sprintf("dir %o", static_cast<int64_t>(mode));
    } else if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(it->path(), ec).string();
    }
  }
  return out;
}

std::string Differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string d;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) d += " removed " + k + ";";
    else if (it->second != v) d += " changed " + k + ";";
  }
  for (const auto& [k, v] : b) {
    if (!a.count(k)) d += " added " + k + ";";
  }
  return d;
}

}  // namespace quorel::corehub
