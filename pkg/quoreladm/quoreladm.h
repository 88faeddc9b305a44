// The client of the cache server's text admin CLI port.
//
//   quoreladm::Quoreladm adm("localhost", 6082, secret);
//   if (Error e = adm.Init()) ...;              // resolves the address once
//   auto [resp, err] = adm.Exec("ping", "", 0s);   // 0: 30 seconds
//   if (!err && resp.StatusCode == 200) ...
//
// Every Exec opens a TCP connection of its own, answers the server's
// challenge with the secret, sends one command line, reads one answer and
// closes the connection. All commands of the process run one at a time,
// whichever client object sends them. Every status the server answers is
// handed back; the caller decides what counts as success.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "quoreladm/conn.h"

namespace quorel::quoreladm {

// The client's own status codes: the command was not sent (100), or the
// server could not be reached, authenticated or written to (400).
inline constexpr int kStatusNotSent = 100;
inline constexpr int kStatusNoConnection = 400;
// Statuses of the server that the client itself looks at.
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusTruncated = 201;
inline constexpr int kStatusAuthRequired = 107;

// A timeout of 0 given to Exec stands for this.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
// The longest wait for the TCP connection (shortened by a smaller timeout).
inline constexpr Duration kConnectLimit = std::chrono::seconds(10);
// The time the challenge authentication may take.
inline constexpr Duration kAuthTimeout = std::chrono::seconds(10);
// The largest body the client accepts: the answer limit ("cli_limit") the
// agent sets in the server. A header that announces more is refused.
inline constexpr int64_t kCLILimit = 99999999;
// The longest answer header line read: status, length and newline. The
// blanks between the length and the newline are read and dropped, however
// many; they do not count.
inline constexpr size_t kMaxHeaderLine = 1024;

namespace detail {
// The timeout of a command given the timeout handed to Exec (0: 30 seconds),
// and the connect limit that goes with it (the smaller of 10 seconds and
// the command's timeout).
Duration CommandTimeout(Duration timeout);
Duration ConnectLimit(Duration timeout);
}  // namespace detail

// One answer of the server.
struct QuorelResponse {
  // The server's status, or the client's own 100 or 400.
  int StatusCode = 0;
  // The body with the newline that ends it; empty whenever an error is
  // returned.
  std::string Payload;
};

// What Exec gives back: the answer and, when no complete answer was
// received, the error. A complete answer of any status has no error.
//   auto [resp, err] = adm.Exec(...);
struct ExecResult {
  QuorelResponse Response;
  Error Err;
};

// The admin CLI client as all its callers hold it.
class Helper {
 public:
  virtual ~Helper() = default;
  // Runs one command: command is the command word (or a whole command line),
  // args the rest of the line, possibly empty; timeout bounds the connection
  // attempt and the command itself, 0 meaning 30 seconds.
  // Statuses of failures: 400 when no authenticated connection could be made
  // or the line could not be written; 100 for an empty command or one of
  // blanks and tabs only (refused once authenticated, nothing sent), and for
  // a command or args holding a line feed, carriage return or NUL (refused
  // before anything is sent); 201 for a truncated answer; the header's status
  // (0 when it had none) when the answer could not be read whole.
  virtual ExecResult Exec(std::string_view command, std::string_view args, Duration timeout) = 0;
  // Resolves the admin address; called once, before any Exec.
  virtual Error Init() = 0;
};

// The one implementation. Set Host, Port and Secret before Init and leave
// them alone afterwards; Exec may then run from any thread.
class Quoreladm final : public Helper {
 public:
  Quoreladm() = default;
  Quoreladm(std::string host, int port, std::string secret)
      : Host(std::move(host)), Port(port), Secret(std::move(secret)) {}

  // Admin host name or address; Init replaces the loopback name by
  // "127.0.0.1".
  std::string Host;
  int Port = 0;
  // Exactly the bytes of the secret file, a final newline included. Never
  // trimmed, logged or shown.
  std::string Secret;

  ExecResult Exec(std::string_view command, std::string_view args, Duration timeout) override;
  Error Init() override;

  // The resolved address ("127.0.0.1:6082"); empty before a successful Init.
  std::string Address() const;

 private:
  // An authenticated connection, or none (failures other than the connect
  // itself are logged).
  std::optional<detail::Conn> connect(Duration timeout);
  Error authenticate(detail::Conn& c);

  std::optional<detail::Endpoint> addr;
};

}  // namespace quorel::quoreladm
