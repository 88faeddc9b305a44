// The one runner for child processes.
//
//   proc::Options o;
//   o.args = {"getent", "passwd", name};
//   o.env = proc::HelperEnviron(kEnvPrefix);
//   o.output = proc::Output::Combined;
//   o.timeout = std::chrono::seconds(5);
//   auto r = proc::Run(o);
//   if (!r) return Fail(r.error());          // could not start
//   if (Error e = r->Err()) return Fail(e);  // "exit status 2", "signal: killed", ...
//   use(r->out);
//
// Every child gets a process group of its own unless told otherwise (a
// time-out kills the whole group, grandchildren included, and so does the
// child's end), an explicit environment, descriptors 0-2
// as chosen below and nothing else open except the descriptors handed over
// explicitly at fixed numbers. Standard output and error are read
// concurrently, so a child that fills both never blocks. The child is made
// without copying this process's page tables, so a start costs the same in
// a large process as in a small one. Nothing throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::proc {

// What the child's standard output and error are connected to.
enum class Output : uint8_t {
  Separate,  // collected into Outcome::out and Outcome::err
  Combined,  // both collected into Outcome::out, in arrival order
  Inherit,   // the parent's own standard output and error
  Discard,   // /dev/null
};

// What the child's standard input is connected to.
enum class Input : uint8_t {
  Null,     // /dev/null (the default)
  Data,     // Options::stdin_data, then end of file
  Inherit,  // the parent's own standard input
};

// The descriptor `parent` of the calling process becomes the child's
// descriptor `child` (child >= 3). The parent's descriptor stays open.
struct FdMap {
  int child = -1;
  int parent = -1;
};

// Credentials the child takes before it runs the program: supplementary
// groups, then group ids, then user id. The caller's dumpability
// (PR_GET_DUMPABLE) is the same after the start as before it.
struct Credentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // exactly these supplementary groups
  // The real group id the program starts with, when it is to differ from
  // gid (the effective and saved group ids). A program whose real and
  // effective ids differ at its exec starts in the kernel's secure mode: it
  // is not dumpable from its first instruction (the kernel gives it
  // fs.suid_dumpable instead), the C library ignores the loader's variables
  // and drops a few others from its environment, and the death signal is
  // cleared, so the program has to ask for it again itself.
  std::optional<uint32_t> real_gid;
};

struct Options {
  // args[0] is the program: a path when it holds a "/", else looked up in
  // the PATH of env (or "/usr/bin:/bin" when env has no PATH).
  std::vector<std::string> args;
  // The child's whole environment, "K=V" entries. When a key repeats, the
  // later entry wins. Environ() gives a copy of the caller's.
  std::vector<std::string> env;
  Input input = Input::Null;
  std::string stdin_data;  // used with Input::Data
  Output output = Output::Separate;
  // Kills the child's process group with SIGKILL when the child has not
  // ended by then. Zero: no limit. Whether it ended by itself or not, the
  // group is killed once more before the child is reaped, so that no
  // descendant in the group outlives the run.
  std::chrono::nanoseconds timeout{0};
  std::vector<FdMap> fds;
  // Working directory of the child; empty: the caller's.
  std::string dir;
  std::optional<Credentials> credentials;
  // The child leads a process group of its own (time-outs and Kill then
  // reach its descendants too). The group also holds a guard: a tiny
  // program that the runner carries and executes from memory, which kills
  // the whole group when this process ends, however it ends (SIGKILL
  // included, which no handler sees), so that nothing the child started
  // outlives this process. It costs one more process start of a few
  // pages per run. Where it cannot run (no executable file in memory, as
  // with vm.memfd_noexec=2, or another processor) the child runs without
  // it, and its descendants may then outlive this process. Off for a child that stands in for this
  // process, such as a re-execution of it: it stays in the caller's group
  // and so gets the terminal's signals and job control as the caller does;
  // time-outs and Kill then reach the child alone.
  bool own_group = true;
  // A signal the child gets when the thread that started it ends (set
  // after the credentials, whose change would clear it); a child whose
  // parent is already gone by then does not run. Zero: none.
  int parent_death_signal = 0;
  // Most bytes kept per collected buffer; the rest is read and dropped
  // (Outcome::truncated tells). Zero: no limit.
  size_t max_output = size_t{64} << 20;
  // Bytes of room made in Outcome::out before the child runs (within
  // max_output), for a caller that knows about how much is coming: output
  // of up to that size is then read with one allocation and never copied
  // to a larger buffer. More output is still read whole, up to the cap.
  // Zero: the buffer grows from nothing as output comes.
  size_t output_hint = 0;
};

struct Outcome {
  std::string out;  // standard output (Combined: both streams)
  std::string err;  // standard error (Separate only)
  int exit_code = -1;  // the exit status when the child exited, else -1
  int signal = 0;      // the signal that ended the child, else 0
  bool timed_out = false;
  bool truncated = false;
  std::chrono::nanoseconds timeout{0};

  bool Success() const { return exit_code == 0 && !timed_out; }
  // Empty on success; else "exit status 2", "signal: killed", or, after a
  // time-out, "timed out after 5s".
  Error Err() const;
};

// A started child. Wait() collects its output and reaps it; a Process that
// is dropped without Wait() kills its group and reaps it.
class Process {
 public:
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;
  // Feeds standard input, collects the output, applies the time-out and
  // returns once the child has ended and its output is at its end. Output
  // that a descendant keeps open after the child ended is read for one more
  // second at most; then the child's group is killed, so that the
  // descendant does not outlive the run. Once only: the first call hands
  // the collected output over (it is moved, not copied); later calls return
  // the same status without it.
  Outcome Wait();
  // Sends SIGKILL to the child's process group, or to the child alone when
  // it has none of its own; nothing once the child is reaped (so never to a
  // process or group that took its id over). Safe from another thread
  // while Wait runs.
  void Kill();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  friend Result<Process> Start(const Options& opts);
  std::unique_ptr<Impl> impl_;
};

// Starts the child. Fails when the options are invalid, the program is not
// found, or the child could not set itself up or run the program
// ("fork/exec /bin/x: permission denied", "fork/exec /bin/x: chdir: no such
// file or directory"); a started child has run the program.
Result<Process> Start(const Options& opts);

// Start and Wait in one.
Result<Outcome> Run(const Options& opts);

// A copy of the calling process's environment.
std::vector<std::string> Environ();

// The environment of a helper program: a copy of the calling process's
// without every entry whose name starts with ownPrefix, the prefix of the
// caller's own variables. Those hold the caller's settings, its tokens
// among them; a helper has no use for them, and whatever a helper is given
// any process of its user can read back from /proc/<helper>/environ. Every
// program the agent starts gets this with kEnvPrefix (core/envprefix.h),
// except the re-execution of itself.
std::vector<std::string> HelperEnviron(std::string_view ownPrefix);

// Waits for the guards of ended runs that were killed but had not yet died
// when their run was reaped (a later run reaps them otherwise), so that a
// check that no child of this process is left over can see none. The wait
// is short: each was sent SIGKILL.
void WaitForKilledGuards();

// The path the runner would execute for file with the PATH of env.
Result<std::string> LookPath(std::string_view file, const std::vector<std::string>& env);

}  // namespace quorel::proc
