// The driver's record and flags, set-up, the CLI parameters, pings and the
// status queries.
#include "agent/qadm/qadm.h"

#include <mutex>
#include <shared_mutex>

#include "agent/cliarg.h"
#include "agent/qadm/internal.h"
#include "core/textform.h"
#include "helpers/regexp.h"
#include "log/log.h"

namespace quorel::agent::qadm {

using detail::IsSpace;
using detail::OK;

qAdm::qAdm() = default;
qAdm::~qAdm() = default;

// Replaces the client and the base directory without taking the mutex, so it has to finish before
// other threads use the driver. Both are stored before the port is judged, so they are in place
// even when an error is returned.
Error qAdm::Setup(std::string_view baseDir_, std::string_view adminHost, std::string_view secret,
                  int64_t adminPort) {
  // Init refuses ports outside 1..65535; one that does not even fit the
  // client's port field is refused here with the same text.
  const bool inRange = adminPort >= 0 && adminPort <= 65535;
  // The cast is made only for a port that fits. Port 70000 becomes 0 here, while the error below
  // still shows 70000.
  auto client = std::make_unique<quoreladm::Quoreladm>(std::string(adminHost), inRange ? static_cast<int>(adminPort) : 0,
                                                       std::string(secret));
  // The pointer stays valid after the move, as the object then belongs to adm.
  quoreladm::Quoreladm* c = client.get();
  adm = std::move(client);
  baseDir = std::string(baseDir_);
  log::Info("Connecting to Quorel admin interface on: %s:%d", adminHost, adminPort);
  if (!inRange) {
    // Status 0 counts as a lost server, so a failed set-up leaves the driver unconnected. The
    // inner error gives the wording that Init uses for a bad port.
    return HandleError(Errorf("quoreladm failed to init, %w", Errorf("invalid port number %d", adminPort)), 0);
  }
  if (Error e = c->Init()) return HandleError(Errorf("quoreladm failed to init, %w", e), 0);
  return {};
}

void qAdm::SetCustomDefaultQCL(std::string path) { customDefaultQCL = std::move(path); }

// The driver's commands pass through here. No flag is changed: the caller has to hand a failure to
// HandleError. Without a client the caller gets an ordinary failed result and needs no check of
// its own.
quoreladm::ExecResult qAdm::exec(std::string_view command, std::string_view args, Duration timeout) {
  if (!adm) {
    return {{quoreladm::kStatusNoConnection, ""},
            Error::New("no admin CLI client: the cache-server driver is not set up")};
  }
  // A negative timeout would fail at once and be taken for a lost cache
  // server; it gets the default, as 0 does.
  if (timeout <= Duration::zero()) timeout = kCommandTimeout;
  return adm->Exec(command, args, timeout);
}

// ---- state ------------------------------------------------------------------

Error qAdm::HandleError(Error err, int status) {
  // These three statuses mean that no server could be used; any other one, a refusal such as 106
  // or 300 included, proves that a server answered.
  const bool lost = status == 0 || status == 400 || status == 500;
  bool was;
  {
    // Old and new state are handled under one lock, so of two threads that report the same loss
    // only one sees the transition and logs it.
    std::unique_lock<RWMutex> l(mutex);
    was = connected;
    connected = !lost;
    // A server that comes back may have started anew, so prepareCLIOnce has to send the CLI limit
    // again.
    if (lost) cliPrepared = false;
  }
  // Only the transitions are logged (outside the lock).
  if (lost && was) log::Warning("Disconnected from Quorel admin interface");
  if (!lost && !was) log::Info("Connected to Quorel admin interface");
  // The error is passed through unchanged, which lets callers report and return in one statement.
  return err;
}

bool qAdm::IsConnected() const {
  std::shared_lock<RWMutex> l(mutex);
  return connected;
}

void qAdm::SetDeploying(bool on) {
  std::unique_lock<RWMutex> l(mutex);
  deploying = on;
}

bool qAdm::IsDeploying() const {
  std::shared_lock<RWMutex> l(mutex);
  return deploying;
}

bool qAdm::IsCLIPrepared() const {
  std::shared_lock<RWMutex> l(mutex);
  return cliPrepared;
}

// Returns a copy made under the lock, so the caller's string is not affected by a later change.
std::string qAdm::DefaultQCLSHA() const {
  std::shared_lock<RWMutex> l(mutex);
  return defaultQCLSHA;
}

std::string qAdm::DefaultQCLName() const {
  std::shared_lock<RWMutex> l(mutex);
  // Without a digest there is no default program, and the bare prefix would look like a name.
  if (defaultQCLSHA.empty()) return "";
  return std::string(kTempRootPrefix) + defaultQCLSHA;
}

// ---- CLI parameters and pings ---------------------------------------------------

Error qAdm::PrepareCLI() {
  // Only failures are reported here; the prepared flag is the business of prepareCLIOnce.
  auto r = exec("param.set", "cli_limit 99999999b", kCommandTimeout);
  if (OK(r)) return {};
  return HandleError(Errorf("cli_limit failed: %w", r.Err), r.Response.StatusCode);
}

Error qAdm::SetCLITimeout(Duration d) {
  // Fractions are kept: 1500 ms is sent as 1.5 seconds.
  const double seconds = std::chrono::duration<double>(d).count();
  auto r = exec("param.set", Sprintf("cli_timeout %f", seconds), kCommandTimeout);
  if (OK(r)) return {};
  return HandleError(Errorf("cli_timeout failed: %w (%v - %v)", r.Err, r.Response.StatusCode, r.Response.Payload),
                     r.Response.StatusCode);
}

// The lock is given up before the command runs, because HandleError takes the same mutex
// exclusively and would block for ever on a shared lock held here. Two threads may thus both send
// the command, which sets the same value twice.
void qAdm::prepareCLIOnce() {
  {
    std::shared_lock<RWMutex> l(mutex);
    if (cliPrepared) return;
  }
  if (Error e = PrepareCLI()) {
    log::Error("failed to prepare quorel CLI: %v", e);
    return;
  }
  // Reached only on success, so a failed attempt is made again at the next call.
  std::unique_lock<RWMutex> l(mutex);
  cliPrepared = true;
}

void qAdm::Ping() { PingTimeout(kCommandTimeout); }

void qAdm::PingTimeout(Duration d) {
  auto r = exec("ping", "", d);
  // The error is empty because only the status matters: a ping updates the connection flag and
  // returns nothing.
  HandleError(Error(), r.Response.StatusCode);
}

// ---- queries ----------------------------------------------------------------

namespace {

// The answer as the logs show it: status and payload in braces.
std::string AnswerText(const quoreladm::QuorelResponse& r) { return Sprintf("{%d %s}", r.StatusCode, r.Payload); }

const helpers::Regexp& VersionPattern() {
  // With (?m) the anchors match at each line, so the version is found anywhere in the banner. The
  // line "quorel-plus-6.0" gives "plus-6.0".
  static const helpers::Regexp re = helpers::Regexp::MustCompile(R"((?m)^quorel-((?:plus-)?v?\d.*)$)");
  return re;
}

const helpers::Regexp& StatePattern() {
  // Without (?m) the $ stands for the end of the text, so the state must be in the last line and
  // QuorelState trims the line breaks after it first.
  static const helpers::Regexp re = helpers::Regexp::MustCompile(R"(Child in state (.*?)$)");
  return re;
}

// Runs of blanks count as one separator, so "  a   b " gives a and b. The views point into the
// line and are valid only as long as its text lives.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // Blanks at the end of the line leave an empty piece, which is not added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// "unknown" comes with an error if the command failed, but without one if the banner holds no
// version.
std::pair<std::string, Error> qAdm::QuorelVersion() {
  auto r = exec("banner", "", kCommandTimeout);
  if (!OK(r)) {
    log::Error("quoreladm 'banner' failed %v %v", r.Err, AnswerText(r.Response));
    HandleError(Error(), r.Response.StatusCode);
    return {"unknown", Errorf("failed to get version from quorel, %v", r.Err)};
  }
  auto matches = VersionPattern().FindAllStringSubmatch(r.Response.Payload);
  if (matches.empty()) return {"unknown", Error()};
  return {std::string(detail::TrimNewlines(matches.back()[1])), Error()};
}

// A failed command and a text without a state both give "unknown"; only the failure is logged and
// reported.
std::string qAdm::QuorelState() {
  auto r = exec("status", "", kCommandTimeout);
  if (!OK(r)) {
    log::Error("quoreladm 'status' failed %v %v", r.Err, AnswerText(r.Response));
    HandleError(Error(), r.Response.StatusCode);
    return "unknown";
  }
  auto matches = StatePattern().FindAllStringSubmatch(detail::TrimNewlines(r.Response.Payload));
  if (matches.empty()) return "unknown";
  return matches.back()[1];
}

// A refusal and a lost connection both give false, and neither is reported to HandleError.
bool qAdm::TLSEnabled() { return OK(exec("tls.cert.list", "-j", kCommandTimeout)); }

Error qAdm::Discard(std::string_view name) {
  if (Error e = CheckCLIWord("program or label name", name)) return e;
  auto r = exec("qcl.discard", name, kCommandTimeout);
  const int status = r.Response.StatusCode;
  // Status 106 counts as done like 200, but only if no transport error came with it.
  if (!r.Err && (status == 200 || status == 106)) return {};
  log::Debug("Failed to discard qcl/label %s %d %v %v", name, status, r.Err, AnswerText(r.Response));
  return HandleError(Error::New("Failed to discard"), status);
}

// Picks a few parameters out of the changed ones. A failure gives an empty map, which looks the
// same to the caller as no match; the difference is in the log and the connection flag.
std::map<std::string, std::string> qAdm::GetQTCParams() {
  std::map<std::string, std::string> params;
  // The whole command line goes as the command, with empty args.
  auto r = exec("param.show changed", "", kCommandTimeout);
  const int status = r.Response.StatusCode;
  if (r.Err || (status != 200 && status != 106)) {
    log::Error("failed to get changed params via quoreladm");
    HandleError(Error(), status);
    return params;
  }
  std::string_view payload = r.Response.Payload;
  size_t start = 0;
  while (start < payload.size()) {
    size_t nl = payload.find('\n', start);
    std::string_view line = payload.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A last line without a line break moves the start to the end of the payload, which ends the
    // loop.
    start = nl == std::string_view::npos ? payload.size() : nl + 1;
    if (line.empty()) continue;
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    // Names are compared in lower case, but the map keeps the spelling of the answer.
    const std::string key = text::ToLowerASCII(fields[0]);
    if (key == "cc_command") {
      // The command may hold blanks, so all fields after the name are joined again with one blank
      // each and put in single quotes: gcc   -O2 becomes 'gcc -O2'.
      std::string value = "'";
      for (size_t i = 1; i < fields.size(); ++i) {
        if (i > 1) value += ' ';
        value += fields[i];
      }
      value += "'";
      params[std::string(fields[0])] = std::move(value);
    } else if (key == "qcc_allow_inline_c" || key == "qcc_err_unref" || key == "qcc_unsafe_path" ||
               key == "allow_exec") {
      // Only the first field after the name is the value, and its double quotes are dropped, so
      // "on" in quotes becomes plain on.
      std::string value;
      for (char c : fields[1])
        if (c != '"') value += c;
      params[std::string(fields[0])] = std::move(value);
    }
  }
  return params;
}

}  // namespace quorel::agent::qadm
