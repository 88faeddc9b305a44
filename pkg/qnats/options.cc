#include "qnats/options.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/log.h"
#include "qnats/internal.h"
#include "qnats/subject.h"

namespace quorel::qnats {

namespace internal {

std::string_view StripLocation(std::string_view text) {
  if (text.starts_with('(')) {
    const size_t end = text.find("): ");
    if (end != std::string_view::npos && text.substr(0, end).find(':') != std::string_view::npos) {
      text.remove_prefix(end + 3);
    }
  }
  return text;
}

Error NatsErr(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (last == s && text && *text) return Error::New(std::string(StripLocation(text)));
  return Error::New(natsStatus_GetText(s));
}

std::string ConnectedURL(natsConnection* nc) {
  std::string buf(256, '\0');
  for (int i = 0; i < 8; ++i) {
    natsStatus s = natsConnection_GetConnectedUrl(nc, buf.data(), buf.size());
    if (s == NATS_OK) {
      buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
      return buf;
    }
    if (s != NATS_INSUFFICIENT_BUFFER) break;
    buf.assign(buf.size() * 4, '\0');
  }
  return std::string();
}

int64_t Millis(Duration d) {
  const int64_t ns = d.count();
  if (ns < 0) return std::min<int64_t>(ns / 1000000, -1);
  return ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
}

namespace {

// The text of the connection's last error; empty when it holds none.
std::string LastConnError(natsConnection* nc, natsStatus* status = nullptr) {
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  if (status) *status = s;
  if (s == NATS_OK) return std::string();
  if (text && *text) return std::string(StripLocation(text));
  return natsStatus_GetText(s);
}

}  // namespace

// nats.c gives no cause with a disconnect, and it reports one as well when
// the connection is closed on purpose: a closed connection's disconnect is
// that of Close and logs nothing.
void OnDisconnected(natsConnection* nc, void*) {
  try {
    if (natsConnection_IsClosed(nc)) return;
    std::string reason = LastConnError(nc);
    if (reason.empty()) reason = "connection lost";
    log::Warning("Disconnected from NATS: %s", HidePassword(reason));
  } catch (...) {
  }
}

void OnReconnected(natsConnection* nc, void*) {
  try {
    log::Info("Reconnected to NATS: %s", HidePassword(ConnectedURL(nc)));
  } catch (...) {
  }
}

void OnClosed(natsConnection* nc, void*) {
  try {
    std::string last = LastConnError(nc);
    if (last.empty()) last = "<nil>";
    log::Warning("Closed connection to NATS: %s %s", HidePassword(ConnectedURL(nc)), HidePassword(last));
  } catch (...) {
  }
}

void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err, void*) {
  try {
    if (err == NATS_OK) return;
    const char* subj = sub ? natsSubscription_GetSubject(sub) : nullptr;
    // Errors of the connection as a whole (a permission or protocol
    // error) belong to no subscription.
    std::string subject = subj ? subj : "<none>";
    natsStatus last = NATS_OK;
    std::string text = LastConnError(nc, &last);
    if (last != err || text.empty()) text = natsStatus_GetText(err);
    log::Warning("NATS async error on subject %s %v", subject, text);
  } catch (...) {
  }
}

}  // namespace internal

std::string ClientName(std::string_view prefix, const std::optional<std::string>& host, int pid) {
  std::string host_part = host ? *host + "-" : std::string();
  return Sprintf("%s-%s%d", prefix, host_part, pid);
}

namespace {

std::optional<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

void Add(Options& list, std::string_view name, std::function<Error(OptionTarget&)> apply) {
  list.push_back(Option{std::string(name), std::move(apply)});
}

}  // namespace

ClientOptsResult ClientOpts(Duration connect_timeout, Duration reconnect_wait, Duration ping_interval,
                            std::string_view ca_file, std::string_view cert_file, std::string_view key_file,
                            std::string_view token, std::string_view name_prefix, bool insecure,
                            int max_pings_out) {
  using internal::Check;
  ClientOptsResult r;
  r.Name = ClientName(name_prefix, HostName(), static_cast<int>(getpid()));
  Options& list = r.Opts;

  Add(list, opt::kName, [name = r.Name](OptionTarget& t) { return Check(natsOptions_SetName(t.opts, name.c_str())); });
  // The CA and certificate files are read when the option is applied, that
  // is on every connect attempt; each turns TLS on.
  if (!ca_file.empty()) {
    Add(list, opt::kRootCAs, [ca = std::string(ca_file)](OptionTarget& t) {
      if (Error e = Check(natsOptions_SetSecure(t.opts, true))) return e;
      return Check(natsOptions_LoadCATrustedCertificates(t.opts, ca.c_str()));
    });
  }
  if (!cert_file.empty() && !key_file.empty()) {
    Add(list, opt::kClientCert, [cert = std::string(cert_file), key = std::string(key_file)](OptionTarget& t) {
      if (Error e = Check(natsOptions_SetSecure(t.opts, true))) return e;
      return Check(natsOptions_LoadCertificatesChain(t.opts, cert.c_str(), key.c_str()));
    });
  }
  if (insecure) {
    Add(list, opt::kInsecureTLS, [](OptionTarget& t) {
      if (Error e = Check(natsOptions_SetSecure(t.opts, true))) return e;
      return Check(natsOptions_SkipServerVerification(t.opts, true));
    });
  }
  if (!token.empty()) {
    Add(list, opt::kToken,
        [tok = std::string(token)](OptionTarget& t) { return Check(natsOptions_SetToken(t.opts, tok.c_str())); });
  }

  if (reconnect_wait == Duration::zero()) {
    r.Err = Error::New("time between reconnects cannot be 0");
    return r;
  }
  if (ping_interval == Duration::zero()) {
    r.Err = Error::New("ping interval cannot be 0");
    return r;
  }
  if (connect_timeout == Duration::zero()) {
    r.Err = Error::New("connect timeout cannot be 0");
    return r;
  }

  Add(list, opt::kMaxReconnect, [](OptionTarget& t) { return Check(natsOptions_SetMaxReconnect(t.opts, -1)); });
  Add(list, opt::kReconnectWait, [ms = internal::Millis(reconnect_wait)](OptionTarget& t) {
    return Check(natsOptions_SetReconnectWait(t.opts, ms));
  });
  Add(list, opt::kTimeout, [ms = internal::Millis(connect_timeout)](OptionTarget& t) {
    return Check(natsOptions_SetTimeout(t.opts, ms));
  });
  Add(list, opt::kPingInterval, [ms = internal::Millis(ping_interval)](OptionTarget& t) {
    return Check(natsOptions_SetPingInterval(t.opts, ms));
  });
  Add(list, opt::kMaxPingsOut,
      [n = max_pings_out](OptionTarget& t) { return Check(natsOptions_SetMaxPingsOut(t.opts, n)); });
  Add(list, opt::kDisconnectHandler, [](OptionTarget& t) {
    return Check(natsOptions_SetDisconnectedCB(t.opts, internal::OnDisconnected, nullptr));
  });
  Add(list, opt::kConnectHandler, [](OptionTarget& t) {
    t.log_connected = true;
    return Error();
  });
  Add(list, opt::kReconnectHandler, [](OptionTarget& t) {
    return Check(natsOptions_SetReconnectedCB(t.opts, internal::OnReconnected, nullptr));
  });
  Add(list, opt::kClosedHandler,
      [](OptionTarget& t) { return Check(natsOptions_SetClosedCB(t.opts, internal::OnClosed, nullptr)); });
  Add(list, opt::kErrorHandler, [](OptionTarget& t) {
    return Check(natsOptions_SetErrorHandler(t.opts, internal::OnAsyncError, nullptr));
  });
  Add(list, opt::kInboxPrefix, [](OptionTarget& t) {
    return Check(natsOptions_SetCustomInboxPrefix(t.opts, std::string(InboxPrefix).c_str()));
  });
  return r;
}

}  // namespace quorel::qnats
