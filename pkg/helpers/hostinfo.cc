#include "helpers/hostinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "core/format.h"
#include "file/file.h"

namespace quorel::helpers {

namespace {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  auto got = file::ReadFile(path);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Entry names of a directory, sorted; nothing when it cannot be read whole.
std::optional<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        ::closedir(d);
        return std::nullopt;
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Takes "host" or "host:port" apart as the manager's -a and -T values are:
// without ":" the whole value is the host; otherwise the first two of the
// ":"-separated parts are host and port.
void HostAndPort(std::string_view v, std::string& host, std::string& port) {
  size_t c = v.find(':');
  if (c == std::string_view::npos) {
    host = std::string(v);
    return;
  }
  host = std::string(v.substr(0, c));
  std::string_view rest = v.substr(c + 1);
  port = std::string(rest.substr(0, rest.find(':')));
}

// Reads the manager's options out of its NUL-separated command line. The
// NULs are dropped and the text is cut at every "-", so each option letter
// starts a piece and its value runs to the next "-" (a value that contains
// "-" is cut there).
void extractQuorelInfo(QuorelInfo& info, std::string_view cmdline) {
  std::string joined;
  joined.reserve(cmdline.size());
  for (char c : cmdline) {
    if (c != '\0') joined.push_back(c);
  }
  std::string_view rest = joined;
  for (;;) {
    size_t dash = rest.find('-');
    std::string_view piece = rest.substr(0, dash);
    if (!piece.empty()) {
      std::string_view value = piece.substr(1);
      switch (piece[0]) {
        case 'T': HostAndPort(value, info.AdminHost, info.AdminPort); break;
        case 'a': HostAndPort(value, info.ListenHost, info.ListenPort); break;
        case 'n': info.InstanceName = std::string(value); break;
        case 'S': info.SecretFile = std::string(value); break;
        default: break;
      }
    }
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
}

Result<std::vector<NetworkInfo>> getNetInfo() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Fail(Error::New(Sprintf("failed to list network interfaces: %s", std::strerror(errno))));
  }
  std::vector<NetworkInfo> out;
  auto entry = [&](std::string_view name) -> NetworkInfo* {
    for (auto& n : out) {
      if (n.Name == name) return &n;
    }
    out.push_back(NetworkInfo{std::string(name), "", ""});
    return &out.back();
  };
  // Links come first, in the system's order; their addresses follow. An
  // IPv4 address may carry an alias label ("eth0:1"), which belongs to the
  // interface named before the ":".
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string_view name = a->ifa_name;
    name = name.substr(0, name.find(':'));
    if (name == "lo") continue;
    NetworkInfo* n = entry(name);
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      n->IPv4 = detail::IPText({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::span<const uint8_t> ip(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16);
      bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                    ip[10] == 0xff && ip[11] == 0xff;
      (mapped ? n->IPv4 : n->IPv6) = detail::IPText(ip);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

namespace detail {

std::string IPText(std::span<const uint8_t> ip) {
  if (ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
      ip[10] == 0xff && ip[11] == 0xff) {
    ip = ip.subspan(12);
  }
  if (ip.size() == 4) return Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  if (ip.size() != 16) return "?";
  std::array<unsigned, 8> g{};
  for (size_t i = 0; i < 8; ++i) g[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
  // The longest run of two or more zero groups becomes "::" (the first of
  // equal runs).
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", g[i]);
  }
  return out;
}

}  // namespace detail

QuorelInfo GetQuorelInfo() { return GetQuorelInfoAt(""); }

QuorelInfo GetQuorelInfoAt(std::string_view root) {
  QuorelInfo info;
  const std::string r(root);
  auto names = ReadDirNames(r + "/proc");
  if (!names) return info;
  for (const std::string& name : *names) {
    auto comm = ReadWholeFile(r + Sprintf("/proc/%s/comm", name));
    if (!comm || comm->find("quoreld") == std::string::npos) continue;
    auto cmdline = ReadWholeFile(r + Sprintf("/proc/%s/cmdline", name));
    if (!cmdline) continue;
    extractQuorelInfo(info, *cmdline);
  }
  return info;
}

HostInfo GetHostInfo() {
  HostInfo h;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    h.err = Error::New(Sprintf("failed to read the host name: %s", std::strerror(errno)));
    return h;
  }
  h.Hostname = buf;
  auto nets = getNetInfo();
  if (!nets) {
    h.err = nets.error();
    return h;
  }
  h.Interfaces = std::move(*nets);
  return h;
}

}  // namespace quorel::helpers
