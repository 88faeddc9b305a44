#include "core/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace quorel::proc {
namespace {

// Seen by the stand-ins for the C library's wait and kill below: a test
// names a child, and may act at the moment it is reaped.
struct ReapWatch {
  std::atomic<pid_t> pid{0};
  std::atomic<bool> reaped{false};
  std::atomic<int> kills_after_reap{0};
  Process* kill_on_reap = nullptr;

  void Reaped(pid_t p) {
    if (p <= 0 || p != pid.load() || reaped.exchange(true)) return;
    if (kill_on_reap != nullptr) kill_on_reap->Kill();
  }
  void Killing(pid_t target) {
    pid_t w = pid.load();
    if (w != 0 && reaped.load() && (target == w || target == -w)) ++kills_after_reap;
  }
};
ReapWatch g_watch;

}  // namespace
}  // namespace quorel::proc

// The runner's calls of these land here first; each does the system call
// itself and tells the watch.
extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
  pid_t r = static_cast<pid_t>(::syscall(SYS_wait4, pid, status, options, nullptr));
  quorel::proc::g_watch.Reaped(r);
  return r;
}

extern "C" int waitid(idtype_t idtype, id_t id, siginfo_t* info, int options) {
  int r = static_cast<int>(::syscall(SYS_waitid, idtype, id, info, options, nullptr));
  if (r == 0 && (options & WNOWAIT) == 0) quorel::proc::g_watch.Reaped(info->si_pid);
  return r;
}

extern "C" int kill(pid_t pid, int sig) noexcept {
  quorel::proc::g_watch.Killing(pid);
  return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

namespace quorel::proc {
namespace {

// The test binary doubles as a helper child: with QUOREL_RUN_TEST_HELPER
// set it does one small job before the tests start and exits.
//   listfds  prints its open descriptors, one per line
//   inherit  runs a child that writes to the inherited stdout and stderr
//   orphan   starts "sleep" with a parent-death signal, writes its pid to
//            descriptor 3, closes it and waits
//   grandparent  runs a script that starts "sleep" in the background and
//            waits for it; the script writes the sleep's pid to descriptor
//            3, which this process hands over and closes; then it waits
[[maybe_unused]] const bool kHelperRan = [] {
  const char* h = ::getenv("QUOREL_RUN_TEST_HELPER");
  if (h == nullptr) return false;
  std::string mode = h;
  if (mode == "listfds") {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) ::_exit(3);
    int own = ::dirfd(d);
    std::string out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      out += e->d_name;
      out += '\n';
    }
    ::closedir(d);
    if (::write(1, out.data(), out.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  if (mode == "inherit") {
    Options o;
    o.args = {"/bin/sh", "-c", "echo to-out; echo to-err >&2"};
    o.env = {"PATH=/usr/bin:/bin"};
    o.output = Output::Inherit;
    auto r = proc::Run(o);
    ::_exit(r && r->Success() ? 0 : 5);
  }
  if (mode == "orphan") {
    Options o;
    o.args = {"/bin/sleep", "60"};
    o.parent_death_signal = SIGTERM;
    auto p = proc::Start(o);
    if (!p) ::_exit(6);
    std::string pid = std::to_string(p->Pid());
    if (::write(3, pid.data(), pid.size()) < 0) ::_exit(7);
    ::close(3);
    p->Wait();
    ::_exit(0);
  }
  if (mode == "grandparent") {
    Options o;
    o.args = {"/bin/sh", "-c", "sleep 1000 3>&- & echo $! >&3; exec 3>&-; wait"};
    o.env = {"PATH=/usr/bin:/bin"};
    o.fds = {{3, 3}};
    auto p = proc::Start(o);
    if (!p) ::_exit(6);
    ::close(3);
    p->Wait();
    ::_exit(0);
  }
  ::_exit(2);
}();

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Options Shell(const std::string& script) {
  Options o;
  o.args = {"/bin/sh", "-c", script};
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

Outcome MustRun(const Options& o) {
  auto r = proc::Run(o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : Outcome{};
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Run, ExitStatusAndSignal) {
  struct Case {
    std::string script;
    int code;
    int sig;
    std::string err;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    Outcome r = MustRun(Shell(c.script));
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_EQ(r.signal, c.sig) << c.script;
    EXPECT_EQ(r.Err().Text(), c.err) << c.script;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Run, OutputModes) {
  const std::string script = "echo a; echo b >&2; echo c; echo d >&2";
  Options o = Shell(script);
  Outcome sep = MustRun(o);
  EXPECT_EQ(sep.out, "a\nc\n");
  EXPECT_EQ(sep.err, "b\nd\n");

  o.output = Output::Combined;
  Outcome comb = MustRun(o);
  EXPECT_EQ(comb.out, "a\nb\nc\nd\n");
  EXPECT_EQ(comb.err, "");

  o.output = Output::Discard;
  Outcome disc = MustRun(o);
  EXPECT_EQ(disc.out, "");
  EXPECT_TRUE(disc.Success());

  // Inherit: a helper runs the child with its own stdout/stderr, which are
  // the pipes of this (outer) run.
  Options outer;
  outer.args = {SelfExe()};
  outer.env = {"QUOREL_RUN_TEST_HELPER=inherit"};
  Outcome inh = MustRun(outer);
  EXPECT_EQ(inh.exit_code, 0);
  EXPECT_EQ(inh.out, "to-out\n");
  EXPECT_EQ(inh.err, "to-err\n");
}

TEST(Run, LargeOutputOnBothStreamsAndCap) {
  // Both streams far beyond a pipe's buffer, written at the same time.
  Options o = Shell("head -c 3000000 /dev/zero >&2 & head -c 4000000 /dev/zero; wait");
  Outcome r = MustRun(o);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(r.err.size(), 3000000u);
  EXPECT_FALSE(r.truncated);

  o.max_output = 1000;
  r = MustRun(o);
  EXPECT_TRUE(r.Success());  // the rest was read and dropped, the child did not block
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_TRUE(r.truncated);

  // exactly the cap is not cut
  o = Shell("head -c 1000 /dev/zero");
  o.max_output = 1000;
  r = MustRun(o);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_FALSE(r.truncated);
}

TEST(Run, OutputHintNeverCutsNorPassesTheCap) {
  struct Case {
    size_t bytes, hint, cap;
    bool err;  // written to standard error, collected Combined
    size_t want;
    bool truncated;
  };
  const Case cases[] = {
      {300000, 100000, 0, false, 300000, false},        // more than hinted: read whole
      {300000, 100000, 0, true, 300000, false},         // the same through standard error
      {100000, 100000, 0, false, 100000, false},        // exactly the hint
      {1000, 100000, 0, false, 1000, false},            // less than hinted
      {300000, 1 << 20, 200000, false, 200000, true},   // a hint past the cap: the cap holds
      {200000, 200000, 200000, false, 200000, false},   // hint and cap both exactly the output
      {0, 100000, 0, false, 0, false},                  // no output at all
      {5000, SIZE_MAX, 10000, false, 5000, false},      // a hint no buffer could hold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, hint " << c.hint << ", cap " << c.cap);
    Options o = Shell("head -c " + std::to_string(c.bytes) + " /dev/zero" + (c.err ? " >&2" : ""));
    o.output = Output::Combined;
    o.output_hint = c.hint;
    o.max_output = c.cap;
    auto r = proc::Run(o);  // not copied: the buffer's capacity is checked
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Success());
    EXPECT_EQ(r->out.size(), c.want);
    EXPECT_EQ(r->truncated, c.truncated);
    if (c.cap != 0) {
      EXPECT_LE(r->out.capacity(), std::max<size_t>(c.cap, 15));
    }
  }
  // Output of the hinted size lands in the one buffer made for it.
  Options o = Shell("head -c 600000 /dev/zero");
  o.output_hint = 600000;
  auto r = proc::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 600000u);
  EXPECT_LT(r->out.capacity(), 700000u);
}

TEST(Run, StdinData) {
  std::string data(1 << 20, 'x');
  data += "end";
  Options o;
  o.args = {"cat"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.input = Input::Data;
  o.stdin_data = data;
  Outcome r = MustRun(o);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, data);

  // A child that never reads its input: no SIGPIPE, no hang.
  Options q = Shell("exit 4");
  q.input = Input::Data;
  q.stdin_data = data;
  r = MustRun(q);
  EXPECT_EQ(r.exit_code, 4);

  // Without data the child reads an empty /dev/null.
  Outcome n = MustRun(Shell("cat; echo done"));
  EXPECT_EQ(n.out, "done\n");
}

// Gone or a zombie; waits a little, as a killed process closes its
// descriptors just before it becomes a zombie.
bool ProcessGone(const std::string& pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream f("/proc/" + pid + "/stat");
    if (!f) return true;
    std::string line;
    std::getline(f, line);
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    ::usleep(10000);
  }
  return false;
}

TEST(Run, TimeoutKillsTheWholeGroup) {
  Options o = Shell("sleep 30 & echo $!; sleep 30");
  o.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  Outcome r = MustRun(o);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.Err().Text(), "timed out after 300ms");
  EXPECT_LT(took, 5s);
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  // The grandchild held the output pipe: Wait returned, so it is gone too.
  EXPECT_TRUE(ProcessGone(lines[0])) << lines[0];

  // A child that ends in time is not reported as timed out.
  Options quick = Shell("exit 0");
  quick.timeout = 5s;
  EXPECT_TRUE(MustRun(quick).Success());
}

// Puts the given files on fixed descriptors of this process for the test,
// and restores what sat there before.
class FixedFds {
 public:
  void Place(int fd, int at) {
    if (saved_.count(at) == 0) saved_[at] = ::fcntl(at, F_DUPFD_CLOEXEC, 100);
    ASSERT_EQ(::dup2(fd, at), at);
  }
  ~FixedFds() {
    for (auto [at, old] : saved_) {
      if (old >= 0) {
        ::dup2(old, at);
        ::close(old);
      } else {
        ::close(at);
      }
    }
  }

 private:
  std::map<int, int> saved_;
};

int OpenWith(const std::string& dir, const std::string& name, const std::string& content) {
  std::string p = dir + "/" + name;
  std::ofstream(p) << content;
  // Kept away from the low numbers that the test places files on.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 50);
  ::close(fd);
  return high;
}

TEST(Run, HandOverWhenSourcesSitOnTheTargets) {
  char tmpl[] = "/tmp/runtestXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  int a = OpenWith(dir, "a", "A");
  int b = OpenWith(dir, "b", "B");
  int c = OpenWith(dir, "c", "C");
  {
    FixedFds fixed;
    // Rotated: child 3 <- 5, 4 <- 3, 5 <- 4. Placing them one by one in
    // order would overwrite 3 before it is read.
    fixed.Place(a, 5);
    fixed.Place(b, 3);
    fixed.Place(c, 4);
    Options o = Shell("cat <&3; cat <&4; cat <&5; cat <&7");
    o.fds = {{3, 5}, {4, 3}, {5, 4}, {7, 5}};
    Outcome r = MustRun(o);
    EXPECT_TRUE(r.Success()) << r.err;
    EXPECT_EQ(r.out, "ABC");  // 7 shares the offset of 3, already at its end
  }
  ::close(a);
  ::close(b);
  ::close(c);
  std::filesystem::remove_all(dir);
}

TEST(Run, ChildSeesOnlyStandardAndHandedOverDescriptors) {
  // Left open without close-on-exec on purpose.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Options o;
  o.args = {SelfExe()};
  o.env = {"QUOREL_RUN_TEST_HELPER=listfds"};
  Outcome r = MustRun(o);
  EXPECT_EQ(r.out, "0\n1\n2\n");

  o.fds = {{9, given}};
  r = MustRun(o);
  EXPECT_EQ(r.out, "0\n1\n2\n9\n");
  ::close(leak);
  ::close(given);
}

TEST(Run, EnvironmentAndPathSearch) {
  Options o;
  o.args = {"env"};
  o.env = {"A=1", "B=2", "A=3"};  // no PATH: the default one finds env
  Outcome r = MustRun(o);
  EXPECT_EQ(r.out, "B=2\nA=3\n");

  char tmpl[] = "/tmp/runtestXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string tool = dir + "/mytool";
  std::ofstream(tool) << "#!/bin/sh\necho mytool \"$@\"\n";
  ::chmod(tool.c_str(), 0755);
  o.args = {"mytool", "x y"};
  o.env = {"PATH=/nonexistent:" + dir};
  r = MustRun(o);
  EXPECT_EQ(r.out, "mytool x y\n");

  o.env = {"PATH=/nonexistent"};
  auto missing = proc::Run(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"mytool\": executable file not found in $PATH");

  // A relative PATH entry is not searched.
  o.env = {"PATH=."};
  o.dir = dir;
  EXPECT_FALSE(proc::Run(o));
  std::filesystem::remove_all(dir);
}

// A helper's environment: the caller's without the entries whose name (not
// value) starts with the caller's own prefix.
TEST(Run, HelperEnvironLeavesOutTheCallersOwnVariables) {
  const char* const own[] = {"RUNTEST_OWN_TOKEN", "RUNTEST_OWN_"};
  const char* const others[] = {"XRUNTEST_OWN_A", "RUNTEST_OTHER"};
  for (const char* k : own) ::setenv(k, "secret", 1);
  ::setenv(others[0], "kept", 1);
  ::setenv(others[1], "RUNTEST_OWN_A=kept", 1);
  const std::vector<std::string> all = Environ();
  const std::vector<std::string> env = HelperEnviron("RUNTEST_OWN_");
  for (const char* k : own) ::unsetenv(k);
  for (const char* k : others) ::unsetenv(k);

  for (const std::string& e : env) EXPECT_FALSE(e.starts_with("RUNTEST_OWN_")) << e;
  EXPECT_EQ(env.size(), all.size() - 2);
  for (const char* e : {"XRUNTEST_OWN_A=kept", "RUNTEST_OTHER=RUNTEST_OWN_A=kept"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), std::string(e)), env.end()) << e;
  }
}

TEST(Run, WorkingDirectoryAndStartErrors) {
  Options o = Shell("pwd");
  o.dir = "/tmp";
  EXPECT_EQ(MustRun(o).out, "/tmp\n");

  o.dir = "/nonexistent-dir";
  auto r = proc::Run(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fork/exec /bin/sh: chdir: no such file or directory");

  Options bad;
  bad.args = {"/nonexistent/prog"};
  r = proc::Run(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");

  Options low = Shell("true");
  low.fds = {{1, 0}};
  EXPECT_FALSE(proc::Run(low));
  Options none;
  EXPECT_FALSE(proc::Run(none));
}

TEST(Run, Credentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Options o = Shell("grep -E '^(Uid|Gid|Groups):' /proc/self/status");
  o.credentials = Credentials{65534, 1, {2, 65534}};
  Outcome r = MustRun(o);
  ASSERT_TRUE(r.Success()) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(lines[1], "Gid:\t1\t1\t1\t1");
  EXPECT_EQ(lines[2], "Groups:\t2 65534 ");

  // A real group id of its own: only the real one differs. (Not through
  // the shell, which would take its real ids as its effective ones.)
  Options real = o;
  real.args = {"grep", "-E", "^(Uid|Gid|Groups):", "/proc/self/status"};
  real.credentials->real_gid = 0;
  r = MustRun(real);
  ASSERT_TRUE(r.Success()) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(lines[1], "Gid:\t0\t1\t1\t1");

  // The child shares the caller's memory when it takes them, and the
  // kernel then sets that memory's dumpability: the caller's stays as it was.
  for (int dumpable : {1, 0}) {
    SCOPED_TRACE(dumpable);
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0), 0);
    ASSERT_TRUE(MustRun(o).Success());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), dumpable);
  }
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

TEST(Run, ProcessGroupOfTheChild) {
  // Field 5 of /proc/<pid>/stat is the process group; "sh" holds no blank.
  const std::string script = "cut -d' ' -f5 /proc/$$/stat; echo $$";
  Outcome own = MustRun(Shell(script));
  auto lines = Lines(own.out);
  ASSERT_EQ(lines.size(), 2u) << own.out;
  EXPECT_EQ(lines[0], lines[1]) << "leads a group of its own";

  Options shared = Shell(script);
  shared.own_group = false;
  Outcome r = MustRun(shared);
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], std::to_string(::getpgrp())) << "stays in the caller's group";

  // A time-out then reaches the child alone, and only it.
  Options slow = Shell("exec sleep 30");
  slow.own_group = false;
  slow.timeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  r = MustRun(slow);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Run, DroppedProcessIsKilled) {
  pid_t pid;
  {
    auto p = Start(Shell("sleep 30"));
    ASSERT_TRUE(p);
    pid = p->Pid();
  }
  EXPECT_TRUE(ProcessGone(std::to_string(pid)));
}

// Lowers the soft limit of open files for the test and fills the
// descriptor table up to it on request; restores both.
class FdLimit {
 public:
  explicit FdLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit rl = saved_;
    rl.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
  }
  ~FdLimit() {
    Release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }
  // Leaves exactly `free` numbers below the limit unused.
  void FillLeaving(size_t free) {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    for (size_t i = 0; i < free && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  void Release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  struct rlimit saved_;
  bool ok_ = false;
  std::vector<int> fillers_;
};

TEST(Run, SetUpFailuresFailTheStart) {
  FdLimit limit(64);
  ASSERT_TRUE(limit.ok());
  int given = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Options high = Shell("true");
  high.fds = {{100, given}};
  auto r = proc::Run(high);
  EXPECT_FALSE(r) << "started, " << r->Err().Text();
  if (!r) {
    EXPECT_EQ(r.error().Text(), "fork/exec /bin/sh: descriptor 100 is above the limit of open files (64)");
  }
  ::close(given);

  // A table that is full, or nearly so: either the start fails for it, or
  // the program runs. A child that started and could not set itself up
  // would show as "exit status 127".
  bool ran = false;
  for (size_t free = 0; free <= 10; ++free) {
    limit.FillLeaving(free);
    auto full = proc::Run(Shell("echo ok"));
    limit.Release();
    if (!full) {
      EXPECT_NE(full.error().Text().find("too many open files"), std::string::npos)
          << free << ": " << full.error().Text();
      continue;
    }
    EXPECT_TRUE(full->Success()) << free << " free: " << full->Err().Text();
    EXPECT_EQ(full->out, "ok\n") << free;
    ran = ran || full->Success();
  }
  EXPECT_TRUE(ran);

  // More supplementary groups than the system allows.
  Options groups = Shell("true");
  groups.credentials = Credentials{65534, 65534, std::vector<uint32_t>(70000, 65534)};
  r = proc::Run(groups);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("fork/exec /bin/sh: setgroups: ", 0), 0u) << r.error().Text();
}

// True once every writer of the pipe's read end `r` is gone, within a
// generous bound.
bool WritersGone(int r) {
  struct pollfd p = {r, POLLIN, 0};
  char buf[64];
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
    if (p.revents & POLLHUP) return true;
    if ((p.revents & POLLIN) && ::read(r, buf, sizeof buf) == 0) return true;
  }
  return false;
}

TEST(Run, DescendantsDoNotOutliveTheRun) {
  struct Case {
    const char* script;
    std::chrono::milliseconds timeout;
  } cases[] = {
      // The child ends, a backgrounded grandchild keeps the output open.
      {"sleep 60 & exit 0", 0ms},
      {"sleep 60 & exit 0", 30000ms},
      // The child is killed at the time-out.
      {"sleep 60 & sleep 60", 300ms},
      // The child ends, a grandchild that holds no output stays behind.
      {"sleep 60 >/dev/null 2>&1 & exit 0", 0ms},
      {"sleep 60 >/dev/null 2>&1 & exit 3", 30000ms},
  };
  for (const auto& c : cases) {
    // The grandchild inherits the write end as descriptor 3.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Options o = Shell(c.script);
    o.timeout = c.timeout;
    o.fds = {{3, p[1]}};
    Outcome r = MustRun(o);
    ::close(p[1]);
    EXPECT_EQ(r.timed_out, c.timeout == 300ms) << c.script;
    EXPECT_TRUE(WritersGone(p[0])) << c.script << " with a time-out of " << c.timeout.count() << "ms";
    ::close(p[0]);
  }
}

TEST(Run, KillNeverReachesAReapedChild) {
  struct Case {
    const char* script;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"exit 0", 0ms},
      {"exec sleep 60", 200ms},
      {"sleep 60 & exit 0", 0ms},
  };
  for (const auto& c : cases) {
    Options o = Shell(c.script);
    o.timeout = c.timeout;
    auto p = Start(o);
    ASSERT_TRUE(p);
    // Kill from the moment the child is reaped, as another thread may.
    g_watch.kills_after_reap = 0;
    g_watch.reaped = false;
    g_watch.kill_on_reap = &*p;
    g_watch.pid = p->Pid();
    p->Wait();
    p->Kill();
    g_watch.pid = 0;
    g_watch.kill_on_reap = nullptr;
    EXPECT_TRUE(g_watch.reaped.load()) << c.script;
    EXPECT_EQ(g_watch.kills_after_reap.load(), 0) << c.script;
  }
}

// All that fd gives until its end of file (a helper's pid, written before
// the helper goes on); what was read so far if a read fails.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[32];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Run, ParentDeathSignal) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Options o;
  o.args = {SelfExe()};
  o.env = {"QUOREL_RUN_TEST_HELPER=orphan"};
  o.fds = {{3, p[1]}};
  auto parent = Start(o);
  ASSERT_TRUE(parent) << parent.error().Text();
  ::close(p[1]);
  const std::string pid = ReadToEnd(p[0]);
  ::close(p[0]);
  ASSERT_FALSE(pid.empty()) << "helper: " << parent->Wait().Err().Text();
  // The sleeping child leads a group of its own: killing the helper's
  // group does not reach it, only the signal does.
  int child = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
  ASSERT_GE(child, 0);
  parent->Kill();
  EXPECT_EQ(parent->Wait().signal, SIGKILL);
  struct pollfd pfd = {child, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 20000), 1) << "the child outlived its parent";
  ::close(child);
}

// What a child starts is ended with the process that started the child,
// however that process ends: here by SIGKILL, which it cannot see.
TEST(Run, GroupEndsWithTheStarter) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Options o;
  o.args = {SelfExe()};
  o.env = {"QUOREL_RUN_TEST_HELPER=grandparent"};
  o.fds = {{3, p[1]}};
  auto starter = Start(o);
  ASSERT_TRUE(starter) << starter.error().Text();
  ::close(p[1]);
  const std::string pid = ReadToEnd(p[0]);
  ::close(p[0]);
  ASSERT_FALSE(pid.empty()) << "starter: " << starter->Wait().Err().Text();
  const int grandchild = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
  ASSERT_GE(grandchild, 0);
  // The script and its sleep are in a group of their own, which killing
  // the starter's group does not reach.
  starter->Kill();
  EXPECT_EQ(starter->Wait().signal, SIGKILL);
  struct pollfd pfd = {grandchild, POLLIN, 0};
  const bool ended = ::poll(&pfd, 1, 20000) == 1;
  if (!ended) ::syscall(SYS_pidfd_send_signal, grandchild, SIGKILL, nullptr, 0);
  EXPECT_TRUE(ended) << "the background sleep outlived the process that started its script";
  ::close(grandchild);
}

TEST(Run, SignalStateOfTheChild) {
  // As the agent runs: SIGPIPE ignored, a handler, a blocked signal.
  struct sigaction ign = {}, handler = {}, old_pipe, old_usr1;
  ign.sa_handler = SIG_IGN;
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old_usr1), 0);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Options o;
  o.args = {"cat", "/proc/self/status"};  // cat sets no handlers of its own
  o.env = {"PATH=/usr/bin:/bin"};
  Outcome r = MustRun(o);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  std::map<std::string, uint64_t> masks;
  for (const auto& l : Lines(r.out)) {
    for (const char* key : {"SigBlk", "SigIgn", "SigCgt"}) {
      if (l.rfind(std::string(key) + ":", 0) == 0) masks[key] = std::stoull(l.substr(7), nullptr, 16);
    }
  }
  ASSERT_EQ(masks.size(), 3u) << r.out;
  EXPECT_EQ(masks["SigBlk"], 0u);
  EXPECT_EQ(masks["SigCgt"], 0u);
  EXPECT_EQ(masks["SigIgn"] & (uint64_t{1} << (SIGPIPE - 1)), 0u) << "SIGPIPE back to its default";
}

}  // namespace
}  // namespace quorel::proc
