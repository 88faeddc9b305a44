// quoreld stand-in: serves the admin CLI until SIGTERM or SIGINT.
//
//   quoreld -T 127.0.0.1:6082 -S secret [-n name] [-a :6081] [-I cmds.cli]
//           [-p param=value]... [--state-dir DIR] [--faults FILE]
//           [--version TEXT] [--no-tls] [--reject-cert ID=STATUS]...
//           [--http HOST:PORT] [--https HOST:PORT --cert FILE --key FILE]
//
// -T 127.0.0.1:0 picks a free port (an empty host means 127.0.0.1); the
// address is printed on standard output ("admin: 127.0.0.1:PORT") and the
// port written to DIR/admin_port. Without -S no authentication is asked
// for. The lines of the
// -I file run as admin commands before the port opens; when a program is
// active afterwards the worker is started. SIGHUP reads the fault script
// again (and resets its counters).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/textform.h"
#include "sim/quoreld/http.h"
#include "sim/quoreld/internal.h"
#include "sim/quoreld/quoreld.h"

using namespace quorel;
using namespace quorel::sim::quoreld;

namespace {

constexpr const char* kUsage =
    "usage: quoreld -T host:port [-S secret-file] [-n name] [-a listen] [-I cli-file]\n"
    "               [-p param=value]... [--state-dir dir] [--faults file] [--version text] [--no-tls]\n"
    "               [--reject-cert id=status]... [--http host:port]\n"
    "               [--https host:port --cert file --key file]\n";

// Returns the exit status, so that main can write "return Usage(...)" at any point where an
// argument turns out to be malformed.
int Usage(const std::string& msg) {
  std::fprintf(stderr, "quoreld: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

bool SplitHostPort(const std::string& s, std::string& host, uint16_t& port) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  std::string p = s.substr(colon + 1);
  // Five digits at most, and digits only, keep std::stoul from throwing; what is left to refuse is
  // 65536 to 99999.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(p);
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Used at the start and again on SIGHUP. The caller gets a complete list or an error that names
// the file, so a table in use is replaced only after the new text has parsed as a whole.
Result<std::vector<Fault>> LoadFaults(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(Errorf("read %s: %v", path, text.error()));
  auto f = ParseFaults(*text);
  if (!f) return Fail(Errorf("%s: %v", path, f.error()));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.port = 6082;
  std::string cliFile, faultsFile;
  std::vector<std::string> params;
  std::string httpAddr, httpsAddr;
  HTTPOptions ho;
  // HTTPOptions serves the plain listener by default; here it stays off unless --http asks for it.
  ho.plain = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i onto the value, so the loop never looks at that word as an option: "-n -d" names the
    // instance "-d". False means that the option was the last word.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-F" || a == "-d") {
      // always in the foreground
    } else if (a == "--no-tls") {
      o.tls = false;
    } else if (a != "-T" && a != "-S" && a != "-n" && a != "-a" && a != "-I" && a != "-p" && a != "--state-dir" &&
               a != "--faults" && a != "--version" && a != "--reject-cert" && a != "--http" && a != "--https" &&
               a != "--cert" && a != "--key") {
      return Usage("unknown option " + a);
    } else if (!value(v)) {
      return Usage("missing value of " + a);
    } else if (a == "-T") {
      if (!SplitHostPort(v, o.host, o.port)) return Usage("bad -T address " + v);
    } else if (a == "-S") {
      auto s = ReadWholeFile(v);
      if (!s) {
        std::fprintf(stderr, "quoreld: cannot read secret file %s: %s\n", v.c_str(), s.error().Text().c_str());
        return 1;
      }
      // The bytes are kept as read, a trailing newline included, so a client has to use exactly
      // the same bytes.
      o.secret = *s;
    } else if (a == "-n") {
      o.instance = v;
    } else if (a == "-a") {
      o.listen = v;
    } else if (a == "-I") {
      cliFile = v;
    } else if (a == "-p") {
      params.push_back(v);
    } else if (a == "--state-dir") {
      o.stateDir = v;
    } else if (a == "--faults") {
      faultsFile = v;
    } else if (a == "--http") {
      httpAddr = v;
    } else if (a == "--https") {
      httpsAddr = v;
    } else if (a == "--cert") {
      ho.certFile = v;
    } else if (a == "--key") {
      ho.keyFile = v;
    } else if (a == "--reject-cert") {
      // The last "=" separates the status, so an ID may contain one itself: "a=b=400" rejects
      // "a=b" with 400. An empty ID is refused, and so is a status that does not have three
      // digits.
      const size_t eq = v.rfind('=');
      auto status = eq == std::string::npos ? Result<int64_t>(Fail(Error::New("no status")))
                                            : text::ParseDecimal(std::string_view(v).substr(eq + 1));
      if (!status || *status < 100 || *status > 999 || eq == 0) return Usage("bad --reject-cert value " + v);
      o.rejectCerts.emplace_back(v.substr(0, eq), static_cast<int>(*status));
    } else {
      // Reached only because the list of names above turned everything else away. An option added
      // to that list without a branch of its own would end up here and overwrite the version.
      o.version = v;  // --version
    }
  }

  // Signals are taken by sigwait below; the server's threads inherit the mask.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Has to come before the Server is built, because threads take over the mask of the thread that
  // creates them. With SIGTERM unblocked in one of them, its default action could end the process
  // before the Stop calls. A signal that arrives during the start stays pending until sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Server srv(o);
  if (!faultsFile.empty()) {
    auto f = LoadFaults(faultsFile);
    if (!f) {
      std::fprintf(stderr, "quoreld: %s\n", f.error().Text().c_str());
      return 1;
    }
    srv.SetFaults(std::move(*f));
  }
  for (const auto& p : params) {
    // The first "=" ends the name, so the value may contain more of them. Quoting keeps a value
    // with blanks one word of the command line. As these run before the command file, a param.set
    // in that file has the last word.
    size_t eq = p.find('=');
    if (eq == std::string::npos) return Usage("bad -p " + p + ", want name=value");
    Answer a = srv.Run(Sprintf("param.set %s %s", p.substr(0, eq), text::Quote(p.substr(eq + 1))));
    if (a.status != kOK) {
      std::fprintf(stderr, "quoreld: -p %s: %s\n", p.c_str(), a.body.c_str());
      return 1;
    }
  }
  if (!cliFile.empty()) {
    if (Error e = srv.RunFile(cliFile)) {
      std::fprintf(stderr, "quoreld: start-up commands failed: %s\n", e.Text().c_str());
      return 1;
    }
    Snapshot s = srv.State();
    // The file may have run "start" itself, hence the check of running; without an active program
    // there is nothing to start.
    if (!s.active.empty() && !s.running) srv.Run("start");
  }
  if (Error e = srv.Start()) {
    std::fprintf(stderr, "quoreld: %s\n", e.Text().c_str());
    return 1;
  }
  std::printf("admin: %s\n", srv.Address().c_str());
  // Output to a file or pipe is buffered in full, so without the flush the address would sit in
  // the buffer while the process waits for signals. Flushing here also shows the line before the
  // HTTP side is tried.
  std::fflush(stdout);
  // The HTTP side: every path answered 200 unless scripted in-process.
  std::unique_ptr<HTTPServer> http;
  if (!httpAddr.empty() || !httpsAddr.empty()) {
    std::string tlsHost;
    if (!httpAddr.empty() && !SplitHostPort(httpAddr, ho.host, ho.port)) return Usage("bad --http address " + httpAddr);
    if (!httpsAddr.empty() && !SplitHostPort(httpsAddr, tlsHost, ho.tlsPort)) {
      return Usage("bad --https address " + httpsAddr);
    }
    // Both listeners share the one host of HTTPOptions. The host of --http is used when it is
    // given, that of --https only when it stands alone.
    if (httpAddr.empty()) ho.host = tlsHost;
    if (!httpsAddr.empty() && (ho.certFile.empty() || ho.keyFile.empty())) return Usage("--https needs --cert and --key");
    // A certificate file is what turns the TLS listener on, so --cert without --https must not
    // leave one behind.
    if (httpsAddr.empty()) ho.certFile.clear();
    ho.plain = !httpAddr.empty();
    http = std::make_unique<HTTPServer>(ho);
    if (Error e = http->Start()) {
      std::fprintf(stderr, "quoreld: %s\n", e.Text().c_str());
      return 1;
    }
    if (ho.plain) std::printf("http: %s:%d\n", ho.host.c_str(), http->Port());
    if (!httpsAddr.empty()) std::printf("https: %s:%d\n", ho.host.c_str(), http->TLSPort());
  }
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      // With no fault script there is nothing to read again; as the signal is blocked, SIGHUP then
      // has no effect instead of ending the process.
      if (faultsFile.empty()) continue;
      auto f = LoadFaults(faultsFile);
      if (!f) {
        std::fprintf(stderr, "quoreld: %s (faults kept)\n", f.error().Text().c_str());
        continue;
      }
      srv.SetFaults(std::move(*f));
      continue;
    }
    // Only SIGTERM and SIGINT are left of the set, and both lead to the orderly stop.
    break;
  }
  if (http) http->Stop();
  srv.Stop();
  return 0;
}
