// The test tool's run, its output rules and stale test directories.
#include <dirent.h>
#include <csignal>

#include <filesystem>
#include <system_error>

#include "agent/validate/validate.h"
#include "core/envprefix.h"
#include "core/path.h"
#include "core/run.h"
#include "helpers/patterns.h"
#include "log/log.h"

namespace quorel::agent::validate {

namespace {

// The search resumes at the place of the erased piece, so text that closes up across a gap is not
// matched again: taking "ab" out of "aabb" leaves "ab". The guard for an empty piece is needed
// because find would match it at the same place without end.
void removeAll(std::string& s, std::string_view what) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

std::string withoutTabs(std::string s) {
  removeAll(s, "\t");
  return s;
}

// A text the runner cut at the limit gets the note at its end.
std::string noteCut(std::string s) {
  if (s.size() >= kMaxToolOutput) s += kOutputCutNote;
  return s;
}

}  // namespace

std::vector<std::string> quorelTestArgs(const std::map<std::string, std::string>& params, Duration timeout,
                                        const std::string& script) {
  std::vector<std::string> args;
  for (const auto& [name, value] : params) args.push_back(Sprintf("-p %s=%s", name, value));
  args.push_back("-t");
  // The format rounds to whole seconds with halves going to the even number: 2500ms gives "2" and
  // 90s gives "90".
  args.push_back(Sprintf("%0.f", std::chrono::duration<double>(timeout).count()));
  args.push_back(script);
  return args;
}

ToolRun runQuorelTest(const std::map<std::string, std::string>& params, Duration timeout, const std::string& script) {
  ToolRun r;
  // No process is started here, so the exit code keeps its -1. A kill at the time-out further down
  // differs: it sets timedOut but leaves err empty.
  if (timeout <= Duration::zero()) {
    // The run's time is up before it starts.
    r.err = Errorf("Execute quoreltest failed with error: %v", Sprintf("timed out after %v", timeout));
    r.timedOut = true;
    return r;
  }
  proc::Options o;
  o.args = quorelTestArgs(params, timeout, script);
  // The argument list starts with the program's own name, which quorelTestArgs leaves out.
  o.args.insert(o.args.begin(), "quoreltest");
  o.env = proc::HelperEnviron(kEnvPrefix);
  o.input = proc::Input::Null;
  o.output = proc::Output::Separate;
  o.timeout = timeout;
  o.max_output = kMaxToolOutput;
  // Nor does a hung test tool outlive the agent (the delivery thread that
  // waits for it lives as long as the agent).
  o.parent_death_signal = SIGKILL;
  auto started = proc::Start(o);
  if (!started) {
    r.err = Errorf("Execute quoreltest failed with error: %v", started.error());
    return r;
  }
  proc::Outcome out = started->Wait();
  r.stderrText = noteCut(std::move(out.err));
  r.stdoutText = noteCut(std::move(out.out));
  r.exitCode = out.exit_code;
  r.timedOut = out.timed_out;
  if (r.timedOut) log::Warning("quoreltest %s killed after %v", script, timeout);
  return r;
}

std::string resolveQTCError(std::string_view output) {
  const helpers::Patterns& p = helpers::SharedPatterns();
  // A compiler block wins over the rules below wherever it stands in the output. Capture group 1
  // holds the text between the two markers.
  if (auto all = p.QTCCompiler.FindAllStringSubmatch(output); !all.empty()) {
    std::string out;
    for (const auto& m : all) out += p.QTCCLIReceive.ReplaceAllString(m[1], "");
    return out;
  }
  // The list order is the precedence: output with both a "Message:" block and an unreadable file
  // yields the block.
  for (const helpers::Regexp* re : {&p.QTCMessage, &p.QTCUnreadableFile, &p.QTCCLI106, &p.QTCCLI300}) {
    if (auto m = re->FindStringSubmatch(output); !m.empty()) return withoutTabs(m[0]);
  }
  return std::string(output);
}

int removeStaleCompileDirs(std::string_view baseDir) {
  const std::string tmp = path::Join(baseDir, "tmp");
  DIR* d = ::opendir(tmp.c_str());
  if (!d) return 0;
  // Names are gathered first and removed after closedir, so the directory does not change while it
  // is being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // A prefix test, as the directory names carry a suffix: "qclvalidation123" matches, "other"
    // does not.
    if (name.starts_with(kValidationDirPattern) || name.starts_with(kTemplateDirPattern)) stale.emplace_back(name);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : stale) {
    // With an error code remove_all reports a failure instead of throwing, so one stubborn
    // directory is logged and the rest are still tried.
    std::error_code ec;
    std::filesystem::remove_all(path::Join(tmp, name), ec);
    if (ec) {
      log::Warning("failed to remove stale compile-test directory %s, %v", path::Join(tmp, name), ec.message());
    } else {
      ++removed;
    }
  }
  if (removed > 0) log::Info("removed %d stale compile-test directories below %s", removed, tmp);
  return removed;
}

}  // namespace quorel::agent::validate
