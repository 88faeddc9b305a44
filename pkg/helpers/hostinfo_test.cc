/*
 * Checks host discovery first against made-up input with known answers, then against the running
 * system. A fixture tree under a temporary root stands in for /proc, and byte arrays feed the
 * address formatter directly. For the live cases a renamed shell plays the manager, and bridges
 * made in a private network namespace supply the interfaces. Where the host lacks what a live case
 * needs, such as the right to make namespaces, the case is skipped instead of failing.
 */
#include "helpers/hostinfo.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace quorel::helpers {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "helpers-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using namespace std::string_literals;

TEST(GetQuorelInfo, FixtureRoot) {
  TempDir root;
  fs::path proc = fs::path(root.path()) / "proc";
  // Visited in name order: 100, 2000, 30, 40, 50, self.
  WriteFile(proc / "100" / "comm", "quoreld\n");
  // The s suffix keeps the embedded NULs; as a plain C string the text would end after
  // "/usr/sbin/quoreld". With the NULs dropped, "-a" and ":6081" join into the piece "a:6081",
  // which gives an empty host and port 6081.
  WriteFile(proc / "100" / "cmdline", "/usr/sbin/quoreld\0-a\0:6081\0-T\0127.0.0.1:6082\0-S\0/etc/secret\0"s);
  WriteFile(proc / "2000" / "comm", "bash\n");
  WriteFile(proc / "2000" / "cmdline", "bash\0-nother\0"s);
  // A later manager overwrites what it sets; "-" cuts a value; a -T value
  // without ":" sets only the host.
  WriteFile(proc / "30" / "comm", "quoreld\n");
  // Becomes "quoreld-nedge-1-Tadmin", cut into "quoreld", "nedge", "1" and "Tadmin". Only the n
  // and T pieces count, so the name is "edge" and the port from process 100 stays.
  WriteFile(proc / "30" / "cmdline", "quoreld\0-n\0edge-1\0-T\0admin\0"s);
  WriteFile(proc / "40" / "comm", "quoreld\n");  // no command line: skipped
  fs::create_directories(proc / "50");           // no comm: skipped
  WriteFile(proc / "self" / "comm", "helpers_test\n");

  QuorelInfo info = GetQuorelInfoAt(root.path());
  EXPECT_EQ(info.ListenHost, "");
  EXPECT_EQ(info.ListenPort, "6081");
  EXPECT_EQ(info.AdminHost, "admin");
  EXPECT_EQ(info.AdminPort, "6082");
  EXPECT_EQ(info.SecretFile, "/etc/secret");
  EXPECT_EQ(info.InstanceName, "edge");

  QuorelInfo none = GetQuorelInfoAt(root.path() + "/missing");
  EXPECT_EQ(none.SecretFile + none.AdminHost + none.AdminPort + none.InstanceName + none.ListenHost + none.ListenPort,
            "");
}

// true when a process other than pid has "quoreld" in its name.
bool OtherManagerRuns(pid_t pid) {
  // Entries without a readable comm, such as a process that has just exited, count as no match.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name == std::to_string(pid)) continue;
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm.find("quoreld") != std::string::npos) return true;
  }
  return false;
}

TEST(GetQuorelInfo, RealProcess) {
  // A copy of the shell named quoreld, waiting on its input, carries the
  // manager's arguments in its command line.
  TempDir dir;
  // The kernel takes comm from the name of the executed file, not from argv[0], so the shell has
  // to be copied under this name.
  std::string exe = dir.path() + "/quoreld";
  std::error_code ec;
  fs::copy_file(fs::canonical("/bin/sh"), exe, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::permissions(exe, fs::perms::owner_all, ec);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, while the dup2 onto 0 survives the exec.
  // The test holds the only write end, so "read x" blocks until that is closed.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  // After "-c" and its script, the shell takes "quoreld" as $0 and the rest as positional
  // parameters, so it does not interpret "-a" or "-T" itself. The scan sees the piece "cread
  // xquoreld" and ignores it, as c is no letter it knows.
  const char* argv[] = {"quoreld", "-c", "read x", "quoreld", "-a", ":6081", "-T", "127.0.0.1:6082",
                        "-S", "/etc/secret", nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  // Has to come before reap exists: with pid still 0, its kill would hit the test's own process
  // group.
  ASSERT_EQ(rc, 0);
  // Ends and collects the child on every way out below, failed assertions and the skip included.
  struct Reap {
    pid_t pid;
    int wfd;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::close(wfd);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid, fds[1]};

  // Wait until the exec has happened.
  std::string commPath = "/proc/" + std::to_string(pid) + "/comm";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::ifstream in(commPath);
    std::string comm;
    if (std::getline(in, comm) && comm == "quoreld") break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the process did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The scan merges all matching processes, so another manager's options could overwrite the ones
  // expected here.
  if (OtherManagerRuns(pid)) GTEST_SKIP() << "another quoreld runs on this host";

  QuorelInfo info = GetQuorelInfo();
  EXPECT_EQ(info.ListenHost, "");
  EXPECT_EQ(info.ListenPort, "6081");
  EXPECT_EQ(info.AdminHost, "127.0.0.1");
  EXPECT_EQ(info.AdminPort, "6082");
  EXPECT_EQ(info.SecretFile, "/etc/secret");
  EXPECT_EQ(info.InstanceName, "");
}

TEST(NetworkInfo, IPText) {
  // Writes each group high byte first, the order IPText reads: 0x2001 becomes 0x20, 0x01.
  auto v6 = [](std::initializer_list<uint16_t> groups) {
    std::vector<uint8_t> b;
    for (uint16_t g : groups) {
      b.push_back(static_cast<uint8_t>(g >> 8));
      b.push_back(static_cast<uint8_t>(g));
    }
    return detail::IPText(b);
  };
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  EXPECT_EQ(v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::");
  EXPECT_EQ(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1");
  EXPECT_EQ(v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1");  // the longest run
  EXPECT_EQ(v6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4");        // the first of equal runs
  EXPECT_EQ(v6({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7");     // one zero group stays
  EXPECT_EQ(v6({0xfe80, 0, 0, 0, 0xABCD, 0xff, 0xfe00, 0x12}), "fe80::abcd:ff:fe00:12");
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "192.0.2.1");  // IPv4-mapped
  // Without 0xffff in the sixth group this is not IPv4-mapped, so it stays in IPv6 form.
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0x102, 0x304}), "::102:304");
  std::vector<uint8_t> v4 = {10, 0, 0, 255};
  EXPECT_EQ(detail::IPText(v4), "10.0.0.255");
}

TEST(GetHostInfo, ThisHost) {
  HostInfo h = GetHostInfo();
  ASSERT_FALSE(h.err) << h.err.Text();
  EXPECT_FALSE(h.Hostname.empty());
  for (const auto& n : h.Interfaces) EXPECT_NE(n.Name, "lo");
}

// Runs f on a thread of its own in a fresh network namespace, which holds
// only a loopback interface; false when namespaces cannot be made here.
bool InFreshNetworkNamespace(const std::function<void()>& f) {
  bool ok = false;
  // unshare moves only the calling thread, so the rest of the test process keeps its network.
  // Tools started from f inherit the new namespace, and join makes ok and f's results readable
  // without a lock.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    ok = true;
    f();
  });
  t.join();
  return ok;
}

// Gives the tool's exit status, or -1 when it could not be started or was ended by a signal. The
// argument list is taken by value because the closing null is appended to it.
int RunTool(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GetHostInfo, OnlyLoopbackGivesNoInterfaces) {
  HostInfo h;
  // The lookup still meets "lo" here, so an empty list shows that it is filtered out.
  if (!InFreshNetworkNamespace([&] { h = GetHostInfo(); })) GTEST_SKIP() << "no network namespaces here";
  ASSERT_FALSE(h.err) << h.err.Text();
  EXPECT_TRUE(h.Interfaces.empty());
}

TEST(GetHostInfo, AddressesOfAnInterface) {
  HostInfo h;
  bool haveIp = true, v6 = false;
  bool ns = InFreshNetworkNamespace([&] {
    if (RunTool({"ip", "link", "add", "if0", "type", "bridge"}) != 0) {
      haveIp = false;
      return;
    }
    // Gets no address, to show that a link alone is enough for an entry.
    RunTool({"ip", "link", "add", "if1", "type", "bridge"});
    RunTool({"ip", "addr", "add", "192.0.2.1/24", "dev", "if0"});
    RunTool({"ip", "addr", "add", "192.0.2.2/24", "dev", "if0"});
    // The label is cut at ":", so this address goes to if0 and makes no third interface.
    RunTool({"ip", "addr", "add", "192.0.2.3/24", "dev", "if0", "label", "if0:1"});
    // Stays false where IPv6 is turned off, and the IPv6 check below is then left out.
    v6 = RunTool({"ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "if0", "nodad"}) == 0;
    h = GetHostInfo();
  });
  // Tested first, because haveIp is still true when the lambda never ran.
  if (!ns) GTEST_SKIP() << "no network namespaces here";
  if (!haveIp) GTEST_SKIP() << "no ip tool or bridge interfaces here";
  ASSERT_FALSE(h.err) << h.err.Text();
  ASSERT_EQ(h.Interfaces.size(), 2u);
  EXPECT_EQ(h.Interfaces[0].Name, "if0");
  // The last IPv4 address wins, the alias-labelled one included.
  EXPECT_EQ(h.Interfaces[0].IPv4, "192.0.2.3");
  if (v6) {
    EXPECT_EQ(h.Interfaces[0].IPv6, "2001:db8::1");
  }
  EXPECT_EQ(h.Interfaces[1].Name, "if1");
  EXPECT_EQ(h.Interfaces[1].IPv4, "");
  EXPECT_EQ(h.Interfaces[1].IPv6, "");
}

}  // namespace
}  // namespace quorel::helpers
