// A stand-in for the Quorel cache server's admin side, for tests and demos.
//
// It serves the text admin CLI on a TCP port: it speaks first with status 107
// and a challenge, checks "auth", frames every answer as a header of status
// and body length, the body and a newline, and answers 201 for bodies above
// the cli_limit parameter. Behind the port it keeps real state: the worker
// (stopped/running), the parameters, the loaded QCL programs and labels, the
// active program and the TLS certificates with their staged changes. Every
// line received is journaled. Faults can be scripted per command.
//
//   quoreld::Options o;
//   o.secret = "s3cret\n";          // the raw bytes of the secret file
//   quoreld::Server srv(o);
//   if (Error e = srv.Start()) ...;  // port 0 picks a free port
//   connect to 127.0.0.1:srv.Port()
//   srv.AddFault({.command = "qcl.list", .action = quoreld::FaultAction::Silence});
//   srv.Stop();                      // also done by the destructor
//
// The program `quoreld` in the build's sim/bin directory runs the same server
// from the command line (see main.cc for its flags).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::sim::quoreld {

// CLI status codes.
inline constexpr int kSyntax = 100;
inline constexpr int kUnknown = 101;
inline constexpr int kTooFew = 104;
inline constexpr int kTooMany = 105;
inline constexpr int kParam = 106;
inline constexpr int kAuth = 107;
inline constexpr int kOK = 200;
inline constexpr int kTruncated = 201;
inline constexpr int kCant = 300;
inline constexpr int kComms = 400;
inline constexpr int kClose = 500;

// One answer: the status and the body (without the newline that closes it on
// the wire).
struct Answer {
  int status = kOK;
  std::string body;
};

struct Options {
  // Address of the admin port; port 0 picks a free one (see Server::Port).
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // The secret file's bytes, used as they are (a final newline included).
  // Without a secret the server greets with 200 and the banner, and needs
  // no authentication.
  std::optional<std::string> secret;
  // Directory for journal.log (every line received), state.json (a snapshot
  // after every change) and admin_port. Empty: kept in memory only.
  std::string stateDir;
  // Instance name (-n) and HTTP listen address (-a); only reported.
  std::string instance;
  std::string listen;
  // The banner carries a line "quorel-" followed by this text.
  std::string version = "plus-6.0.13r1 revision 5f3c1a7";
  // Whether TLS is configured: without it every tls.* command answers 300.
  bool tls = true;
  // The frontend that certificates loaded without "-f" belong to; it is
  // listed even when it holds none.
  std::string frontend = "default";
  // Certificate ids whose tls.cert.load is refused, with the status to
  // answer (106 or 300, say), as if the cache server rejected them.
  std::vector<std::pair<std::string, int>> rejectCerts;
  // Default of the cli_limit parameter (bytes).
  uint64_t cliLimit = 48 * 1024;
  // Directory reported as the default of qmod_path.
  std::string qmodPath = "/usr/lib/quorel/qmods";
};

// What a fault does with the command it matches.
enum class FaultAction {
  Pass,       // answer normally (after the delay)
  Answer,     // send the fault's status and body instead of the real answer
  Cut,        // send the header and part of the body, then close
  BadHeader,  // send a header line that does not parse, then close
  Close,      // close the connection without answering
  Silence,    // never answer on this connection again (it stays open)
};

// The pseudo-command of the server's greeting (the first answer).
inline constexpr std::string_view kGreeting = "@greeting";

struct Fault {
  // Command word to match ("auth", "qcl.list", kGreeting), or "*" for any.
  std::string command = "*";
  // When not empty, the raw line must contain this text.
  std::string match;
  // Matching lines to let through before the fault fires.
  int skip = 0;
  // How often it fires; negative: every time.
  int times = 1;
  // Wait this long before acting (any action).
  std::chrono::milliseconds delay{0};
  FaultAction action = FaultAction::Answer;
  // Answer and Cut: the status and body to send; status 0 means the real
  // answer (the command is then executed).
  int status = 0;
  std::string body;
  // Execute the command against the state even though its real answer is
  // not sent (the answer was lost on the way). Pass always executes.
  bool execute = false;
};

// Parses a fault script: one fault per line, blank lines and lines starting
// with "#" ignored. A line is the command word, the action word (pass,
// answer, cut, badheader, close, silence) and options key=value: match=,
// skip=, times= (a number or "always"), delay= (a duration such as 250ms),
// status=, body=, execute= (true/false). Values may be double-quoted with Go
// escapes ("\n"). Errors name the line.
Result<std::vector<Fault>> ParseFaults(std::string_view script);

// One loaded program or label, as qcl.list shows it.
struct Program {
  std::string name;
  bool label = false;
  std::string target;  // a label's program
  std::string status;  // "active" or "available"
  std::string state;   // "auto", "cold", "warm" ("label" for labels)
  std::string file;    // the loaded file (programs)
  std::vector<std::string> includePath;  // the -p directories
  std::vector<std::string> modules;      // imported modules
  int busy = 0;
};

// One certificate: its id, the frontend it serves, its name (the server
// name it was loaded for, else the certificate's common name) and its
// expiry read from the file.
struct Certificate {
  std::string id, file, key, sni, expiry, frontend, name;
};

struct Snapshot {
  bool running = false;
  bool socketsOpen = true;
  std::string active;
  std::vector<Program> programs;  // programs and labels, in creation order
  std::vector<std::pair<std::string, std::string>> changedParams;  // name, value
  std::vector<Certificate> certificates;  // committed
  std::vector<Certificate> stagedLoads;   // loaded since the last commit
  std::vector<std::string> stagedDiscards;  // ids discarded since the last commit
  size_t stagedCertChanges = 0;
};

// One line received on the admin port (lines run through Run and RunFile
// are not journaled).
struct JournalEntry {
  uint64_t connection = 0;  // numbered from 1 in the order of connection
  std::string line;         // as received, without the newline
};

class Cache;
class Faults;

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts serving on threads of its own.
  Error Start();
  // Closes the port and every connection and joins the threads. Idempotent.
  void Stop();

  // The bound port (after Start) and "host:port".
  uint16_t Port() const;
  std::string Address() const;

  // Runs one command line as if an authenticated client had sent it (faults
  // do not apply, nothing is journaled). Works before Start too.
  Answer Run(std::string_view line);
  // Runs the lines of a start-up command file in order (blank lines and
  // "#" comments skipped); the first line not answered 200 ends it with an
  // error that names the line.
  Error RunFile(const std::string& path);

  void AddFault(Fault f);
  void SetFaults(std::vector<Fault> faults);
  void ClearFaults();

  Snapshot State() const;
  std::vector<JournalEntry> Journal() const;
  // Only the lines, in order.
  std::vector<std::string> JournalLines() const;
  void ClearJournal();
  // Marks a program busy (as if requests still used it); false when unknown.
  bool SetBusy(std::string_view name, int busy);
  // The processor time, in microseconds, that the serving threads spent on
  // the lines of command (its first word, "qcl.list"), from reading the
  // line to the answer sent (counted once it went out), since the start;
  // for benchmarks that tell the cost of one command apart from the rest
  // of a process.
  double CommandCPUMicros(std::string_view command) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorel::sim::quoreld
