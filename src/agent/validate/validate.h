// Compile tests with the cache server's test tool quoreltest: the one way the
// tool is run (shared by compile validation and the custom template's
// check), the extraction of the compiler's message from its output, and the
// clean-up of test directories an earlier process left behind.
//
// A compile test works in a directory of its own below <base>/tmp (made by
// deploy::makeTempDir, never readable by others, since certificate keys are
// written there) and removes it on every way out. The tool runs through the
// process runner: its own process group, killed whole at the time-out;
// standard input from /dev/null; only descriptors 0-2 (the admin secret and
// management key the agent holds on 3-5 never reach it); the agent's
// environment without any QUOREL_CONTROLLER_* variable; standard output and
// error read concurrently and kept to kMaxToolOutput bytes each, the cut
// noted at the end of the text.
//
//   validate::ToolRun r = validate::runQuorelTest(params, 30s, dir + "/test.qtc");
//   if (r.err) return r.err;                       // could not run
//   if (!r.stderrText.empty()) return Error::New(r.stderrText);
//   if (r.exitCode != 0) msg = validate::resolveQTCError(r.stdoutText);
//
// Agent::Validate (validate.cc) is the handler of agent.validate; it runs
// on the subscription's delivery thread without the deployment lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace quorel::agent::validate {

// The most bytes kept of the tool's standard output and of its standard
// error; the rest is read and dropped.
inline constexpr size_t kMaxToolOutput = size_t{4} << 20;
// What ends a cut text.
inline constexpr std::string_view kOutputCutNote = "\n[output cut: more than 4194304 bytes]";

// Name patterns of compile-test directories below <base>/tmp.
inline constexpr std::string_view kValidationDirPattern = "qclvalidation";
inline constexpr std::string_view kTemplateDirPattern = "tmplvalidation";

// One run of the tool. err is set when it could not be run at all (a
// failed start, or a time-out of 0 or less, which has expired before the
// start); the texts and the exit code are then empty and -1.
struct ToolRun {
  Error err;
  std::string stderrText;
  std::string stdoutText;
  int exitCode = -1;  // -1 when the tool did not end normally
  bool timedOut = false;
};

// Runs "quoreltest", found along the PATH: one argument "-p NAME=VALUE" per
// parameter, then "-t", the time-out in whole seconds ("%0.f"), then the
// script path.
ToolRun runQuorelTest(const std::map<std::string, std::string>& params, Duration timeout, const std::string& script);

// The argument list of such a run, without the program.
std::vector<std::string> quorelTestArgs(const std::map<std::string, std::string>& params, Duration timeout,
                                        const std::string& script);

// The compiler's error inside the tool's standard output, by the first
// rule that applies: the text between "QCC-compiler:" and "Running QCC"
// (each match, its CLI receive prefixes removed, joined), the "Message:"
// block, the unreadable file, the CLI 106 line, the CLI 300 line (these four
// without tabs), else the whole output.
std::string resolveQTCError(std::string_view output);

// Removes the compile-test directories below <baseDir>/tmp that a process
// killed during a test left behind. Called once at start, before the bus
// connects; returns how many it removed.
int removeStaleCompileDirs(std::string_view baseDir);

}  // namespace quorel::agent::validate
