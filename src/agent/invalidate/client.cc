// The invalidation requests over libcurl: lanes of one multi handle.
#include "agent/invalidate/client.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace quorel::agent::invalidate {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The authorities libcurl checks against by default (its build's bundle).
const std::string& DefaultCAFile() {
  static const std::string path = [] {
    std::string p;
    if (CURL* h = curl_easy_init()) {
      char* v = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &v) == CURLE_OK && v) p = v;
      curl_easy_cleanup(h);
    }
    return p;
  }();
  return path;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What the header callback collects of one answer.
struct Collected {
  std::optional<std::string> invalidated;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  // A new status line starts the headers of a new answer (after a 1xx one).
  if (line.starts_with("HTTP/")) {
    c->invalidated.reset();
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || c->invalidated) return len;
  if (!IEquals(line.substr(0, colon), "X-Invalidated-Objects")) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  c->invalidated = std::string(value);
  return len;
}

size_t OnBody(char*, size_t size, size_t n, void*) { return size * n; }

// "host:port" into the connect-to form "::host:port" (every host and port
// of a URL goes there), an IPv6 address in brackets.
std::string ConnectTo(const std::string& dial) {
  const size_t colon = dial.rfind(':');
  std::string host = dial.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : dial.substr(colon + 1);
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return "::" + host + ":" + port;
}

struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  void Reset() {
    curl_slist_free_all(list);
    list = nullptr;
  }
  bool Append(const std::string& s) {
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace


// One lane: an easy handle with one request in flight at most, and what
// that request needs while it runs. What stays the same from one request to
// the next (client settings, method, header list) is set only when it
// changes.
struct Engine::Lane {
  CURL* h = nullptr;
  size_t index = 0;
  bool busy = false;
  SList headers;
  const Headers* headersOf = nullptr;  // the list headers was made from
  uint64_t headersKey = 0;             // and its key
  SList connectTo;
  std::string dial;  // the one connectTo was made from
  const Client* client = nullptr;
  Duration limit{-1};
  std::string method = "GET";
  std::string url;
  Collected got;
  char errbuf[CURL_ERROR_SIZE];

  ~Lane() {
    if (h) curl_easy_cleanup(h);
  }

  // Sets the handle up for req through c; the reason when it cannot be.
  std::string Setup(const Client& c, const Request& req, Duration lim) {
    const Settings& s = c.settings();
    if (&c != client || s.dial != dial || lim != limit) {
      if (s.dial != dial || !connectTo.list) {
        connectTo.Reset();
        if (!connectTo.Append(ConnectTo(s.dial))) return "out of memory";
        dial = s.dial;
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.list);
      }
      const long ms =
          static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(lim).count()));
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, s.verify ? 1L : 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.verify ? 2L : 0L);
      const std::string& ca = s.caFile.empty() ? DefaultCAFile() : s.caFile;
      curl_easy_setopt(h, CURLOPT_CAINFO, ca.empty() ? nullptr : ca.c_str());
      client = &c;
      limit = lim;
      url.clear();
    }
    // Over plain HTTP the URL's host names only the connection, so one
    // name for every domain lets them share connections (the Host header
    // is sent as prepared). Over TLS it is the server name and the name
    // checked; a wildcard name is no host, and libcurl refuses it.
    if (req.scheme == "http") {
      if (url != kPlainURL) {
        url = kPlainURL;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      }
    } else if (std::string want = req.scheme + "://" + s.serverName + "/"; want != url) {
      url = std::move(want);
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    }
    if (req.headersKey == 0 || req.headersKey != headersKey || req.headers.get() != headersOf || !headersOf) {
      headers.Reset();
      headersOf = nullptr;
      bool accept = false;
      if (req.headers) {
        for (const auto& [name, value] : *req.headers) {
          if (IEquals(name, "Accept")) accept = true;
          // "Name;" sends a header with an empty value ("Name:" would
          // remove it).
          if (!headers.Append(value.empty() ? name + ";" : name + ": " + value)) return "out of memory";
        }
      }
      // Only the headers the request names.
      if (!accept && !headers.Append("Accept:")) return "out of memory";
      headersOf = req.headers.get();
      headersKey = req.headersKey;
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    }
    const std::string_view m = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
    if (m != method) {
      method = m;
      if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
      }
    }
    curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, req.target.c_str());
    errbuf[0] = '\0';
    got = Collected();
    return {};
  }

  Response Finish(CURLcode rc) {
    Response out;
    if (rc != CURLE_OK) {
      out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return out;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.status = status;
    out.invalidated = std::move(got.invalidated);
    return out;
  }

  static constexpr const char* kPlainURL = "http://cache-server/";
};

namespace {

// libcurl names the sockets to watch and the time to wait; the engine's
// epoll set and its timer follow.
int OnSocket(CURL*, curl_socket_t s, int what, void* user, void* assigned) {
  auto* ep = static_cast<Engine::Events*>(user);
  Engine::Events::Socket* known = ep->Find(s);
  if (what == CURL_POLL_REMOVE) {
    // Kept in the set for the connection's next request.
    if (known) known->watched = false;
    return 0;
  }
  const uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  if (!known || known->events != events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = s;
    const int op = known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(ep->fd, op, s, &ev) != 0) {
      ::epoll_ctl(ep->fd, errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev);
    }
    if (!known) known = &ep->sockets.emplace_back();
    *known = {.fd = s, .events = events};
  }
  known->watched = true;
  if (!assigned) curl_multi_assign(static_cast<CURLM*>(ep->multi), s, ep);
  return 0;
}

// A socket libcurl closes leaves the set by closing; only its entry goes.
int OnClose(void* user, curl_socket_t s) {
  static_cast<Engine::Events*>(user)->Forget(s);
  return ::close(s);
}

int OnTimer(CURLM*, long ms, void* user) {
  static_cast<Engine::Events*>(user)->timeoutMs = ms;
  return 0;
}

}  // namespace

Engine::Events::Socket* Engine::Events::Find(int s) {
  for (Socket& k : sockets) {
    if (k.fd == s) return &k;
  }
  return nullptr;
}

void Engine::Events::Forget(int s) {
  std::erase_if(sockets, [&](const Socket& k) { return k.fd == s; });
}

Engine::Engine() {
  GlobalInit();
  events_.fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (events_.fd < 0) return;
  CURLM* m = curl_multi_init();
  if (!m) return;
  curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kLanes));
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(kLanes));
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &OnSocket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &events_);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &OnTimer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, &events_);
  events_.multi = m;
  multi_ = m;
}

Engine::~Engine() {
  // Easy handles leave the multi handle before it goes, and outlive it.
  auto* m = static_cast<CURLM*>(multi_);
  for (auto& l : lanes_) {
    if (l->busy && m) curl_multi_remove_handle(m, l->h);
  }
  if (m) curl_multi_cleanup(m);
  lanes_.clear();
  if (events_.fd >= 0) ::close(events_.fd);
}

void Engine::Run(size_t lanes, Duration limit, Work& work) {
  auto* m = static_cast<CURLM*>(multi_);
  lanes = std::clamp<size_t>(lanes, 1, kLanes);
  while (m && lanes_.size() < lanes) {
    auto l = std::make_unique<Lane>();
    l->h = curl_easy_init();
    if (!l->h) break;
    CURL* h = l->h;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    // The cache server is dialled directly, never through a proxy of the
    // environment (nor is the environment read for one on every request).
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdle.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &l->got);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, l->errbuf);
    curl_easy_setopt(h, CURLOPT_PRIVATE, l.get());
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &OnClose);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &events_);
    l->index = lanes_.size();
    lanes_.push_back(std::move(l));
  }
  if (lanes_.empty()) {
    // Nothing to send with: every request fails.
    const Client* c = nullptr;
    const Request* r = nullptr;
    while (work.Next(0, c, r)) work.Done(0, Response{.error = "cannot make an HTTP client handle"});
    return;
  }
  lanes = std::min(lanes, lanes_.size());
  // Clients and header lists of an earlier run may since have gone or been
  // set anew at the same address.
  for (auto& l : lanes_) {
    l->client = nullptr;
    l->headersOf = nullptr;
  }

  // A request that cannot be started fails at once and the lane goes on.
  auto start = [&](Lane& l) {
    const Client* c = nullptr;
    const Request* r = nullptr;
    while (work.Next(l.index, c, r)) {
      std::string why = l.Setup(*c, *r, limit);
      if (why.empty() && curl_multi_add_handle(m, l.h) != CURLM_OK) why = "cannot start the request";
      if (why.empty()) {
        l.busy = true;
        return true;
      }
      work.Done(l.index, Response{.error = std::move(why)});
    }
    return false;
  };
  // Nothing of this run stays in flight when it ends, however it ends.
  struct Stop {
    CURLM* m;
    std::vector<std::unique_ptr<Lane>>& lanes;
    ~Stop() {
      for (auto& l : lanes) {
        if (!l->busy) continue;
        curl_multi_remove_handle(m, l->h);
        l->busy = false;
      }
    }
  } stop{m, lanes_};

  size_t active = 0;
  for (size_t i = 0; i < lanes; ++i) active += start(*lanes_[i]) ? 1 : 0;
  epoll_event ready[kLanes + 1];
  while (active > 0) {
    // libcurl is told what became ready rather than looking at every
    // socket itself; a time-out that is due goes first.
    int running = 0;
    const long wait = events_.timeoutMs;
    const int ms = wait < 0 ? 1000 : static_cast<int>(std::min<long>(wait, 1000));
    const int n = wait == 0 ? 0 : ::epoll_wait(events_.fd, ready, static_cast<int>(kLanes + 1), ms);
    if (n <= 0) {
      events_.timeoutMs = -1;
      curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (Events::Socket* k = events_.Find(fd); k && !k->watched) {
        // An idle connection: closed by the server, or sent what nobody
        // asked for. libcurl finds out when it takes the connection up.
        ::epoll_ctl(events_.fd, EPOLL_CTL_DEL, fd, nullptr);
        events_.Forget(fd);
        continue;
      }
      const uint32_t e = ready[i].events;
      const int bits = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                       ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(m, fd, bits, &running);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Lane* l = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&l));
      if (!l) continue;
      const CURLcode rc = msg->data.result;
      Response resp = l->Finish(rc);
      curl_multi_remove_handle(m, l->h);
      l->busy = false;
      --active;
      work.Done(l->index, std::move(resp));
      active += start(*l) ? 1 : 0;
    }
  }
  lastUse_ = std::chrono::steady_clock::now();
}

Engines::Engines(size_t max, std::chrono::milliseconds idle) : max_(std::max<size_t>(1, max)), idle_(idle) {}

Engines::~Engines() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

std::unique_ptr<Engine> Engines::Take() { return take(true); }

std::unique_ptr<Engine> Engines::TryTake() { return take(false); }

std::unique_ptr<Engine> Engines::take(bool wait) {
  std::unique_lock<std::mutex> l(mu_);
  auto available = [&] { return !free_.empty() || count_ < max_; };
  if (!wait && !available()) return nullptr;
  cv_.wait(l, available);
  if (!free_.empty()) {
    auto e = std::move(free_.back());
    free_.pop_back();
    return e;
  }
  ++count_;
  l.unlock();
  auto e = std::make_unique<Engine>();
  if (!e->multi_) {
    l.lock();
    --count_;
    cv_.notify_all();
    return nullptr;
  }
  return e;
}

void Engines::Give(std::unique_ptr<Engine> e) {
  if (!e) return;
  e->lastUse_ = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> l(mu_);
  free_.push_back(std::move(e));
  if (!reaper_.joinable() && !stop_) {
    try {
      reaper_ = std::thread([this] { reap(); });
    } catch (const std::exception&) {
      // Without it idle engines stay open, still no more than max.
    }
  }
  cv_.notify_all();
}

size_t Engines::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return count_;
}

bool Engines::WaitCountAtMost(size_t n, std::chrono::milliseconds max) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, max, [&] { return count_ <= n; });
}

void Engines::reap() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (free_.empty()) {
      cv_.wait(l);
      continue;
    }
    // free_ is in the order given back: the front was idle longest.
    const auto due = free_.front()->lastUse_ + idle_;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(l, due);
      continue;
    }
    std::unique_ptr<Engine> gone = std::move(free_.front());
    free_.erase(free_.begin());
    --count_;
    l.unlock();
    gone.reset();  // closes its connections
    l.lock();
    cv_.notify_all();
  }
}

namespace {

// The lanes of one engine as lanes from offset on of the shared work, which
// is called under one lock for both engines.
class Share : public Work {
 public:
  Share(Work& work, std::mutex& mu, size_t offset) : work_(work), mu_(mu), offset_(offset) {}
  bool Next(size_t lane, const Client*& client, const Request*& req) override {
    std::lock_guard<std::mutex> l(mu_);
    return work_.Next(offset_ + lane, client, req);
  }
  void Done(size_t lane, Response r) override {
    std::lock_guard<std::mutex> l(mu_);
    work_.Done(offset_ + lane, std::move(r));
  }

 private:
  Work& work_;
  std::mutex& mu_;
  const size_t offset_;
};

}  // namespace

void RunSpread(Engine& first, Engine* second, size_t lanes, Duration limit, Work& work) {
  lanes = std::clamp<size_t>(lanes, 1, kLanes);
  if (second == nullptr || lanes < 2) {
    first.Run(lanes, limit, work);
    return;
  }
  const size_t mine = (lanes + 1) / 2;
  std::mutex mu;
  Share a(work, mu, 0), b(work, mu, mine);
  std::thread other;
  try {
    other = std::thread([&] { second->Run(lanes - mine, limit, b); });
  } catch (const std::exception&) {
    first.Run(lanes, limit, work);  // no thread: every lane here
    return;
  }
  first.Run(mine, limit, a);
  other.join();
}

// One request as the only lane of the engine.
Response Perform(Handles& handles, const Client& client, const Request& req, Duration limit) {
  Engine* e = handles.engine();
  if (!e) return Response{.error = "cannot make an HTTP client handle"};
  struct One : Work {
    const Client& c;
    const Request& r;
    bool given = false;
    Response out;
    One(const Client& c, const Request& r) : c(c), r(r) {}
    bool Next(size_t, const Client*& client, const Request*& req) override {
      if (given) return false;
      given = true;
      client = &c;
      req = &r;
      return true;
    }
    void Done(size_t, Response resp) override { out = std::move(resp); }
  } one(client, req);
  e->Run(1, limit, one);
  return std::move(one.out);
}

}  // namespace quorel::agent::invalidate
