#include "core/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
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

// Where the child reports a failure before exec: the step and errno.
enum Stage : int { kStageDup = 1, kStageDup2, kStageSetpgid, kStageSetgroups, kStageSetgid,
                   kStageSetuid, kStageChdir, kStageExec, kStagePrctl };

const char* StageName(int stage) {
  switch (stage) {
    case kStageDup: return "dup";
    case kStageDup2: return "dup2";
    case kStageSetpgid: return "setpgid";
    case kStageSetgroups: return "setgroups";
    case kStageSetgid: return "setgid";
    case kStageSetuid: return "setuid";
    case kStageChdir: return "chdir";
    case kStagePrctl: return "prctl";
    default: return "exec";
  }
}

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
  const char* path = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir = nullptr;
  bool set_creds = false;
  bool own_group = true;
  int pdeath_signal = 0;
  pid_t parent = 0;          // the caller's pid, for the parent-death check
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<int> src;      // descriptors in the parent
  std::vector<int> dst;      // their numbers in the child
  std::vector<int> tmp;      // scratch, same size as src
  std::vector<int> keep;     // sorted child numbers >= 3 to keep
  int high = 3;              // above every target number
  int report = -1;           // write end of the failure pipe
  long max_fd = 1024;        // for the fallback of close_range
};

[[noreturn]] void ChildFail(int report, int stage) {
  int msg[2] = {stage, errno};
  ssize_t n;
  do {
    n = ::write(report, msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

void CloseFrom(int lo, int hi_incl, long max_fd) {
  if (lo > hi_incl) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi_incl), 0u) == 0) {
    return;
  }
  long hi = std::min<long>(hi_incl, max_fd);
  for (long fd = lo; fd <= hi; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ChildMain(ChildPlan& p) {
  // The failure pipe goes above every number that a target will take.
  int report = ::fcntl(p.report, F_DUPFD_CLOEXEC, p.high);
  if (report < 0) ::_exit(127);

  // Default signal handling and an empty mask for the program.
  struct sigaction dfl;
  ::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.own_group && ::setpgid(0, 0) != 0) ChildFail(report, kStageSetpgid);

  // Move every source above the targets first, so that placing one target
  // never overwrites a source that is still to be placed.
  for (size_t i = 0; i < p.src.size(); ++i) {
    p.tmp[i] = ::fcntl(p.src[i], F_DUPFD_CLOEXEC, p.high);
    if (p.tmp[i] < 0) ChildFail(report, kStageDup);
  }
  for (size_t i = 0; i < p.src.size(); ++i) {
    if (::dup2(p.tmp[i], p.dst[i]) < 0) ChildFail(report, kStageDup2);
  }
  // Close everything from 3 up except the handed-over numbers and the
  // failure pipe (close-on-exec, above all of them).
  int lo = 3;
  for (int k : p.keep) {
    CloseFrom(lo, k - 1, p.max_fd);
    lo = k + 1;
  }
  CloseFrom(lo, report - 1, p.max_fd);
  CloseFrom(report + 1, INT_MAX, p.max_fd);

  if (p.set_creds) {
    // Raw system calls: they change only this (the only) thread.
    if (::syscall(SYS_setgroups, p.groups.size(), p.groups.data()) != 0) ChildFail(report, kStageSetgroups);
    if (::syscall(SYS_setgid, p.gid) != 0) ChildFail(report, kStageSetgid);
    if (::syscall(SYS_setuid, p.uid) != 0) ChildFail(report, kStageSetuid);
  }
  if (p.pdeath_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, p.pdeath_signal) != 0) ChildFail(report, kStagePrctl);
    // The parent may have ended before the signal was asked for.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.dir && ::chdir(p.dir) != 0) ChildFail(report, kStageChdir);
  ::execve(p.path, p.argv.data(), p.envp.data());
  ChildFail(report, kStageExec);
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
  bool reaped = false;
  Outcome outcome;

  ~Impl() {
    if (pid > 0 && !reaped) {
      ::kill(own_group ? -pid : pid, SIGKILL);
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    CloseFd(pidfd);
    CloseFd(in_fd);
    CloseFd(out_fd);
    CloseFd(err_fd);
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

  void Append(std::string& buf, const char* data, size_t n) {
    if (cap != 0 && buf.size() + n > cap) {
      outcome.truncated = true;
      n = buf.size() < cap ? cap - buf.size() : 0;
    }
    buf.append(data, n);
  }

  // Reads what is there; false on end of file or error.
  bool Drain(int fd, std::string& buf) {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        Append(buf, chunk, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof chunk) return true;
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
      }
      if (exited && now - exit_seen >= kDrainGrace) break;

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

  void Reap() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    {
      std::lock_guard<std::mutex> g(mu);
      reaped = true;
    }
    CloseFd(pidfd);
    if (r == pid && WIFEXITED(st)) {
      outcome.exit_code = WEXITSTATUS(st);
    } else if (r == pid && WIFSIGNALED(st)) {
      outcome.signal = WTERMSIG(st);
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
  return p.outcome;
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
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

Result<Process> Start(const Options& opts) {
  if (opts.args.empty()) return Fail(Error::New("exec: no command"));
  std::set<int> targets;
  for (const auto& m : opts.fds) {
    if (m.child < 3) return Fail(Errorf("exec: descriptor %d cannot be handed over (3 or more)", m.child));
    if (m.parent < 0 || ::fcntl(m.parent, F_GETFD) < 0) {
      return Fail(Errorf("exec: descriptor %d to hand over is not open", m.parent));
    }
    if (!targets.insert(m.child).second) return Fail(Errorf("exec: descriptor %d handed over twice", m.child));
  }
  for (const auto& a : opts.args) {
    if (a.find('\0') != std::string::npos) return Fail(Error::New("exec: argument holds a NUL byte"));
  }
  std::vector<std::string> env = DedupEnv(opts.env);
  for (const auto& e : env) {
    if (e.find('\0') != std::string::npos) return Fail(Error::New("exec: environment entry holds a NUL byte"));
  }
  auto path = LookPath(opts.args[0], env);
  if (!path) return Fail(path.error());

  ChildPlan plan;
  std::vector<std::string> args = opts.args;
  for (auto& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.path = path->c_str();
  if (!opts.dir.empty()) plan.dir = opts.dir.c_str();
  if (opts.credentials) {
    plan.set_creds = true;
    plan.uid = opts.credentials->uid;
    plan.gid = opts.credentials->gid;
    for (uint32_t g : opts.credentials->groups) plan.groups.push_back(g);
  }
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  } else {
    plan.max_fd = 1 << 20;
  }

  auto impl = std::make_unique<Process::Impl>();
  impl->output = opts.output;
  impl->own_group = opts.own_group;
  impl->cap = opts.max_output;
  impl->timeout = opts.timeout;
  impl->outcome.timeout = opts.timeout;

  // Descriptors of the parent that only the child uses; closed after fork.
  int devnull = -1, in_r = -1, out_w = -1, err_w = -1, rep_r = -1, rep_w = -1;
  auto close_child_side = [&] {
    CloseFd(devnull);
    CloseFd(in_r);
    CloseFd(out_w);
    CloseFd(err_w);
    CloseFd(rep_w);
  };
  auto fail = [&](std::string_view what, int e) {
    close_child_side();
    CloseFd(rep_r);
    return Fail(Errorf("exec: %s: %s", what, ErrnoText(e)));
  };

  bool need_null = opts.input == Input::Null || opts.output == Output::Discard;
  if (need_null) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return fail("open /dev/null", errno);
  }
  int pfd[2];
  if (opts.input == Input::Data) {
    if (::pipe2(pfd, O_CLOEXEC) != 0) return fail("pipe", errno);
    in_r = pfd[0];
    impl->in_fd = pfd[1];
    ::fcntl(impl->in_fd, F_SETFL, O_NONBLOCK);
    impl->stdin_data = opts.stdin_data;
  }
  if (opts.output == Output::Separate || opts.output == Output::Combined) {
    if (::pipe2(pfd, O_CLOEXEC) != 0) return fail("pipe", errno);
    impl->out_fd = pfd[0];
    out_w = pfd[1];
    ::fcntl(impl->out_fd, F_SETFL, O_NONBLOCK);
    if (opts.output == Output::Separate) {
      if (::pipe2(pfd, O_CLOEXEC) != 0) return fail("pipe", errno);
      impl->err_fd = pfd[0];
      err_w = pfd[1];
      ::fcntl(impl->err_fd, F_SETFL, O_NONBLOCK);
    }
  }
  if (::pipe2(pfd, O_CLOEXEC) != 0) return fail("pipe", errno);
  rep_r = pfd[0];
  rep_w = pfd[1];

  // Standard descriptors first, then the hand-over.
  switch (opts.input) {
    case Input::Null: plan.src.push_back(devnull); plan.dst.push_back(0); break;
    case Input::Data: plan.src.push_back(in_r); plan.dst.push_back(0); break;
    case Input::Inherit: break;
  }
  switch (opts.output) {
    case Output::Separate:
      plan.src.insert(plan.src.end(), {out_w, err_w});
      plan.dst.insert(plan.dst.end(), {1, 2});
      break;
    case Output::Combined:
      plan.src.insert(plan.src.end(), {out_w, out_w});
      plan.dst.insert(plan.dst.end(), {1, 2});
      break;
    case Output::Discard:
      plan.src.insert(plan.src.end(), {devnull, devnull});
      plan.dst.insert(plan.dst.end(), {1, 2});
      break;
    case Output::Inherit: break;
  }
  for (const auto& m : opts.fds) {
    plan.src.push_back(m.parent);
    plan.dst.push_back(m.child);
  }
  plan.tmp.assign(plan.src.size(), -1);
  plan.keep.assign(targets.begin(), targets.end());
  plan.high = 3;
  for (int t : targets) plan.high = std::max(plan.high, t + 1);
  plan.report = rep_w;
  plan.own_group = opts.own_group;
  plan.pdeath_signal = opts.parent_death_signal;
  plan.parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return fail("fork", errno);
  if (pid == 0) ChildMain(plan);

  impl->pid = pid;
  impl->start = Clock::now();
  // Also set from this side, so that a time-out right after the start
  // already finds the group.
  if (opts.own_group) ::setpgid(pid, pid);
  close_child_side();

  int msg[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = ::read(rep_r, reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  CloseFd(rep_r);
  if (got > 0) {
    // The child failed before running the program; impl's destructor reaps it.
    std::string what = msg[0] == kStageExec ? std::string() : std::string(StageName(msg[0])) + ": ";
    return Fail(Errorf("fork/exec %s: %s%s", *path, what, ErrnoText(msg[1])));
  }
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (impl->pidfd >= 0) ::fcntl(impl->pidfd, F_SETFD, FD_CLOEXEC);
  return Process(std::move(impl));
}

Result<Outcome> Run(const Options& opts) {
  auto p = Start(opts);
  if (!p) return Fail(p.error());
  return p->Wait();
}

}  // namespace quorel::proc
