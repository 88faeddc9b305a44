// Fuzz target: arbitrary bytes are read as the agent's configuration file.
// Reading may fail but must not crash, hang or leak. Reading the same
// bytes from a file, or after a leading comment line, or with one more
// line break at the end, gives the same outcome: the same error, or the
// same sections and items.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini/ini.h"

namespace {

using quorel::ini::Reader;

// Section names and keys worth asking both readers for: the bracketed
// words and the texts before "=" of the lines, as they stand.
std::vector<std::pair<std::string, std::string>> Probes(std::string_view in) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string section = "global";
  size_t pos = 0;
  while (pos <= in.size() && out.size() < 64) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) nl = in.size();
    std::string_view line = in.substr(pos, nl - pos);
    pos = nl + 1;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
      return s;
    };
    line = trim(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = std::string(trim(line.substr(1, line.size() - 2)));
      out.emplace_back(section, "");
    } else if (size_t eq = line.find('='); eq != std::string_view::npos) {
      out.emplace_back(section, std::string(trim(line.substr(0, eq))));
    }
  }
  return out;
}

std::string Outcome(const Reader& r, const quorel::Error& err,
                    const std::vector<std::pair<std::string, std::string>>& probes) {
  if (err) return "error: " + err.Text();
  std::string s;
  for (const auto& [section, key] : probes) {
    auto sec = r.Get(section);
    s += sec ? "S" + sec->Name + "\n" : "-\n";
    if (key.empty()) continue;
    auto item = r.GetItem(section, key);
    s += item ? "I" + item->Name + "=" + item->Value + "\n" : "-\n";
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("ini", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0) std::abort();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto probes = Probes(in);

  Reader a = quorel::ini::New();
  const std::string first = Outcome(a, a.Parse(in), probes);

  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, in.data(), in.size(), 0) != static_cast<ssize_t>(in.size())) {
    std::abort();
  }
  Reader b = quorel::ini::New();
  if (Outcome(b, b.Load(path), probes) != first) std::abort();

  Reader c = quorel::ini::New();
  if (Outcome(c, c.Parse("# generated\n" + std::string(in)), probes) != first) std::abort();

  Reader d = quorel::ini::New();
  if (Outcome(d, d.Parse(std::string(in) + "\n"), probes) != first) std::abort();
  return 0;
}
