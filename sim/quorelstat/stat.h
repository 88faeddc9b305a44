// The quorelstat stand-in's parts: counters generated from the quoreld
// stand-in's state, the scripted faults, and finding the state directory.
// The program (main.cc) puts them together; see README.md for its use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::sim::quorelstat {

// One counter of the output. `value` is the JSON token written as it is, so
// that faults can put odd tokens (NaN, a string, null) in its place.
struct Counter {
  std::string name;
  std::string description;
  std::string flag;    // "c" counter, "g" gauge, "q" flag-like, "b" bitmap
  std::string format;  // "i" integer, "B" bytes, "d" duration, "b" bitmap
  std::string value;
};

// What the counters are made from: the parts of <state-dir>/state.json
// written by the quoreld stand-in that matter here.
struct Program {
  std::string name;
  bool label = false;
  std::string file;  // the loaded main file (programs)
};

struct QuoreldState {
  std::string instance;
  bool running = false;
  bool socketsOpen = true;
  std::string active;
  std::vector<Program> programs;  // programs and labels, in load order
};

// Reads and decodes <dir>/state.json.
Result<QuoreldState> ReadState(const std::string& dir);

// Group id to domain ids: the accounting namespaces ("qg_" and the id) and
// per-domain keys ("dom_" and the id) named in a program's text. A domain
// key belongs to the namespace named last before it, as in the root routing
// program, where the route of a host sets the namespace and then adds the
// domain's key.
using AccountingKeys = std::map<int64_t, std::set<int64_t>>;
void ScanAccounting(std::string_view text, AccountingKeys& into);

// The group id of a group program name "qg<id>_<digest>_<reloads>", or -1.
int64_t GroupOfProgram(std::string_view name);

// The counters of one reading: MAIN counters, per program backend counters
// (QBE), per group program module counters, and accounting counters (ACCG)
// per group with its totals and its domain keys. Counter values grow with
// `elapsed` (the time since the cache server started), so that readings
// taken one after the other never go down.
std::vector<Counter> Generate(const QuoreldState& st, const AccountingKeys& keys, std::chrono::milliseconds elapsed);

// The JSON object of the tool's "-j" output: the time stamp, then one
// object per counter with "description", "flag", "format" and "value".
std::string RenderJSON(const std::vector<Counter>& counters, std::chrono::system_clock::time_point now);
// The plain listing: name, value and description per line.
std::string RenderText(const std::vector<Counter>& counters);

// Whether the counter name matches the pattern, where "*" stands for any
// run of characters.
bool GlobMatch(std::string_view pattern, std::string_view name);

enum class Action {
  Pass,   // only waits (delay)
  Fail,   // prints a message on standard error and exits non-zero
  Cut,    // prints only the first bytes of the output
  Text,   // prints the given text instead of the counters
  Value,  // replaces the value token of matching counters
};

struct Fault {
  int line = 0;
  Action action = Action::Pass;
  std::chrono::milliseconds delay{0};
  int skip = 0;    // runs let through before the fault applies
  int times = -1;  // runs it applies to; negative: every run
  int status = -1;  // exit status (Fail: default 1; Cut, Text: default 0)
  std::string message;  // Fail: standard error text
  std::string out;      // Fail: standard output text; Text: the whole output
  int64_t bytes = -1;   // Cut: bytes kept; negative: half of the output
  std::string name;     // Value: counter name pattern
  std::string json;     // Value: the token written as the value
};

// Parses a fault script: one fault per line, blank lines and "#" comments
// skipped; the action word, then options key=value, values optionally
// double-quoted with Go escapes. Errors name the line.
Result<std::vector<Fault>> ParseFaults(std::string_view script);

// Whether any fault counts runs (skip or a finite times).
bool CountsRuns(const std::vector<Fault>& faults);
// The faults that apply to the run with the given index (0 for the first).
std::vector<Fault> ActiveFaults(const std::vector<Fault>& faults, uint64_t run);
// Takes the next run index from the counter file (created when missing),
// under an exclusive lock, and stores the index plus one.
Result<uint64_t> NextRun(const std::string& counterFile);

// A running quoreld found in the process table.
struct Found {
  pid_t pid = 0;
  std::string instance;  // its -n
  std::string stateDir;  // its --state-dir, made absolute with its cwd
};

// The quoreld processes under procRoot (normally "/proc") that were given a
// --state-dir.
std::vector<Found> ScanProcesses(const std::string& procRoot);
// Picks the state directory of the instance: with a name, the process
// started with that -n; without, a process started without -n or else the
// only one. Errors tell what was found.
Result<std::string> PickStateDir(const std::vector<Found>& found, const std::string& instance);

}  // namespace quorel::sim::quorelstat
