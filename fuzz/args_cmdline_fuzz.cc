// Fuzz target: arbitrary bytes are a command line (arguments split at NUL
// bytes; the first byte picks the component) parsed with an empty
// environment and no configuration file of the test's own. Parsing may
// fail but must not crash, hang or leak. Parsing the same line again into
// a fresh table gives the same outcome, and the settings reported after a
// successful parse read back as written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "args/args.h"
#include "args/override.h"
#include "ds/ds.h"
#include "fuzz/options_fixture.h"
#include "log/log.h"

namespace {

using namespace quorel;

constexpr std::string_view kComponents[] = {"agent", "api-gw", "router", "corehub", "ui-server"};

std::string Parse(std::string_view component, const std::vector<std::string>& argv) {
  args::Registry::ResetForTest("fuzzhost");
  std::string out;
  Error err = args::ParseFlags(component, fuzz::FuzzEnv(argv, &out));
  std::string outcome = err ? "error: " + err.Text() + "\n" : "ok\n";
  if (!err) outcome += fuzz::FlagSettings(component);
  return outcome + out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetLogLevel(log::kQuiet);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view component = kComponents[data[0] % std::size(kComponents)];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> argv{"/usr/bin/quorel-agent"};
  size_t pos = 0;
  while (pos <= in.size() && !in.empty()) {
    size_t end = in.find('\0', pos);
    if (end == std::string_view::npos) end = in.size();
    argv.emplace_back(in.substr(pos, end - pos));
    pos = end + 1;
  }
  // Paths a line could name: nothing of the machine's is read or written.
  // (a relative name without "/" is looked up in the working directory).
  bool config = false, slash = false;
  for (const std::string& a : argv) {
    config |= a.find("config") != std::string::npos;
    slash |= a.find('/') != std::string::npos && &a != &argv[0];
  }
  if (config && slash) return 0;

  const std::string first = Parse(component, argv);
  if (first.starts_with("ok\n")) {
    // From the second write on the text is stable: the first may escape
    // bytes of invalid UTF-8 that read back as U+FFFD.
    auto w1 = ds::ToJSON(args::GetCurrent(component));
    if (!w1) std::abort();
    std::vector<ds::Config> back, back2;
    if (ds::FromJSON(*w1, back)) std::abort();
    auto json = ds::ToJSON(back);
    if (!json || ds::FromJSON(*json, back2)) std::abort();
    auto again = ds::ToJSON(back2);
    if (!again || *again != *json) std::abort();
  }
  if (Parse(component, argv) != first) std::abort();
  return 0;
}
