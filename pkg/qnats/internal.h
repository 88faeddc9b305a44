// Shared by the option and connection code; includes nats.c.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "qnats/options.h"

namespace quorel::qnats {

// The client configuration of one connect attempt.
struct OptionTarget {
  natsOptions* opts = nullptr;
  // Set by the connect-handler option: Connect logs the connected line
  // itself, as nats.c reports no connect event for a synchronous connect.
  bool log_connected = false;
};

namespace internal {

// The error of a failed nats.c call: the library's detailed text of the
// last error of this thread when it is about the same status (without its
// "(file.c:123): " location), else the status text.
Error NatsErr(natsStatus s);
// Error for a status other than NATS_OK, else empty.
inline Error Check(natsStatus s) { return s == NATS_OK ? Error() : NatsErr(s); }
// "(conn.c:2088): No server" -> "No server"
std::string_view StripLocation(std::string_view text);
// The URL of the server the connection is on; empty when none.
std::string ConnectedURL(natsConnection* nc);
// nats.c takes milliseconds: a duration rounded up to whole milliseconds.
int64_t Millis(Duration d);

// The connection-event callbacks.
void OnDisconnected(natsConnection* nc, void* closure);
void OnReconnected(natsConnection* nc, void* closure);
void OnClosed(natsConnection* nc, void* closure);
void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);

}  // namespace internal
}  // namespace quorel::qnats
