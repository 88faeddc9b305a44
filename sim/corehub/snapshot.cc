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

// Adds dir/rel and, for a directory, everything below it. The agent keeps
// working while the walk goes on, so an entry that is gone by the time it
// is looked at (a rewrite's temporary file renamed away) is left out, not
// taken for the end of the walk; any other failure is an entry of its own,
// so that it shows as a difference instead of hiding the rest.
void Walk(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(rel.empty() ? fs::path(dir) : fs::path(dir) / rel, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (path == "backup" || path == "cmds.cli" || HealthCheckFile(path)) continue;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec == std::errc::no_such_file_or_directory) continue;
    if (sec) {
      out[path] = "error " + sec.message();
      continue;
    }
    const auto mode = static_cast<unsigned>(st.permissions()) & 07777u;
    if (fs::is_regular_file(st)) {
      out[path] = Sprintf("file %o %s", static_cast<int64_t>(mode), Sha256Hex(ReadAll(it->path().string())));
    } else if (fs::is_directory(st)) {
      out[path] = Sprintf("dir %o", static_cast<int64_t>(mode));
      Walk(dir, path, out);
    } else if (fs::is_symlink(st)) {
      out[path] = "link " + fs::read_symlink(it->path(), sec).string();
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) out[rel.empty() ? "." : rel] = "error " + ec.message();
}

}  // namespace

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!dir.empty()) Walk(dir, "", out);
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
