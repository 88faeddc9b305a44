// The agent program from its command line: the print-and-exit modes, the
// usage error, and the start-up failures of both roads with their exit
// statuses and texts, each against the real executable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent/root/root.h"
#include "agent/run/run.h"
#include "agent/templates.h"
#include "core/path.h"
#include "core/run.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNobody = 65534;

struct Outcome {
  int code = -1;
  std::string out, err;
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-entry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    // A copy of the program that an unprivileged user can reach.
    bin_ = dir_ + "/quorel-agent";
    fs::copy_file(QUOREL_AGENT_BIN, bin_);
    ::chmod(bin_.c_str(), 0755);
    secret_ = write("secret", "s3cret\n", 0644);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

  // Runs the program with a clean environment; as nobody when asked and
  // this process is root, else as this process's user.
  Outcome run(std::vector<std::string> args, bool unprivileged = false) {
    proc::Options o;
    o.args = {bin_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    o.dir = dir_;
    o.timeout = std::chrono::seconds(30);
    if (unprivileged && ::getuid() == 0) o.credentials = proc::Credentials{kNobody, kNobody, {kNobody}};
    auto r = proc::Run(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
  }

  proc::Options options(std::vector<std::string> args, bool unprivileged) const {
    proc::Options o;
    o.args = {bin_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    o.dir = dir_;
    if (unprivileged && ::getuid() == 0) o.credentials = proc::Credentials{kNobody, kNobody, {kNobody}};
    return o;
  }

  // A base directory that the unprivileged user may write.
  std::string openBase() {
    const std::string base = dir_ + "/base";
    fs::create_directories(base);
    ::chmod(base.c_str(), 0777);
    return base;
  }

  std::string dir_, bin_, secret_;
};

// The processes holding a flock on path, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; waiters
// are marked "->" and left out).
std::vector<pid_t> LockHolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  char dev[64];
  std::snprintf(dev, sizeof dev, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::vector<pid_t> out;
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string n, kind, advisory, mode, pid, where;
    f >> n >> kind >> advisory >> mode >> pid >> where;
    if (kind == "FLOCK" && where == dev) out.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return out;
}

// Waits until a process holds the lock on path (the agent took it in its
// set-up) and returns it; -1 after 60 s.
pid_t AwaitLockHolder(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto h = LockHolders(path); !h.empty()) return h.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Waits until no process holds the lock on path; false after 60 s.
bool AwaitLockFree(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (LockHolders(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

uid_t UidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return static_cast<uid_t>(-1);
}

TEST_F(EntryTest, PrintModesWriteTheirTextAndEndWithZero) {
  const std::string version = "^Version:  7\\.6\\.0\nRevision: [0-9a-f]{40}\n$";
  struct Case {
    std::vector<std::string> args;
    std::string exact;    // the whole output, or
    std::string pattern;  // a pattern of its start (std::regex recurses for
                          // every character it matches: no long texts)
    std::string holds = "";  // and a line it holds
  } cases[] = {
      {{"-version"}, "", version},
      {{"-version", "-root-qcl-show"}, "", version},
      {{"-root-qcl-show"}, std::string(root::RootQCLTemplate()) + "\n", ""},
      {{"-default-qcl-show"}, std::string(TemplateText(kTmplTmpRootQCL)) + "\n", ""},
      {{"-root-qcl-show", "-default-qcl-show"}, std::string(root::RootQCLTemplate()) + "\n", ""},
      {{"-generate-config", "-version"}, "", "^# [^\n]*\n", "\n[agent]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    if (!c.exact.empty()) { EXPECT_EQ(r.out, c.exact); }
    if (!c.pattern.empty()) { EXPECT_TRUE(std::regex_search(r.out, std::regex(c.pattern))) << r.out; }
    if (!c.holds.empty()) { EXPECT_NE(r.out.find(c.holds), std::string::npos) << r.out; }
  }
  EXPECT_EQ(run({"-generate-config", "-version"}).out.find("Version:  "), std::string::npos);
}

TEST_F(EntryTest, UnknownOptionEndsWithTwoAndTheUsage) {
  Outcome r = run({"-no-such-option"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -no-such-option\nUsage of ")) << r.err;
  EXPECT_NE(r.err.find("  -agent-name string\n"), std::string::npos) << r.err;
}

TEST_F(EntryTest, GeneratedConfigurationReadsBack) {
  Outcome first = run({"-agent-name", "edge7", "-hb-rate", "7s", "-max-backups", "3", "-generate-config"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("\nhb-rate = 7s\n"), std::string::npos) << first.out;
  const std::string conf = write("agent.conf", first.out, 0644);
  Outcome again = run({"-config", conf, "-generate-config"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
}

TEST_F(EntryTest, AgentStartFailuresEndWithOneAndTheirText) {
  const std::string empty = write("empty-secret", "", 0644);
  const std::string junk = write("junk.pem", "not a certificate\n", 0644);
  fs::create_directory(dir_ + "/ro");
  ::chmod((dir_ + "/ro").c_str(), 0555);
  const std::string base = dir_ + "/base";
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"-quorel-secret", dir_ + "/missing", "-base-dir", base},
       "failed to open quorel secret, empty or not existing? error: could not open file " + dir_ + "/missing: open " +
           dir_ + "/missing: no such file or directory\n"},
      {{"-quorel-secret", empty, "-base-dir", base}, "failed to open quorel secret, empty or not existing? error: "},
      {{"-quorel-secret", secret_, "-base-dir", dir_ + "/ro/x", "-agent-name", "edge1"},
       "create basedir " + dir_ + "/ro/x/edge1 failed, "},
      {{"-quorel-secret", secret_, "-base-dir", base, "-mgmt-tls", "-cert", junk, "-key", junk},
       "failed to create TLS key pair: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Outcome r = run(c.args, true);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(c.prefix)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  }
}

TEST_F(EntryTest, RootRoadHandsTheSecretToTheUnprivilegedChild) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  // Only root can read this secret; the child gets it on descriptor 3 and
  // gets as far as its base directory, which it cannot create.
  const std::string rootOnly = write("root-secret", "s3cret\n", 0600);
  fs::create_directory(dir_ + "/ro");
  ::chmod((dir_ + "/ro").c_str(), 0555);
  Outcome r = run({"-user", "nobody", "-group", "nogroup", "-quorel-secret", rootOnly, "-base-dir", dir_ + "/ro/x",
                   "-agent-name", "edge1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("create basedir " + dir_ + "/ro/x/edge1 failed, "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("failed to drop privileges, exit status 1\n")) << r.err;

  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"-user", "no-such-user-7f3a", "-group", "nogroup"}, "failed to get uid:guid, "},
      {{"-user", "nobody", "-group", "nogroup", "-mgmt-tls", "-cert", "/etc/passwd/cert"},
       "Could not read certificate file: /etc/passwd/cert\n"},
      {{"-user", "nobody", "-group", "nogroup", "-quorel-secret", dir_ + "/missing"}, "failed to drop privileges, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.starts_with(c.prefix)) << o.err;
  }
}


// Set-up warns at the level the options ask for: a secure group that the
// host lacks makes the agent fall back to legacy file modes, and says so.
TEST_F(EntryTest, SetUpWarningsShowAtTheConfiguredLevel) {
  // A base directory that cannot be made ends the set-up just after the
  // file modes were chosen.
  fs::create_directory(dir_ + "/ro");
  ::chmod((dir_ + "/ro").c_str(), 0555);
  const std::string warning = "secure-create-fs-perms: could not resolve group \"no-such-group-5c1e\": ";
  struct Case {
    std::string level;
    bool shown;
  } cases[] = {{"", true}, {"warning", true}, {"info", true}, {"error", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("log " + c.level);
    std::vector<std::string> args = {"-quorel-secret", secret_, "-base-dir", dir_ + "/ro/x", "-agent-name", "edge1",
                                     "-secure-create-fs-group", "no-such-group-5c1e"};
    if (!c.level.empty()) args.insert(args.end(), {"-log", c.level});
    Outcome r = run(args, true);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("create basedir ")) << r.err;
    const size_t at = r.out.find(warning);
    ASSERT_EQ(at != std::string::npos, c.shown) << r.out;
    if (!c.shown) continue;
    const size_t line = r.out.rfind('\n', at);
    EXPECT_EQ(r.out.compare(line == std::string::npos ? 0 : line + 1, 8, "WARNING "), 0) << r.out;
    EXPECT_NE(r.out.find("Falling back to legacy file permissions.", at), std::string::npos) << r.out;
  }
}

// One agent per base directory: the process that runs as the agent holds
// the lock for its whole life; another start on that directory, read-only
// or not, ends with status 1 and names the lock file; once the holder is
// gone, whatever way, the next agent starts.
TEST_F(EntryTest, OneAgentPerBaseDirectory) {
  const std::string base = openBase();
  const std::string lockFile = base + "/edge1/" + std::string(run::kLockFile);
  const std::vector<std::string> args = {"-quorel-secret", secret_, "-base-dir", base, "-agent-name", "edge1",
                                         "-nats-server", "127.0.0.1:1", "-quorel-admin-port", "1"};
  const std::string refused = "another agent is running on base directory " + base +
                              "/edge1: it holds the lock on " + lockFile + "\n";

  auto start = [&](bool asRoot) {
    std::vector<std::string> a = args;
    if (asRoot) a.insert(a.end(), {"-user", "nobody", "-group", "nogroup"});
    proc::Options o = options(a, !asRoot);
    o.output = proc::Output::Discard;
    o.timeout = std::chrono::minutes(5);
    auto p = proc::Start(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().Text());
    return p;
  };

  auto first = start(false);
  ASSERT_TRUE(first);
  const pid_t holder = AwaitLockHolder(lockFile);
  ASSERT_EQ(holder, first->Pid());
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-read-only"}}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), extra.begin(), extra.end());
    Outcome r = run(a, true);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, refused);
  }
  EXPECT_EQ(LockHolders(lockFile), std::vector<pid_t>{holder}) << "the refused starts left the lock alone";
  first->Kill();
  first->Wait();
  EXPECT_TRUE(LockHolders(lockFile).empty());

  // The lock file stays behind and does not stop the next start. Started as
  // root, the agent is the re-executed child that runs as the user, and it
  // holds the lock, not the waiting parent.
  const bool root = ::getuid() == 0;
  auto again = start(root);
  ASSERT_TRUE(again);
  const pid_t child = AwaitLockHolder(lockFile);
  ASSERT_GT(child, 0);
  if (root) {
    EXPECT_NE(child, again->Pid());
    EXPECT_EQ(UidOf(child), kNobody);
    std::vector<std::string> a = args;
    a.insert(a.end(), {"-user", "nobody", "-group", "nogroup"});
    Outcome r = run(a);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(refused)) << r.err;
    EXPECT_TRUE(r.err.ends_with("failed to drop privileges, exit status 1\n")) << r.err;
  } else {
    EXPECT_EQ(child, again->Pid());
  }
  again->Kill();  // the parent's process group, the child in it
  again->Wait();
  EXPECT_TRUE(AwaitLockFree(lockFile));
}

// Throw-away accounts for the lock tests: a secure group with a member who
// is not the agent's user, and an unrelated user with a group of its own.
// All are removed when the object goes.
class Accounts {
 public:
  Accounts() {
    const std::string tag = "qlk" + std::to_string(::getpid());
    group = tag + "g";
    member = tag + "m";
    other = tag + "u";
    ok = sys({"groupadd", "--system", group}) &&
         sys({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--gid", group, member}) &&
         sys({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", other});
    if (!ok) return;
    // Each look-up overwrites the last one's record.
    const struct group* g = ::getgrnam(group.c_str());
    if (g != nullptr) gid = g->gr_gid;
    const struct passwd* m = ::getpwnam(member.c_str());
    if (m != nullptr) memberUid = m->pw_uid;
    const struct passwd* o = ::getpwnam(other.c_str());
    if (o != nullptr) otherUid = o->pw_uid, otherGid = o->pw_gid;
    ok = g != nullptr && m != nullptr && o != nullptr;
  }
  ~Accounts() {
    sys({"userdel", member});
    sys({"userdel", other});
    if (::getgrnam(other.c_str()) != nullptr) sys({"groupdel", other});
    sys({"groupdel", group});
  }
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  bool ok = false;
  std::string group, member, other;
  gid_t gid = 0, otherGid = 0;
  uid_t memberUid = 0, otherUid = 0;

 private:
  // Runs a tool of the user database; tried again while another process
  // holds its lock.
  static bool sys(std::vector<std::string> args) {
    proc::Options o;
    o.args = std::move(args);
    o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    o.output = proc::Output::Combined;
    o.timeout = std::chrono::seconds(60);
    for (int i = 0; i < 20; ++i) {
      auto r = proc::Run(o);
      if (r && r->Success()) return true;
      if (!r || r->out.find("lock") == std::string::npos) {
        ADD_FAILURE() << o.args[0] << ": " << (r ? r->out : r.error().Text());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
};

// A process of another user that opens path and waits for its lock,
// holding the descriptor until the object goes. plant runs first, in the
// process as the user (system calls only: the process is a fork of this
// one). The process tells what it got: 'd' the open was refused, 'o' it
// opened, then 'l' once it holds the lock.
class Holder {
 public:
  Holder(uid_t uid, gid_t gid, const std::string& path, std::function<void()> plant = {}) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of this process's but the report pipe stays open in it.
      if (::dup2(report[1], 3) != 3) ::_exit(2);
      ::close_range(4, ~0U, 0);
      const gid_t groups[] = {gid};
      if (::setgroups(1, groups) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(2);
      if (plant) plant();
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (::write(3, fd < 0 ? "d" : "o", 1) != 1) ::_exit(2);
      if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(3, "l", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // The next report; '\0' when none came within 60 s.
  char Next() {
    pollfd p{report_, POLLIN, 0};
    char c = '\0';
    if (report_ < 0 || ::poll(&p, 1, 60000) != 1 || ::read(report_, &c, 1) != 1) return '\0';
    return c;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// Runs each step in one process of another user, in order, and returns what
// each got: "ok", or the name of its errno ("EPERM"). The process is a fork
// of this one, so steps make system calls only.
std::vector<std::string> TriedAs(uid_t uid, gid_t gid, const std::vector<std::function<int()>>& steps) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t groups[] = {gid};
    if (::setgroups(1, groups) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    for (const auto& step : steps) {
      const int rc = step();
      const int err = rc == 0 ? 0 : errno;
      if (::write(report[1], &err, sizeof err) != sizeof err) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::vector<std::string> got;
  for (int err; ::read(report[0], &err, sizeof err) == sizeof err;) {
    const char* name = err == 0 ? "ok" : ::strerrorname_np(err);
    got.push_back(name != nullptr ? name : std::to_string(err));
  }
  ::close(report[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return got;
}

// Whether pid has ended (a zombie not yet reaped counts) or is gone.
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(in, all)) return true;
  const size_t paren = all.rfind(')');
  return paren == std::string::npos || paren + 2 >= all.size() || all[paren + 2] == 'Z';
}

// Waits until a process of uid holds the lock on path and returns it; -1
// once starter has ended first, or after 60 s.
pid_t AwaitLockOf(const std::string& path, uid_t uid, pid_t starter) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t h : LockHolders(path)) {
      if (UidOf(h) == uid) return h;
    }
    if (Ended(starter)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The lock file as the agent leaves it: a regular file of its user that no
// one else can open.
void ExpectOwnLockFile(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
}

// The lock tests run the agent under the most open umask: the lock file's
// mode must not depend on it.
class LockTest : public EntryTest {
 protected:
  void SetUp() override {
    EntryTest::SetUp();
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    oldMask_ = ::umask(0);
    accounts_ = std::make_unique<Accounts>();
    ASSERT_TRUE(accounts_->ok);
    base_ = openBase();
    edge_ = base_ + "/edge1";
    lockFile_ = edge_ + "/" + std::string(run::kLockFile);
    refused_ = "another agent is running on base directory " + edge_ + ": it holds the lock on " + lockFile_ + "\n";
    backup_ = edge_ + "/backup/20240102030405";
  }
  void TearDown() override {
    if (accounts_) ::umask(oldMask_);
    accounts_.reset();
    EntryTest::TearDown();
  }

  // The agent's options in the secure modes with the group, or in the
  // legacy modes; started as root (the re-executed child runs as nobody in
  // the group) or as nobody in the group directly.
  std::vector<std::string> agentArgs(bool asRoot, bool secure = true) const {
    std::vector<std::string> a = {"-quorel-secret", secret_, "-base-dir", base_, "-agent-name", "edge1",
                                  "-nats-server", "127.0.0.1:1", "-quorel-admin-port", "1",
                                  secure ? "-secure-create-fs-perms=true" : "-secure-create-fs-perms=false",
                                  "-secure-create-fs-group", accounts_->group};
    if (asRoot) a.insert(a.end(), {"-user", "nobody", "-group", accounts_->group});
    return a;
  }
  proc::Options agentOptions(bool asRoot, bool secure = true) const {
    proc::Options o = options(agentArgs(asRoot, secure), false);
    if (!asRoot) o.credentials = proc::Credentials{kNobody, accounts_->gid, {accounts_->gid}};
    o.timeout = std::chrono::minutes(5);
    return o;
  }
  Result<proc::Process> start(bool asRoot, bool secure = true) const {
    return proc::Start(agentOptions(asRoot, secure));
  }

  // The base directory as the agent makes it in the secure or the legacy
  // modes.
  void makeEdge(bool secure = true) const {
    ASSERT_TRUE(fs::create_directory(edge_));
    ASSERT_EQ(::chown(edge_.c_str(), kNobody, accounts_->gid), 0);
    ASSERT_EQ(::chmod(edge_.c_str(), secure ? 02770 : 0777), 0);
  }

  // The base-dir directory as the set-up makes it: the agent's, and the
  // group's to enter and write.
  void makeSharedBase() const {
    ASSERT_EQ(::chown(base_.c_str(), kNobody, accounts_->gid), 0);
    ASSERT_EQ(::chmod(base_.c_str(), 02770), 0);
  }

  // A base directory as an earlier version left it in the secure modes:
  // directories 02770 and files 0640 of the agent's user and the group, a
  // deployed group, a manifest and a backup that the start-up link names.
  // Both start-up files load the group as the cache server would.
  void makeEarlierLayout() const {
    auto dir = [this](const std::string& p) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
      ASSERT_EQ(::chown(p.c_str(), kNobody, accounts_->gid), 0) << p;
      ASSERT_EQ(::chmod(p.c_str(), 02770), 0) << p;
    };
    auto file = [this](const std::string& p, const std::string& text) {
      std::ofstream(p) << text;
      ASSERT_EQ(::chown(p.c_str(), kNobody, accounts_->gid), 0) << p;
      ASSERT_EQ(::chmod(p.c_str(), 0640), 0) << p;
    };
    auto group = [&](const std::string& top) {
      dir(top + "/7");
      dir(top + "/7/inc");
      dir(top + "/common");
      file(top + "/7/main.qcl", "qcl 4.1;\ninclude \"inc/lib.qcl\";\ninclude \"health.qcl\";\n");
      file(top + "/7/inc/lib.qcl", "import std;\n");
      file(top + "/common/health.qcl", "# health\n");
      return "qcl.load_files -p " + top + "/7:" + top + "/common qg7_m7_1 " + top + "/7/main.qcl\nqcl.use qg7_m7_1\n";
    };
    dir(edge_);
    const std::string current = group(edge_);
    file(edge_ + "/cmds-current.cli", current);
    file(edge_ + "/dep_manifest.json", "{}");
    dir(edge_ + "/backup");
    dir(backup_);
    file(backup_ + "/cmds.cli", group(backup_));
    file(backup_ + "/restore.sh", "#!/bin/sh\n");
    const std::string link = edge_ + "/cmds.cli";
    ASSERT_EQ(::symlink("backup/20240102030405/cmds.cli", link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, accounts_->gid), 0);
  }

  std::unique_ptr<Accounts> accounts_;
  mode_t oldMask_ = 0;
  std::string base_, edge_, lockFile_, refused_;
  std::string backup_;
};

// Users who are not the agent's, a member of the secure group and an
// unrelated user, cannot open the lock file while the agent runs, in the
// secure modes or the legacy ones (where everyone can reach it), so they
// cannot wait for its lock and hold it once the agent ends: the agent's
// restart takes it, and a second agent beside it is still refused.
TEST_F(LockTest, OtherUsersCannotKeepTheRestartOut) {
  // A failed check ends its mode only.
  auto check = [this](bool secure) {
    auto first = start(true, secure);
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_GT(AwaitLockOf(lockFile_, kNobody, first->Pid()), 0) << first->Wait().err;
    struct stat dir {};
    ASSERT_EQ(::stat(edge_.c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, secure ? 03770u : 01777u);
    ExpectOwnLockFile(lockFile_);

    Holder member(accounts_->memberUid, accounts_->gid, lockFile_);
    Holder other(accounts_->otherUid, accounts_->otherGid, lockFile_);
    EXPECT_EQ(member.Next(), 'd');
    EXPECT_EQ(other.Next(), 'd');
    first->Kill();
    first->Wait();

    auto again = start(true, secure);
    ASSERT_TRUE(again) << again.error().Text();
    ASSERT_GT(AwaitLockOf(lockFile_, kNobody, again->Pid()), 0) << again->Wait().err;
    ExpectOwnLockFile(lockFile_);
    Outcome second = run(agentArgs(true, secure));
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(second.err.starts_with(refused_)) << second.err;
    EXPECT_TRUE(second.err.ends_with("failed to drop privileges, exit status 1\n")) << second.err;
    again->Kill();
    again->Wait();
  };
  for (const bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "secure modes" : "legacy modes");
    check(secure);
    fs::remove_all(edge_);
  }
}

// An entry planted under the lock file's name before the start, and held
// locked by whoever planted or opened it, is not honoured: the agent puts a
// file of its own in its place, says what it replaced and whose it was, and
// a second agent is still refused.
TEST_F(LockTest, PlantedLockFilesAreReplaced) {
  const std::string target = edge_ + "/held";
  const std::string inside = lockFile_ + "/x";
  auto plantFile = [this](mode_t mode) {
    return [this, mode] { ::close(::open(lockFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode)); };
  };
  struct Case {
    std::string name;
    bool secure;
    std::function<void()> plant;  // run as the member, who then holds it; none: the test
                                  // makes a 0644 file of the agent's user, which the
                                  // unrelated user holds
    std::string kind;             // what the warning says it was
  } cases[] = {
      {"a member's file, 0644", true, plantFile(0644), "regular file"},
      {"a member's file, 0600", true, plantFile(0600), "regular file"},
      {"an older agent's file, 0644, in the legacy modes", false, {}, "regular file"},
      {"a member's link to a file it holds",
       true,
       [&] {
         ::close(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
         if (::symlink(target.c_str(), lockFile_.c_str()) != 0) ::_exit(3);
       },
       "symbolic link"},
      {"a member's directory with a file in it",
       true,
       [&] {
         if (::mkdir(lockFile_.c_str(), 0755) != 0) ::_exit(3);
         ::close(::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
       },
       "directory"},
  };
  // A failed check ends its case only.
  auto check = [this](const Case& c) {
    makeEdge(c.secure);
    const bool byMember = static_cast<bool>(c.plant);
    if (!byMember) {
      const int fd = ::open(lockFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::fchown(fd, kNobody, accounts_->gid), 0);
      ::close(fd);
    }
    const uid_t owner = byMember ? accounts_->memberUid : kNobody;
    const std::string ownerName = byMember ? accounts_->member : "nobody";
    {
      Holder holder(byMember ? accounts_->memberUid : accounts_->otherUid,
                    byMember ? accounts_->gid : accounts_->otherGid, lockFile_, c.plant);
      ASSERT_EQ(holder.Next(), 'o');
      ASSERT_EQ(holder.Next(), 'l');

      auto agent = start(false, c.secure);
      ASSERT_TRUE(agent) << agent.error().Text();
      const pid_t pid = agent->Pid();
      const bool started = AwaitLockOf(lockFile_, kNobody, pid) == pid;
      ExpectOwnLockFile(lockFile_);
      proc::Options o = agentOptions(false, c.secure);
      o.timeout = std::chrono::seconds(30);
      auto second = proc::Run(o);
      agent->Kill();
      proc::Outcome out = agent->Wait();
      ASSERT_TRUE(started) << out.err;
      const std::string warning = "lock file " + lockFile_ + " (" + c.kind + ", owner uid " +
                                  std::to_string(owner) + " (" + ownerName + "), mode ";
      const size_t at = out.out.find(warning);
      ASSERT_NE(at, std::string::npos) << out.out;
      const size_t from = out.out.rfind('\n', at) == std::string::npos ? 0 : out.out.rfind('\n', at) + 1;
      EXPECT_EQ(out.out.compare(from, 8, "WARNING "), 0) << out.out;
      EXPECT_NE(out.out.find("replaced it with a new one that only the agent's user can open", at), std::string::npos)
          << out.out;
      if (c.kind == "directory") {
        // Another user's tree is moved aside, never removed.
        EXPECT_NE(out.out.find("; it is kept as " + edge_ + "/.agent.lock.new-", at), std::string::npos) << out.out;
      }
      ASSERT_TRUE(second) << second.error().Text();
      EXPECT_EQ(second->exit_code, 1);
      EXPECT_EQ(second->err, refused_);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
    fs::remove_all(edge_);
  }
}

// Agents of one user that start at once on a base directory whose lock
// file is another user's: one of them replaces it and runs, and every other
// one is refused, however their steps interleave.
TEST_F(LockTest, RacingStartsLeaveOneAgent) {
  constexpr size_t kAgents = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    makeEdge();
    const int fd = ::open(lockFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, accounts_->memberUid, accounts_->gid), 0);
    ::close(fd);
    // Started from threads of their own, so that their starts overlap.
    std::vector<Result<proc::Process>> started;
    for (size_t i = 0; i < kAgents; ++i) started.push_back(Fail(Error::New("not started")));
    {
      std::vector<std::thread> starters;
      for (size_t i = 0; i < kAgents; ++i) starters.emplace_back([&, i] { started[i] = start(false); });
      for (auto& t : starters) t.join();
    }
    std::vector<proc::Process> agents;
    for (auto& p : started) {
      ASSERT_TRUE(p) << p.error().Text();
      agents.push_back(std::move(*p));
    }
    // All but one end; two that both took a lock would both run on.
    std::vector<size_t> running;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      running.clear();
      for (size_t i = 0; i < kAgents; ++i) {
        if (!Ended(agents[i].Pid())) running.push_back(i);
      }
      if (running.size() <= 1 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(LockHolders(lockFile_), std::vector<pid_t>{agents[running[0]].Pid()});
    ExpectOwnLockFile(lockFile_);
    for (size_t i = 0; i < kAgents; ++i) {
      if (i == running[0]) continue;
      proc::Outcome o = agents[i].Wait();
      EXPECT_EQ(o.exit_code, 1);
      EXPECT_EQ(o.err, refused_);
    }
    agents[running[0]].Kill();
    agents[running[0]].Wait();
    fs::remove_all(edge_);
  }
}

// A member of the secure group may add entries to the agent's directories
// but neither remove nor rename the agent's: not the lock file (so that a
// second agent would start), nor the start-up link, a manifest, a group's
// directory or files, a backup or the base directory itself, also where an
// earlier version made the directories without the sticky bit. The cache
// server, a member too, still starts from the agent's files.
TEST_F(LockTest, MembersCannotMoveTheAgentsEntries) {
  makeSharedBase();
  makeEarlierLayout();
  auto agent = start(true);
  ASSERT_TRUE(agent) << agent.error().Text();
  ASSERT_GT(AwaitLockOf(lockFile_, kNobody, agent->Pid()), 0) << agent->Wait().err;

  const std::string mine = edge_ + "/mine", away = edge_ + "/away", link = edge_ + "/mylink";
  const std::string cli = edge_ + "/cmds.cli", manifest = edge_ + "/dep_manifest.json";
  const std::string groupFile = edge_ + "/7/main.qcl", backupCLI = backup_ + "/cmds.cli";
  struct Step {
    std::string name;
    std::function<int()> run;
  };
  const std::vector<Step> steps = {
      {"plant a file", [&] { return ::close(::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)); }},
      {"plant a link", [&] { return ::symlink("elsewhere", link.c_str()); }},
      {"move agent.lock away", [&] { return ::rename(lockFile_.c_str(), away.c_str()); }},
      {"unlink agent.lock", [&] { return ::unlink(lockFile_.c_str()); }},
      {"rename a file over agent.lock", [&] { return ::rename(mine.c_str(), lockFile_.c_str()); }},
      {"rename a link over cmds.cli", [&] { return ::rename(link.c_str(), cli.c_str()); }},
      {"unlink cmds.cli", [&] { return ::unlink(cli.c_str()); }},
      {"move the manifest away", [&] { return ::rename(manifest.c_str(), away.c_str()); }},
      {"rename a file over the manifest", [&] { return ::rename(mine.c_str(), manifest.c_str()); }},
      {"move the group's directory away", [&] { return ::rename((edge_ + "/7").c_str(), away.c_str()); }},
      {"rename a file over a group file", [&] { return ::rename(mine.c_str(), groupFile.c_str()); }},
      {"unlink a group file", [&] { return ::unlink(groupFile.c_str()); }},
      {"move a backup away", [&] { return ::rename(backup_.c_str(), (edge_ + "/backup/x").c_str()); }},
      {"rename a file over a backup's cmds.cli", [&] { return ::rename(mine.c_str(), backupCLI.c_str()); }},
      {"unlink a backup's cmds.cli", [&] { return ::unlink(backupCLI.c_str()); }},
      {"move the base directory away", [&] { return ::rename(edge_.c_str(), (base_ + "/x").c_str()); }},
  };
  std::vector<std::function<int()>> runs;
  std::vector<std::string> want;
  for (const Step& st : steps) {
    runs.push_back(st.run);
    want.push_back(st.name + (st.name.starts_with("plant") ? ": ok" : ": EPERM"));
  }
  const std::vector<std::string> got = TriedAs(accounts_->memberUid, accounts_->gid, runs);
  ASSERT_EQ(got.size(), steps.size());
  std::vector<std::string> named;
  for (size_t i = 0; i < got.size(); ++i) named.push_back(steps[i].name + ": " + got[i]);
  EXPECT_EQ(named, want);

  // Every directory of the earlier version got the bit, the one that holds
  // the base directory too.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(edge_, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 03770u) << it->path();
    }
  }
  ASSERT_FALSE(ec) << ec.message();
  struct stat st {};
  ASSERT_EQ(::stat(base_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03770u);
  ASSERT_EQ(::stat(edge_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03770u);

  Outcome second = run(agentArgs(true));
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(second.err.starts_with(refused_)) << second.err;

  // The cache server as a member of the group, from the start-up link (the
  // backup) and from the current file.
  const std::string quoreld = dir_ + "/quoreld";
  fs::copy_file(QUOREL_SIM_QUORELD_BIN, quoreld);
  ASSERT_EQ(::chmod(quoreld.c_str(), 0755), 0);
  for (const std::string& from : {cli, edge_ + "/cmds-current.cli"}) {
    SCOPED_TRACE(from);
    const std::string state = dir_ + "/quoreld-" + path::Base(from);
    ASSERT_TRUE(fs::create_directory(state));
    ASSERT_EQ(::chown(state.c_str(), accounts_->memberUid, accounts_->gid), 0);
    proc::Options o;
    o.args = {quoreld, "-T", "127.0.0.1:0", "-S", secret_, "-I", from, "--state-dir", state};
    o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    o.output = proc::Output::Combined;
    o.timeout = std::chrono::minutes(2);
    o.credentials = proc::Credentials{accounts_->memberUid, accounts_->gid, {accounts_->gid}};
    auto server = proc::Start(o);
    ASSERT_TRUE(server) << server.error().Text();
    // The port is written once the start-up file ran through; a failing
    // line ends the program.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(state + "/admin_port") && !Ended(server->Pid()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool up = fs::exists(state + "/admin_port");
    server->Kill();
    proc::Outcome out = server->Wait();
    ASSERT_TRUE(up) << out.out;
    std::ifstream in(state + "/state.json");
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(json.find("\"qg7_m7_1\""), std::string::npos) << json;
  }
  // Ended by a signal it handles, so that no log line is lost.
  ::kill(agent->Pid(), SIGTERM);
  proc::Outcome out = agent->Wait();
  EXPECT_EQ(out.out.find("lacks the sticky bit"), std::string::npos) << out.out;
}

// The group may add entries to the base directory, so a member can make
// what the agent has not made yet: its state files, the start-up file and
// link that the cache server starts from, directories it will write into.
// None of it is used: the state files are left out (a manifest kept aside,
// as one that cannot be restored), the start-up file and link are replaced,
// and a directory of the agent's own takes the place of the member's.
TEST_F(LockTest, WhatAMemberMadeBeforeTheAgentIsNotUsed) {
  makeSharedBase();
  makeEdge();
  const std::string planted = "qcl.load_files -p /tmp qg9_m9_1 /tmp/planted.qcl\n";
  const std::string mine = edge_ + "/mine.cli";
  auto plant = [](const std::string& p, const std::string& text) {
    return [p, text] {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
      if (fd < 0) return -1;
      const bool all = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      return ::close(fd) == 0 && all ? 0 : -1;
    };
  };
  const std::vector<std::function<int()>> steps = {
      plant(edge_ + "/override.json", "[]"),
      plant(edge_ + "/agent.uid", "member-uid"),
      plant(edge_ + "/root_manifest.json", "{}"),
      plant(edge_ + "/dep_manifest.json", "{\"9\": {}}"),
      plant(edge_ + "/cmds-current.cli", planted),
      plant(mine, planted),
      [&] { return ::symlink(mine.c_str(), (edge_ + "/cmds.cli").c_str()); },
      [&] { return ::mkdir((edge_ + "/common").c_str(), 0777); },
      [&] { return ::mkdir((edge_ + "/acme").c_str(), 0777); },
  };
  ASSERT_EQ(TriedAs(accounts_->memberUid, accounts_->gid, steps), std::vector<std::string>(steps.size(), "ok"));

  auto agent = start(false);
  ASSERT_TRUE(agent) << agent.error().Text();
  // The restore at the start of the main loop keeps the planted manifest
  // aside.
  const std::string aside = edge_ + "/root_manifest.json.corrupt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(aside) && !Ended(agent->Pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ended by a signal it handles, so that its log lines, which its printer
  // threads write out a moment later, are all out before it ends.
  ::kill(agent->Pid(), SIGTERM);
  const proc::Outcome out = agent->Wait();
  ASSERT_TRUE(fs::exists(aside)) << out.out;
  EXPECT_NE(out.out.find("left out the override file, which is not the agent's: failed to read " + edge_ +
                         "/override.json, read " + edge_ + "/override.json: a file of uid " +
                         std::to_string(accounts_->memberUid) + ", not of this process's user"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("failed to read UID file, " + edge_ + "/agent.uid read " + edge_ + "/agent.uid: a file of uid"),
            std::string::npos)
      << out.out;

  auto owner = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  const std::string cli = edge_ + "/cmds.cli", current = edge_ + "/cmds-current.cli";
  EXPECT_EQ(owner(cli), kNobody);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(cli, ec).string(), current);
  EXPECT_EQ(owner(current), kNobody);
  std::ifstream in(current);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("planted"), std::string::npos) << text;
  for (const char* d : {"/common", "/acme"}) {
    EXPECT_EQ(owner(edge_ + d), kNobody) << d;
    EXPECT_TRUE(fs::is_directory(edge_ + d)) << d;
  }
  // The health-check include went into the agent's common directory.
  EXPECT_EQ(owner(edge_ + "/common/traffic_router_health.qcl"), kNobody);
}

// A member that renames files of its own over the lock file, or the lock
// file away, in a loop, gets nowhere: the agent's restart takes the lock,
// and a second agent beside it is still refused.
TEST_F(LockTest, ChurningMembersKeepNoRestartOut) {
  makeSharedBase();
  makeEdge();
  auto first = start(true);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_GT(AwaitLockOf(lockFile_, kNobody, first->Pid()), 0) << first->Wait().err;

  // The member renames until the test closes its end of the pipe, then
  // reports how often a rename went through.
  int stop[2], report[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const std::string mine = edge_ + "/churn", away = edge_ + "/churned";
  const pid_t parent = ::getpid();
  const pid_t churn = ::fork();
  if (churn == 0) {
    // Nothing of this process's but its ends of the two pipes stays open.
    constexpr int kStop = 3, kReport = 4;
    const int s = ::fcntl(stop[0], F_DUPFD, 100), r = ::fcntl(report[1], F_DUPFD, 100);
    if (s < 0 || r < 0 || ::dup2(s, kStop) != kStop || ::dup2(r, kReport) != kReport) ::_exit(2);
    ::close_range(kReport + 1, ~0U, 0);
    const gid_t groups[] = {accounts_->gid};
    if (::setgroups(1, groups) != 0 || ::setgid(accounts_->gid) != 0 || ::setuid(accounts_->memberUid) != 0) {
      ::_exit(2);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(2);
    long moved = 0;
    for (long tries = 0;; ++tries) {
      ::close(::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (::rename(mine.c_str(), lockFile_.c_str()) == 0) ++moved;
      if (::rename(lockFile_.c_str(), away.c_str()) == 0) ++moved;
      if (tries == 0 && ::write(kReport, "s", 1) != 1) ::_exit(2);
      // The test closed its end: stop.
      pollfd p{kStop, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) break;
    }
    if (::write(kReport, &moved, sizeof moved) != sizeof moved) ::_exit(2);
    ::_exit(0);
  }
  ASSERT_GT(churn, 0);
  ::close(stop[0]);
  ::close(report[1]);
  // However the test ends, the member's process ends with it.
  struct Reaper {
    pid_t pid;
    int stop, report;
    ~Reaper() {
      if (stop >= 0) ::close(stop);
      if (report >= 0) ::close(report);
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{churn, stop[1], report[0]};
  char started = 0;
  ASSERT_EQ(::read(report[0], &started, 1), 1);

  first->Kill();
  first->Wait();
  auto again = start(true);
  ASSERT_TRUE(again) << again.error().Text();
  const pid_t holder = AwaitLockOf(lockFile_, kNobody, again->Pid());
  Outcome second = run(agentArgs(true));
  ::close(std::exchange(reaper.stop, -1));
  long moved = -1;
  EXPECT_EQ(::read(report[0], &moved, sizeof moved), static_cast<ssize_t>(sizeof moved));
  EXPECT_EQ(moved, 0);
  again->Kill();
  proc::Outcome out = again->Wait();
  ASSERT_GT(holder, 0) << out.err;
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(second.err.starts_with(refused_)) << second.err;
}

// mgmt-tls with no certificate file: the agent falls back to plain HTTP,
// says so in a warning that names the file, and its start line says TLS is
// off. Started as root, the child reads no descriptor that was not handed
// over. The management port is taken, so the agent ends right after its
// start line.
TEST_F(EntryTest, MissingManagementCertificateFallsBackToPlainHTTP) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  const std::string base = dir_ + "/base";
  fs::create_directory(base);
  ::chmod(base.c_str(), 0777);
  const std::string cert = dir_ + "/missing.crt";
  const std::vector<std::string> args = {"-quorel-secret", secret_, "-base-dir", base, "-agent-name", "edge1",
                                         "-enable-mgmt", "-mgmt-tls", "-cert", cert, "-key", dir_ + "/missing.key",
                                         "-mgmt-host", "127.0.0.1", "-mgmt-port", port, "-log", "info",
                                         "-nats-server", "nats://127.0.0.1:1"};
  struct Road {
    std::string name;
    bool root;
  } roads[] = {{"unprivileged", false}, {"root", true}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    if (road.root && ::getuid() != 0) continue;
    std::vector<std::string> a = args;
    if (road.root) a.insert(a.end(), {"-user", "nobody", "-group", "nogroup"});
    Outcome r = run(a, !road.root);
    EXPECT_EQ(r.code, 1);
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("Starting mgmt interface on (TLS: false): 127.0.0.1:" + port), std::string::npos) << all;
    EXPECT_EQ(all.find("TLS: true"), std::string::npos) << all;
    // Other set-up warnings may come first (a host without the secure group).
    const size_t at = all.find("tried to load TLS cert, ");
    ASSERT_NE(at, std::string::npos) << all;
    const size_t start = all.rfind('\n', at);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string line = all.substr(from, all.find('\n', at) - from);
    EXPECT_TRUE(line.starts_with("WARNING ")) << line;
    EXPECT_NE(line.find(cert + ": no such file or directory"), std::string::npos) << line;
    EXPECT_NE(all.find("the mgmt interface serves plain HTTP"), std::string::npos) << all;
    EXPECT_EQ(all.find("resource temporarily unavailable"), std::string::npos) << all;
    EXPECT_NE(all.find("mgmt interface failed, "), std::string::npos) << all;
  }
  ::close(taken);
}

}  // namespace
}  // namespace quorel::agent
