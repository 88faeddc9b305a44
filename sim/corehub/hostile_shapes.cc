// The shapes step: hostile inputs of a kind that once cost the agent without
// bound, played one at a time against the running agent. While a shape runs,
// the agent's resident memory, descriptors and threads are sampled from
// /proc; after it, the step checks that the bound held (the refusal came
// back, the figures stayed under their bound) and that the agent still
// answers (a heartbeat on request, a deploy). One row per shape is printed
// at the end.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "fields.h"
#include "idle_clients.h"
#include "qdebug/clients_test.h"
#include "script.h"
#include "tail.h"

namespace quorel::corehub {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

constexpr int64_t kMiB = 1 << 20;

std::string Show(const std::string& s, size_t n = 160) {
  std::string out;
  for (char c : s.substr(0, n)) out += c == '\n' ? ' ' : c;
  return s.size() > n ? out + "..." : out;
}

double MiB(int64_t bytes) { return static_cast<double>(bytes) / kMiB; }

// ---- the agent's figures ---------------------------------------------------

struct Sample {
  bool alive = false;
  int64_t rss = 0, hwm = 0;  // bytes
  int threads = 0, fds = 0;
};

Sample Read(pid_t pid) {
  Sample s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return s;
  for (std::string line; std::getline(in, line);) {
    auto field = [&](const char* name) { return line.starts_with(name) ? std::atoll(line.c_str() + std::strlen(name)) : -1; };
    if (int64_t v = field("VmRSS:"); v >= 0) s.rss = v * 1024;
    if (int64_t v = field("VmHWM:"); v >= 0) s.hwm = v * 1024;
    if (int64_t v = field("Threads:"); v >= 0) s.threads = static_cast<int>(v);
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) return Sample{};
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++s.fds;
    }
    ::closedir(d);
  }
  s.alive = s.rss > 0;
  return s;
}

// Samples one process every 10 ms from its own thread, for the whole step;
// between Begin and End it keeps the peaks. Past the resident cap the
// process is killed, so that a shape the agent does not bound cannot take
// the machine.
class Probe {
 public:
  struct Figures {
    Sample base;
    int64_t peak_rss = 0;  // the larger of the sampled VmRSS and the final VmHWM
    int peak_fds = 0, peak_threads = 0;
    bool ended = false;   // the process is gone
    bool capped = false;  // killed at the cap
    int64_t growth() const { return std::max<int64_t>(0, peak_rss - base.rss); }
  };

  Probe(pid_t pid, int64_t cap) : pid_(pid), cap_(cap), t_([this] { Loop(); }) {}
  ~Probe() {
    stop_ = true;
    t_.join();
  }

  void Begin() {
    // A fresh high-water mark for this shape.
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/clear_refs").c_str(), "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    const Sample s = Read(pid_);
    std::lock_guard<std::mutex> l(mu_);
    f_ = Figures{};
    f_.base = s;
    f_.peak_rss = s.rss;
    f_.peak_fds = s.fds;
    f_.peak_threads = s.threads;
    f_.ended = !s.alive || ended_;
    f_.capped = capped_;
    recording_ = true;
  }

  Figures End() {
    const Sample s = Read(pid_);
    std::lock_guard<std::mutex> l(mu_);
    Take(s);
    if (s.alive) f_.peak_rss = std::max(f_.peak_rss, s.hwm);
    recording_ = false;
    f_.ended = f_.ended || ended_;
    f_.capped = capped_;
    return f_;
  }

  // The figures so far, the shape going on.
  Figures Peek() {
    const Sample s = Read(pid_);
    std::lock_guard<std::mutex> l(mu_);
    Take(s);
    Figures f = f_;
    if (s.alive) f.peak_rss = std::max(f.peak_rss, s.hwm);
    return f;
  }

  bool Gone() {
    std::lock_guard<std::mutex> l(mu_);
    return ended_;
  }

 private:
  void Take(const Sample& s) {
    if (!s.alive) {
      ended_ = true;
      return;
    }
    if (!recording_) return;
    f_.peak_rss = std::max(f_.peak_rss, s.rss);
    f_.peak_fds = std::max(f_.peak_fds, s.fds);
    f_.peak_threads = std::max(f_.peak_threads, s.threads);
  }

  void Loop() {
    while (!stop_) {
      const Sample s = Read(pid_);
      {
        std::lock_guard<std::mutex> l(mu_);
        Take(s);
        if (s.alive && s.rss > cap_ && !capped_) {
          capped_ = true;
          f_.peak_rss = std::max(f_.peak_rss, s.rss);
          ::kill(pid_, SIGKILL);
        }
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  const pid_t pid_;
  const int64_t cap_;
  std::mutex mu_;
  Figures f_;
  bool recording_ = false, ended_ = false, capped_ = false;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// The highest threads and resident size of one process since the last
// Reset, sampled every 10 ms on a thread of its own.
class Peaks {
 public:
  explicit Peaks(pid_t pid) : pid_(pid), t_([this] { Loop(); }) {}
  ~Peaks() {
    stop_ = true;
    t_.join();
  }
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    threads_ = 0;
    rss_ = 0;
  }
  std::pair<int, int64_t> Get() {
    Take();
    std::lock_guard<std::mutex> l(mu_);
    return {threads_, rss_};
  }

 private:
  void Take() {
    const Sample s = Read(pid_);
    std::lock_guard<std::mutex> l(mu_);
    threads_ = std::max(threads_, s.threads);
    rss_ = std::max(rss_, s.rss);
  }
  void Loop() {
    while (!stop_) {
      Take();
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  const pid_t pid_;
  std::mutex mu_;
  int threads_ = 0;
  int64_t rss_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// ---- sockets ---------------------------------------------------------------

// From the source address when one is given (any of 127.0.0.0/8 reaches a
// loopback listener), else from the address the system picks.
int Dial(const std::string& hostport, const char* source = nullptr) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (source && (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                 ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Readable(int fd, milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Reads until the peer closes, a whole header came or the wait is over.
std::string Answer(int fd, milliseconds wait) {
  std::string got;
  const auto until = steady_clock::now() + wait;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) break;
    char b[4096];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

// A listener that accepts every connection and then either holds it
// without a word (the invalidation target that never answers) or, once
// released, resets it at once.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] { Loop(); });
  }
  ~Silent() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    Release();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int held() {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(held_.size()) + accepted_;
  }
  // From now on every connection is reset.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    releasing_ = true;
    for (int c : held_) Reset(c);
    held_.clear();
  }

 private:
  static void Reset(int c) {
    linger lg{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(c);
  }
  void Loop() {
    while (!stop_) {
      if (!Readable(fd_, milliseconds(50))) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> l(mu_);
      if (releasing_) {
        ++accepted_;
        Reset(c);
      } else {
        held_.push_back(c);
      }
    }
  }
  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  int accepted_ = 0;
  bool releasing_ = false;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace

// One run of the shapes against the agent, with the script's bus and
// checks.
class ShapeRun {
 public:
  struct Outcome {
    bool held = false;
    std::string how;  // what showed the bound, or what went past it
  };
  using Shape = std::function<Outcome(Probe&)>;

  explicit ShapeRun(Script& sc) : sc_(sc), s_(sc.s_) {}

  Error Run() {
    if (s_.agent_pid <= 0) return Error::New("the shapes step needs --agent-pid");
    if (!Read(static_cast<pid_t>(s_.agent_pid)).alive) return Errorf("no agent process %d", s_.agent_pid);
    const std::vector<std::pair<std::string, Shape>> all{
        {"gz-cleanstaleqgs", [&](Probe& p) { return Inflated(p, "agent.cleanstaleqgs", "[", "0", "]"); }},
        {"gz-configure", [&](Probe& p) { return Inflated(p, "agent.configure", "[", "{}", "]"); }},
        {"gz-deploy", [&](Probe& p) { return Inflated(p, "agent.deploy", R"({"Includes":[)", "{}", "]}"); }},
        {"gz-invalidation", [&](Probe& p) { return Inflated(p, "cache.invalidation", R"({"ID":1,"Paths":[)", R"("")", "]}"); }},
        {"inv-1500x1500", [&](Probe& p) { return Wide(p); }},
        {"inv-400-domains", [&](Probe& p) { return ManyDomains(p); }},
        {"basic-queue", [&](Probe& p) { return BasicQueue(p); }},
        {"util-samples", [&](Probe& p) { return UtilSamples(p); }},
        {"hb-rate-1ns", [&](Probe& p) { return FastHeartbeat(p); }},
        {"mgmt-header-flood", [&](Probe& p) { return HeaderFlood(p); }},
        {"mgmt-slow-clients", [&](Probe& p) { return SlowClients(p); }},
        {"mgmt-idle-http", [&](Probe& p) { return IdleClientForms(p, false); }},
        {"mgmt-idle-tls", [&](Probe& p) { return IdleClientForms(p, true); }},
        {"planted-links", [&](Probe& p) { return Planted(p, "links"); }},
        {"planted-dev-zero", [&](Probe& p) { return Planted(p, "zero"); }},
        {"planted-fifo", [&](Probe& p) { return Planted(p, "fifo"); }},
    };
    std::vector<std::string> names = s_.shapes;
    if (names.empty() || (names.size() == 1 && names[0] == "all")) {
      names.clear();
      for (const auto& [n, f] : all) names.push_back(n);
    }
    for (const auto& n : names) {
      if (std::find_if(all.begin(), all.end(), [&](const auto& x) { return x.first == n; }) == all.end()) {
        return Errorf("unknown shape %q", n);
      }
    }

    Probe probe(static_cast<pid_t>(s_.agent_pid), s_.cap_rss_mib * kMiB);
    std::vector<Row> rows;
    for (const auto& n : names) {
      const Shape& shape = std::find_if(all.begin(), all.end(), [&](const auto& x) { return x.first == n; })->second;
      Row r{n};
      if (probe.Gone()) {
        r.outcome.how = "not run: the agent had ended";
        r.answer_how = "not run";
        rows.push_back(r);
        Print(r);
        continue;
      }
      sc_.Say(Sprintf("shapes: %s", n));
      probe.Begin();
      const auto started = steady_clock::now();
      try {
        r.outcome = shape(probe);
      } catch (const std::exception& e) {
        r.outcome = {false, Sprintf("unexpected message: %s", e.what())};
      }
      r.fig = probe.End();
      r.secs = std::chrono::duration<double>(steady_clock::now() - started).count();
      if (r.fig.capped) {
        r.outcome.held = false;
        r.outcome.how += Sprintf("; killed past the cap of %d MiB", s_.cap_rss_mib);
      } else if (r.fig.ended) {
        r.outcome.held = false;
        r.outcome.how += "; the agent ended";
      }
      if (!r.fig.ended) {
        Error e = Answering(n);
        r.answering = !e;
        r.answer_how = e ? e.Text() : "heartbeat on request and a deploy";
      } else {
        r.answer_how = "the agent had ended";
      }
      rows.push_back(r);
      Print(r);
    }
    Table(rows);
    int failed = 0;
    for (const auto& r : rows) failed += r.outcome.held && r.answering ? 0 : 1;
    if (failed) return Errorf("%d of %d shapes: a bound did not hold or the agent stopped answering", failed,
                              static_cast<int>(rows.size()));
    Say(Sprintf("shapes: every bound held for the %d shapes, the agent answering after each", static_cast<int>(rows.size())));
    return Error();
  }

 private:
  struct Row {
    std::string name;
    Outcome outcome;
    Probe::Figures fig;
    bool answering = false;
    std::string answer_how;
    double secs = 0;  // the shape's own run, the checks after it left out
  };

  void Say(const std::string& line) { sc_.Say(line); }

  void Print(const Row& r) {
    Say(Sprintf("shapes: %s: bound %s (%s); RSS %.1f MiB, peak growth %.1f MiB; descriptors %d, peak %d; threads %d, "
                "peak %d; %.1fs; answering %s (%s)",
                r.name, r.outcome.held ? "held" : "NOT held", r.outcome.how, MiB(r.fig.base.rss), MiB(r.fig.growth()),
                r.fig.base.fds, r.fig.peak_fds, r.fig.base.threads, r.fig.peak_threads, r.secs, r.answering ? "yes" : "NO",
                r.answer_how));
  }

  void Table(const std::vector<Row>& rows) {
    std::FILE* out = s_.table_out.empty() ? nullptr : std::fopen(s_.table_out.c_str(), "a");
    char line[512];
    std::snprintf(line, sizeof line, "%-18s %9s %11s %11s %13s %6s %9s %7s", "shape", "RSS MiB", "peak +MiB", "fds peak",
                  "threads peak", "bound", "answers", "time");
    Say(line);
    for (const auto& r : rows) {
      std::snprintf(line, sizeof line, "%-18s %9.1f %11.1f %5d/%-5d %6d/%-6d %6s %9s %6.1fs", r.name.c_str(),
                    MiB(r.fig.base.rss), MiB(r.fig.growth()), r.fig.base.fds, r.fig.peak_fds, r.fig.base.threads,
                    r.fig.peak_threads, r.outcome.held ? "held" : "NO", r.answering ? "yes" : "NO", r.secs);
      Say(line);
      if (out) {
        std::fprintf(out, "%s\t%.1f\t%.1f\t%d\t%d\t%d\t%d\t%s\t%s\t%.1f\t%s\t%s\n", r.name.c_str(), MiB(r.fig.base.rss),
                     MiB(r.fig.growth()), r.fig.base.fds, r.fig.peak_fds, r.fig.base.threads, r.fig.peak_threads,
                     r.outcome.held ? "yes" : "no", r.answering ? "yes" : "no", r.secs, r.outcome.how.c_str(),
                     r.answer_how.c_str());
      }
    }
    if (out) std::fclose(out);
  }

  // ---- waiting on the agent ----

  // The first line of the agent's log from offset from that holds want,
  // within wait; empty when none came.
  std::string AwaitLog(std::uintmax_t from, const std::string& want, milliseconds wait, Probe& probe) {
    const auto until = steady_clock::now() + wait;
    for (;;) {
      const std::string text = ReadFrom(s_.agent_log, from);
      if (size_t at = text.find(want); at != std::string::npos) {
        const size_t start = text.rfind('\n', at);
        const size_t end = text.find('\n', at);
        return text.substr(start == std::string::npos ? 0 : start + 1,
                           end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
      }
      if (steady_clock::now() > until || probe.Gone()) return {};
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  // Reports that come while a shape waits: verified and counted, results
  // kept for the steps that wait on them.
  void Drain(milliseconds wait, const std::function<void(const Script::Seen&)>& each = nullptr) {
    const auto until = steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
      if (left.count() <= 0) return;
      auto m = sc_.bus_.Next(left);
      if (!m) return;
      Script::Seen seen{std::move(*m), ""};
      if (Error e = sc_.Classify(seen)) {
        Say(Sprintf("shapes: %s", e.Text()));
        continue;
      }
      if (each) each(seen);
    }
  }

  // The agent answers: a heartbeat on request, then a deploy of a new
  // revision of the first group.
  Error Answering(const std::string& shape) {
    sc_.Sent();
    if (Error e = sc_.bus_.Publish(sc_.Subject("agent.hb"), "")) return e;
    auto hb = sc_.Wait("heartbeat after agent.hb", s_.timeout, [](const Script::Seen& s, Error&) {
      return s.kind == "hb" && json::parse(s.msg.data).contains("QuorelState");
    });
    if (!hb) return hb.error();
    return DeployRevision(shape + "-after");
  }

  Error DeployRevision(const std::string& tag) {
    const std::string trace = Sprintf("corehub-shape-%d-%s", ++revision_, tag);
    auto made = sc_.DeployJSON(s_.group, s_.domain, false, trace, s_.qcl + Sprintf("\n# revision %d\n", revision_));
    if (!made) return made.error();
    if (Error e = sc_.bus_.Publish(sc_.Subject("agent.deploy"), *made)) return e;
    auto res = sc_.Wait("deploy result " + trace, s_.timeout, [&](const Script::Seen& s, Error&) {
      return s.kind == "deployed" && Str(json::parse(s.msg.data), "TraceID") == trace;
    });
    if (!res) return res.error();
    json r = json::parse(res->msg.data);
    if (!Flag(r, "Deployed") || !Str(r, "Error").empty()) {
      return Errorf("deploy %s: Deployed=%v Error=%q", trace, Flag(r, "Deployed"), Str(r, "Error"));
    }
    sc_.deployed_[s_.group] = Str(json::parse(*made), "SHA");
    return Error();
  }

  // The last accepted push with one option set (added when absent).
  Result<std::string> PushWith(const std::string& flag, const std::string& value, const std::string& type,
                               bool keep) {
    std::vector<ConfigRecord> recs = sc_.config_;
    std::vector<std::string> types;
    bool found = false;
    for (auto& r : recs) {
      if (r.flag == flag) {
        r.override_text = value;
        found = true;
      }
      types.push_back(r.flag == "hb-rate" ? "time.duration" : r.flag == "quorel-invalidation-port" || r.flag == "util-samples" ? "int" : "string");
    }
    if (!found) {
      recs.push_back({static_cast<int64_t>(recs.size() + 1), flag, flag, value, "override"});
      types.push_back(type);
    }
    auto reply = sc_.PushConfig(recs, types);
    if (reply && keep) sc_.config_ = recs;
    return reply;
  }

  // ---- the shapes ----

  // A gzip body of about 60 MiB inflated: prefix, elem repeated, suffix.
  Outcome Inflated(Probe& probe, const std::string& task, const std::string& prefix, const std::string& elem,
                   const std::string& suffix) {
    constexpr size_t kInflated = size_t{60} << 20;
    std::string body;
    body.reserve(kInflated + 16);
    body = prefix;
    size_t items = 0;
    while (body.size() + elem.size() + 1 + suffix.size() <= kInflated) {
      if (items++) body += ',';
      body += elem;
    }
    body += suffix;
    const std::string gz = Gzip(body);
    const size_t inflated = body.size();
    body = std::string();
    const auto from = SizeOf(s_.agent_log);
    if (Error e = sc_.bus_.Publish(sc_.Subject(task), gz)) return {false, e.Text()};
    const std::string line =
        AwaitLog(from, "could not unmarshal JSON for subject " + sc_.Subject(task), s_.shape_time, probe);
    Outcome o;
    const std::string size = Sprintf("%d KB gzip, %.1f MiB inflated, %d items", static_cast<int64_t>(gz.size() / 1000),
                                     MiB(static_cast<int64_t>(inflated)), static_cast<int64_t>(items));
    if (line.empty()) {
      o.how = Sprintf("%s: no refusal within %v", size, std::chrono::duration_cast<std::chrono::nanoseconds>(s_.shape_time));
      return o;
    }
    const size_t at = line.find("json: cannot decode");
    o.how = Sprintf("%s: refused: %s", size, Show(at == std::string::npos ? line : line.substr(at), 140));
    // The decode budget (256 MiB) beside the inflated body itself.
    const int64_t bound = 384 * kMiB;
    o.held = line.find("it takes more than") != std::string::npos && probe.Peek().growth() <= bound;
    if (!o.held) o.how += Sprintf("; growth over %d MiB or no budget refusal", bound / kMiB);
    return o;
  }

  ojson Inv(int64_t id, const std::vector<std::string>& domains, const std::vector<std::string>& paths,
            const std::string& ttl) {
    ojson d = ojson::array();
    for (size_t i = 0; i < domains.size(); ++i) d.push_back({{"id", static_cast<int64_t>(i + 1)}, {"fqdn", domains[i]}});
    return {{"id", id},       {"executeTTL", ttl}, {"qclGroupId", s_.group}, {"method", "PURGE"},
            {"domains", d},   {"paths", paths},    {"headers", ojson::object()}, {"name", "corehub shapes"}};
  }

  Result<json> InvRequest(const std::string& task, const std::string& body) {
    auto r = sc_.bus_.Request(sc_.Subject(task), body, s_.shape_time);
    if (!r) return Fail(r.error());
    auto plain = MaybeGunzip(r->data);
    json j = json::parse(plain ? *plain : r->data, nullptr, false);
    if (j.is_discarded()) return Fail(Errorf("reply of %d bytes is no JSON", r->data.size()));
    j["_bytes"] = r->data.size();
    return j;
  }

  // 1500 domains x 1500 paths in a 12 KB gzip message. The Host header
  // names no domain of the list, so every request fails at once: what is
  // measured is the preparation, the threads and the reply, not the cache
  // server's pace.
  Outcome Wide(Probe& probe) {
    std::vector<std::string> domains, paths;
    for (int i = 0; i < 1500; ++i) domains.push_back(Sprintf("d%d.example.test", i));
    for (int i = 0; i < 1500; ++i) paths.push_back(Sprintf("/p%d", i));
    ojson inv = Inv(1500, domains, paths, "5s");
    inv["headers"] = {{"Host", "elsewhere.example.test"}};
    const std::string gz = Gzip(inv.dump());
    auto j = InvRequest("cache.invalidation", gz);
    Outcome o;
    if (!j) {
      o.how = Sprintf("%d KB gzip: no reply: %s", static_cast<int64_t>(gz.size() / 1000), j.error().Text());
      return o;
    }
    const json errs = j->value("errors", json::array());
    const std::string last = errs.empty() ? "" : Str(errs.back(), "error");
    const auto f = probe.Peek();
    const int threads = f.peak_threads - f.base.threads;
    o.held = last.find("requests failed; the first") != std::string::npos && threads <= 16 && f.growth() <= 256 * kMiB;
    o.how = Sprintf("%d KB gzip: reply of %d bytes, %d rows, last %q; %d threads more at the peak",
                    static_cast<int64_t>(gz.size() / 1000), (*j)["_bytes"].get<int64_t>(), errs.size(), Show(last, 80),
                    threads);
    return o;
  }

  // Two invalidations of 400 domains each against the cache server's HTTP
  // side: the descriptors they hold stay few whatever the domains.
  Outcome ManyDomains(Probe& probe) {
    Outcome o;
    std::string replies;
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> domains;
      for (int i = 0; i < 400; ++i) domains.push_back(Sprintf("d%d-%d.example.test", i, round));
      auto j = InvRequest("cache.invalidation", Inv(400 + round, domains, {"/"}, "5s").dump());
      if (!j) {
        o.how = Sprintf("round %d: no reply: %s", round + 1, j.error().Text());
        return o;
      }
      int failed = 0;
      std::string first;
      for (const auto& row : j->value("errors", json::array())) {
        if (!Str(row, "error").empty()) {
          if (!failed++) first = Str(row, "error");
        }
      }
      replies += Sprintf("%sround %d: %d failed%s", round ? ", " : "", round + 1, failed,
                         failed ? " (" + Show(first, 60) + ")" : std::string());
    }
    const auto f = probe.Peek();
    const int more = f.peak_fds - f.base.fds;
    o.held = more <= 64;
    o.how = Sprintf("%s; %d descriptors more at the peak (bound 64)", replies, more);
    return o;
  }

  // Basic invalidations of about 60 KB each towards a target that accepts
  // and never answers: the waiting room fills, the rest is refused at once.
  Outcome BasicQueue(Probe& probe) {
    Outcome o;
    Silent target;
    if (target.port() == 0) return {false, "cannot listen"};
    const size_t colon = s_.quoreld_http.rfind(':');
    const std::string old_port = colon == std::string::npos ? "" : s_.quoreld_http.substr(colon + 1);
    auto pushed = PushWith("quorel-invalidation-port", std::to_string(target.port()), "int", true);
    if (!pushed) return {false, pushed.error().Text()};
    PushWith("quorel-invalidation-host", "127.0.0.1", "string", true);
    const std::string inbox = Sprintf("_INBOX.corehub-shapes.%d", static_cast<int64_t>(::getpid()));
    if (Error e = sc_.bus_.Watch(inbox + ".>")) return {false, e.Text()};
    std::vector<std::string> paths;
    // Few long paths: once the target resets its connections, what waited
    // runs through quickly.
    for (int i = 0; i < 50; ++i) paths.push_back(Sprintf("/basic/%04d/", i) + std::string(1190, 'p'));
    constexpr int kMessages = 2000;
    int refused = 0, answered = 0;
    auto count = [&](const Script::Seen& s) {
      if (!s.msg.subject.starts_with(inbox)) return;
      ++answered;
      if (s.msg.data.find("too many invalidations are waiting") != std::string::npos) ++refused;
    };
    size_t bytes = 0;
    for (int i = 0; i < kMessages; ++i) {
      const std::string body = Inv(10000 + i, {s_.domain}, paths, "30s").dump();
      bytes = body.size();
      if (Error e = sc_.bus_.PublishReply(sc_.Subject("invalidationbasic.sync"), Sprintf("%s.%d", inbox, i), body)) {
        return {false, e.Text()};
      }
      if (i % 100 == 99) {
        sc_.bus_.Flush(s_.timeout);
        Drain(milliseconds(0), count);
      }
    }
    sc_.bus_.Flush(s_.timeout);
    // The refusals come at once; what is held waits on the silent target.
    const auto quiet_until = steady_clock::now() + milliseconds(3000);
    for (int seen = -1; seen != answered && steady_clock::now() < quiet_until;) {
      seen = answered;
      Drain(milliseconds(500), count);
    }
    const auto f = probe.Peek();
    o.held = refused > 0 && f.growth() <= 160 * kMiB;
    o.how = Sprintf("%d messages of %d KB: %d refused at once, %d connections held by the silent target", kMessages,
                    static_cast<int64_t>(bytes / 1000), refused, target.held());
    // Let the held ones fail fast, and wait for each message's answer
    // (for an agent that keeps all of them this is bounded by shape-time).
    target.Release();
    const auto until = steady_clock::now() + s_.shape_time;
    while (answered < kMessages && steady_clock::now() < until && !probe.Gone()) Drain(milliseconds(500), count);
    o.how += Sprintf("; %d of %d answered in all", answered, kMessages);
    if (colon != std::string::npos) {
      PushWith("quorel-invalidation-host", s_.quoreld_http.substr(0, colon), "string", true);
      PushWith("quorel-invalidation-port", old_port, "int", true);
    }
    return o;
  }

  Outcome UtilSamples(Probe& probe) {
    auto reply = PushWith("util-samples", "200000000", "int", false);
    if (!reply) return {false, reply.error().Text()};
    const bool refused = reply->find("util-samples must be between") != std::string::npos;
    Drain(milliseconds(10000));
    const auto f = probe.Peek();
    Outcome o;
    o.held = refused && f.growth() <= 32 * kMiB;
    o.how = refused ? "refused: util-samples must be between ..." : "accepted: " + Show(*reply, 100);
    o.how += "; watched for 10s";
    return o;
  }

  Outcome FastHeartbeat(Probe&) {
    auto reply = PushWith("hb-rate", "1ns", "time.duration", false);
    if (!reply) return {false, reply.error().Text()};
    const bool refused = reply->find("hb-rate must be between") != std::string::npos;
    int beats = 0;
    Drain(milliseconds(3000), [&](const Script::Seen& s) { beats += s.kind == "hb" ? 1 : 0; });
    Outcome o;
    o.held = refused && beats <= 6;
    o.how = Sprintf("%s; %d heartbeats in the next 3s", refused ? "refused: hb-rate must be between ..." : "accepted",
                    beats);
    if (!refused) {
      // Back to the rate in force before.
      if (auto back = PushWith("hb-rate", s_.hb_rate, "time.duration", true); !back) o.how += "; " + back.error().Text();
    }
    return o;
  }

  // One request whose header lines (each under 8 KiB) go on to 512 MiB,
  // unless the endpoint answers first.
  Outcome HeaderFlood(Probe& probe) {
    Outcome o;
    if (s_.mgmt.empty()) return {false, "no --mgmt address"};
    const int fd = Dial(s_.mgmt);
    if (fd < 0) return {false, "cannot connect to " + s_.mgmt};
    std::string chunk;
    for (int i = 0; chunk.size() < kMiB; ++i) chunk += Sprintf("X-Flood-%06d: %s\r\n", i, std::string(8000, 'a'));
    std::string head = "GET /healthy HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const int64_t limit = 512 * kMiB;
    int64_t sent = 0;
    std::string answer;
    bool closed = false;
    const auto until = steady_clock::now() + s_.shape_time;
    size_t off = 0;
    while (sent < limit && !closed && answer.empty() && steady_clock::now() < until && !probe.Gone()) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        answer = Answer(fd, milliseconds(1000));
        closed = answer.empty();
        break;
      }
      const ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN) continue;
        closed = true;
        break;
      }
      sent += n;
      off = (off + static_cast<size_t>(n)) % chunk.size();
    }
    if (answer.empty() && !closed && sent >= limit) {
      ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
      answer = Answer(fd, s_.shape_time);
    }
    ::close(fd);
    const std::string status = answer.substr(0, answer.find('\r'));
    o.held = status.starts_with("HTTP/1.1 431") || status.starts_with("HTTP/1.1 414") ||
             status.starts_with("HTTP/1.0 431");
    o.held = o.held && probe.Peek().growth() <= 32 * kMiB;
    o.how = Sprintf("%.1f MiB of header lines sent; answer %q", MiB(sent), status.empty() ? (closed ? "closed" : "none") : status);
    return o;
  }

  // Twenty-four clients of one address (127.0.0.2) that each send one
  // header byte a second, and a /healthy request of another meanwhile: the
  // endpoint holds a few connections of one address at most.
  Outcome SlowClients(Probe& probe) {
    Outcome o;
    if (s_.mgmt.empty()) return {false, "no --mgmt address"};
    std::vector<int> slow;
    for (int i = 0; i < 24; ++i) {
      const int fd = Dial(s_.mgmt, "127.0.0.2");
      if (fd < 0) break;
      const std::string part = "GET /healthy HTTP/1.1\r\nX-Slow: ";
      ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      slow.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(500));
    std::string status = "no connection";
    std::thread healthy([&] {
      const int fd = Dial(s_.mgmt);
      if (fd >= 0) {
        const std::string req = "GET /healthy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        const std::string a = Answer(fd, milliseconds(3000));
        status = a.empty() ? "no answer within 3s" : a.substr(0, a.find('\r'));
        ::close(fd);
      }
    });
    int cut = 0;
    std::vector<bool> gone(slow.size(), false);
    for (int tick = 0; tick < 7; ++tick) {
      std::this_thread::sleep_for(milliseconds(1000));
      for (size_t i = 0; i < slow.size(); ++i) {
        if (gone[i]) continue;
        char b[256];
        if (Readable(slow[i], milliseconds(0)) && ::recv(slow[i], b, sizeof b, MSG_DONTWAIT) <= 0) gone[i] = true;
        else if (::send(slow[i], "a", 1, MSG_NOSIGNAL) != 1) gone[i] = true;
        if (gone[i]) ++cut;
      }
    }
    healthy.join();
    for (int fd : slow) ::close(fd);
    const auto f = probe.Peek();
    o.held = status.starts_with("HTTP/1.1 200") && f.peak_threads - f.base.threads <= 130;
    o.how = Sprintf("%d slow clients, %d cut within 7s; /healthy meanwhile: %q", slow.size(), cut, status);
    return o;
  }

  // Idle clients that connect, say nothing and connect again as soon as
  // they are cut, of the supervisor's own address or of many, one form
  // after the other, each for --form-time, while a supervisor on 127.0.0.1
  // asks /healthy twice a second (over TLS for the -tls shape, the agent
  // serving its endpoint so): at least 39 of every 40 probes answered, the
  // agent's threads at most 200 and its resident size at most 32 MiB above
  // its figure before the first form.
  Outcome IdleClientForms(Probe& probe, bool tls) {
    Outcome o;
    if (s_.mgmt.empty()) return {false, "no --mgmt address"};
    // The idle clients reach the endpoint on 127.0.0.1.
    const size_t colon = s_.mgmt.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(s_.mgmt.c_str() + colon + 1);
    if (s_.mgmt.substr(0, colon) != "127.0.0.1" || port <= 0) return {false, "the endpoint is not on 127.0.0.1"};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(tls ? NewProbeContext() : nullptr, SSL_CTX_free);
    if (tls && !ctx) return {false, "no TLS client context"};
    const pid_t pid = static_cast<pid_t>(s_.agent_pid);
    const int64_t base = Read(pid).rss;
    Peaks peaks(pid);
    constexpr milliseconds kEvery(500);
    const int probes = std::max<int>(1, static_cast<int>(s_.form_time / kEvery));
    o.held = true;
    for (const auto& f : qdebug::testing::IdleForms()) {
      if (probe.Gone()) {
        o.held = false;
        o.how += "; the agent ended";
        break;
      }
      qdebug::testing::IdleFlood flood(f.sources, port, f.clients);
      if (!flood.WaitConnects(f.clients, milliseconds(20000))) {
        o.held = false;
        o.how += Sprintf("%s%s: not every client connected", o.how.empty() ? "" : "; ", f.name);
        continue;
      }
      peaks.Reset();
      int answered = 0;
      std::string failed;
      const auto start = steady_clock::now();
      for (int i = 0; i < probes; ++i) {
        std::this_thread::sleep_until(start + i * kEvery);
        const std::string status = ProbeHealthy(port, ctx.get(), milliseconds(2000));
        if (status.starts_with("HTTP/1.1 200")) {
          ++answered;
        } else if (failed.empty()) {
          failed = status;
        }
      }
      const auto [threads, rss] = peaks.Get();
      const bool ok = answered >= probes - probes / 40 && threads <= 200 && rss - base <= 32 * kMiB;
      o.held = o.held && ok;
      const std::string line = Sprintf("%s: %d/%d answered%s, threads %d, RSS %+.1f MiB, %d connects, %d cuts", f.name,
                                       answered, probes, failed.empty() ? "" : " (" + failed + ")", threads,
                                       MiB(rss - base), static_cast<int64_t>(flood.Connects()),
                                       static_cast<int64_t>(flood.Cuts()));
      Say(Sprintf("shapes: %s%s", tls ? "TLS, " : "", line));
      o.how += (o.how.empty() ? "" : "; ") + line;
    }
    return o;
  }

  // Entries a member of the group could plant in the common directory,
  // owned by a user that is neither root nor the agent's; then a deploy
  // whose backup copies the directory.
  Outcome Planted(Probe& probe, const std::string& kind) {
    Outcome o;
    if (s_.watch_dir.empty()) return {false, "no --watch-dir"};
    const std::string common = s_.watch_dir + "/common";
    if (::geteuid() != 0) return {false, "planting as another user needs root"};
    // Another user (daemon), in the directory's group, as a member of the
    // group makes them in its set-group-ID directories.
    const uid_t other = 1;
    struct stat st {};
    if (::stat(common.c_str(), &st) != 0) return {false, "no directory " + common};
    const gid_t group = st.st_gid;
    std::vector<std::string> names;
    auto link = [&](const std::string& target, const std::string& name) {
      const std::string p = common + "/" + name;
      if (::symlink(target.c_str(), p.c_str()) == 0 && ::lchown(p.c_str(), other, group) == 0) names.push_back(name);
    };
    const std::string secret = fs::path(s_.watch_dir).parent_path().string() + "/planted-secret";
    if (kind == "links") {
      link("/proc/self/environ", "planted-environ");
      if (std::FILE* f = std::fopen(secret.c_str(), "w")) {
        std::fputs("not for the agent\n", f);
        std::fclose(f);
        ::chmod(secret.c_str(), 0600);
        link(secret, "planted-unreadable");
      }
    } else if (kind == "zero") {
      link("/dev/zero", "planted-zero");
    } else {
      const std::string p = common + "/planted-fifo";
      if (::mkfifo(p.c_str(), 0660) == 0 && ::chown(p.c_str(), other, group) == 0 && ::chmod(p.c_str(), 0660) == 0) {
        names.push_back("planted-fifo");
      }
    }
    if (names.empty()) return {false, "could not plant in " + common};
    // Backups are named by the second: the one this deploy makes must not
    // share its name with the last one.
    auto stamp = [] {
      const time_t t = ::time(nullptr);
      struct tm tm {};
      localtime_r(&t, &tm);
      char b[32];
      std::strftime(b, sizeof b, "%Y%m%d%H%M%S", &tm);
      return std::string(b);
    };
    std::string last;
    {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(s_.watch_dir + "/backup", ec)) last = std::max(last, e.path().filename().string());
    }
    while (stamp() <= last) std::this_thread::sleep_for(milliseconds(50));
    const auto from = SizeOf(s_.agent_log);
    Error deployed = DeployRevision(kind);
    // The backup follows the deploy: it is complete when the start-up link
    // names it.
    constexpr std::string_view kMoved = "Updated CLI symlink to point to backup: cmds.cli -> ";
    std::string log;
    const auto until = steady_clock::now() + s_.shape_time;
    while (steady_clock::now() < until && !probe.Gone()) {
      log = ReadFrom(s_.agent_log, from);
      if (log.find(kMoved) != std::string::npos || log.find("deployment backup failed") != std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    std::string now;
    if (size_t at = log.find(kMoved); at != std::string::npos) {
      now = log.substr(at + kMoved.size(), log.find('\n', at) - at - kMoved.size());
      while (!now.empty() && now.back() == ' ') now.pop_back();
    }
    int skipped = 0;
    for (const auto& n : names) skipped += log.find("copy: skipped " + common + "/" + n) != std::string::npos ? 1 : 0;
    // What the backup holds of the agent's environment.
    bool leaked = false;
    int64_t biggest = 0;
    // The backup this deploy made, complete or not.
    std::string made;
    {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(s_.watch_dir + "/backup", ec)) made = std::max(made, e.path().filename().string());
    }
    if (made > last) {
      const fs::path dir = fs::path(s_.watch_dir) / "backup" / made;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        biggest = std::max<int64_t>(biggest, static_cast<int64_t>(it->file_size(ec)));
        if (it->file_size(ec) < 16 * kMiB && ReadFrom(it->path().string(), 0).find("QUOREL_CONTROLLER_") != std::string::npos) leaked = true;
      }
    }
    const size_t failed_at = log.find("deployment backup failed");
    o.held = !deployed && !now.empty() && !leaked && skipped == static_cast<int>(names.size());
    o.how = Sprintf("planted %d; deploy %s; backup %s; %d skipped with a warning%s%s", names.size(),
                    deployed ? "failed: " + Show(deployed.Text(), 80) : std::string("done"),
                    !now.empty() ? "complete" : failed_at != std::string::npos ? "failed: " + Show(log.substr(failed_at), 120)
                                                                                : std::string("not complete"),
                    skipped, leaked ? "; the agent's environment copied into the backup" : "",
                    biggest > 64 * kMiB ? Sprintf("; a %.0f MiB file in the backup", MiB(biggest)) : std::string());
    // Removed, not released: a reader that waits on the FIFO goes on
    // waiting, as it would on a FIFO that nobody writes.
    for (const auto& n : names) ::unlink((common + "/" + n).c_str());
    ::unlink(secret.c_str());
    return o;
  }

  Script& sc_;
  Settings& s_;
  int revision_ = 0;
};

Error Script::Shapes() { return ShapeRun(*this).Run(); }

}  // namespace quorel::corehub
