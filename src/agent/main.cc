// The agent's program: options, the print-and-exit modes, and then one of
// two roads. Started as root it only re-executes itself as the configured
// user with the root-only files on descriptors 3-5 and ends with the
// child's outcome; started as anyone else it reads those files, sets the
// agent up and runs it until the quit message.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/agent/agent.h"
#include "agent/root/root.h"
#include "agent/run/run.h"
#include "agent/templates.h"
#include "agent/version.h"
#include "args/args.h"
#include "core/format.h"
#include "core/syserr.h"
#include "ds/cert.h"
#include "log/log.h"
#include "monitoring/monitoring.h"
#include "priv/priv.h"
#include "qdebug/qdebug.h"

namespace quorel::agent {
namespace {

void writeOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Overwrites a buffer that held secret bytes before it is released.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

struct MainResult {
  Agent* agent = nullptr;
  Error err;
};

// The root road: re-executes as user:group and waits for the child.
Error rootMain() {
  auto ids = priv::GetUserGroup(args::GetUser(), args::GetGroup());
  if (!ids) return Errorf("failed to get uid:guid, %w", ids.error());
  const std::string secret = args::GetQuorelSecret();
  Error e;
  bool withTLS = false;
  if (args::GetMgmtTLS()) {
    const std::string cert = args::GetTLSCert();
    struct stat st;
    if (::stat(cert.c_str(), &st) == 0) {
      withTLS = true;
    } else if (errno != ENOENT) {
      return Errorf("Could not read certificate file: %s", cert);
    }
  }
  if (withTLS) {
    e = priv::dropPriv(ids->uid, ids->gid, secret, args::GetTLSCert(), args::GetTLSKey());
  } else {
    e = priv::dropPriv(ids->uid, ids->gid, secret, "", "");
  }
  if (e) return Errorf("failed to drop privileges, %w", e);
  return {};
}

// Whether the root parent handed files over on descriptors.
bool handedOverByRoot() {
  const char* flag = ::getenv(std::string(priv::kControllerFdReadEnv).c_str());
  return flag && std::string_view(flag) == "true";
}

// The agent road: management TLS files, the admin secret, the record and
// its set-up, the profiling listener.
MainResult setUpAgent() {
  std::shared_ptr<monitoring::TLSConfig> tls;
  if (args::GetMgmtTLS()) {
    const std::string certPath = args::GetTLSCert(), keyPath = args::GetTLSKey();
    priv::FileData cert, key;
    if (handedOverByRoot() && !priv::HandedOver(priv::kCertFd)) {
      // The root parent hands the pair over only when the certificate
      // exists.
      cert.err = Errorf("open %s: no such file or directory", certPath);
    } else {
      cert = priv::ReadFile(certPath, priv::kCertFd);
      key = priv::ReadFile(keyPath, priv::kKeyFd);
    }
    // The agent goes on without management TLS, so an operator must see
    // why: a warning, and each error names its file.
    if (cert.err) log::Warning("tried to load TLS cert, %s", cert.err.Text());
    if (key.err) log::Warning("tried to load TLS key, %s", key.err.Text());
    if (cert.err || key.err) {
      log::Warning("mgmt-tls is on, but its certificate or key cannot be read: the mgmt interface serves plain HTTP");
    } else {
      auto pair = ds::X509KeyPair(cert.data, key.data);
      if (!pair) {
        wipe(key.data);
        return {nullptr, Errorf("failed to create TLS key pair: %w", pair.error())};
      }
      tls = std::make_shared<monitoring::TLSConfig>();
      tls->certPEM = std::move(cert.data);
      tls->keyPEM = std::move(key.data);
    }
    wipe(key.data);
  }

  priv::FileData secret = priv::ReadFile(args::GetQuorelSecret(), priv::kSecretFd);
  if (secret.err || secret.data.empty()) {
    Error cause = secret.err ? secret.err : Error::New("the file is empty");
    wipe(secret.data);
    return {nullptr, Errorf("failed to open quorel secret, empty or not existing? error: %w", cause)};
  }

  // Never destroyed: the process ends by _exit while its threads still run.
  Agent* a = new Agent;
  a->quorelSecret.assign(secret.data);
  wipe(secret.data);
  a->mgmtTlsConfig = std::move(tls);
  if (Error e = a->Setup()) return {a, e};
  qdebug::StartPprof(args::GetPprofHostPort());
  return {a, {}};
}

// Parses the options, answers the print-and-exit modes, then takes the road
// of the user it runs as.
MainResult parseOptionsAndStart() {
  if (Error e = args::ParseFlags("agent")) return {nullptr, e};
  if (args::GetGenConfigFile()) return {};
  if (args::GetVersion()) {
    writeOut(Sprintf("Version:  %s\nRevision: %s\n", kAgentVersion, BuildRevision()));
    return {};
  }
  if (args::GetAgentShowRootQCL()) {
    writeOut(std::string(root::RootQCLTemplate()) + "\n");
    return {};
  }
  if (args::GetAgentShowDefaultQCL()) {
    writeOut(std::string(TemplateText(kTmplTmpRootQCL)) + "\n");
    return {};
  }
  if (::getuid() == 0) return {nullptr, rootMain()};
  return setUpAgent();
}

}  // namespace
}  // namespace quorel::agent

int main(int argc, char** argv) {
  using namespace quorel;
  // First of all: while a process is dumpable, any process of its user can
  // read its environment (the tokens) and its memory (the admin secret, the
  // keys) through /proc, and a crash writes them into a core file. Every
  // start clears it, for the rest of its life. The child of the privilege
  // drop was started undumpable already (its real group id was root's at
  // the exec); it gives that group id up next, which keeps it undumpable.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    const std::string line = "could not make the process non-dumpable: " + ErrnoText(errno) + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
  }
  if (Error e = priv::SettleCredentials()) {
    const std::string line = e.Text() + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
  }
  // Before a second thread allocates.
  agent::run::BoundAllocator();
  // Before anything opens a descriptor that could take the number of one
  // the root parent did not hand over.
  priv::NoteHandedOver();
  std::signal(SIGPIPE, SIG_IGN);
  args::SetProcessArgs(argc, argv);
  agent::MainResult r;
  try {
    r = agent::parseOptionsAndStart();
  } catch (const std::exception& e) {
    r.err = Error::New(e.what());
  } catch (...) {
    r.err = Error::New("start-up failed");
  }
  if (r.err) {
    log::Flush();
    std::string line = r.err.Text() + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    agent::run::Exit(1);
  }
  if (!r.agent) agent::run::Exit(0);
  try {
    r.agent->Run();
  } catch (const std::exception& e) {
    log::ErrorSync("main loop failed: %s", e.what());
    agent::run::Exit(1);
  }
  log::InfoSync("agent stopped");
  agent::run::Exit(0);
}
