// The admin CLI port: listening, one thread per connection, the challenge
// authentication, framing with the answer limit, the journal and faults.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <functional>
#include <list>
#include <map>
#include <system_error>
#include <thread>

#include "core/format.h"
#include "core/path.h"
#include "file/file.h"
#include "sim/quoreld/internal.h"

namespace quorel::sim::quoreld {

namespace {

// ReadLine applies this limit only while no newline is buffered. Data arrives in chunks of up to
// 4096 bytes, so a buffer may exceed 1 MiB by one chunk before the connection is reset.
constexpr size_t kMaxLine = 1 << 20;
constexpr int kMaxAuthFailures = 3;

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

// Processor time of the calling thread.
double ThreadCPUMicros() {
  // The thread clock stands still while the thread is blocked, so a fault's delay or a slow client
  // adds almost nothing. A reading of 1 s and 500000 ns gives 1000500.
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends a connection at once with a reset, for a client that is still
// sending: a half close would leave it blocked in its write until its own
// timeout. The descriptor number stays taken (by an unconnected socket) and
// is closed with the connection's entry as usual.
void Reset(int fd) {
  // Linger switched on with a zero timeout makes the closing of the socket drop unsent data and
  // send a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // dup3 closes the old socket while putting the placeholder on the same number. The number must
  // not become free here, because the Conn entry still holds it and Shutdown or AcceptLoop will
  // close it later. If either call fails, a plain shutdown ends both directions instead.
  if (placeholder < 0 || ::dup3(placeholder, fd, O_CLOEXEC) < 0) ::shutdown(fd, SHUT_RDWR);
  if (placeholder >= 0) ::close(placeholder);
}

}  // namespace

// One thread accepts and one more serves each connection. lifeMu makes Start and Stop exclude each
// other, connMu covers the connection list, journalMu the journal, its descriptor and the
// processor times, and stateMu serialises snapshot writes. Connection threads never take connMu or
// lifeMu, which is why Shutdown can join them while holding both.
struct Server::Impl {
  struct Conn {
    uint64_t id = 0;
    // Closed only after the thread is joined, by AcceptLoop or Shutdown, so the number cannot be
    // reused for something else while Serve still works with it.
    int fd = -1;
    std::thread thread;
    // Set by Serve as its last step; it tells AcceptLoop that a join will return almost at once.
    std::atomic<bool> done{false};
  };

  explicit Impl(Options o) : opts(std::move(o)), cache(opts) {}

  // Must stay declared before cache: members are initialised in declaration order, and cache is
  // built from opts, not from the moved-from argument.
  Options opts;
  Cache cache;
  Faults faults;

  std::mutex lifeMu;  // Start/Stop
  bool started = false;
  bool stopped = false;
  int listenFd = -1;
  // An eventfd that Shutdown writes once and nobody reads, so it stays readable and wakes every
  // thread that polls it, now or later.
  int stopFd = -1;
  uint16_t port = 0;
  std::thread acceptThread;
  std::mutex connMu;
  std::list<std::unique_ptr<Conn>> conns;
  std::atomic<uint64_t> nextConn{1};

  mutable std::mutex journalMu;
  std::vector<JournalEntry> journal;
  int journalFd = -1;
  // Processor time by command word, under journalMu.
  std::map<std::string, double, std::less<>> commandCPU;

  std::once_flag stateDirOnce;
  Error stateDirErr;
  std::mutex stateMu;
  // Cache generation held by state.json; the maximum value means that nothing has been written
  // yet.
  uint64_t writtenGeneration = UINT64_MAX;

  Error OpenStateDir();
  void WriteState();
  void Record(uint64_t conn, std::string_view line);
  Answer ExecLine(std::string_view line);
  void AcceptLoop();
  void Shutdown();
  void Serve(Conn& c);
  bool WaitStop(std::chrono::milliseconds d);
  bool ReadLine(int fd, std::string& buf, std::string& line);
  bool Send(int fd, Answer a);
  bool Handle(int fd, std::string_view command, std::string_view line, bool& silent,
              const std::function<Answer()>& exec);
  // A host containing a colon is taken as an IPv6 address and bracketed, so "::1" with port 8080
  // becomes "[::1]:8080". The port is 0 until Start has bound one.
  std::string AddressText() const {
    return opts.host.find(':') != std::string::npos ? Sprintf("[%s]:%d", opts.host, port)
                                                    : Sprintf("%s:%d", opts.host, port);
  }
};

Error Server::Impl::OpenStateDir() {
  // Both RunFile and Start come here, in either order. The once flag keeps the second call from
  // truncating the journal again, and a failure is remembered and returned to each later caller.
  std::call_once(stateDirOnce, [this] {
    if (opts.stateDir.empty()) return;
    if (Error e = file::CreateDir(opts.stateDir)) {
      stateDirErr = e;
      return;
    }
    std::string p = path::Join(opts.stateDir, "journal.log");
    journalFd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (journalFd < 0) stateDirErr = Errorf("open %s: %s", p, ErrnoText(errno));
  });
  return stateDirErr;
}

void Server::Impl::WriteState() {
  if (opts.stateDir.empty() || stateDirErr) return;
  std::lock_guard<std::mutex> l(stateMu);
  // The generation is read before the state is rendered. A change that slips in between may
  // already be in the file, but the older number is recorded, so the next call writes again rather
  // than missing it.
  uint64_t g = cache.Generation();
  if (g == writtenGeneration) return;
  // A failed write keeps the previous snapshot; the next change tries again.
  if (!file::Create(path::Join(opts.stateDir, "state.json"), cache.StateJSON(port ? AddressText() : "")))
    writtenGeneration = g;
}

void Server::Impl::Record(uint64_t conn, std::string_view line) {
  // Holding the lock over both the push and the write keeps the file in the same order as the
  // memory copy and stops lines of different connections from mixing.
  std::lock_guard<std::mutex> l(journalMu);
  journal.push_back({conn, std::string(line)});
  if (journalFd >= 0) {
    std::string out(line);
    out.push_back('\n');
    std::string_view rest = out;
    while (!rest.empty()) {
      ssize_t n = ::write(journalFd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A failed write is dropped without an error; the entry is still in memory.
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
}

// The common path for Run, RunFile and authenticated connections. It knows nothing of faults,
// journal or the answer limit, so callers get the full body even where a client would see 201.
Answer Server::Impl::ExecLine(std::string_view line) {
  auto words = SplitLine(line);
  if (!words) return {kSyntax, words.error().Text()};
  if (words->empty()) return {kSyntax, "Empty command"};
  Answer a = cache.Exec(*words);
  WriteState();
  return a;
}

bool Server::Impl::WaitStop(std::chrono::milliseconds d) {
  pollfd p{stopFd, POLLIN, 0};
  int r;
  do {
    // poll takes an int of milliseconds, so longer delays are capped at INT32_MAX, about 24.8
    // days. A result above 0 means that stopFd became readable, and 0 that the delay simply
    // passed.
    r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(d.count(), INT32_MAX)));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Reads one line (without its newline) into line; false at the end of the
// connection, on a read error, on a line too long (the connection is then
// reset), or when stopping.
bool Server::Impl::ReadLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    // The buffer is searched before polling because one recv can bring several lines; waiting for
    // the socket first would leave the buffered ones unanswered until the client sent more.
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line.assign(buf, 0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    if (buf.size() > kMaxLine) {
      Reset(fd);
      return false;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Stopping wins over input that is ready at the same moment. A hangup on fd needs no test
    // here, since recv then reports it.
    if (r < 0 || (p[1].revents & POLLIN)) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// Sends one answer, cut to the answer limit with status 201.
bool Server::Impl::Send(int fd, Answer a) {
  uint64_t limit = cache.CliLimit();
  // A body of exactly the limit goes out whole. With a limit of 49152, a body of 50000 bytes is
  // cut to 49152, and 201 replaces whatever status it had.
  if (a.body.size() > limit) {
    a.body.resize(limit);
    a.status = kTruncated;
  }
  return SendAll(fd, Frame(a.status, a.body));
}

// Answers one line through the fault table. Returns false when the
// connection is to be closed.
bool Server::Impl::Handle(int fd, std::string_view command, std::string_view line, bool& silent,
                          const std::function<Answer()>& exec) {
  std::optional<Fault> f = faults.Next(command, line);
  if (!f) return Send(fd, exec());
  // The wait also ends when the server stops, so a long delay does not hold up Shutdown; the
  // command is then not executed.
  if (f->delay.count() > 0 && WaitStop(f->delay)) return false;
  auto chosen = [&]() -> Answer {
    if (f->status == 0) return exec();
    if (f->execute) exec();
    return {f->status, f->body};
  };
  switch (f->action) {
    case FaultAction::Pass:
      return Send(fd, exec());
    case FaultAction::Answer:
      return Send(fd, chosen());
    case FaultAction::Cut: {
      Answer a = chosen();
      // The header announces the full length but only half the body follows: for 9 bytes, 4 are
      // sent. This bypasses Send, so the answer limit does not apply.
      std::string out = Header(a.status, a.body.size());
      out.append(a.body, 0, a.body.size() / 2);
      SendAll(fd, out);
      return false;
    }
    case FaultAction::BadHeader:
      if (f->execute) exec();
      SendAll(fd, "2x0 twelve\n");
      return false;
    case FaultAction::Close:
      if (f->execute) exec();
      return false;
    case FaultAction::Silence:
      if (f->execute) exec();
      silent = true;
      // Returning true keeps the connection open; Serve goes on reading and journaling its lines
      // but answers none.
      return true;
  }
  return false;
}

void Server::Impl::Serve(Conn& c) {
  try {
    const int fd = c.fd;
    bool authed = !opts.secret.has_value();
    bool silent = false;
    bool closeNow = false;
    int failures = 0;
    std::string challenge;
    auto challengeAnswer = [&challenge] { return Answer{kAuth, challenge + "\n\nAuthentication required."}; };
    auto greeting = [&]() -> Answer {
      // Also reached for a server without a secret, where authed is true from the start.
      if (authed) return {kOK, cache.Banner()};
      challenge = NewChallenge();
      return challengeAnswer();
    };
    // The greeting passes through the fault table like a command, but is neither journaled nor
    // counted in the processor times.
    if (!Handle(fd, kGreeting, "", silent, greeting)) {
      ::shutdown(fd, SHUT_WR);
      c.done = true;
      return;
    }
    std::string buf, line;
    // closeNow is tested only after Handle has returned, so the closing answer of "quit" or of the
    // last failed "auth" is sent before the connection ends.
    while (!closeNow && ReadLine(fd, buf, line)) {
      Record(c.id, line);
      if (silent) continue;
      auto words = SplitLine(line);
      if (words && words->empty()) continue;  // blank lines get no answer
      std::string command = words ? (*words)[0] : std::string();
      // The order of the checks decides what works before authentication: syntax errors, "quit"
      // and "ping" get their own answers, "auth" is checked, and everything else gets the current
      // challenge again without counting as a failure.
      auto exec = [&]() -> Answer {
        if (!words) return {kSyntax, words.error().Text()};
        const auto& w = *words;
        if (command == "quit") {
          closeNow = true;
          return {kClose, "Closing CLI connection"};
        }
        if (authed) return ExecLine(line);
        if (command == "ping") return cache.Exec(w);
        if (command != "auth") return challengeAnswer();
        if (w.size() != 2) return {w.size() < 2 ? kTooFew : kTooMany, w.size() < 2 ? "Too few parameters" : "Too many parameters"};
        // For challenge C and secret S the digest covers C, a newline, S, C and a newline. Nothing
        // is added between S and the second C, so a newline that ends the secret file matters.
        std::string want = SHA256Hex(challenge + "\n" + *opts.secret + challenge + "\n");
        // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both
        // sides; its time does not depend on where they differ.
        if (w[1].size() == want.size() && CRYPTO_memcmp(w[1].data(), want.data(), want.size()) == 0) {
          authed = true;
          return {kOK, cache.Banner()};
        }
        if (++failures >= kMaxAuthFailures) closeNow = true;
        // Each failure gets a fresh challenge, so the client must compute its next digest from the
        // one in this answer. The third failure still receives it, and then the connection ends.
        challenge = NewChallenge();
        return challengeAnswer();
      };
      const double cpu0 = ThreadCPUMicros();
      const bool more = Handle(fd, command, line, silent, exec);
      {
        std::lock_guard<std::mutex> l(journalMu);
        commandCPU[command] += ThreadCPUMicros() - cpu0;
      }
      if (!more) break;
    }
    ::shutdown(fd, SHUT_WR);
  } catch (...) {
    // A connection that fails (out of memory) just ends.
  }
  c.done = true;
}

void Server::Impl::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, the waiting connection stays queued and poll would return at once, so
      // a short pause avoids spinning. A stop cuts it short.
      if (errno == EMFILE || errno == ENFILE) WaitStop(std::chrono::milliseconds(50));
      continue;
    }
    std::lock_guard<std::mutex> l(connMu);
    // Finished connections are collected only when a new one arrives, or in Shutdown; until then
    // their descriptors stay open.
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    try {
      auto c = std::make_unique<Conn>();
      c->id = nextConn++;
      c->fd = fd;
      Conn* raw = c.get();
      // The entry goes into the list before its thread starts, so Shutdown can find every running
      // thread. The Conn lives behind a pointer, so raw stays valid as the list changes.
      conns.push_back(std::move(c));
      try {
        raw->thread = std::thread([this, raw] { Serve(*raw); });
      } catch (...) {
        // Handled here, apart from the outer handler, so that the entry is removed and the
        // descriptor is closed exactly once.
        conns.pop_back();
        ::close(fd);
      }
    } catch (...) {
      ::close(fd);
    }
  }
}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

// The threads use Impl and must be joined before it is destroyed; destroying a joinable
// std::thread would terminate the process.
Server::~Server() { Stop(); }

Error Server::Start() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> l(m.lifeMu);
  // A server runs once: after Stop it cannot be started again. A Start that failed leaves both
  // flags unset, so it may be tried again.
  if (m.started || m.stopped) return Error::New("already started");
  if (Error e = m.OpenStateDir()) return e;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(m.opts.port);
  int gai = ::getaddrinfo(m.opts.host.empty() ? nullptr : m.opts.host.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0) return Errorf("resolve %s: %s", m.opts.host, ::gai_strerror(gai));
  Error last = Errorf("no address for %s", m.opts.host);
  // Takes the first resolved address that can be bound and listened on; if none can, the last
  // error is returned.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("socket: %s", ErrnoText(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      last = Errorf("listen on %s:%d: %s", m.opts.host, m.opts.port, ErrnoText(errno));
      ::close(fd);
      continue;
    }
    m.listenFd = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (m.listenFd < 0) return last;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0 the system chooses the port at bind time, so the real number has to be read back.
  if (::getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    m.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  if (!m.opts.stateDir.empty()) {
    // Written after listen, so a client that finds the number here can already connect; the kernel
    // queues it until the accept thread runs.
    if (Error e = file::Create(path::Join(m.opts.stateDir, "admin_port"), Sprintf("%d\n", m.port))) {
      ::close(m.listenFd);
      m.listenFd = -1;
      return e;
    }
  }
  // Must exist before the accept thread starts, since that thread polls it from its first step.
  m.stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (m.stopFd < 0) {
    ::close(m.listenFd);
    m.listenFd = -1;
    return Errorf("eventfd: %s", ErrnoText(errno));
  }
  try {
    m.acceptThread = std::thread([&m] { m.AcceptLoop(); });
  } catch (...) {
    ::close(m.listenFd);
    ::close(m.stopFd);
    m.listenFd = m.stopFd = -1;
    return Error::New("cannot start the accept thread");
  }
  m.started = true;
  // Commands run before Start may have written this generation without an address. Resetting the
  // number forces a new snapshot that carries the bound one.
  m.writtenGeneration = UINT64_MAX;
  m.WriteState();
  return {};
}

void Server::Stop() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> l(m.lifeMu);
  if (m.stopped) return;
  m.stopped = true;
  // The journal is closed even when Start never succeeded, because RunFile may have opened it.
  if (m.started) m.Shutdown();
  std::lock_guard<std::mutex> jl(m.journalMu);
  if (m.journalFd >= 0) ::close(m.journalFd);
  m.journalFd = -1;
}

void Server::Impl::Shutdown() {
  Impl& m = *this;
  uint64_t one = 1;
  while (::write(m.stopFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // Joined first, so that no connection can be added to the list while the others are being ended.
  m.acceptThread.join();
  {
    std::lock_guard<std::mutex> cl(m.connMu);
    // All sockets are shut down before the first join. This wakes threads blocked in a send, which
    // do not watch stopFd, and lets the connections end side by side.
    for (auto& c : m.conns) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : m.conns) {
      c->thread.join();
      ::close(c->fd);
    }
    m.conns.clear();
  }
  ::close(m.listenFd);
  ::close(m.stopFd);
  m.listenFd = m.stopFd = -1;
}

uint16_t Server::Port() const { return impl_->port; }

std::string Server::Address() const { return impl_->AddressText(); }

Answer Server::Run(std::string_view line) { return impl_->ExecLine(line); }

Error Server::RunFile(const std::string& path) {
  // Creates the state directory first, so that the snapshots written by ExecLine have a place to
  // go.
  if (Error e = impl_->OpenStateDir()) return e;
  auto text = ReadWholeFile(path);
  if (!text) return Errorf("read %s: %v", path, text.error());
  std::string_view t = *text;
  int lineNo = 0;
  size_t start = 0;
  while (start < t.size()) {
    size_t nl = t.find('\n', start);
    std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A final newline does not produce an extra empty line: "a\nb\n" gives two lines, then start
    // equals the size.
    start = nl == std::string_view::npos ? t.size() : nl + 1;
    ++lineNo;
    auto words = SplitLine(line);
    // Skipped lines are already counted, so error messages match the file. A line that cannot be
    // split is not skipped; ExecLine answers it with 100, which ends the run.
    if (words && (words->empty() || (*words)[0].starts_with("#"))) continue;
    Answer a = impl_->ExecLine(line);
    if (a.status != kOK) return Errorf("%s:%d: %q answered %d: %s", path, lineNo, line, a.status, a.body);
  }
  return {};
}

void Server::AddFault(Fault f) { impl_->faults.Add(std::move(f)); }
void Server::SetFaults(std::vector<Fault> faults) { impl_->faults.Set(std::move(faults)); }
void Server::ClearFaults() { impl_->faults.Clear(); }

Snapshot Server::State() const { return impl_->cache.State(); }

std::vector<JournalEntry> Server::Journal() const {
  std::lock_guard<std::mutex> l(impl_->journalMu);
  return impl_->journal;
}

std::vector<std::string> Server::JournalLines() const {
  std::vector<std::string> out;
  // Works on the copy that Journal returns, so the lock is not held while the lines are gathered.
  for (auto& e : Journal()) out.push_back(e.line);
  return out;
}

void Server::ClearJournal() {
  std::lock_guard<std::mutex> l(impl_->journalMu);
  // Clears the memory copy only; journal.log and the processor times are kept.
  impl_->journal.clear();
}

double Server::CommandCPUMicros(std::string_view command) const {
  std::lock_guard<std::mutex> l(impl_->journalMu);
  // The map's transparent comparison allows this lookup without building a std::string. A command
  // not yet counted gives 0.
  auto it = impl_->commandCPU.find(command);
  return it == impl_->commandCPU.end() ? 0 : it->second;
}

bool Server::SetBusy(std::string_view name, int busy) {
  bool ok = impl_->cache.SetBusy(name, busy);
  impl_->WriteState();
  return ok;
}

}  // namespace quorel::sim::quoreld
