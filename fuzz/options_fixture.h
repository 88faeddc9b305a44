// The option targets' shared pieces: a host that is always the same, and
// the settings of every option as one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/override.h"
#include "args/registry.h"
#include "helpers/hostinfo.h"

namespace quorel::fuzz {

// The options' sources for argv on a host named "fuzzhost" with an empty
// environment; output goes to out, cut to 64 KiB per write (nowhere when
// out is null), and exiting does nothing.
inline args::Env FuzzEnv(std::vector<std::string> argv, std::string* out = nullptr) {
  args::Env e;
  e.argv = std::move(argv);
  e.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  e.hostInfo = [] {
    helpers::HostInfo h;
    h.Hostname = "fuzzhost";
    return h;
  };
  e.quorelInfo = [] { return helpers::QuorelInfo{}; };
  e.hostname = []() -> Result<std::string> { return std::string("fuzzhost"); };
  e.out = [out](std::string_view s) {
    if (out) out->append(s.substr(0, 1 << 16));
  };
  e.err = e.out;
  e.exit = [](int) {};
  return e;
}

// Every option of a component with its settings, one line each: two texts
// are equal exactly when no option changed.
inline std::string FlagSettings(std::string_view component = "agent") {
  std::string s;
  for (const auto& [name, m] : args::GetFlagSettings(component)) {
    s += name;
    for (const auto& [k, v] : m) s += " " + k + "=" + v;
    s += "\n";
  }
  return s;
}

}  // namespace quorel::fuzz
