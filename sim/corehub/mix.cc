// The mix step: the steady traffic of a controller beside an agent that
// runs for hours. Three streams at mean rates a second, each spaced by
// exponential gaps drawn from the seed so that they never beat with the
// agent's own tickers:
//   group operations  deploys, reloads (a new revision of the program) and
//                     undeploys over a pool of groups, 3/4 to 15/16 of the
//                     pool kept deployed, every fourth group with a
//                     certificate of its own (new at each reload);
//   invalidations     a PURGE of the paths on the domain of a deployed
//                     group, each with an id of its own;
//   requests          in turn a heartbeat request (its heartbeat must show
//                     the deployment digest of the set), the features, an
//                     admin command, the host figures, a basic invalidation
//                     of a domain nobody serves, a compile validation and
//                     the debug record (it must list every deployed group).
// Every answer is checked as the single steps check it and every signed
// report is verified; the first mismatch or missing answer ends the step.
// A line of figures is printed every mix_report and at the end.
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "fields.h"
#include "script.h"
#include "wire.h"

namespace quorel::corehub {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// An event is late when it starts this long after it was due.
constexpr milliseconds kLate{1000};

struct Stream {
  double rate;  // a second; none for 0
  Clock::time_point next;
  int64_t done = 0, late = 0;
};

std::string Elapsed(Clock::duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return Sprintf("%dh%02dm%02ds", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace

Error Script::Mix() {
  if (!verified_) return Error::New("mix needs the ping step before it");
  struct Quiet {
    bool& q;
    explicit Quiet(bool& b) : q(b) { q = true; }
    ~Quiet() { q = false; }
  } quiet(quiet_);
  std::mt19937_64 rng(s_.seed);
  const int pool = std::max(4, s_.mix_groups);
  const int low = pool * 3 / 4, high = pool * 15 / 16;
  auto domain = [](int64_t g) { return Sprintf("g%d.mix.example.test", g); };
  auto pick = [&](const std::vector<int64_t>& v) { return v[rng() % v.size()]; };

  int64_t ops = 0, deploys = 0, reloads = 0, undeploys = 0, settled = 0, purges = 0;
  std::map<std::string, int64_t> asked;
  auto partition = [&](std::vector<int64_t>& in, std::vector<int64_t>& out) {
    for (int i = 0; i < pool; ++i) {
      const int64_t g = s_.group + i;
      (deployed_.contains(g) ? in : out).push_back(g);
    }
  };
  auto group_op = [&](bool fill) -> Error {
    std::vector<int64_t> in, out;
    partition(in, out);
    // 0 a new deploy, 1 a reload, 2 an undeploy.
    uint64_t kind = static_cast<int>(in.size()) < low ? 0 : static_cast<int>(in.size()) >= high ? 1 + rng() % 2 : rng() % 3;
    if (fill || in.empty()) kind = 0;
    if (kind == 0 && out.empty()) kind = 1;
    const std::string trace = Sprintf("corehub-mix-%d", ++ops);
    if (kind == 2) {
      bool was_settled = false;
      if (Error e = GroupUndeploy(pick(in), trace, was_settled)) return e;
      settled += was_settled;
      ++undeploys;
      return Error();
    }
    const int64_t g = kind == 0 ? pick(out) : pick(in);
    const std::string program = s_.qcl + Sprintf("\n# corehub mix revision %d\n", ops);
    if (Error e = GroupDeploy(g, domain(g), g % 4 == 0, trace, program)) return e;
    ++(kind == 0 ? deploys : reloads);
    return Error();
  };
  auto purge = [&]() -> Error {
    std::vector<int64_t> in, out;
    partition(in, out);
    if (in.empty()) return Error();
    const int64_t g = pick(in);
    int64_t objects = -1;
    if (Error e = PurgeOn(++purges, g, domain(g), objects)) return Errorf("invalidation %d: %w", purges, e);
    return Error();
  };
  auto heartbeat = [&]() -> Error {
    std::vector<std::pair<int64_t, std::string>> set(deployed_.begin(), deployed_.end());
    const std::string want = DeploymentSetSHA(set);
    Sent();
    if (Error e = bus_.Publish(Subject("agent.hb"), "")) return e;
    auto hb = Wait("heartbeat with deployment SHA " + want, s_.timeout,
                   [&](const Seen& s, Error&) { return s.kind == "hb" && Str(json::parse(s.msg.data), "SHA") == want; });
    return hb ? Error() : hb.error();
  };
  const std::vector<std::pair<const char*, std::function<Error()>>> requests{
      {"heartbeat", heartbeat},
      {"features", [&] { return Features(); }},
      {"cmd", [&] { return Command(); }},
      {"heartbeat", heartbeat},
      {"host", [&] { return HostFigures(); }},
      {"basic", [&] { return BasicElsewhere(1); }},
      {"heartbeat", heartbeat},
      {"validate", [&] { return Validate(); }},
      {"debug", [&] { return Debug(); }},
  };
  auto request = [&]() -> Error {
    const auto& [name, run] = requests[asked["all"]++ % requests.size()];
    ++asked[name];
    if (Error e = run()) return Errorf("%s request: %w", name, e);
    return Error();
  };

  auto line = [&](const char* what, Clock::time_point start, const Stream* st) {
    std::string req;
    for (const auto& [name, n] : asked) {
      if (std::string_view(name) != "all") req += Sprintf("%s%s %d", req.empty() ? "" : ", ", name, n);
    }
    out_(Sprintf("mix: %s %s: %d group operations (%d deploys, %d reloads, %d undeploys%s), %d invalidations, %d "
                 "requests (%s), every answer checked; %d groups deployed; verified %d heartbeats, %d statistics "
                 "reports, %d results; late starts %d/%d/%d",
                 what, Elapsed(Clock::now() - start), ops, deploys, reloads, undeploys,
                 settled ? Sprintf(", %d settled by a heartbeat", settled) : std::string(), purges, asked["all"], req,
                 static_cast<int64_t>(deployed_.size()), hb_count_, stats_count_, result_count_, st[0].late,
                 st[1].late, st[2].late));
  };

  // The pool filled to its lower bound first, as fast as the agent takes it.
  const auto warm = Clock::now();
  while (static_cast<int>(deployed_.size()) < low) {
    if (Error e = group_op(true)) return e;
  }
  out_(Sprintf("mix: %d groups deployed in %s; the mix runs for %s", static_cast<int64_t>(deployed_.size()),
               Elapsed(Clock::now() - warm), Elapsed(s_.mix_time)));

  const auto start = Clock::now();
  const auto until = start + s_.mix_time;
  Stream st[3] = {{s_.mix_ops, start}, {s_.mix_invalidations, start}, {s_.mix_requests, start}};
  const std::function<Error()> run[3] = {[&] { return group_op(false); }, purge, request};
  auto gap = [&](double rate) {
    std::exponential_distribution<double> d(rate);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d(rng)));
  };
  for (auto& x : st) {
    if (x.rate > 0) x.next = start + gap(x.rate);
  }
  auto next_report = start + s_.mix_report;
  for (;;) {
    int due = -1;
    for (int i = 0; i < 3; ++i) {
      if (st[i].rate > 0 && (due < 0 || st[i].next < st[due].next)) due = i;
    }
    Clock::time_point at = due < 0 ? until : std::min(st[due].next, until);
    if (s_.mix_report.count() > 0) at = std::min(at, next_report);
    // What comes until the next event is verified and kept.
    for (auto now = Clock::now(); now < at; now = Clock::now()) {
      auto m = bus_.Next(std::chrono::duration_cast<milliseconds>(at - now) + milliseconds(1));
      if (!m) continue;
      Seen s{std::move(*m), ""};
      if (Error e = Classify(s)) return e;
      Keep(std::move(s));
    }
    const auto now = Clock::now();
    if (now >= until) break;
    if (s_.mix_report.count() > 0 && now >= next_report) {
      line("at", start, st);
      next_report += s_.mix_report;
      continue;
    }
    if (due < 0 || now < st[due].next) continue;
    Stream& x = st[due];
    if (now - x.next > kLate) ++x.late;
    if (Error e = run[due]()) return e;
    ++x.done;
    // An event that came late does not start a rush of the ones it held up.
    x.next = std::max(x.next, Clock::now() - kLate) + gap(x.rate);
  }
  line("done after", start, st);
  return Error();
}

}  // namespace quorel::corehub
