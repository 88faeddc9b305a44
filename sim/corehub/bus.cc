/*
 * Connects to a NATS server or cluster and turns its callbacks into calls that block with a
 * time-out. Watch subscribes a subject; nats.c then calls OnMsg on a thread of its own, which
 * stores the message and counts it under mu_ and wakes the waiters. Next takes messages out of the
 * queue, while the count behind Received and WaitReceived only grows. Publishing and Request go
 * straight to the connection without touching that shared state.
 */
#include "bus.h"

#include <algorithm>
#include <vector>

#include <nats/nats.h>

#include "core/format.h"

namespace quorel::corehub {

namespace {
// nats.c keeps the last error per thread, so this must run on the thread of the failed call and
// before further nats calls. The detail and its " - " are left out when there is none.
Error NatsErr(const char* what, natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return Errorf("%s: %s%s%s", what, natsStatus_GetText(s), last && *last ? " - " : "", last ? last : "");
}

// A message without a reply subject yields a null pointer, from which no std::string may be built.
std::string Text(const natsMsg* m, const char* (*get)(const natsMsg*)) {
  const char* s = get(m);
  return s ? s : "";
}
}  // namespace

Result<std::unique_ptr<Bus>> Bus::Connect(const Options& o) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s != NATS_OK) return Fail(NatsErr("options", s));
  auto done = [&](natsStatus st) { return st == NATS_OK; };
  // A comma-separated list names the servers of a cluster.
  std::vector<std::string> urls;
  // Empty parts are skipped: "a,,b" gives "a" and "b". Capping comma at the size turns "not found"
  // into the end of the text, and from then passes the size and ends the loop.
  for (size_t from = 0; from <= o.url.size();) {
    size_t comma = std::min(o.url.find(',', from), o.url.size());
    if (comma > from) urls.push_back(o.url.substr(from, comma - from));
    from = comma + 1;
  }
  // These pointers refer into the strings of urls, so urls has to be complete before this and
  // unchanged until the servers are set.
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  // The chain stops at the first option that fails. With several servers reconnecting goes on
  // without end (-1); a single one is given up after 10 attempts.
  bool ok = done(urls.size() > 1 ? natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()))
                                 : natsOptions_SetURL(opts, o.url.c_str())) &&
            done(natsOptions_SetName(opts, o.name.c_str())) &&
            done(natsOptions_SetTimeout(opts, 5000)) && done(natsOptions_SetMaxReconnect(opts, urls.size() > 1 ? -1 : 10));
  if (ok && !o.token.empty()) ok = done(natsOptions_SetToken(opts, o.token.c_str()));
  const bool tls = !o.ca.empty() || !o.cert.empty() || o.insecure || o.url.starts_with("tls://");
  if (ok && tls) ok = done(natsOptions_SetSecure(opts, true));
  if (ok && !o.ca.empty()) ok = done(natsOptions_LoadCATrustedCertificates(opts, o.ca.c_str()));
  if (ok && !o.cert.empty()) ok = done(natsOptions_LoadCertificatesChain(opts, o.cert.c_str(), o.key.c_str()));
  if (ok && o.insecure) ok = done(natsOptions_SkipServerVerification(opts, true));
  if (!ok) {
    // The chain keeps only a bool, so the status is the general NATS_ERR and the detail comes from
    // the thread's last error.
    Error e = NatsErr("bus options", NATS_ERR);
    natsOptions_Destroy(opts);
    return Fail(e);
  }
  // The constructor is private, which rules out make_unique. The object lives on the heap because
  // Watch hands its address to nats.c, so it must not move.
  std::unique_ptr<Bus> b(new Bus());
  s = natsConnection_Connect(&b->nc_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return Fail(NatsErr("connect", s));
  return b;
}

Bus::~Bus() {
  for (auto* sub : subs_) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  if (nc_) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

// The callback owns msg and destroys it on both paths. Exceptions are caught here because they
// must not unwind into the C library.
void Bus::OnMsg(__natsConnection*, __natsSubscription*, void* msg, void* closure) {
  auto* m = static_cast<natsMsg*>(msg);
  auto* b = static_cast<Bus*>(closure);
  try {
    Msg out{Text(m, natsMsg_GetSubject), Text(m, natsMsg_GetReply),
            std::string(natsMsg_GetData(m) ? natsMsg_GetData(m) : "", static_cast<size_t>(natsMsg_GetDataLength(m)))};
    {
      std::lock_guard<std::mutex> l(b->mu_);
      b->queue_.push_back(std::move(out));
      // Counted after the push, so a message that could not be stored is not counted.
      ++b->received_;
    }
    // Next and WaitReceived wait on the same variable for different conditions, so waking just one
    // thread could wake the wrong one.
    b->cv_.notify_all();
  } catch (...) {
    // A message that cannot be stored is lost; the step waiting for it
    // reports the time-out.
  }
  natsMsg_Destroy(m);
}

Error Bus::Watch(const std::string& subject) {
  natsSubscription* sub = nullptr;
  // A lambda without captures converts to the C callback type; the bus itself travels as the
  // closure argument.
  natsStatus s = natsConnection_Subscribe(
      &sub, nc_, subject.c_str(),
      [](natsConnection* nc, natsSubscription* sb, natsMsg* m, void* c) { OnMsg(nc, sb, m, c); }, this);
  if (s != NATS_OK) return NatsErr("subscribe", s);
  subs_.push_back(sub);
  // The round trip makes sure the server has handled the subscription before Watch returns. The
  // subscription is recorded first, so the destructor releases it even when the flush fails.
  s = natsConnection_FlushTimeout(nc_, 5000);
  if (s != NATS_OK) return NatsErr("flush", s);
  return Error();
}

uint64_t Bus::Received() {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

// n is a total since the connection was made, not a number of further messages: after Received()
// gave 3, waiting for two more means passing 5.
bool Bus::WaitReceived(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return received_ >= n; });
}

std::optional<Msg> Bus::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  Msg m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

Error Bus::Publish(const std::string& subject, const std::string& data) {
  natsStatus s = natsConnection_Publish(nc_, subject.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return NatsErr("publish", s);
  return Error();
}

Error Bus::PublishReply(const std::string& subject, const std::string& reply, const std::string& data) {
  natsStatus s = natsConnection_PublishRequest(nc_, subject.c_str(), reply.c_str(), data.data(),
                                               static_cast<int>(data.size()));
  if (s != NATS_OK) return NatsErr("publish", s);
  return Error();
}

Result<Msg> Bus::Request(const std::string& subject, const std::string& data, std::chrono::milliseconds timeout) {
  natsMsg* reply = nullptr;
  natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), data.data(), static_cast<int>(data.size()),
                                        static_cast<int64_t>(timeout.count()));
  if (s != NATS_OK) return Fail(NatsErr("request", s));
  Msg out{Text(reply, natsMsg_GetSubject), Text(reply, natsMsg_GetReply),
          std::string(natsMsg_GetData(reply) ? natsMsg_GetData(reply) : "",
                      static_cast<size_t>(natsMsg_GetDataLength(reply)))};
  natsMsg_Destroy(reply);
  return out;
}

Error Bus::Flush(std::chrono::milliseconds timeout) {
  natsStatus s = natsConnection_FlushTimeout(nc_, static_cast<int64_t>(timeout.count()));
  if (s != NATS_OK) return NatsErr("flush", s);
  return Error();
}

}  // namespace quorel::corehub
