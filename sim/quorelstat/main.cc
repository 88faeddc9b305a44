// quorelstat stand-in: prints the cache server's counters.
//
//   quorelstat [-j] [-1] [-n instance] [--fixture file] [--state-dir dir] [--faults file]
//
// The counters come from a fixture file, printed as it is, or are generated
// from the state directory of the running quoreld stand-in. Each of the
// three paths is taken from, in order: the flag, the environment
// (QUORELSTAT_SIM_FIXTURE, QUORELSTAT_SIM_STATE_DIR, QUORELSTAT_SIM_FAULTS),
// the file quorelstat-sim.conf beside this program (lines fixture=,
// state-dir=, faults=). The state directory is otherwise found in the
// process table (the quoreld started with "-n instance" and --state-dir);
// a fixture quorelstat.json and a fault script quorelstat.faults in the
// state directory are used when no other is named. See README.md.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/path.h"
#include "core/syserr.h"
#include "sim/quorelstat/stat.h"

using namespace quorel;
using namespace quorel::sim::quorelstat;

namespace {

constexpr const char* kUsage =
    "usage: quorelstat [-j] [-1] [-n instance] [--fixture file] [--state-dir dir] [--faults file]\n";

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

int Die(int status, const std::string& msg) {
  WriteAll(2, "quorelstat: " + msg + "\n");
  return status;
}

bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> ReadText(const std::string& p) {
  FILE* f = std::fopen(p.c_str(), "rbe");
  if (!f) return Fail(PathError("open", p, errno));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return Fail(PathError("read", p, EIO));
  return out;
}

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

struct Paths {
  std::string fixture, stateDir, faults;
};

// The settings of quorelstat-sim.conf beside the program, paths relative to
// its directory. A missing file sets nothing.
Result<Paths> ReadConf() {
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return Paths{};
  std::string dir = path::Dir(std::string_view(exe, static_cast<size_t>(len)));
  std::string conf = path::Join(dir, "quorelstat-sim.conf");
  if (!Exists(conf)) return Paths{};
  auto text = ReadText(conf);
  if (!text) return Fail(text.error());
  Paths p;
  std::string_view rest = *text;
  int lineNo = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++lineNo;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
      return s;
    };
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("%s: line %d: want key=value", conf, lineNo));
    std::string key(trim(line.substr(0, eq)));
    std::string v(trim(line.substr(eq + 1)));
    if (!v.empty() && !path::IsAbs(v)) v = path::Join(dir, v);
    if (key == "fixture") {
      p.fixture = v;
    } else if (key == "state-dir") {
      p.stateDir = v;
    } else if (key == "faults") {
      p.faults = v;
    } else {
      return Fail(Errorf("%s: line %d: unknown key %q", conf, lineNo, key));
    }
  }
  return p;
}

// Time since the cache server started: the stand-in writes admin_port when
// its port opens. Without it the counters count from a fixed point in time.
std::chrono::milliseconds Elapsed(const std::string& stateDir, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  system_clock::time_point start = sys_days{year{2024} / 1 / 1};
  struct stat st{};
  if (::stat(path::Join(stateDir, "admin_port").c_str(), &st) == 0)
    start = system_clock::time_point{duration_cast<system_clock::duration>(seconds{st.st_mtim.tv_sec} +
                                                                            nanoseconds{st.st_mtim.tv_nsec})};
  return now > start ? duration_cast<milliseconds>(now - start) : milliseconds{0};
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string instance;
  Paths flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-j") {
      json = true;
    } else if (a == "-1") {
      // one listing, as always
    } else if (a == "-h" || a == "--help") {
      WriteAll(1, kUsage);
      return 0;
    } else if (a == "-n" || a == "--fixture" || a == "--state-dir" || a == "--faults") {
      if (i + 1 >= argc) return Die(2, "missing value of " + a + "\n" + kUsage);
      std::string v = argv[++i];
      (a == "-n" ? instance : a == "--fixture" ? flags.fixture : a == "--state-dir" ? flags.stateDir : flags.faults) =
          v;
    } else {
      return Die(2, "unknown option " + a + "\n" + kUsage);
    }
  }

  auto conf = ReadConf();
  if (!conf) return Die(2, conf.error().Text());
  auto pick = [](const std::string& flag, const char* env, const std::string& conf) {
    if (!flag.empty()) return flag;
    std::string e = Env(env);
    return e.empty() ? conf : e;
  };
  std::string fixture = pick(flags.fixture, "QUORELSTAT_SIM_FIXTURE", conf->fixture);
  std::string faultsPath = pick(flags.faults, "QUORELSTAT_SIM_FAULTS", conf->faults);
  std::string stateDir = pick(flags.stateDir, "QUORELSTAT_SIM_STATE_DIR", conf->stateDir);
  bool explicitDir = !stateDir.empty();

  // The state directory is needed for generated counters, and is looked at
  // for a fixture or fault script when none is named.
  Error dirErr;
  if (stateDir.empty() && (fixture.empty() || faultsPath.empty())) {
    auto d = PickStateDir(ScanProcesses("/proc"), instance);
    if (d) {
      stateDir = *d;
    } else {
      dirErr = d.error();
    }
  }
  if (!stateDir.empty()) {
    if (fixture.empty() && Exists(path::Join(stateDir, "quorelstat.json"))) fixture = path::Join(stateDir, "quorelstat.json");
    if (faultsPath.empty() && Exists(path::Join(stateDir, "quorelstat.faults")))
      faultsPath = path::Join(stateDir, "quorelstat.faults");
  }

  std::vector<Fault> active;
  if (!faultsPath.empty()) {
    auto text = ReadText(faultsPath);
    if (!text) return Die(2, Sprintf("faults: %v", text.error()));
    auto faults = ParseFaults(*text);
    if (!faults) return Die(2, Sprintf("faults %s: %v", faultsPath, faults.error()));
    uint64_t run = 0;
    if (CountsRuns(*faults)) {
      auto r = NextRun(faultsPath + ".runs");
      if (!r) return Die(2, Sprintf("faults: %v", r.error()));
      run = *r;
    }
    active = ActiveFaults(*faults, run);
  }

  std::chrono::milliseconds delay{0};
  for (const auto& f : active) delay += f.delay;
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  const Fault* final = nullptr;  // the first fault that decides the output
  bool values = false;
  for (const auto& f : active) {
    if (f.action == Action::Value) values = true;
    if (!final && (f.action == Action::Fail || f.action == Action::Cut || f.action == Action::Text)) final = &f;
  }
  if (final && final->action == Action::Fail) {
    WriteAll(1, final->out);
    std::string msg = final->message;
    if (!msg.empty() && msg.back() != '\n') msg.push_back('\n');
    WriteAll(2, msg);
    return final->status;
  }
  if (final && final->action == Action::Text) {
    WriteAll(1, final->out);
    return final->status;
  }

  std::string out;
  if (!fixture.empty()) {
    if (values) return Die(2, "value faults apply to generated counters only, not to the fixture " + fixture);
    auto text = ReadText(fixture);
    if (!text) return Die(1, Sprintf("fixture: %v", text.error()));
    out = std::move(*text);
  } else {
    if (stateDir.empty()) return Die(1, dirErr.Text());
    auto st = ReadState(stateDir);
    if (!st) return Die(1, Sprintf("Could not read the quoreld state: %v", st.error()));
    if (explicitDir && !instance.empty() && !st->instance.empty() && st->instance != instance)
      return Die(1, Sprintf("Could not find instance %q: the quoreld of %s is %q", instance, stateDir, st->instance));
    AccountingKeys keys;
    for (const auto& p : st->programs) {
      if (p.label || p.file.empty()) continue;
      // A program file that went away since it was loaded adds no keys.
      if (auto t = ReadText(p.file)) ScanAccounting(*t, keys);
    }
    auto now = std::chrono::system_clock::now();
    auto counters = Generate(*st, keys, Elapsed(stateDir, now));
    for (const auto& f : active) {
      if (f.action != Action::Value) continue;
      for (auto& c : counters)
        if (GlobMatch(f.name, c.name)) c.value = f.json;
    }
    out = json ? RenderJSON(counters, now) : RenderText(counters);
  }

  if (final && final->action == Action::Cut) {
    size_t keep = final->bytes < 0 ? out.size() / 2 : std::min(out.size(), static_cast<size_t>(final->bytes));
    WriteAll(1, std::string_view(out).substr(0, keep));
    return final->status;
  }
  WriteAll(1, out);
  return 0;
}
