// The probe of the start test: a process of the agent's user that tries,
// as fast as it can, to open /proc/<pid>/mem and /proc/<pid>/environ of
// every new process that runs the program (but those whose parent is
// <starter>, the root parents), from the moment the process shows up,
// until SIGTERM. A descriptor it gets is judged at once: environ counts when
// the variables it reads through it are the agent's own, mem when the
// process it was opened on goes on to run the program (and not a tool that
// the program started, whose clone runs it for a moment before its exec).
// At the end it prints one line:
//
//   seen=<processes> covered=<seen before they settled> tries=<opens> opened=<what counted>
//
// A process counts as covered when the probe first saw it still holding
// root's user id or root's real group id: from then on it watched the
// whole start of that process. The count so far is also kept in the file
// <progress> (replaced whole at each change).
//
//   proc_spin <program> <starter> <progress>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void OnTerm(int) { stopping = 1; }

// The whole of a small /proc file, or empty.
std::string Slurp(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string ProcPath(long pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// The most recently assigned pid (the last field of /proc/loadavg).
long LastPid() {
  char buf[128];
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char* blank = std::strrchr(buf, ' ');
  return blank ? std::atol(blank + 1) : -1;
}

// The first argument of the process: its program.
std::string Program(long pid) {
  std::string c = Slurp(ProcPath(pid, "cmdline").c_str());
  return c.substr(0, c.find('\0'));
}

// The first figure (the real id) of a "Uid:" or "Gid:" line of the status.
long RealID(const std::string& status, const char* key) {
  const size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(key));
}

struct Target {
  long pid = 0;
  std::string mem, environ;  // the paths
};

// Whether the descriptor, opened on pid's mem (or environ), reaches the
// agent: the process goes on to run the program (its environment holds the
// agent's variables). What it reads is laid out during the exec, a moment
// after the open can succeed; a process that ended tells nothing.
bool ReachesTheAgent(long pid, bool mem, int fd, const std::string& program) {
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    if (mem) {
      text = Slurp(ProcPath(pid, "cmdline").c_str());
    } else {
      char buf[4096];
      for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
        text.append(buf, static_cast<size_t>(n));
      }
    }
    if (!text.empty()) {
      return mem ? text.substr(0, text.find('\0')) == program : text.find("QUOREL_CONTROLLER_") != std::string::npos;
    }
    if (::access(ProcPath(pid, "status").c_str(), F_OK) != 0) return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: proc_spin <program> <starter> <progress>\n");
    return 2;
  }
  const std::string program = argv[1];
  const long starter = std::atol(argv[2]);
  const std::string progress = argv[3], fresh = progress + ".new";
  struct sigaction sa = {};
  sa.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &sa, nullptr);

  std::vector<Target> targets;
  std::string reached;
  unsigned long seen = 0, covered = 0, tries = 0;
  long last = LastPid();
  while (!stopping) {
    const long now = LastPid();
    if (now < last) last = now;  // the pids wrapped around
    for (long pid = last + 1; pid <= now; ++pid) {
      if (Program(pid) != program) continue;
      const std::string status = Slurp(ProcPath(pid, "status").c_str());
      // A thread of a process shows under its own id too.
      if (RealID(status, "Tgid:") != pid || RealID(status, "PPid:") == starter) continue;
      ++seen;
      if (RealID(status, "Uid:") == 0 || RealID(status, "Gid:") == 0) {
        ++covered;
        const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          const std::string n = std::to_string(covered) + "\n";
          const bool written = ::write(fd, n.data(), n.size()) == static_cast<ssize_t>(n.size());
          ::close(fd);
          if (written) ::rename(fresh.c_str(), progress.c_str());
        }
      }
      targets.push_back({pid, ProcPath(pid, "mem"), ProcPath(pid, "environ")});
    }
    last = now;
    // A few rounds over the targets between two looks for new processes.
    for (int round = 0; round < 8 && !targets.empty(); ++round) {
      for (size_t i = 0; i < targets.size();) {
        bool gone = false;
        for (bool mem : {true, false}) {
          ++tries;
          const int fd = ::open((mem ? targets[i].mem : targets[i].environ).c_str(), O_RDONLY | O_CLOEXEC);
          if (fd >= 0) {
            if (ReachesTheAgent(targets[i].pid, mem, fd, program)) {
              reached += (reached.empty() ? "" : ",") + std::string(mem ? "mem:" : "environ:") +
                         std::to_string(targets[i].pid);
            }
            ::close(fd);
            gone = true;  // one is enough to judge
          } else if (errno == ENOENT || errno == ESRCH) {
            gone = true;
          }
          if (gone) break;
        }
        if (gone) {
          targets[i] = targets.back();
          targets.pop_back();
        } else {
          ++i;
        }
      }
    }
  }

  std::printf("seen=%lu covered=%lu tries=%lu opened=%s\n", seen, covered, tries, reached.c_str());
  return 0;
}
