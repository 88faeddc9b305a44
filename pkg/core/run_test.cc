#include "core/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The test binary doubles as a helper child: with QUOREL_RUN_TEST_HELPER
// set it does one small job before the tests start and exits.
//   listfds  prints its open descriptors, one per line
//   inherit  runs a child that writes to the inherited stdout and stderr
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

}  // namespace
}  // namespace quorel::proc
