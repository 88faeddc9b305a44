// The gate of the diagnostic HTTP server: accepting, admission, the silent
// connections and every connection's deadline, on one thread (gate.h).
#include "qdebug/gate.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorel::qdebug::internal {

std::string ClientKey(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const char*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::string(b + 12, 4);
    return std::string(b, 8);
  }
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Tags of the gate's own descriptors in its epoll set; connections are
// tagged by their id, which starts above them.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kWakeTag = 2;
constexpr uint64_t kFirstId = 16;
// Connections accepted in one go before the silent ones that have spoken
// are handed on.
constexpr int kAcceptBatch = 64;
// How long accepting rests when the process is out of descriptors.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// The longest first TLS record the gate waits for: a record holds 2^14
// bytes of plain text at most; a longer one is the library's to refuse.
constexpr size_t kMaxHello = 5 + (size_t{1} << 14) + 2048;

enum class Stage {
  kWaiting,  // the gate's: its opening (see Look) not in yet
  kHanded,  // given to the library, which has not started it yet
  kServed,  // the library's (phase says where)
};

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  std::string key;  // ClientKey
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  Stage stage = Stage::kWaiting;
  Phase phase = Phase::kHeader;
  int requests = 0;               // answered so far
  Clock::time_point since;        // accept, or the end of the last answer
  Clock::time_point requestEnd;   // the whole request is in by then
  Clock::time_point deadline;     // the client's part of the phase ends here
  bool cut = false;               // shut down, on its way out (the library's only)
};

enum class Opening { kNotYet, kIn, kEnd };

// Whether the client's opening is in, without taking any of it: its first
// byte, or over TLS its whole first record (the client hello), so that a
// client that stalls within its hello costs the library nothing; kEnd when
// the client has left.
Opening Look(int fd, bool tls) {
  unsigned char h[5];
  const ssize_t n = ::recv(fd, h, tls ? sizeof h : 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return Opening::kEnd;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Opening::kNotYet : Opening::kEnd;
  if (!tls) return Opening::kIn;
  if (n < static_cast<ssize_t>(sizeof h)) return Opening::kNotYet;
  // Not a handshake record: the library answers it.
  if (h[0] != 0x16) return Opening::kIn;
  const size_t record = sizeof h + (size_t{h[3]} << 8 | h[4]);
  int queued = 0;
  if (record > kMaxHello || ::ioctl(fd, FIONREAD, &queued) != 0) return Opening::kIn;
  return static_cast<size_t>(queued) >= record ? Opening::kIn : Opening::kNotYet;
}

}  // namespace

struct Gate::Impl {
  const HTTPLimits limits;
  const bool tls;
  const size_t cap;
  const size_t hardCap;  // cap and the room for cut connections on their way out
  const Hand hand;

  int listenFd = -1;
  int ep = -1;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stop{false};

  // The records, and the live (not cut) connections of each key. Guarded
  // by mu. A connection of the library is removed before its socket is
  // closed (Closed), and the gate never shuts a descriptor that it has
  // handed on but the library has not started, so no descriptor that was
  // reused is ever shut; only the gate closes its own.
  std::mutex mu;
  std::unordered_map<uint64_t, Conn> conns;
  std::unordered_map<int, uint64_t> handed;  // descriptor to id, kHanded only
  std::unordered_map<std::string, unsigned> held;
  size_t live = 0;
  uint64_t nextId = kFirstId;
  // The gate sleeps until then unless woken: a deadline set earlier wakes it.
  Clock::time_point plannedWake = Clock::time_point::min();
  // The gate waits for a connection to end before it accepts again.
  bool full = false;

  Impl(const HTTPLimits& l, bool t, unsigned c, Hand h)
      : limits(l), tls(t), cap(std::max(1u, c)), hardCap(cap + std::max<size_t>(1, cap / 8)), hand(std::move(h)) {}

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  unsigned Held(const std::string& key) const {
    const auto it = held.find(key);
    return it == held.end() ? 0 : it->second;
  }

  // REQUIRES: mu held, for the accounting below.
  void Count(const Conn& c) {
    ++live;
    ++held[c.key];
  }
  void Uncount(const Conn& c) {
    --live;
    if (auto it = held.find(c.key); it != held.end() && --it->second == 0) held.erase(it);
  }
  void Erase(uint64_t id) {
    conns.erase(id);
    if (full && conns.size() < hardCap) Wake();
  }

  // The gate's own connection ends. REQUIRES: mu held, on the gate's thread.
  void CloseWaiting(Conn& c) {
    ::close(c.fd);
    Uncount(c);
    Erase(c.id);
  }

  // The library's connection is shut down; its thread sees the end and
  // closes it. REQUIRES: mu held.
  void Cut(Conn& c) {
    ::shutdown(c.fd, SHUT_RDWR);
    c.cut = true;
    Uncount(c);
  }

  // The connection a newcomer may take the place of: one that has not sent
  // its whole request, the gate's own (whose opening is not in) first, then
  // of the address holding the most, then the one waiting the longest.
  // REQUIRES: mu held.
  Conn* Victim() {
    Conn* best = nullptr;
    bool bestWaiting = false;
    unsigned bestHeld = 0;
    for (auto& [id, c] : conns) {
      if (c.cut) continue;
      const bool waiting = c.stage == Stage::kWaiting;
      if (!waiting && !(c.stage == Stage::kServed && (c.phase == Phase::kHeader || c.phase == Phase::kBody))) continue;
      const unsigned n = Held(c.key);
      const bool better = !best || (waiting != bestWaiting ? waiting
                                    : n != bestHeld        ? n > bestHeld
                                                           : c.since < best->since);
      if (better) {
        best = &c;
        bestWaiting = waiting;
        bestHeld = n;
      }
    }
    return best;
  }

  // Gives a connection whose opening is in to the library. On the gate's
  // thread; mu not held.
  void Promote(uint64_t id) {
    int fd;
    sockaddr_storage peer;
    socklen_t len;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = conns.find(id);
      if (it == conns.end() || it->second.stage != Stage::kWaiting) return;
      Conn& c = it->second;
      c.stage = Stage::kHanded;
      handed[c.fd] = id;
      fd = c.fd;
      peer = c.peer;
      len = c.peerLen;
    }
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    if (hand(fd, reinterpret_cast<const sockaddr*>(&peer), len)) return;
    // Not taken, and closed.
    std::lock_guard<std::mutex> l(mu);
    if (auto h = handed.find(fd); h != handed.end() && h->second == id) handed.erase(h);
    if (auto it = conns.find(id); it != conns.end()) {
      Uncount(it->second);
      Erase(id);
    }
  }

  // A new connection: admitted, in the place of another when all are taken,
  // or closed at once.
  void Admit(int fd, const sockaddr_storage& peer, socklen_t len) {
    const auto now = Clock::now();
    std::unique_lock<std::mutex> l(mu);
    // The kernel hands out a descriptor number again only once it is
    // closed: whatever was handed on under it has ended without a word.
    if (auto h = handed.find(fd); h != handed.end()) {
      if (auto it = conns.find(h->second); it != conns.end()) {
        Uncount(it->second);
        Erase(h->second);
      }
      handed.erase(h);
    }
    while (live >= cap) {
      Conn* v = Victim();
      if (!v) {
        l.unlock();
        ::close(fd);
        return;
      }
      if (v->stage == Stage::kWaiting) {
        // Its opening may have come since the gate last looked.
        if (Look(v->fd, tls) == Opening::kIn) {
          const uint64_t id = v->id;
          l.unlock();
          Promote(id);
          l.lock();
          continue;
        }
        CloseWaiting(*v);
      } else {
        Cut(*v);
      }
    }
    Conn c;
    c.id = nextId++;
    c.fd = fd;
    c.key = ClientKey(reinterpret_cast<const sockaddr*>(&peer));
    c.peer = peer;
    c.peerLen = len;
    c.since = now;
    c.requestEnd = now + limits.requestTimeout;
    c.deadline = std::min(now + limits.headerTimeout, c.requestEnd);
    const uint64_t id = c.id;
    Count(c);
    conns.emplace(id, std::move(c));
    l.unlock();
    // Edge-triggered: what the client sent stays in the socket for the
    // library, and the gate hears of each new arrival once.
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    e.data.u64 = id;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) {
      l.lock();
      if (auto it = conns.find(id); it != conns.end()) CloseWaiting(it->second);
    }
  }

  // Something came on a connection of the gate: more of its opening, or
  // its end.
  void Readable(uint64_t id) {
    int fd;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = conns.find(id);
      if (it == conns.end() || it->second.stage != Stage::kWaiting) return;
      fd = it->second.fd;
    }
    switch (Look(fd, tls)) {
      case Opening::kIn:
        Promote(id);
        break;
      case Opening::kEnd: {
        std::lock_guard<std::mutex> l(mu);
        if (auto it = conns.find(id); it != conns.end() && it->second.stage == Stage::kWaiting) CloseWaiting(it->second);
        break;
      }
      case Opening::kNotYet:
        break;
    }
  }

  // Ends every connection whose client's part is over; returns the next
  // deadline, which is also when the gate means to wake.
  Clock::time_point Expire(Clock::time_point now, Clock::time_point retry) {
    std::lock_guard<std::mutex> l(mu);
    auto next = Clock::time_point::max();
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = it->second;
      if (c.cut || (c.stage == Stage::kServed && c.phase == Phase::kHandler)) {
        ++it;
        continue;
      }
      if (c.deadline > now) {
        next = std::min(next, c.deadline);
        ++it;
        continue;
      }
      const uint64_t id = it->first;
      ++it;
      switch (c.stage) {
        case Stage::kWaiting:
          CloseWaiting(c);
          break;
        case Stage::kHanded:
          // Handed on and never started: the library dropped it (its
          // descriptor is not the gate's to shut). Should it start late,
          // Started shuts it.
          if (auto h = handed.find(c.fd); h != handed.end() && h->second == id) handed.erase(h);
          Uncount(c);
          Erase(id);
          break;
        case Stage::kServed:
          Cut(c);
          break;
      }
    }
    plannedWake = now < retry ? std::min(next, retry) : next;
    return next;
  }

  void Arm(bool on, bool& armed) {
    if (on == armed) return;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kListenTag;
    ::epoll_ctl(ep, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &e);
    armed = on;
  }

  // Accepts what waits, a batch at most; false when accepting must rest.
  // Sets retry when the process is out of descriptors.
  bool Accept(Clock::time_point& retry) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (conns.size() >= hardCap) {
          full = true;
          return false;
        }
      }
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          retry = Clock::now() + kAcceptRetry;
          return false;
        }
        continue;  // the client left before its accept, and the like
      }
      Admit(fd, peer, len);
    }
    return true;
  }

  void Run() {
    std::vector<epoll_event> events(128);
    bool armed = false;
    auto retry = Clock::time_point::min();
    while (!stop.load()) {
      const auto now = Clock::now();
      auto next = Expire(now, retry);
      bool room;
      {
        std::lock_guard<std::mutex> l(mu);
        room = conns.size() < hardCap;
        full = !room;  // a connection that ends wakes the gate
      }
      Arm(room && now >= retry, armed);
      if (now < retry) next = std::min(next, retry);
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
      }
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
      bool accept = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kListenTag) {
          accept = true;
        } else if (tag == kWakeTag) {
          uint64_t v;
          (void)!::read(wake, &v, sizeof v);
        } else {
          Readable(tag);
        }
      }
      if (accept && !Accept(retry)) Arm(false, armed);
    }
    Arm(false, armed);
    std::lock_guard<std::mutex> l(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = it->second;
      ++it;
      if (c.stage == Stage::kWaiting) CloseWaiting(c);
    }
  }
};

Gate::Gate(const HTTPLimits& limits, bool tls, unsigned cap, Hand hand)
    : impl_(std::make_unique<Impl>(limits, tls, cap, std::move(hand))) {}

Gate::~Gate() {
  Stop();
  if (impl_->ep >= 0) ::close(impl_->ep);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

bool Gate::Start(int listenFd) {
  Impl& d = *impl_;
  d.listenFd = listenFd;
  // Accepting must never block the gate.
  if (const int fl = ::fcntl(listenFd, F_GETFL); fl < 0 || ::fcntl(listenFd, F_SETFL, fl | O_NONBLOCK) != 0) return false;
  d.ep = ::epoll_create1(EPOLL_CLOEXEC);
  d.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d.ep < 0 || d.wake < 0) return false;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kWakeTag;
  if (::epoll_ctl(d.ep, EPOLL_CTL_ADD, d.wake, &e) != 0) return false;
  d.thread = std::thread([&d] { d.Run(); });
  return true;
}

void Gate::Stop() {
  Impl& d = *impl_;
  if (!d.thread.joinable()) return;
  d.stop = true;
  d.Wake();
  d.thread.join();
}

void* Gate::Started(int fd) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> l(d.mu);
    if (auto h = d.handed.find(fd); h != d.handed.end()) {
      auto it = d.conns.find(h->second);
      d.handed.erase(h);
      if (it != d.conns.end()) {
        it->second.stage = Stage::kServed;
        return &it->second;
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  return nullptr;
}

void Gate::Closed(void* rec) {
  if (!rec) return;
  Impl& d = *impl_;
  auto* c = static_cast<Conn*>(rec);
  std::lock_guard<std::mutex> l(d.mu);
  if (!c->cut) d.Uncount(*c);
  d.Erase(c->id);
}

int Gate::Enter(void* rec, Phase p, std::chrono::steady_clock::time_point answerDeadline) {
  if (!rec) return 0;
  Impl& d = *impl_;
  auto* c = static_cast<Conn*>(rec);
  bool wake = false;
  int served;
  {
    std::lock_guard<std::mutex> l(d.mu);
    c->phase = p;
    switch (p) {
      case Phase::kHeader:
        c->since = Clock::now();
        c->requestEnd = c->deadline = c->since + d.limits.requestTimeout;
        break;
      case Phase::kBody:
        c->deadline = c->requestEnd;
        break;
      case Phase::kHandler:
        return c->requests;  // no deadline: nothing for the gate
      case Phase::kAnswer:
        c->deadline = answerDeadline;
        ++c->requests;
        break;
    }
    served = c->requests;
    wake = c->deadline < d.plannedWake;
  }
  if (wake) d.Wake();
  return served;
}

}  // namespace quorel::qdebug::internal
