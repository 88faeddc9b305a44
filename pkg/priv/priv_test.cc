#include "priv/priv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run.h"

namespace quorel::priv {
namespace {

namespace fs = std::filesystem;

std::string MakeTempDir() {
  char tmpl[] = "/tmp/privtestXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  return tmpl;
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Restores an environment variable on scope exit.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Local user and group files and a stand-in for the name service.
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    WriteText(dir_ + "/passwd",
              "# local users\n"
              "alice:x:1500:1500::/home/alice:/bin/sh\n"
              "zero:x:0100:1::/:/bin/sh\n"
              "bad:x:12ab:1::/:/bin/sh\n"
              "big:x:4294967296:1::/:/bin/sh\n"
              "neg:x:-1:1::/:/bin/sh\n"
              "broken:x:7\n");
    WriteText(dir_ + "/group", "staff:x:50:\nwheel:x:10:alice,bob\n");
    WriteText(dir_ + "/getent",
              "#!/bin/sh\n"
              "case \"$1 $2\" in\n"
              "  'passwd netuser') echo 'netuser:x:2001:2001::/home/netuser:/bin/sh' ;;\n"
              "  'group netgroup') echo 'netgroup:x:1001:' ;;\n"
              "  'group other') echo 'different:x:1001:' ;;\n"
              "  'group short') echo 'short:x:1001' ;;\n"
              "  'group nonnum') echo 'nonnum:x:abc:' ;;\n"
              "  'passwd envcheck') env | grep -q '^QUOREL_CONTROLLER_' && exit 3\n"
              "                     echo 'envcheck:x:2002:2002::/:/bin/sh' ;;\n"
              "  *) exit 2 ;;\n"
              "esac\n",
              0755);
    SetSeamsForTest(Seams{dir_, dir_ + "/getent", std::nullopt});
  }
  void TearDown() override {
    ResetSeamsForTest();
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(Lookup, UsersAndGroups) {
  struct Case {
    std::string user, group;
    uint32_t uid, gid;
    std::string err;
  } cases[] = {
      {"alice", "staff", 1500, 50, ""},
      {"alice", "wheel", 1500, 10, ""},
      {"zero", "staff", 100, 50, ""},  // decimal, a leading 0 is not octal
      {"netuser", "netgroup", 2001, 1001, ""},  // only the name service knows them
      {"ghost", "staff", 0, 0, "user: unknown user ghost,exit status 2"},
      {"ghost", "nogroup-anywhere", 0, 0, "user: unknown user ghost,exit status 2"},  // user first
      {"broken", "staff", 0, 0, "user: unknown user broken,exit status 2"},
      {"alice", "other", 0, 0, "group: unknown group other,not found"},
      {"alice", "short", 0, 0, "group: unknown group short,not found"},
      {"bad", "staff", 0, 0, "strconv.ParseUint: parsing \"12ab\": invalid syntax"},
      {"neg", "staff", 0, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"big", "staff", 0, 0, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"alice", "nonnum", 0, 0, "strconv.ParseUint: parsing \"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = GetUserGroup(c.user, c.group);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.user << ":" << c.group << " " << r.error().Text();
      EXPECT_EQ(r->uid, c.uid) << c.user;
      EXPECT_EQ(r->gid, c.gid) << c.group;
    } else {
      ASSERT_FALSE(r) << c.user << ":" << c.group;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  auto g = GetGroupID("netgroup");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 1001u);
}

// The name service runs in the root parent, whose environment holds the
// agent's tokens: it gets none of the agent's variables.
TEST_F(Lookup, NameServiceGetsNoneOfTheAgentsVariables) {
  EnvVar token("QUOREL_CONTROLLER_NATS_TOKEN", "bus-token");
  EnvVar flag(std::string(kControllerFdReadEnv).c_str(), "true");
  auto r = GetUserGroup("envcheck", "staff");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->uid, 2002u);
}

TEST_F(Lookup, MissingLocalFiles) {
  SetSeamsForTest(Seams{dir_ + "/none", dir_ + "/getent", std::nullopt});
  auto r = GetGroupID("netgroup");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 1001u);
  auto u = GetUserGroup("ghost", "staff");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "open " + dir_ + "/none/passwd: no such file or directory,exit status 2");
}

TEST(ReadFile, FromPath) {
  EnvVar flag(std::string(kControllerFdReadEnv).c_str(), nullptr);
  std::string dir = MakeTempDir();
  WriteText(dir + "/secret", "s3cret\n");
  FileData d = ReadFile(dir + "/secret", 3);
  EXPECT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.data, "s3cret\n");  // unchanged, line end kept

  d = ReadFile(dir + "/missing", 3);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Text(), "could not open file " + dir + "/missing: open " + dir +
                              "/missing: no such file or directory");
  EXPECT_TRUE(d.err.Unwrap());

  // A path that opens but cannot be read: the error names the descriptor
  // number the caller asked for.
  d = ReadFile(dir, 3);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Text(), "read error: file name=" + dir + ", file descriptor=3, error=read " + dir +
                              ": is a directory");

  // Any other value of the flag means paths.
  EnvVar other(std::string(kControllerFdReadEnv).c_str(), "1");
  d = ReadFile(dir + "/secret", 987);
  EXPECT_FALSE(d.err) << d.err.Text();
  fs::remove_all(dir);
}

TEST(ReadFile, FromDescriptor) {
  EnvVar flag(std::string(kControllerFdReadEnv).c_str(), "true");
  std::string dir = MakeTempDir();
  WriteText(dir + "/key", "KEY");
  int fd = ::open((dir + "/key").c_str(), O_RDONLY);  // inheritable, as handed over
  ASSERT_GE(fd, 0);
  FileData d = ReadFile("/path/not/used", fd);
  EXPECT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.data, "KEY");
  int flags = ::fcntl(fd, F_GETFD);
  ASSERT_GE(flags, 0) << "descriptor must stay open";
  EXPECT_TRUE(flags & FD_CLOEXEC);
  ::close(fd);

  // A descriptor that was not handed over.
  d = ReadFile("/etc/quorel/cert.pem", 987);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Text(),
            "read error: file name=/etc/quorel/cert.pem, file descriptor=987, "
            "error=read /etc/quorel/cert.pem: bad file descriptor");
  EXPECT_EQ(d.data, "");
  fs::remove_all(dir);
}

int CountOpenFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(DropPriv, RefusedBeforeTheChildStarts) {
  EXPECT_EQ(dropPriv(0, 0, "/x", "", "").Text(), "cannot use root(0) as user");
  EXPECT_EQ(DropPrivWithSecret(0, 100, "/x").Text(), "cannot use root(0) as user");

  // The second file fails: the error of its open, and the first one is not
  // left open.
  std::string dir = MakeTempDir();
  WriteText(dir + "/secret", "s");
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  int before = CountOpenFds();
  Error e = DropPrivWithSecretAndTLS(pw->pw_uid, pw->pw_gid, dir + "/secret", dir + "/cert", dir + "/key");
  EXPECT_EQ(e.Text(), "open " + dir + "/cert: no such file or directory");
  EXPECT_EQ(CountOpenFds(), before);
  fs::remove_all(dir);
}

// As root: the probe program drops privileges to nobody and reports what
// the child saw.
class AsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    nobody_uid_ = pw->pw_uid;
    nobody_gid_ = pw->pw_gid;
    std::vector<gid_t> g(256);
    int n = static_cast<int>(g.size());
    ASSERT_GE(::getgrouplist("nobody", nobody_gid_, g.data(), &n), 0);
    g.resize(static_cast<size_t>(n));
    std::sort(g.begin(), g.end());
    for (gid_t x : g) groups_ += (groups_.empty() ? "" : ",") + std::to_string(x);

    // The checkout may sit where nobody cannot go: the probe runs from a
    // fresh directory that everyone can enter.
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    ::chmod(dir_.c_str(), 0755);
    probe_ = dir_ + "/priv_probe";
    std::error_code ec;
    fs::copy_file(QUOREL_PRIV_PROBE, probe_, ec);
    ASSERT_FALSE(ec) << ec.message();
    ::chmod(probe_.c_str(), 0755);
    ASSERT_EQ(::mkdir((dir_ + "/out").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir_ + "/out").c_str(), nobody_uid_, nobody_gid_), 0);
    report_ = dir_ + "/out/report";
    // Only root can read these: the child gets them through descriptors.
    WriteText(dir_ + "/secret", "s3cret", 0600);
    WriteText(dir_ + "/cert", "CERT-PEM", 0600);
    WriteText(dir_ + "/key", "KEY-PEM", 0600);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  proc::Outcome RunProbe(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                         std::string program = "") {
    proc::Options o;
    o.args = {program.empty() ? probe_ : program, report_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = proc::Environ();
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.input = proc::Input::Data;
    o.stdin_data = "hello";
    o.dir = dir_;
    o.timeout = std::chrono::seconds(30);
    auto r = proc::Run(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : proc::Outcome{};
  }

  std::map<std::string, std::string> Report() {
    std::map<std::string, std::string> m;
    std::ifstream in(report_);
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }

  uid_t nobody_uid_ = 0;
  gid_t nobody_gid_ = 0;
  std::string groups_;
  std::string dir_, probe_, report_;
};

TEST_F(AsRoot, SecretOnly) {
  // A flag already in the environment is overridden by the hand-over's.
  auto r = RunProbe({"nobody", "nogroup", "0", dir_ + "/secret"}, {"QUOREL_CONTROLLER_FD_READ=false"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("probe-stdout\n"), std::string::npos);  // passed through
  EXPECT_NE(r.err.find("probe-stderr\n"), std::string::npos);
  auto m = Report();
  EXPECT_EQ(m["uid"], std::to_string(nobody_uid_));
  EXPECT_EQ(m["euid"], std::to_string(nobody_uid_));
  EXPECT_EQ(m["gid"], std::to_string(getgrnam("nogroup") ? getgrnam("nogroup")->gr_gid : 0));
  EXPECT_EQ(m["groups"], groups_);
  // The child stays in the root parent's process group.
  EXPECT_FALSE(m["pgid"].empty());
  EXPECT_EQ(m["pgid"], m["parent.pgid"]);
  EXPECT_EQ(m["flag"], "true");
  EXPECT_EQ(m["stdin"], "hello");
  EXPECT_EQ(m["fds"], "0,1,2,3");  // nothing else reached the child
  EXPECT_EQ(m["fd3.before"], "inherit");
  EXPECT_EQ(m["fd3.data"], "s3cret");
  EXPECT_EQ(m["fd3.err"], "");
  EXPECT_EQ(m["fd3.after"], "cloexec");
  // Management TLS without a certificate: 4 and 5 were not handed over,
  // and the child's own pipe on them is left alone.
  EXPECT_EQ(m["fd4.before"], "closed");
  EXPECT_EQ(m["pipe"], "4,5");
  EXPECT_EQ(m["fd4.err"],
            "read error: file name=/nonexistent/cert, file descriptor=4, "
            "error=read /nonexistent/cert: bad file descriptor");
  EXPECT_EQ(m["fd4.data"], "");
  EXPECT_EQ(m["fd5.after"], "cloexec");
}

TEST_F(AsRoot, SecretCertificateAndKey) {
  // Found through PATH, as when the agent was started by its bare name; the
  // group is not the user's own.
  auto r = RunProbe({"nobody", "daemon", "0", dir_ + "/secret", dir_ + "/cert", dir_ + "/key"},
                    {"PATH=" + dir_ + ":/usr/bin:/bin"}, "priv_probe");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto m = Report();
  struct group* daemon = ::getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(m["uid"], std::to_string(nobody_uid_));
  EXPECT_EQ(m["gid"], std::to_string(daemon->gr_gid));
  EXPECT_EQ(m["egid"], std::to_string(daemon->gr_gid));
  EXPECT_EQ(m["groups"], groups_);  // exactly the user's groups
  EXPECT_EQ(m["flag"], "true");
  EXPECT_EQ(m["fds"], "0,1,2,3,4,5");
  EXPECT_EQ(m["fd3.data"], "s3cret");
  EXPECT_EQ(m["fd4.data"], "CERT-PEM");
  EXPECT_EQ(m["fd5.data"], "KEY-PEM");
  for (const char* k : {"fd3", "fd4", "fd5"}) {
    EXPECT_EQ(m[std::string(k) + ".before"], "inherit") << k;
    EXPECT_EQ(m[std::string(k) + ".err"], "") << k;
    EXPECT_EQ(m[std::string(k) + ".after"], "cloexec") << k;
  }
}

// The child starts in the kernel's secure mode, which keeps its /proc
// files from the processes of its user from the exec on (its real group id
// is not its own there), and its first call makes all three group ids its
// own group's, whatever group that is.
TEST_F(AsRoot, ChildStartsUndumpableAndSettlesItsGroupIDs) {
  for (const char* group : {"nogroup", "daemon", "root"}) {
    SCOPED_TRACE(group);
    struct group* g = ::getgrnam(group);
    ASSERT_NE(g, nullptr);
    auto r = RunProbe({"nobody", group, "0", dir_ + "/secret"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto m = Report();
    const std::string id = std::to_string(g->gr_gid), uid = std::to_string(nobody_uid_);
    EXPECT_EQ(m["resuid"], uid + "," + uid + "," + uid);
    EXPECT_EQ(m["resgid"], id + "," + id + "," + id);
    EXPECT_EQ(m["secure"], "1");
    EXPECT_EQ(m["groups"], groups_);
    // The parent's pid was for the child's start alone.
    EXPECT_EQ(m["parent"], "<unset>");
  }
}

TEST_F(AsRoot, NothingHandedOverLeavesTheEnvironment) {
  auto r = RunProbe({"nobody", "nogroup", "0", ""}, {"QUOREL_CONTROLLER_FD_READ=false"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto m = Report();
  EXPECT_EQ(m["flag"], "false");
  EXPECT_EQ(m["fds"], "0,1,2");
}

TEST_F(AsRoot, OutcomeOfTheParent) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  } cases[] = {
      {{"nobody", "nogroup", "2", dir_ + "/secret"}, 1, "failed to drop privileges, exit status 2\n"},
      {{"root", "nogroup", "0", dir_ + "/secret"}, 1, "failed to drop privileges, cannot use root(0) as user\n"},
      {{"nobody", "nogroup", "0", dir_ + "/missing"},
       1,
       "failed to drop privileges, open " + dir_ + "/missing: no such file or directory\n"},
      {{"no-such-user-q", "nogroup", "0", dir_ + "/secret"},
       1,
       "failed to get uid:guid, user: unknown user no-such-user-q,exit status 2\n"},
  };
  for (const auto& c : cases) {
    auto r = RunProbe(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args[0];
    EXPECT_EQ(r.err.substr(r.err.size() >= c.err.size() ? r.err.size() - c.err.size() : 0), c.err);
  }
  // The failed open was reported at once, at error level.
  auto r = RunProbe({"nobody", "nogroup", "0", dir_ + "/missing"});
  std::string p = dir_ + "/missing";
  EXPECT_NE(r.out.find("ERROR "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Failed to open file: " + p + " (open " + p + ": no such file or directory)"),
            std::string::npos)
      << r.out;
}

// A stop that signals only the root parent's pid must not leave the
// unprivileged child running on its own.
TEST_F(AsRoot, ChildEndsWithItsParent) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> args = {probe_, report_, "nobody", "nogroup", "block", dir_ + "/secret"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The child reports its pid on this standard output.
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (::chdir(dir_.c_str()) == 0) ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const pid_t child = line.starts_with("pid=") ? static_cast<pid_t>(std::atoi(line.c_str() + 4)) : 0;
  const int pidfd = child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1;

  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_GE(pidfd, 0) << "no child pid in " << line;
  // The child is not ours to wait for: its pid descriptor becomes readable
  // when it has ended.
  pollfd p{pidfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 30000);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  EXPECT_EQ(n, 1) << "the child outlived its parent";
  ::close(pidfd);
  ::close(out[0]);
}

}  // namespace
}  // namespace quorel::priv
