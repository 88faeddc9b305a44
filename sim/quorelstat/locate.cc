// Finding the state directory of a running quoreld stand-in through the
// process table: its command line names the directory (--state-dir) and the
// instance (-n); a relative directory is taken from the process's working
// directory.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "core/format.h"
#include "core/path.h"
#include "sim/quorelstat/stat.h"

namespace quorel::sim::quorelstat {

namespace {

// Gives an empty string when the file cannot be opened, so a process that ended during the scan
// looks like one without arguments and is passed over.
std::string ReadSmall(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Reading goes on to end of file because files under /proc do not report a useful size. Once
    // more than 1 MiB is held the loop stops, which bounds the memory used.
    if (n <= 0 || out.size() > (size_t{1} << 20)) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Each NUL ends one entry, so empty arguments in the middle are kept and the closing NUL adds
// none: "a\0\0b\0" gives "a", "" and "b".
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t z = s.find('\0', start);
    if (z == std::string::npos) z = s.size();
    out.push_back(s.substr(start, z - start));
    start = z + 1;
  }
  return out;
}

}  // namespace

std::vector<Found> ScanProcesses(const std::string& procRoot) {
  std::vector<Found> out;
  DIR* d = ::opendir(procRoot.c_str());
  if (!d) return out;
  pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Process directories are the all-digit names; this check also keeps std::stol from throwing
    // on names such as "self".
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(std::string(n)));
    if (pid == self) continue;
    std::string base = path::Join(procRoot, n);
    auto args = SplitNul(ReadSmall(path::Join(base, "cmdline")));
    // Kernel threads have an empty command line. Comparing the base name lets the program be
    // started by any path.
    if (args.empty() || path::Base(args[0]) != "quoreld") continue;
    Found f;
    f.pid = pid;
    // The bound leaves room for a value after each flag, so a flag in last place is ignored. When
    // an option is repeated, the last one wins.
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == "--state-dir") {
        f.stateDir = args[++i];
      } else if (args[i] == "-n") {
        f.instance = args[++i];
      } else if (args[i] == "-T" || args[i] == "-S" || args[i] == "-a" || args[i] == "-I" || args[i] == "-p" ||
                 args[i] == "--faults" || args[i] == "--version") {
        // An option that takes a value has to be listed here, or a value such as "-n" would be
        // read as a flag.
        ++i;  // the value of another option, never a flag of its own
      }
    }
    if (f.stateDir.empty()) continue;
    if (!path::IsAbs(f.stateDir)) {
      char cwd[PATH_MAX];
      std::string link = path::Join(base, "cwd");
      // readlink adds no closing NUL, so the returned length marks the end of the path.
      ssize_t len = ::readlink(link.c_str(), cwd, sizeof cwd - 1);
      // Without the working directory a relative path means nothing, so the process is left out.
      if (len <= 0) continue;
      f.stateDir = path::Join(std::string_view(cwd, static_cast<size_t>(len)), f.stateDir);
    }
    out.push_back(std::move(f));
  }
  ::closedir(d);
  // readdir promises no order; sorting by pid keeps the lists in error messages steady.
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.pid < b.pid; });
  return out;
}

// An exact name match comes first; an empty instance matches processes started without -n. If that
// finds none and no name was asked for, a sole running process is taken whatever its name. A name
// that was asked for never falls back this way.
Result<std::string> PickStateDir(const std::vector<Found>& found, const std::string& instance) {
  std::vector<const Found*> match;
  for (const auto& f : found)
    if (f.instance == instance) match.push_back(&f);
  if (match.empty() && instance.empty() && found.size() == 1) match.push_back(&found[0]);
  if (match.size() == 1) return match[0]->stateDir;
  std::string seen;
  // Each item starts with a blank, so the list can directly follow "(found".
  for (const auto& f : found) seen += Sprintf("%s pid %d -n %q", seen.empty() ? "" : ",", f.pid, f.instance);
  if (match.empty()) {
    if (instance.empty() && found.size() > 1)
      return Fail(Errorf("Several running quoreld instances, name one with -n (found%s)", seen));
    if (instance.empty()) return Fail(Error::New("Could not find a running quoreld with a state directory"));
    return Fail(Errorf("Could not find a running quoreld instance %q with a state directory%s", instance,
                       seen.empty() ? std::string() : " (found" + seen + ")"));
  }
  // Several processes of one name: fine when they share the directory.
  bool same = std::all_of(match.begin(), match.end(), [&](const Found* f) { return f->stateDir == match[0]->stateDir; });
  if (same) return match[0]->stateDir;
  return Fail(Errorf("Several running quoreld instances %q (found%s)", instance, seen));
}

}  // namespace quorel::sim::quorelstat
