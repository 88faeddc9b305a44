#include "core/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>

#include "core/format.h"
#include "core/syserr.h"

extern char** environ;

namespace quorel::proc {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the child ended while a descendant
// keeps the pipes open.
constexpr auto kDrainGrace = std::chrono::seconds(1);
// Output buffers grow by doubling from this much room; output past the cap
// is read through a scratch buffer of the pipe's default capacity.
constexpr size_t kMinRoom = 4096;
constexpr size_t kSinkSize = 65536;

#ifdef QUOREL_GROUP_GUARD
// The group guard (guard/guard.c), built free-standing beside this file.
constexpr unsigned char kGuardProgram[] = {
#include "quorel_group_guard.inc"
};
#endif

// The group guard's descriptors, made once for the whole process: the
// program, sealed in memory, and the read end of the lifeline, a pipe whose
// write end this process keeps open, close-on-exec, for the rest of its
// life. Nothing is ever written to it.
struct GuardFds {
  int exe = -1;
  int life = -1;
};

struct GuardState {
  std::mutex mu;
  GuardFds fds;         // under mu
  int keep = -1;        // under mu: the lifeline's write end
  bool broken = false;  // under mu: the guard could not run here
};

GuardState& Guard() {
  static GuardState* g = new GuardState;  // never destroyed: children may run past exit
  return *g;
}

// The program as a sealed file in memory, opened for reading only (a file
// open for writing cannot be executed); -1 when that cannot be had.
int MakeGuardProgram() {
#ifdef QUOREL_GROUP_GUARD
  constexpr unsigned kMfdExec = 0x0010U;  // MFD_EXEC: executable where the default is not (Linux 6.3)
  int fd = ::memfd_create("quorel-group-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("quorel-group-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < sizeof kGuardProgram) {
    const ssize_t n = ::write(fd, kGuardProgram + done, sizeof kGuardProgram - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  // Without /proc the writable descriptor is tried: kernels that refuse
  // it make the guard fail once, and children then go without one.
  const std::string self = Sprintf("/proc/self/fd/%d", fd);
  const int ro = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro < 0) return fd;
  ::close(fd);
  return ro;
#else
  return -1;
#endif
}

// The guard's descriptors; both -1 when children go without a guard.
GuardFds GuardForStart() {
  GuardState& g = Guard();
  std::lock_guard<std::mutex> l(g.mu);
  if (g.broken) return {};
  if (g.fds.exe < 0) g.fds.exe = MakeGuardProgram();
  if (g.fds.exe >= 0 && g.fds.life < 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      g.fds.life = p[0];
      g.keep = p[1];
    }
  }
  if (g.fds.exe < 0 || g.fds.life < 0) return {};
  return g.fds;
}

// A guard that failed for a reason other than a shortage of descriptors or
// memory would fail again: children go without one from now on.
void GuardFailed(int err) {
  if (err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN) return;
  GuardState& g = Guard();
  std::lock_guard<std::mutex> l(g.mu);
  g.broken = true;
}

void ReapPid(pid_t pid) {
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Guards that were killed and had not yet ended when their run was
// reaped: they are reaped by a later run instead of being waited for, so a
// run does not wait for the scheduler to let its guard die.
struct DyingGuards {
  std::mutex mu;
  std::vector<pid_t> pids;  // under mu: children of this process, not reaped
};

DyingGuards& Dying() {
  static DyingGuards* d = new DyingGuards;  // never destroyed, as Guard()
  return *d;
}

// Reaps the guard when it has ended, else leaves it for later; reaps what
// earlier runs left.
void ReapKilledGuard(pid_t guard) {
  DyingGuards& d = Dying();
  std::lock_guard<std::mutex> l(d.mu);
  if (guard > 0) d.pids.push_back(guard);
  std::erase_if(d.pids, [](pid_t pid) {
    int st;
    pid_t r;
    while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r != 0;
  });
}

}  // namespace

void WaitForKilledGuards() {
  DyingGuards& d = Dying();
  std::lock_guard<std::mutex> l(d.mu);
  for (pid_t pid : d.pids) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  d.pids.clear();
}

namespace {

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  std::string s = d ? d : Sprintf("signal %d", sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string_view EnvKey(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Later entries of a key win; the order of first appearance of the kept
// entries is the order of their last occurrence.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(EnvKey(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool IsExecutable(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Where the child failed before it ran the program.
enum Stage : int { kStageNone = 0, kStageSetpgid, kStageDup, kStageDup2, kStageSetgroups,
                   kStageSetgid, kStageSetuid, kStageDeathSignal, kStageChdir, kStageExec };

const char* StageName(int stage) {
  switch (stage) {
    case kStageSetpgid: return "setpgid";
    case kStageDup: return "dup";
    case kStageDup2: return "dup2";
    case kStageSetgroups: return "setgroups";
    case kStageSetgid: return "setgid";
    case kStageSetuid: return "setuid";
    case kStageDeathSignal: return "prctl";
    case kStageChdir: return "chdir";
    default: return "exec";
  }
}

// Everything the child needs, prepared by the parent. The child shares the
// parent's memory until it runs the program (the parent's thread waits for
// that meanwhile), so it reads the plan in place, writes only the mapping
// scratch and the failure fields, allocates nothing and makes
// async-signal-safe calls only.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  bool own_group = true;
  bool set_creds = false;
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t real_gid = 0;  // differs from gid only when asked for
  const gid_t* groups = nullptr;
  size_t ngroups = 0;
  int death_signal = 0;
  pid_t parent = 0;
  // Mapping i puts the descriptor cur[i] (a number in the parent) at dst[i].
  size_t nmap = 0;
  int* cur = nullptr;
  const int* dst = nullptr;
  bool* placed = nullptr;
  // Sorted numbers >= 3: the sources, and the targets.
  const int* sources = nullptr;
  size_t nsources = 0;
  const int* targets = nullptr;
  size_t ntargets = 0;
  long max_fd = 1024;  // for the fallback of close_range
  // The group guard: its program and the lifeline's read end (-1: none),
  // and the top of the stack it starts on.
  int guard_exe = -1;
  int guard_life = -1;
  char* guard_stack = nullptr;
  // Set by the child when it fails before the program runs.
  int stage = kStageNone;
  int err = 0;
  // Set by the child: the guard it started (a child of the parent's), and
  // by the guard when it could not run its program.
  pid_t guard_pid = 0;
  int guard_err = 0;
};

// The child runs on a stack of its own that no sanitizer knows about: its
// functions are left uninstrumented.
#define QUOREL_CHILD [[gnu::no_sanitize_address]]

QUOREL_CHILD [[noreturn]] void ChildFail(ChildPlan& p, int stage) {
  p.err = errno;
  p.stage = stage;
  ::_exit(127);
}

QUOREL_CHILD void CloseRange(int lo, int hi_incl, long max_fd) {
  if (lo > hi_incl) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi_incl), 0u) == 0) {
    return;
  }
  long hi = std::min<long>(hi_incl, max_fd);
  for (long fd = lo; fd <= hi; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up but the sorted numbers in keep.
QUOREL_CHILD void CloseAllBut(const int* keep, size_t n, long max_fd) {
  int lo = 3;
  for (size_t i = 0; i < n; ++i) {
    if (keep[i] < lo) continue;
    CloseRange(lo, keep[i] - 1, max_fd);
    lo = keep[i] + 1;
  }
  CloseRange(lo, INT_MAX, max_fd);
}

// Puts every source at its target. A target is taken only once no mapping
// still to be placed reads from it; when only such targets are left (the
// mappings form cycles), one source moves to a free number first.
QUOREL_CHILD void PlaceDescriptors(ChildPlan& p) {
  for (;;) {
    bool left = false;
    bool moved = false;
    for (size_t i = 0; i < p.nmap; ++i) {
      if (p.placed[i]) continue;
      left = true;
      const int t = p.dst[i];
      bool busy = false;
      if (p.cur[i] != t) {
        for (size_t j = 0; j < p.nmap && !busy; ++j) busy = j != i && !p.placed[j] && p.cur[j] == t;
      }
      if (busy) continue;
      if (p.cur[i] == t) {
        // Already in place: only the close-on-exec flag goes.
        if (::fcntl(t, F_SETFD, 0) != 0) ChildFail(p, kStageDup2);
      } else if (::dup2(p.cur[i], t) < 0) {
        ChildFail(p, kStageDup2);
      }
      p.placed[i] = true;
      moved = true;
    }
    if (!left) return;
    if (moved) continue;
    // Every target left holds a source still to be placed, so the lowest
    // free number is none of them.
    size_t i = 0;
    while (p.placed[i]) ++i;
    const int old = p.cur[i];
    const int fresh = ::fcntl(old, F_DUPFD_CLOEXEC, 0);
    if (fresh < 0) ChildFail(p, kStageDup);
    for (size_t j = 0; j < p.nmap; ++j) {
      if (!p.placed[j] && p.cur[j] == old) p.cur[j] = fresh;
    }
  }
}

// The guard's arguments and its empty environment.
char kGuardName[] = "quorel-group-guard";
char* const kGuardArgv[] = {kGuardName, nullptr};
char* const kGuardEnvp[] = {nullptr};

QUOREL_CHILD [[noreturn]] void GuardFail(ChildPlan& p) {
  p.guard_err = errno != 0 ? errno : EINVAL;
  ::_exit(127);
}

// Runs in the guard between clone and exec: descriptor 0 becomes the
// lifeline, everything else but the program closes, and the signals stay
// blocked as the child had them.
QUOREL_CHILD [[noreturn]] void GuardMain(ChildPlan& p) {
  int exe = p.guard_exe;
  if (exe < 3 && (exe = ::fcntl(exe, F_DUPFD_CLOEXEC, 3)) < 0) GuardFail(p);
  if (p.guard_life != 0) {
    if (::dup2(p.guard_life, 0) < 0) GuardFail(p);
  } else if (::fcntl(0, F_SETFD, 0) != 0) {
    GuardFail(p);
  }
  ::close(1);
  ::close(2);
  CloseAllBut(&exe, 1, p.max_fd);
  ::syscall(SYS_execveat, exe, "", kGuardArgv, kGuardEnvp, AT_EMPTY_PATH);
  GuardFail(p);
}

QUOREL_CHILD int GuardEntry(void* arg) { GuardMain(*static_cast<ChildPlan*>(arg)); }

// The kernel's signal set: 64 signals on the platforms this builds for.
constexpr size_t kKernelSigsetSize = 8;

// Runs in the child between clone and exec.
QUOREL_CHILD [[noreturn]] void ChildMain(ChildPlan& p) {
  // Handlers of the parent must not run here, in its memory: every caught
  // signal goes back to its default, and so does an ignored SIGPIPE, before
  // the mask that the parent set for the start is lifted for the program.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa = {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool handled = sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
    if (!handled && !(sig == SIGPIPE && sa.sa_handler == SIG_IGN)) continue;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }

  if (p.own_group && ::setpgid(0, 0) != 0) ChildFail(p, kStageSetpgid);
  // The guard joins the new group before the program can start anything
  // in it, as a child of the parent's (this child's children are the
  // program's own business), with this process's credentials, which can
  // always signal the group. Without one the child still runs.
  if (p.own_group && p.guard_exe >= 0) {
    const pid_t g = ::clone(GuardEntry, p.guard_stack, CLONE_VM | CLONE_VFORK | CLONE_PARENT, &p);
    if (g > 0) p.guard_pid = g;
  }

  // Only the sources stay open above 2 while they are placed, so that a
  // full descriptor table of the parent leaves room here; then only the
  // targets stay.
  CloseAllBut(p.sources, p.nsources, p.max_fd);
  PlaceDescriptors(p);
  CloseAllBut(p.targets, p.ntargets, p.max_fd);

  if (p.set_creds) {
    // Raw system calls: they change this process alone, not the threads of
    // the parent that glibc's wrappers would bring along.
    if (::syscall(SYS_setgroups, p.ngroups, p.groups) != 0) ChildFail(p, kStageSetgroups);
    if (::syscall(SYS_setresgid, p.real_gid, p.gid, p.gid) != 0) ChildFail(p, kStageSetgid);
    if (::syscall(SYS_setuid, p.uid) != 0) ChildFail(p, kStageSetuid);
  }
  if (p.death_signal != 0) {
    // After the credentials, whose change clears it.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, p.death_signal, 0, 0, 0) != 0) {
      ChildFail(p, kStageDeathSignal);
    }
    // The parent died before the signal was set: it will never come.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.dir && ::chdir(p.dir) != 0) ChildFail(p, kStageChdir);

  sigset_t none;
  ::sigemptyset(&none);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize);
  ::execve(p.path, p.argv, p.envp);
  ChildFail(p, kStageExec);
}

QUOREL_CHILD int ChildEntry(void* arg) { ChildMain(*static_cast<ChildPlan*>(arg)); }

// Room for the child's frames before exec.
constexpr size_t kChildStack = size_t{64} << 10;

// Starts the child in the parent's memory (no copy of its page tables, which
// for a large process costs far more than the program's own start) and
// returns once it runs the program or has failed; -1 with errno when it
// could not be made.
pid_t SpawnChild(ChildPlan& plan) {
  // The guard's stack below the child's.
  const size_t size = 2 * kChildStack;
  void* stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  plan.guard_stack = static_cast<char*>(stack) + kChildStack;
  // No signal reaches the child before it has reset the handlers.
  sigset_t all, old;
  ::sigfillset(&all);
  // The child changes its credentials while it still shares this process's
  // memory, and the kernel then sets the dumpability of that memory, this
  // process's own, to fs.suid_dumpable: undone once the child has run the
  // program, so that a caller that keeps its memory from other processes
  // of its user goes on doing so, and one that does not is not changed.
  const int dumpable = plan.set_creds ? ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) : -1;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetSize);
  pid_t pid = ::clone(ChildEntry, static_cast<char*>(stack) + size, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int saved = errno;
  if (dumpable >= 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != dumpable) {
    ::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetSize);
  ::munmap(stack, size);
  errno = saved;
  return pid;
}

// Writes without being killed by SIGPIPE when the reader is gone.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  ::sigemptyset(&pipe_set);
  ::sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  ::sigpending(&pending);
  bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

}  // namespace

struct Process::Impl {
  std::mutex mu;  // guards reaped against Kill from another thread
  pid_t pid = -1;
  bool own_group = true;  // the child leads its own process group
  // The guard in the child's group, a child of this process as well: it
  // is reaped after the child, once the group has been killed. 0: none.
  pid_t guard = 0;
  int pidfd = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string stdin_data;
  size_t stdin_off = 0;
  Output output = Output::Separate;
  size_t cap = 0;
  std::chrono::nanoseconds timeout{0};
  Clock::time_point start;
  bool waited = false;
  bool reaped = false;  // under mu
  // Set after a time-out and when a descendant still held the output as
  // reading stopped. The group is killed before the child is reaped in any
  // case; this tells why.
  bool kill_group_at_reap = false;
  Outcome outcome;

  ~Impl() {
    if (pid > 0 && !reaped) {
      ::kill(own_group ? -pid : pid, SIGKILL);
      ReapPid(pid);
    }
    ReapGuard();
    CloseFd(pidfd);
    CloseFd(in_fd);
    CloseFd(out_fd);
    CloseFd(err_fd);
  }

  // The guard's group is gone by now, or going; it never outlives its
  // child's run.
  void ReapGuard() {
    if (guard <= 0) return;
    ::kill(guard, SIGKILL);
    ReapKilledGuard(guard);
    guard = 0;
  }

  void KillGroup() {
    std::lock_guard<std::mutex> g(mu);
    // While the leader is not reaped its id cannot name another process
    // or group.
    if (!reaped) ::kill(own_group ? -pid : pid, SIGKILL);
  }

  bool Exited() {
    siginfo_t si;
    ::memset(&si, 0, sizeof si);
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return si.si_pid == pid;
  }

  // Reads what is there straight into the end of buf; false on end of
  // file or error. The buffer doubles when it is full (a child that writes
  // megabytes costs a few allocations, not one per pipe's worth); past the
  // cap, what comes is read into a scratch buffer and dropped.
  bool Drain(int fd, std::string& buf) {
    for (;;) {
      const size_t have = buf.size();
      const bool full = cap != 0 && have >= cap;
      size_t room = 0;
      if (!full) {
        if (buf.capacity() - have < kMinRoom) {
          size_t grown = std::max(have + kMinRoom, 2 * buf.capacity());
          if (cap != 0) grown = std::min(grown, cap);
          buf.reserve(grown);
        }
        room = buf.capacity() - have;
        if (cap != 0) room = std::min(room, cap - have);
      }
      ssize_t n;
      if (full) {
        char sink[kSinkSize];
        n = ::read(fd, sink, sizeof sink);
        room = sizeof sink;
        if (n > 0) outcome.truncated = true;
      } else {
        buf.resize_and_overwrite(have + room, [&](char* p, size_t) {
          n = ::read(fd, p + have, room);
          return have + static_cast<size_t>(n > 0 ? n : 0);
        });
      }
      if (n > 0) {
        if (static_cast<size_t>(n) < room) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  void Loop() {
    const bool limited = timeout.count() > 0;
    const Clock::time_point deadline = start + timeout;
    bool exited = false;
    bool killed = false;
    Clock::time_point exit_seen{};
    if (stdin_data.empty()) CloseFd(in_fd);
    for (;;) {
      if (!exited && pidfd < 0) exited = Exited();
      if (exited && exit_seen == Clock::time_point{}) exit_seen = Clock::now();
      bool pipes_open = in_fd >= 0 || out_fd >= 0 || err_fd >= 0;
      if (exited && !pipes_open) break;
      Clock::time_point now = Clock::now();
      if (limited && !killed && now >= deadline) {
        if (!exited) outcome.timed_out = true;
        KillGroup();
        killed = true;
        kill_group_at_reap = true;
      }
      if (exited && now - exit_seen >= kDrainGrace) {
        kill_group_at_reap = true;
        break;
      }

      struct pollfd pfd[4];
      int n = 0;
      int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
      if (in_fd >= 0) {
        i_in = n;
        pfd[n++] = {in_fd, POLLOUT, 0};
      }
      if (out_fd >= 0) {
        i_out = n;
        pfd[n++] = {out_fd, POLLIN, 0};
      }
      if (err_fd >= 0) {
        i_err = n;
        pfd[n++] = {err_fd, POLLIN, 0};
      }
      if (pidfd >= 0 && !exited) {
        i_pid = n;
        pfd[n++] = {pidfd, POLLIN, 0};
      }
      // Wake up for the deadline, the end of the grace period, or (without
      // a process descriptor) to look at the child again.
      long wait_ms = -1;
      auto bound = [&](Clock::time_point t) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
        if (ms < 0) ms = 0;
        if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
      };
      if (limited && !killed) bound(deadline);
      if (exited) bound(exit_seen + kDrainGrace);
      if (!exited && pidfd < 0) bound(now + std::chrono::milliseconds(10));
      if (wait_ms > INT_MAX) wait_ms = INT_MAX;
      int r = ::poll(pfd, static_cast<nfds_t>(n), static_cast<int>(wait_ms));
      if (r < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with valid descriptors; give up reading
      }
      if (i_pid >= 0 && (pfd[i_pid].revents & (POLLIN | POLLHUP | POLLERR))) exited = true;
      if (i_out >= 0 && pfd[i_out].revents) {
        if (!Drain(out_fd, outcome.out)) CloseFd(out_fd);
      }
      if (i_err >= 0 && pfd[i_err].revents) {
        if (!Drain(err_fd, output == Output::Combined ? outcome.out : outcome.err)) CloseFd(err_fd);
      }
      if (i_in >= 0 && pfd[i_in].revents) {
        if (pfd[i_in].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          CloseFd(in_fd);
        } else {
          size_t left = stdin_data.size() - stdin_off;
          ssize_t w = WriteNoSigpipe(in_fd, stdin_data.data() + stdin_off, std::min<size_t>(left, 65536));
          if (w > 0) {
            stdin_off += static_cast<size_t>(w);
            if (stdin_off == stdin_data.size()) CloseFd(in_fd);
          } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            CloseFd(in_fd);  // the child stopped reading
          }
        }
      }
    }
    CloseFd(in_fd);
    CloseFd(out_fd);
    CloseFd(err_fd);
  }

  // Waits for the child without reaping it, kills what is left of its
  // group (a descendant of a helper never outlives its run), reaps it and
  // then the guard. The leader's id names it, and its group,
  // until it is reaped, so reaped is set under the lock before that: Kill
  // can never reach a process or group that took the id over.
  void Reap() {
    siginfo_t si;
    ::memset(&si, 0, sizeof si);
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    {
      std::lock_guard<std::mutex> g(mu);
      if (r == 0 && own_group) ::kill(-pid, SIGKILL);
      reaped = true;
    }
    if (r == 0) {
      siginfo_t done;
      while (::waitid(P_PID, static_cast<id_t>(pid), &done, WEXITED) < 0 && errno == EINTR) {
      }
    }
    ReapGuard();
    CloseFd(pidfd);
    if (r == 0 && si.si_pid == pid) {
      if (si.si_code == CLD_EXITED) {
        outcome.exit_code = si.si_status;
      } else if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED) {
        outcome.signal = si.si_status;
      }
    }
    // A child that ended by itself just before the deadline did not time out.
    if (outcome.timed_out && !(outcome.signal == SIGKILL)) outcome.timed_out = false;
  }
};

Error Outcome::Err() const {
  if (timed_out) return Errorf("timed out after %v", timeout);
  if (exit_code == 0) return Error();
  if (exit_code > 0) return Errorf("exit status %d", exit_code);
  if (signal != 0) return Errorf("signal: %s", SignalText(signal));
  return Error::New("process state unknown");
}

Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::Pid() const { return impl_ ? impl_->pid : -1; }

void Process::Kill() {
  if (impl_) impl_->KillGroup();
}

Outcome Process::Wait() {
  if (!impl_) return Outcome{};
  Impl& p = *impl_;
  if (!p.waited) {
    p.waited = true;
    p.Loop();
    p.Reap();
  }
  // The output is handed over, not copied: it can be megabytes.
  return std::move(p.outcome);
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> HelperEnviron(std::string_view ownPrefix) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!EnvKey(*e).starts_with(ownPrefix)) env.emplace_back(*e);
  }
  return env;
}

Result<std::string> LookPath(std::string_view file, const std::vector<std::string>& env) {
  if (file.empty()) return Fail(Error::New("exec: no command"));
  if (file.find('/') != std::string_view::npos) return std::string(file);
  std::string_view path_value = "/usr/bin:/bin";
  for (const auto& e : env) {
    if (EnvKey(e) == "PATH") path_value = std::string_view(e).substr(5);
  }
  size_t pos = 0;
  while (pos <= path_value.size()) {
    size_t colon = path_value.find(':', pos);
    if (colon == std::string_view::npos) colon = path_value.size();
    std::string_view dir = path_value.substr(pos, colon - pos);
    pos = colon + 1;
    // Relative entries (an empty one means ".") would make the program
    // depend on the working directory: skipped.
    if (dir.empty() || dir[0] != '/') continue;
    std::string cand = std::string(dir) + "/" + std::string(file);
    if (IsExecutable(cand)) return cand;
  }
  return Fail(Errorf("exec: %q: executable file not found in $PATH", file));
}

namespace {

Error ExecError(std::string_view what, int e) { return Errorf("exec: %s: %s", what, ErrnoText(e)); }

// A command, descriptors of 3 or more that are open and handed over once
// each, and arguments without a NUL byte. The descriptors handed over go
// into targets.
Error CheckCommand(const Options& opts, std::vector<int>& targets) {
  if (opts.args.empty()) return Error::New("exec: no command");
  for (const auto& m : opts.fds) {
    if (m.child < 3) return Errorf("exec: descriptor %d cannot be handed over (3 or more)", m.child);
    if (m.parent < 0 || ::fcntl(m.parent, F_GETFD) < 0) {
      return Errorf("exec: descriptor %d to hand over is not open", m.parent);
    }
    if (std::find(targets.begin(), targets.end(), m.child) != targets.end()) {
      return Errorf("exec: descriptor %d handed over twice", m.child);
    }
    targets.push_back(m.child);
  }
  for (const auto& a : opts.args) {
    if (a.find('\0') != std::string::npos) return Error::New("exec: argument holds a NUL byte");
  }
  return Error();
}

Error CheckEnvironment(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.find('\0') != std::string::npos) return Error::New("exec: environment entry holds a NUL byte");
  }
  return Error();
}

// The highest descriptor the child may find open, once every target is
// known to lie below the limit of open files.
Result<long> DescriptorCeiling(const std::string& path, const std::vector<int>& targets) {
  long max_fd = 1 << 20;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
    for (int t : targets) {
      if (static_cast<rlim_t>(t) >= rl.rlim_cur) {
        return Fail(Errorf("fork/exec %s: descriptor %d is above the limit of open files (%d)", path,
                           t, static_cast<uint64_t>(rl.rlim_cur)));
      }
    }
  }
  return max_fd;
}

std::unique_ptr<Process::Impl> NewImpl(const Options& opts) {
  auto impl = std::make_unique<Process::Impl>();
  impl->output = opts.output;
  impl->own_group = opts.own_group;
  impl->cap = opts.max_output;
  if (opts.output_hint != 0 && (opts.output == Output::Separate || opts.output == Output::Combined)) {
    // The room the last read needs to see the end of the output, so that
    // output of the hinted size never makes the buffer grow.
    size_t room = opts.output_hint + std::min(kMinRoom, SIZE_MAX - opts.output_hint);
    if (opts.max_output != 0) room = std::min(room, opts.max_output);
    impl->outcome.out.reserve(room);
  }
  impl->timeout = opts.timeout;
  impl->outcome.timeout = opts.timeout;
  return impl;
}

// Descriptors of the parent that only the child uses; closed once it runs.
struct ChildSide {
  int devnull = -1, in_r = -1, out_w = -1, err_w = -1;

  void Close() {
    CloseFd(devnull);
    CloseFd(in_r);
    CloseFd(out_w);
    CloseFd(err_w);
  }
};

// /dev/null and the pipes the options ask for: the child's ends go into
// side, the parent's into impl.
Error OpenStandardFds(const Options& opts, Process::Impl& impl, ChildSide& side) {
  bool need_null = opts.input == Input::Null || opts.output == Output::Discard;
  if (need_null) {
    side.devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (side.devnull < 0) return ExecError("open /dev/null", errno);
  }
  int pfd[2];
  if (opts.input == Input::Data) {
    if (::pipe2(pfd, O_CLOEXEC) != 0) return ExecError("pipe", errno);
    side.in_r = pfd[0];
    impl.in_fd = pfd[1];
    ::fcntl(impl.in_fd, F_SETFL, O_NONBLOCK);
    impl.stdin_data = opts.stdin_data;
  }
  if (opts.output == Output::Separate || opts.output == Output::Combined) {
    if (::pipe2(pfd, O_CLOEXEC) != 0) return ExecError("pipe", errno);
    impl.out_fd = pfd[0];
    side.out_w = pfd[1];
    ::fcntl(impl.out_fd, F_SETFL, O_NONBLOCK);
    if (opts.output == Output::Separate) {
      if (::pipe2(pfd, O_CLOEXEC) != 0) return ExecError("pipe", errno);
      impl.err_fd = pfd[0];
      side.err_w = pfd[1];
      ::fcntl(impl.err_fd, F_SETFL, O_NONBLOCK);
    }
  }
  return Error();
}

// Where the child puts each descriptor (cur[i] at dst[i]), and the sorted
// sources and targets the child's placing reads.
struct FdLayout {
  std::vector<int> cur, dst, sources, targets;
  std::unique_ptr<bool[]> placed;
};

// Standard descriptors first, then the hand-over.
FdLayout LayOutFds(const Options& opts, const ChildSide& side, std::vector<int> targets) {
  FdLayout l;
  std::vector<int>& cur = l.cur;
  std::vector<int>& dst = l.dst;
  switch (opts.input) {
    case Input::Null: cur.push_back(side.devnull); dst.push_back(0); break;
    case Input::Data: cur.push_back(side.in_r); dst.push_back(0); break;
    case Input::Inherit: break;
  }
  switch (opts.output) {
    case Output::Separate:
      cur.insert(cur.end(), {side.out_w, side.err_w});
      dst.insert(dst.end(), {1, 2});
      break;
    case Output::Combined:
      cur.insert(cur.end(), {side.out_w, side.out_w});
      dst.insert(dst.end(), {1, 2});
      break;
    case Output::Discard:
      cur.insert(cur.end(), {side.devnull, side.devnull});
      dst.insert(dst.end(), {1, 2});
      break;
    case Output::Inherit: break;
  }
  for (const auto& m : opts.fds) {
    cur.push_back(m.parent);
    dst.push_back(m.child);
  }
  std::vector<int>& sources = l.sources;
  sources = cur;
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  l.targets = std::move(targets);
  std::sort(l.targets.begin(), l.targets.end());
  l.placed.reset(new bool[cur.size() + 1]());
  return l;
}

// The vectors the child reads: its groups, and the argument and
// environment vectors of execve (pointing into opts.args and env).
struct ExecVectors {
  std::vector<gid_t> groups;
  std::vector<char*> argv, envp;
};

ExecVectors MakeExecVectors(const Options& opts, std::vector<std::string>& env) {
  ExecVectors x;
  if (opts.credentials) x.groups.assign(opts.credentials->groups.begin(), opts.credentials->groups.end());
  x.argv.reserve(opts.args.size() + 1);
  for (const auto& a : opts.args) x.argv.push_back(const_cast<char*>(a.c_str()));
  x.argv.push_back(nullptr);
  x.envp.reserve(env.size() + 1);
  for (auto& e : env) x.envp.push_back(e.data());
  x.envp.push_back(nullptr);
  return x;
}

// The plan points into path, x and l, which must outlive the spawn.
ChildPlan PlanChild(const Options& opts, const std::string& path, ExecVectors& x, FdLayout& l, long max_fd) {
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = x.argv.data();
  plan.envp = x.envp.data();
  if (!opts.dir.empty()) plan.dir = opts.dir.c_str();
  plan.own_group = opts.own_group;
  if (opts.credentials) {
    plan.set_creds = true;
    plan.uid = opts.credentials->uid;
    plan.gid = opts.credentials->gid;
    plan.real_gid = opts.credentials->real_gid.value_or(opts.credentials->gid);
    plan.groups = x.groups.data();
    plan.ngroups = x.groups.size();
  }
  plan.death_signal = opts.parent_death_signal;
  plan.parent = ::getpid();
  plan.nmap = l.cur.size();
  plan.cur = l.cur.data();
  plan.dst = l.dst.data();
  plan.placed = l.placed.get();
  plan.sources = l.sources.data();
  plan.nsources = l.sources.size();
  plan.targets = l.targets.data();
  plan.ntargets = l.targets.size();
  plan.max_fd = max_fd;
  if (opts.own_group) {
    const GuardFds g = GuardForStart();
    plan.guard_exe = g.exe;
    plan.guard_life = g.life;
  }
  return plan;
}

// The guard the child started, or 0 when it did not run: the child then
// goes without one.
pid_t StartedGuard(ChildPlan& plan) {
  if (plan.guard_pid > 0 && plan.guard_err != 0) {
    ReapPid(plan.guard_pid);
    plan.guard_pid = 0;
    GuardFailed(plan.guard_err);
  }
  return plan.guard_pid;
}

// The child has ended without running the program: it and its guard are
// reaped.
Error NotRun(Process::Impl& impl, pid_t pid, const ChildPlan& plan, const std::string& path) {
  impl.ReapGuard();
  ReapPid(pid);
  if (plan.stage == kStageExec) return Errorf("fork/exec %s: %s", path, ErrnoText(plan.err));
  return Errorf("fork/exec %s: %s: %s", path, StageName(plan.stage), ErrnoText(plan.err));
}

}  // namespace

Result<Process> Start(const Options& opts) {
  std::vector<int> targets;
  if (Error err = CheckCommand(opts, targets)) return Fail(err);
  std::vector<std::string> env = DedupEnv(opts.env);
  if (Error err = CheckEnvironment(env)) return Fail(err);
  auto path = LookPath(opts.args[0], env);
  if (!path) return Fail(path.error());
  auto max_fd = DescriptorCeiling(*path, targets);
  if (!max_fd) return Fail(max_fd.error());

  auto impl = NewImpl(opts);
  ChildSide side;
  if (Error err = OpenStandardFds(opts, *impl, side)) {
    side.Close();
    return Fail(err);
  }
  FdLayout layout = LayOutFds(opts, side, std::move(targets));
  ExecVectors vectors = MakeExecVectors(opts, env);
  ChildPlan plan = PlanChild(opts, *path, vectors, layout, *max_fd);

  pid_t pid = SpawnChild(plan);
  if (pid < 0) {
    const int e = errno;
    side.Close();
    return Fail(ExecError("fork", e));
  }
  side.Close();
  impl->guard = StartedGuard(plan);
  if (plan.stage != kStageNone) return Fail(NotRun(*impl, pid, plan, *path));
  impl->pid = pid;
  impl->start = Clock::now();
  // Close-on-exec already; without one (an old kernel, no descriptor left)
  // the child is watched by polling.
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Process(std::move(impl));
}

Result<Outcome> Run(const Options& opts) {
  auto p = Start(opts);
  if (!p) return Fail(p.error());
  return p->Wait();
}

}  // namespace quorel::proc
