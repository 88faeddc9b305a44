// The quoreld program, started as a real process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/quoreld/testclient_test.h"

// Checks the built binary from outside, through its files, its admin port, its output and its exit
// status. Spawn sends both output streams of the child to one file, which the tests read while it
// runs and after it ends. As the child starts on its own time, the tests poll with an upper limit
// for what it writes, and WaitExit does the same for its end. One test follows a full start up to
// SIGTERM, the other a start that must fail.
extern char** environ;

namespace quorel::sim::quoreld {
namespace {

using testing::Client;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The first argument must be the path of the program, since posix_spawn does not search PATH. argv
// points into the strings of args, which therefore must not change before the call returns. Gives
// -1 when no process was started.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added, so descriptor 1 already is the file when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Exit status of the child, or -1 when it is still running after the wait.
int WaitExit(pid_t pid, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // A child ended by a signal gives 128 plus its number, so death by SIGTERM (15) shows as 143
    // and cannot pass for the 0 of an orderly stop.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(QuoreldProgram, StartsFromCommandFileAndStopsOnTerm) {
  TempDir d;
  // The newline belongs to the secret: the program reads the whole file, so Auth below is given
  // the same bytes.
  const std::string secret = "program secret\n";
  WriteText(d / "secret", secret);
  WriteText(d / "boot.qcl", "qcl 4.1;\ninclude \"inc.qcl\";\n");
  WriteText(d / "inc.qcl", "import std;\n");
  // Besides the load, this covers a comment, a blank line and the include path. It has to leave a
  // program active, or the program would not start the child that "status" is asked about.
  WriteText(d / "cmds.cli", "# start-up\nqcl.load_files -p " + d.path() + " boot " + (d / "boot.qcl") +
                                "\nqcl.use boot\n\nsocket.close\nsocket.open\n");
  WriteText(d / "faults", "banner answer status=300 body=\"scripted\" times=always\n");
  pid_t pid = Spawn({QUOREL_SIM_QUORELD_BIN, "-T", "127.0.0.1:0", "-S", d / "secret", "-n", "sim1", "-a", ":6081", "-I",
                     d / "cmds.cli", "-p", "cli_limit=64k", "--state-dir", d / "state", "--faults", d / "faults"},
                    d / "out");
  ASSERT_GT(pid, 0);
  std::string port;
  // Port 0 lets the system choose, so the number is known only from the port file; this waits
  // about 3 seconds for it.
  for (int i = 0; i < 300 && port.empty(); ++i) {
    port = ReadText(d / "state/admin_port");
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(port.empty()) << ReadText(d / "out");
  {
    Client c(static_cast<uint16_t>(std::stoi(port)));
    auto a = c.Auth(secret);
    ASSERT_TRUE(a && a->status == 200);
    auto s = c.Cmd("status");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, "Child in state running");  // a program was active after the command file
    auto b = c.Cmd("banner");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 300);
    EXPECT_EQ(b->body, "scripted");
    auto p = c.Cmd("param.show changed");
    ASSERT_TRUE(p);
    // 64k from the command line is 64 * 1024 = 65536 and is shown in bytes.
    EXPECT_NE(p->body.find("65536b"), std::string::npos) << p->body;
  }
  // The address line follows the port file; wait for it rather than race it.
  std::string out;
  for (int i = 0; i < 500 && out.empty(); ++i) {
    out = ReadText(d / "out");
    if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(out, "admin: 127.0.0.1:" + port);  // port ends with its newline
  EXPECT_NE(ReadText(d / "state/state.json").find("\"instance\": \"sim1\""), std::string::npos);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 0);
}

TEST(QuoreldProgram, FailingCommandFileEndsTheStart) {
  TempDir d;
  WriteText(d / "cmds.cli", "qcl.use nothing\n");
  pid_t pid = Spawn({QUOREL_SIM_QUORELD_BIN, "-T", "127.0.0.1:0", "-I", d / "cmds.cli"}, d / "out");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(5)), 1);
  EXPECT_NE(ReadText(d / "out").find("cmds.cli:1"), std::string::npos) << ReadText(d / "out");
}

}  // namespace
}  // namespace quorel::sim::quoreld
