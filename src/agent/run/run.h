// The agent's start: set-up (setup.cc), the main loop and its ticker jobs
// (loop.cc), and the end of the process.
//
//   Agent* a = new Agent;          // never destroyed: the process ends by _exit
//   a->quorelSecret = secret;
//   if (Error e = a->Setup()) ...; // exit 1 with the text
//   a->Run();                      // returns once the quit message came
//   run::Exit(0);
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"

namespace quorel::agent {
class Agent;
}

namespace quorel::agent::run {

// The file in the base directory that the running agent holds locked. It
// is not of the form of the create routine's temporary files (so the
// start-up sweep leaves it, and the fresh lock files that replace one), and
// backups copy only what the cache server starts from, never the base
// directory's own files.
inline constexpr std::string_view kLockFile = "agent.lock";

// Takes an exclusive lock (flock) on kLockFile in baseDir, creating the
// file when it is missing, and keeps it for the rest of the process's life;
// the kernel drops it when the process ends, however it ends, and children
// never inherit it. Only the agent's user can take it: the file is made
// 0600, and an entry of that name that is not a regular file of this user
// closed to everyone else is replaced by one that is, with a warning that
// names the entry and its owner (lock.cc says how). Called by the set-up of
// the process that runs as the agent (after a privilege drop, the
// re-executed child), read-only or not: a read-only agent answers under the
// same identity on the bus and can be made writable by the controller at
// any time. Another process holding the lock gives "another agent is
// running on base directory <dir>: it holds the lock on <file>".
Error LockBaseDir(std::string_view baseDir);

// The C library's allocator gives each thread that allocates an arena of
// its own, up to eight per processor, and an arena keeps the pages of its
// highest use, cut up by what is still live in it. The agent runs forty-odd
// threads that each allocate now and then, so its private memory rose with
// the arenas for hours under a steady load while the bytes in use stayed
// flat. kMallocArenas bounds them; the agent's threads allocate seldom
// enough that they hardly ever wait for one another's arena.
inline constexpr int kMallocArenas = 2;

// Sets that bound, unless the environment sets one (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES), which is then applied here in
// a start in the kernel's secure mode, where the C library ignores it. It
// holds only when it comes before a second thread allocates: among the
// first things main does.
void BoundAllocator();

// The period of the version ping.
inline constexpr Duration kPingPeriod = std::chrono::seconds(5);

// Writes what the log queues still hold and ends the process with status,
// without running static destructors while other threads live.
[[noreturn]] void Exit(int status);

}  // namespace quorel::agent::run
