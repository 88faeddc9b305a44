#include "qnats/wrapper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "log/log.h"
#include "qnats/internal.h"

namespace quorel::qnats {

using internal::Check;
using internal::NatsErr;

struct NatsWrapper::Counter {
  std::atomic<int> n{0};
};

namespace {

// Bytes that would break a subject out of its protocol line (see
// BadSubject): the blank, the NUL and \t \n \v \f \r.
constexpr bool IsSubjectBreak(unsigned char c) { return c == ' ' || c == '\0' || (c >= '\t' && c <= '\r'); }

// Whether one of the eight bytes of x is such a byte.
inline bool HasSubjectBreak(uint64_t x) {
  constexpr uint64_t k01 = 0x0101010101010101ull;
  constexpr uint64_t k80 = 0x8080808080808080ull;
  auto zero = [](uint64_t v) { return (v - k01) & ~v & k80; };
  // \t to \r are the bytes whose value less 9 is below 5 (high bit clear)
  const uint64_t low = x & ~k80;
  const uint64_t in_range = ((low | k80) - k01 * 9) & ~((low | k80) - k01 * 14) & k80 & ~x;
  return (zero(x) | zero(x ^ (k01 * ' ')) | in_range) != 0;
}

// A NUL-terminated text for nats.c: a copy on the stack when short, on the
// heap otherwise.
class CStr {
 public:
  explicit CStr(std::string_view s) {
    if (s.size() >= kShort) {
      big_.assign(s);
      p_ = big_.c_str();
      return;
    }
    if (!s.empty()) std::memcpy(small_, s.data(), s.size());
    small_[s.size()] = '\0';
    p_ = small_;
  }
  CStr(const CStr&) = delete;
  CStr& operator=(const CStr&) = delete;
  const char* c_str() const { return p_; }

 private:
  static constexpr size_t kShort = 128;  // shorter texts go on the stack
  char small_[kShort];
  std::string big_;
  const char* p_ = nullptr;
};

// An error with the client's own text for a status, whatever the thread's
// last nats.c error says.
Error StatusErr(natsStatus s) { return Error::New(natsStatus_GetText(s)); }

// nats.c writes subjects into the protocol line as they are: a blank or a
// line end would split the line (the server then drops the connection, or
// reads the rest as a command of its own), and a NUL cuts the text short.
// Such a subject is refused as the client refuses an empty one.
bool BadSubject(std::string_view s) { return BreaksProtocolLine(s); }

Msg ToMsg(natsMsg* m) {
  Msg out;
  if (const char* s = natsMsg_GetSubject(m)) out.Subject = s;
  if (const char* r = natsMsg_GetReply(m)) out.Reply = r;
  if (const char* d = natsMsg_GetData(m)) out.Data.assign(d, static_cast<size_t>(natsMsg_GetDataLength(m)));
  return out;
}

// What a subscription's callbacks use. An asynchronous subscription's core
// is kept alive by its callback context until nats.c reports the
// subscription complete (after the last handler call returned), so a
// handler that unsubscribes its own subscription, or a handle dropped
// early, never frees what a delivery thread still uses. The nats.c
// subscription is released with the core.
struct SubCore {
  natsSubscription* sub = nullptr;
  std::string subject;
  MsgHandler handler;
  std::shared_ptr<NatsWrapper::Counter> count;
  std::atomic<bool> counted{false};

  ~SubCore() {
    Uncount();
    if (sub) natsSubscription_Destroy(sub);
  }
  void Count() {
    counted.store(true);
    count->n.fetch_add(1);
  }
  void Uncount() {
    if (counted.exchange(false)) count->n.fetch_sub(1);
  }
};

using CoreHolder = std::shared_ptr<SubCore>;

void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  SubCore* core = static_cast<CoreHolder*>(closure)->get();
  try {
    try {
      Msg msg = ToMsg(m);
      natsMsg_Destroy(m);
      m = nullptr;
      if (core->handler) core->handler(msg);
    } catch (const std::exception& e) {
      log::Error("handler of subject %s failed: %s", core->subject, e.what());
    } catch (...) {
      log::Error("handler of subject %s failed", core->subject);
    }
  } catch (...) {
    // not even the line could be logged
  }
  if (m) natsMsg_Destroy(m);
}

void OnComplete(void* closure) {
  auto* holder = static_cast<CoreHolder*>(closure);
  (*holder)->Uncount();
  delete holder;
}

class SubHandle final : public Subscription {
 public:
  explicit SubHandle(std::shared_ptr<SubCore> core) : core_(std::move(core)) {}

  const std::string& Subject() const override { return core_->subject; }

  Result<Msg> NextMsg(Duration timeout) override {
    natsMsg* m = nullptr;
    natsStatus s = natsSubscription_NextMsg(&m, core_->sub, internal::Millis(timeout));
    if (s != NATS_OK) return Fail(NatsErr(s));
    Msg out = ToMsg(m);
    natsMsg_Destroy(m);
    return out;
  }

  Error Unsubscribe() override {
    natsStatus s = natsSubscription_Unsubscribe(core_->sub);
    // Gone from the count at once: nats.c may still have to tell the
    // delivery thread, which completes it (OnComplete) a moment later.
    if (s == NATS_OK || !natsSubscription_IsValid(core_->sub)) core_->Uncount();
    return Check(s);
  }

  Error AutoUnsubscribe(int max) override { return Check(natsSubscription_AutoUnsubscribe(core_->sub, max)); }

  bool IsValid() const override { return natsSubscription_IsValid(core_->sub); }

  natsSubscription* raw() const { return core_->sub; }

 private:
  std::shared_ptr<SubCore> core_;
};

// An asynchronous subscription (in a queue group when queue is not empty).
Result<SubscriptionPtr> SubscribeAsync(natsConnection* conn, const std::shared_ptr<NatsWrapper::Counter>& count,
                                       std::string_view subject, std::string_view queue, MsgHandler cb) {
  auto core = std::make_shared<SubCore>();
  core->subject = std::string(subject);
  core->handler = std::move(cb);
  core->count = count;
  if (BadSubject(subject) || BadSubject(queue)) return Fail(StatusErr(NATS_INVALID_SUBJECT));
  auto* holder = new CoreHolder(core);
  natsSubscription* sub = nullptr;
  CStr subj(subject);
  natsStatus s;
  if (queue.empty()) {
    s = natsConnection_Subscribe(&sub, conn, subj.c_str(), OnMsg, holder);
  } else {
    CStr q(queue);
    s = natsConnection_QueueSubscribe(&sub, conn, subj.c_str(), q.c_str(), OnMsg, holder);
  }
  if (s != NATS_OK) {
    Error e = NatsErr(s);
    delete holder;
    return Fail(e);
  }
  core->sub = sub;
  core->Count();
  s = natsSubscription_SetOnCompleteCB(sub, OnComplete, holder);
  if (s != NATS_OK) {
    // The subscription ended before the hook was set (its connection
    // closed in between). Its delivery thread may still be in a callback
    // with the context, which is therefore left allocated.
    Error e = NatsErr(s);
    core->Uncount();
    return Fail(e);
  }
  return SubscriptionPtr(std::make_shared<SubHandle>(std::move(core)));
}

Result<std::shared_ptr<SubHandle>> SubscribeSyncImpl(natsConnection* conn,
                                                     const std::shared_ptr<NatsWrapper::Counter>& count,
                                                     std::string_view subject) {
  if (BadSubject(subject)) return Fail(StatusErr(NATS_INVALID_SUBJECT));
  natsSubscription* sub = nullptr;
  CStr subj(subject);
  natsStatus s = natsConnection_SubscribeSync(&sub, conn, subj.c_str());
  if (s != NATS_OK) return Fail(NatsErr(s));
  auto core = std::make_shared<SubCore>();
  core->sub = sub;
  core->subject = std::string(subject);
  core->count = count;
  core->Count();
  return std::make_shared<SubHandle>(std::move(core));
}

}  // namespace

namespace {

// Looks for a byte that breaks the protocol line in the n bytes at p and,
// with kCopy, copies them to dst on the way (dst holds n bytes; nothing is
// copied past a break). True when there is none.
template <bool kCopy>
bool ScanSubject(const char* p, size_t n, char* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i nul = _mm_setzero_si128();
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i four = _mm_set1_epi8(4);  // \t .. \r is \t + 0 .. 4
    auto clean = [&](size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i off = _mm_sub_epi8(x, tab);
      const __m128i in_range = _mm_cmpeq_epi8(_mm_min_epu8(off, four), off);
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, nul), _mm_cmpeq_epi8(x, blank)), in_range);
      if (_mm_movemask_epi8(hit) != 0) return false;
      if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), x);
      return true;
    };
    for (; i + 16 <= n; i += 16)
      if (!clean(i)) return false;
    // the last bytes in one more (overlapping) step
    return i == n || clean(n - 16);
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, sizeof x);
    if (HasSubjectBreak(x)) return false;
    if constexpr (kCopy) std::memcpy(dst + i, &x, sizeof x);
  }
  for (; i < n; ++i) {
    if (IsSubjectBreak(static_cast<unsigned char>(p[i]))) return false;
    if constexpr (kCopy) dst[i] = p[i];
  }
  return true;
}

}  // namespace

bool BreaksProtocolLine(std::string_view subject) { return !ScanSubject<false>(subject.data(), subject.size(), nullptr); }

NatsWrapper::NatsWrapper(natsConnection* conn) : conn_(conn), count_(std::make_shared<Counter>()) {}

NatsWrapper::~NatsWrapper() {
  if (!conn_) return;
  natsConnection_Close(conn_);
  natsConnection_Destroy(conn_);
}

void NatsWrapper::Close() { natsConnection_Close(conn_); }

Error NatsWrapper::Flush() { return Check(natsConnection_FlushTimeout(conn_, 10000)); }

bool NatsWrapper::IsConnected() { return natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED; }

int64_t NatsWrapper::MaxPayload() { return natsConnection_GetMaxPayload(conn_); }

std::string NatsWrapper::NewRespInbox() {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK || !inbox) return std::string();
  std::string out(inbox);
  natsInbox_Destroy(inbox);
  return out;
}

int NatsWrapper::NumSubscriptions() {
  if (natsConnection_IsClosed(conn_)) return 0;
  return count_->n.load();
}

Error NatsWrapper::publishBody(std::string_view subject, std::string_view reply, std::string_view body) {
  if (BadSubject(subject) || (!reply.empty() && BadSubject(reply))) return StatusErr(NATS_INVALID_SUBJECT);
  if (body.size() > static_cast<size_t>(INT32_MAX)) return StatusErr(NATS_MAX_PAYLOAD);
  const CStr subj(subject);
  const int len = static_cast<int>(body.size());
  if (reply.empty()) return Check(natsConnection_Publish(conn_, subj.c_str(), body.data(), len));
  const CStr rep(reply);
  return Check(natsConnection_PublishRequest(conn_, subj.c_str(), rep.c_str(), body.data(), len));
}

Error NatsWrapper::Publish(std::string_view subject, const Payload& payload) {
  // The common case in one step: a body that goes out as it is, no reply,
  // a short subject checked while it is copied for nats.c.
  char subj[128];
  if ((payload.kind() == Payload::Kind::Bytes || payload.kind() == Payload::Kind::Text) &&
      subject.size() < sizeof subj && payload.raw().size() <= static_cast<size_t>(INT32_MAX) &&
      ScanSubject<true>(subject.data(), subject.size(), subj)) {
    subj[subject.size()] = '\0';
    return Check(
        natsConnection_Publish(conn_, subj, payload.raw().data(), static_cast<int>(payload.raw().size())));
  }
  return PublishRequest(subject, std::string_view(), payload);
}

Error NatsWrapper::PublishRequest(std::string_view subject, std::string_view reply, const Payload& payload) {
  // Bytes and texts go out as they are, without a copy.
  if (payload.kind() == Payload::Kind::Bytes || payload.kind() == Payload::Kind::Text) {
    return publishBody(subject, reply, payload.raw());
  }
  if (payload.kind() == Payload::Kind::JSON) {
    // The JSON goes into a buffer of the thread that is used again for the
    // next message (nats.c has copied the body once the call returns); a
    // large one is given back rather than kept.
    thread_local std::string buf;
    constexpr size_t kKeep = 64 * 1024;
    buf.clear();
    Error e = ds::EncodeValue(*payload.codec(), payload.value(), buf);
    if (!e) e = publishBody(subject, reply, buf);
    if (buf.capacity() > kKeep) std::string().swap(buf);
    return e;
  }
  auto body = encodePayload(payload);
  if (!body) return body.error();
  return publishBody(subject, reply, *body);
}

Error NatsWrapper::PublishGzip(std::string_view subject, const Payload& payload) {
  auto body = encodeGzipPayload(payload);
  if (!body) return body.error();
  // the compressed bytes go out unchanged
  return publishBody(subject, std::string_view(), *body);
}

Result<SubscriptionPtr> NatsWrapper::QueueSubscribe(std::string_view subject, std::string_view queue, MsgHandler cb) {
  if (queue.empty()) return Fail(StatusErr(NATS_INVALID_ARG));
  return SubscribeAsync(conn_, count_, subject, queue, std::move(cb));
}

Result<SubscriptionPtr> NatsWrapper::Subscribe(std::string_view subject, MsgHandler cb) {
  return SubscribeAsync(conn_, count_, subject, std::string_view(), std::move(cb));
}

Result<SubscriptionPtr> NatsWrapper::SubscribeSync(std::string_view subject) {
  auto sub = SubscribeSyncImpl(conn_, count_, subject);
  if (!sub) return Fail(sub.error());
  return SubscriptionPtr(std::move(*sub));
}

Result<std::shared_ptr<NatsSubHelper>> NatsWrapper::SubSync(std::string_view subject) {
  auto sub = SubscribeSyncImpl(conn_, count_, subject);
  if (!sub) return Fail(sub.error());
  return std::shared_ptr<NatsSubHelper>(std::move(*sub));
}

Result<std::shared_ptr<NatsSubHelper>> NatsWrapper::SubSyncWithBuffer(std::string_view subject, int size) {
  if (size <= 0) return Fail(StatusErr(NATS_INVALID_ARG));
  auto sub = SubscribeSyncImpl(conn_, count_, subject);
  if (!sub) return Fail(sub.error());
  // The queue holds size messages; the bytes are not limited.
  if (Error e = Check(natsSubscription_SetPendingLimits((*sub)->raw(), size, -1))) return Fail(e);
  return std::shared_ptr<NatsSubHelper>(std::move(*sub));
}

// The reply subscription is a synchronous one: its queue, filled by the
// client's reader (which never waits on it), holds the one message that the
// automatic unsubscribe lets through, so no delivery thread is started for
// a single reply.
Error NatsWrapper::Request(std::string_view subject, const Payload& payload, ReplyOut out, std::string_view reply,
                           Duration timeout) {
  auto sub = SubscribeSyncImpl(conn_, count_, reply);
  if (!sub) return Errorf("error subscribing to reply subject %s: %w", reply, sub.error());
  // The reply subscription goes on every way out.
  struct Remove {
    Subscription& s;
    ~Remove() { (void)s.Unsubscribe(); }
  } remove{**sub};
  if (Error e = (*sub)->AutoUnsubscribe(1)) {
    return Errorf("error setting auto-unsubscribe on reply subject %s: %w", reply, e);
  }
  if (Error e = PublishRequest(subject, reply, payload)) return e;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max<int64_t>(
        internal::Millis(std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now())), 1);
  };
  // nats.c's own flusher would hold the request back for up to a
  // millisecond; a failed flush (the link is down) leaves the waiting to
  // the timer.
  if (timeout > Duration::zero()) (void)natsConnection_FlushTimeout(conn_, left());
  natsMsg* m = nullptr;
  natsStatus s = NATS_TIMEOUT;
  // The queue is looked at once even when the flush used up the time, so a
  // reply that came in meanwhile is not lost. nats.c counts whole
  // milliseconds on a clock of its own and may give up a little early: wait
  // again for what is left.
  do {
    s = natsSubscription_NextMsg(&m, (*sub)->raw(), left());
  } while (s == NATS_TIMEOUT && std::chrono::steady_clock::now() < deadline);
  if (s == NATS_TIMEOUT) return Errorf("timeout waiting for reply on subject %s", reply);
  if (s == NATS_NO_RESPONDERS) {
    // The server's status reply when nobody listens on the subject: no
    // answer at all, not an empty one.
    if (m) natsMsg_Destroy(m);
    return Errorf("no responders for request on subject %s", subject);
  }
  if (s != NATS_OK || !m) {
    if (m) natsMsg_Destroy(m);
    return Errorf("no message received on reply subject %s", reply);
  }
  Msg msg = ToMsg(m);
  natsMsg_Destroy(m);
  return DecodeReply(msg, out, reply);
}

std::vector<std::string> NatsWrapper::Servers() {
  std::vector<std::string> out;
  char** servers = nullptr;
  int count = 0;
  if (natsConnection_GetServers(conn_, &servers, &count) != NATS_OK) return out;
  for (int i = 0; i < count; ++i) {
    // the client keeps the URLs with their credentials
    out.push_back(HidePassword(servers[i] ? servers[i] : ""));
    std::free(servers[i]);
  }
  std::free(servers);
  return out;
}

qnats::Stats NatsWrapper::Stats() {
  qnats::Stats out;
  natsStatistics* st = nullptr;
  if (natsStatistics_Create(&st) != NATS_OK) return out;
  if (natsConnection_GetStats(conn_, st) == NATS_OK) {
    natsStatistics_GetCounts(st, &out.InMsgs, &out.InBytes, &out.OutMsgs, &out.OutBytes, &out.Reconnects);
  }
  natsStatistics_Destroy(st);
  return out;
}

Result<std::shared_ptr<NatsWrapper>> Connect(std::string_view servers, const Options& opts) {
  natsOptions* raw = nullptr;
  if (Error e = Check(natsOptions_Create(&raw))) return Fail(e);
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> o(raw, natsOptions_Destroy);
  // The client takes a list of a cluster's servers only as separate URLs:
  // given as one text it would try the whole list as a single address.
  std::vector<std::string> urls;
  for (size_t from = 0; from <= servers.size();) {
    const size_t comma = std::min(servers.find(',', from), servers.size());
    std::string_view u = servers.substr(from, comma - from);
    while (!u.empty() && u.front() == ' ') u.remove_prefix(1);
    while (!u.empty() && u.back() == ' ') u.remove_suffix(1);
    if (!u.empty()) urls.emplace_back(u);
    from = comma + 1;
  }
  if (urls.size() > 1) {
    std::vector<const char*> list;
    for (const auto& u : urls) list.push_back(u.c_str());
    if (Error e = Check(natsOptions_SetServers(o.get(), list.data(), static_cast<int>(list.size())))) return Fail(e);
  } else if (Error e = Check(natsOptions_SetURL(o.get(), std::string(servers).c_str()))) {
    return Fail(e);
  }
  // One delivery thread per subscription, whatever the environment says.
  if (Error e = Check(natsOptions_UseGlobalMessageDelivery(o.get(), false))) return Fail(e);
  OptionTarget t{o.get()};
  for (const Option& op : opts) {
    if (Error e = op.Apply(t)) return Fail(e);
  }
  natsConnection* nc = nullptr;
  if (Error e = Check(natsConnection_Connect(&nc, o.get()))) {
    return Fail(Errorf("%w (servers: %s)", e, HidePassword(servers)));
  }
  auto w = std::make_shared<NatsWrapper>(nc);
  if (t.log_connected) log::Info("Connected to NATS: %s", HidePassword(internal::ConnectedURL(nc)));
  return w;
}

}  // namespace quorel::qnats
