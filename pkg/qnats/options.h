// Client options of the bus connection and the masking of credentials in
// server URLs.
//
//   auto o = qnats::ClientOpts(timeout, reconnectWait, pingInterval, ca, cert, key,
//                              token, "agent-" + name, insecure, pingOuts);
//   if (o.Err) return o.Err;
//   auto nc = qnats::Connect(servers, o.Opts);   // a fresh client configuration each time
//
// The option list is applied in order to a new client configuration for
// every connect attempt, so CA and certificate files are read again on
// each attempt (an unreadable file fails that attempt). Automatic
// reconnects of a live connection keep the material of its connect.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace quorel::qnats {

// The client configuration being built for one connect attempt.
struct OptionTarget;

// One client option: what it sets, and the step that applies it.
struct Option {
  std::string Name;
  std::function<Error(OptionTarget&)> Apply;
};
using Options = std::vector<Option>;

// Names of the options, in the order ClientOpts adds them.
namespace opt {
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kRootCAs = "root-cas";
inline constexpr std::string_view kClientCert = "client-cert";
inline constexpr std::string_view kInsecureTLS = "insecure-tls";
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kMaxReconnect = "max-reconnect";
inline constexpr std::string_view kReconnectWait = "reconnect-wait";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kPingInterval = "ping-interval";
inline constexpr std::string_view kMaxPingsOut = "max-pings-out";
inline constexpr std::string_view kDisconnectHandler = "disconnect-handler";
inline constexpr std::string_view kConnectHandler = "connect-handler";
inline constexpr std::string_view kReconnectHandler = "reconnect-handler";
inline constexpr std::string_view kClosedHandler = "closed-handler";
inline constexpr std::string_view kErrorHandler = "error-handler";
inline constexpr std::string_view kInboxPrefix = "inbox-prefix";
}  // namespace opt

struct ClientOptsResult {
  Options Opts;      // on an error: the options built until then
  std::string Name;  // the client name, also inside Opts
  Error Err;
};

// The option list of the agent's connection: client name, TLS material
// (CA file; certificate and key only when both are given; insecure TLS),
// token, then -- after refusing a zero reconnect wait, ping interval or
// connect time-out, in that order -- unlimited reconnects, the durations,
// the outstanding-ping limit, the five event handlers and the inbox prefix
// InboxPrefix. The agent passes the options "nats-timeout",
// "nats-reconnect-time", "nats-ping-interval", "nats-ca",
// "nats-client-cert", "nats-client-key", "nats-token", the prefix
// ("agent-%s" of the agent name), "nats-insecure-tls" and "nats-ping-outs".
ClientOptsResult ClientOpts(Duration connect_timeout, Duration reconnect_wait, Duration ping_interval,
                            std::string_view ca_file, std::string_view cert_file, std::string_view key_file,
                            std::string_view token, std::string_view name_prefix, bool insecure,
                            int max_pings_out);

// "%s-%s%d": prefix, the host name and "-" (nothing when it is unknown),
// the process id.
std::string ClientName(std::string_view prefix, const std::optional<std::string>& host, int pid);

// Masks the credentials of each URL of a comma-separated list:
// "nats://user:pass@h" -> "nats://user:[hidden]@h", "nats://token@h" ->
// "nats:[hidden]@h", "token@h" -> "[hidden]@h". The userinfo runs to the
// last "@" of the URL, and a "," inside it does not split the list. Empty
// items inside the list are kept, trailing commas dropped.
std::string HidePassword(std::string_view text);

}  // namespace quorel::qnats
