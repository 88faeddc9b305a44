// Discovery on the host, used to suggest option values: the command line of
// a running cache-server manager (quoreld) and the network interfaces.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::helpers {

// What the command line of a running cache-server manager tells; every text
// is empty when no such process is found.
struct QuorelInfo {
  std::string SecretFile;    // "-S"
  std::string AdminHost;     // "-T" host
  std::string AdminPort;     // "-T" port
  std::string InstanceName;  // "-n"
  std::string ListenHost;    // "-a" host
  std::string ListenPort;    // "-a" port
};

// Scans /proc for processes whose name contains "quoreld" and reads their
// command lines, in entry-name order; a later process overwrites the fields
// it sets. Unreadable directories and files are skipped.
QuorelInfo GetQuorelInfo();
// The same under another root: the files read are root + "/proc/...".
QuorelInfo GetQuorelInfoAt(std::string_view root);

// One network interface with its last IPv4 and last IPv6 address (text form
// without prefix length; empty when it has none).
struct NetworkInfo {
  std::string Name;
  std::string IPv4;
  std::string IPv6;
};

struct HostInfo {
  std::string Hostname;
  std::vector<NetworkInfo> Interfaces;  // every interface but "lo", in system order
  Error err;                            // the host-name or interface lookup's error
};

// The host name and the network interfaces. On an error the result holds
// what was found before it.
HostInfo GetHostInfo();

namespace detail {
// Text form of a 4- or 16-byte IP address; a 16-byte IPv4-mapped address is
// written as IPv4. "?" for any other length.
std::string IPText(std::span<const uint8_t> ip);
}  // namespace detail

}  // namespace quorel::helpers
