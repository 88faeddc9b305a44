// Fuzz target: arbitrary bytes are the override file the controller's
// pushes leave in the agent's directory, loaded into a freshly parsed
// option table. Loading may fail but must not crash, hang or leak. A load
// that succeeds changes nothing when repeated, and the records it applied,
// stored again as the agent stores a push and loaded into another fresh
// table, give the same settings.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

class Discard : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

void FreshTable() {
  args::Registry::ResetForTest("fuzzhost");
  if (args::ParseFlags("agent", fuzz::FuzzEnv({"/usr/bin/quorel-agent"}))) std::abort();
}


struct Files;
Files* files = nullptr;

struct Files {
  int fd = ::memfd_create("override", MFD_CLOEXEC);
  std::string input = "/proc/self/fd/" + std::to_string(fd);
  std::string dir;
  std::string stored;
  Files() {
    char t[] = "/tmp/override_fuzz.XXXXXX";
    if (fd < 0 || !::mkdtemp(t)) std::abort();
    dir = t;
    stored = dir + "/override.json";
    files = this;
    std::atexit([] {
      ::unlink(files->stored.c_str());
      ::rmdir(files->dir.c_str());
    });
    // Hooks may raise the level; nothing reaches the terminal all the same.
    log::InitNewLogger(std::make_shared<Discard>(), log::kQuiet);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Files* f = new Files();
  if (::ftruncate(f->fd, 0) != 0 || ::pwrite(f->fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  FreshTable();
  auto [count, err] = args::LoadOverrideConfig("agent", f->input);
  if (err) return 0;
  const std::string after = fuzz::FlagSettings();
  auto [count2, err2] = args::LoadOverrideConfig("agent", f->input);
  if (err2 || count2 != count || fuzz::FlagSettings() != after) std::abort();

  // What loaded is what a push of the same records would store.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ds::List<ds::Config> records;
  if (ds::FromJSON(in, records) || !records || records->empty()) return 0;
  if (!args::SHAForFileConfig(f->input, "agent")) std::abort();
  // The load checked the records as a push does.
  if (args::WriteOverrideConfig("agent", f->stored, *records)) std::abort();
  FreshTable();
  auto [count3, err3] = args::LoadOverrideConfig("agent", f->stored);
  if (err3 || count3 != count || fuzz::FlagSettings() != after) std::abort();
  return 0;
}
