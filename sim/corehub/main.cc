// corehub: the controller stand-in. See README.md for flags and steps.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bus.h"
#include "core/format.h"
#include "script.h"
#include "token.h"

using namespace quorel;
using namespace quorel::corehub;

namespace {

// One string literal, printed by --help and after every usage error. The defaults in brackets are
// plain text, not read from Settings or Bus::Options, so a changed default or a new flag in main
// has to be entered here as well.
const char* kUsage =
    "usage: corehub --agent-name NAME (--private-token TEXT | --private-token-file PATH) [flags]\n"
    "       corehub --gen-token ID [--token-out PATH]\n"
    "\n"
    "  --nats URL               bus URL (nats://127.0.0.1:4222)\n"
    "  --nats-token TEXT        bus token\n"
    "  --nats-ca PATH           CA file for TLS to the bus\n"
    "  --nats-cert PATH         client certificate for TLS to the bus\n"
    "  --nats-key PATH          client key for TLS to the bus\n"
    "  --nats-insecure          TLS to the bus without verifying the server\n"
    "  --steps LIST             comma-separated steps (default: ping,hb,stats,configure,setuid,\n"
    "                           deploy,deploy-cert,validate,invalidate,debug,features,undeploy,quit;\n"
    "                           also cmd, host, token, lock; \"all\" for these; burst, outage,\n"
    "                           token-storm, mix)\n"
    "  --timeout DUR            limit of each wait (30s)\n"
    "  --ping-timeout DUR       limit of the wait for each version ping (60s)\n"
    "  --refusals N             version pings refused before one is accepted (1)\n"
    "  --no-accept              refuse the pings and accept none\n"
    "  --ping-gap DUR           least time between two pings (4s)\n"
    "  --silence DUR            with --no-accept: time without heartbeat after the last ping (6s)\n"
    "  --uid TEXT               the UID the controller binds (corehub-uid-1)\n"
    "  --hb-rate DUR            heartbeat rate pushed by the configure step (1s)\n"
    "  --quoreld-http HOST:PORT the cache server's HTTP side, pushed as the invalidation address\n"
    "  --group ID               group of the deploy step (101)\n"
    "  --cert-group ID          group of the deploy-cert step (102)\n"
    "  --domain FQDN            domain of the deploy step (www.example.test)\n"
    "  --cert-domain FQDN       domain of the deploy-cert step (secure.example.test)\n"
    "  --qcl-file PATH          main program of the deployed groups (a built-in one)\n"
    "  --inv-paths LIST         comma-separated paths to invalidate (/,/index.html)\n"
    "  --inv-status N           status every invalidation request must get (200)\n"
    "  --quit-msg TEXT          text of the quit message\n"
    "  --new-token-id ID        id of the token step's new private token (current id + 1)\n"
    "  --new-token-out PATH     file that receives the new token's text\n"
    "  --foreign-uid TEXT       UID of the lock step (corehub-foreign-uid)\n"
    "  --quoreld-journal PATH   the hostile step: the cache server stand-in's journal.log\n"
    "  --watch-dir PATH         the hostile step: the agent's directory that must stay unchanged\n"
    "  --agent-log PATH         the hostile step: the agent's log\n"
    "  --groups N               groups of the deploy-many step (100)\n"
    "  --idle DUR               length of the idle step (0)\n"
    "  --save-replies DIR       write the body of every reply the agent sends into DIR\n"
    "  --burst N                operations of the burst step (20)\n"
    "  --seed N                 seed of the burst step's schedule (1)\n"
    "  --burst-groups N         groups the burst works on, from --group on (4)\n"
    "  --burst-resends N        resends of a burst request whose result is late (0)\n"
    "  --burst-resend-after DUR  wait of a burst request before it is sent again (--timeout);\n"
    "                           the last attempt waits --timeout\n"
    "  --burst-expect ok|refused  deploys of the burst succeed (ok) or are all refused\n"
    "  --results-out PATH       every verified burst result appended as a line\n"
    "  --shapes LIST            the shapes step's hostile inputs (all of them)\n"
    "  --agent-pid PID          the shapes step: the agent process whose figures are sampled\n"
    "  --mgmt HOST:PORT         the shapes step: the agent's management endpoint\n"
    "  --shape-time DUR         the shapes step: longest wait for one shape's answer (20s)\n"
    "  --cap-rss MIB            the shapes step: the agent is killed past this resident size (4096)\n"
    "  --form-time DUR          the shapes step: each form of the idle-client shapes (3s)\n"
    "  --table-out PATH         the shapes step: each shape's row appended, tab-separated\n"
    "  --storm-changes N        the token-storm step: private-token changes (300)\n"
    "  --storm-deploys N        the token-storm step: deploys sent along the way (6)\n"
    "  --storm-time DUR         the token-storm step: no change starts after this time (60s)\n"
    "  --mix-time DUR           the mix step: how long the steady traffic runs (10m)\n"
    "  --mix-ops RATE           the mix step: group operations a second (2)\n"
    "  --mix-invalidations RATE the mix step: invalidations a second (2)\n"
    "  --mix-requests RATE      the mix step: other requests a second (3)\n"
    "  --mix-groups N           the mix step: groups of the pool, from --group on (80)\n"
    "  --mix-report DUR         the mix step: a line of figures this often (1m; 0 for none)\n";

// Adds up number and unit pairs from left to right: "1m30s" gives 60000 + 30000 = 90000 ms. Each
// number needs its unit, so "5" fails where "5s" gives 5000. The result is written to out only on
// success; a refused text leaves the caller's default as it was.
bool ParseDuration(std::string_view s, std::chrono::milliseconds& out) {
  double total = 0;
  if (s.empty()) return false;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    // No digit or point at the front of a pair ends the parse. This also refuses a sign, so "-5s"
    // fails and no negative duration gets through.
    if (i == 0) return false;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + i, v);
    if (r.ec != std::errc()) return false;
    s.remove_prefix(i);
    // All letters in a row are taken as the unit, so "ms" is compared whole and not read as "m"
    // followed by a stray "s".
    size_t u = 0;
    while (u < s.size() && std::isalpha(static_cast<unsigned char>(s[u]))) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    if (unit == "ms") total += v;
    else if (unit == "s") total += v * 1000;
    else if (unit == "m") total += v * 60000;
    else if (unit == "h") total += v * 3600000;
    else return false;
  }
  // The cast drops fractions of a millisecond: "1.5s" gives 1500, while "0.5ms" gives 0.
  out = std::chrono::milliseconds(static_cast<int64_t>(total));
  return true;
}

// Empty items are dropped, so "a,,b" gives two entries and an empty text gives an empty list.
// Spaces are kept: in "ping, hb" the second item is " hb", which does not equal "hb".
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Returns the exit status for a bad command line, so main can write "return Usage(...)". Failures
// past the command line return 1 instead, which lets a calling script tell the two apart.
int Usage(const std::string& why) {
  std::cerr << "corehub: " << why << "\n" << kUsage;
  return 2;
}

// The flag ok is taken from the opening of the file, before anything is read. An empty file
// therefore gives ok with an empty string, and callers for whom empty is wrong have to test for
// that themselves.
std::string ReadAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Needed for token files: --gen-token writes the token with a newline after it, which must be gone
// before decoding. The casts to unsigned char matter because isspace is undefined for negative
// char values.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

// Parses every flag first, then either makes a token and exits, or checks the settings, connects
// to the bus and runs the script. Exit status is 0 for success, 1 when making a token, connecting
// or the script fails, and 2 for a bad command line.
int main(int argc, char** argv) {
  // Without this, a write to a connection the peer has closed would kill the process. Ignored, the
  // signal turns into an EPIPE error that the writing code gets back.
  signal(SIGPIPE, SIG_IGN);
  Bus::Options bo;
  bo.url = "nats://127.0.0.1:4222";
  Settings s;
  s.steps = DefaultSteps();
  std::string token_text, token_file, gen_id, token_out;

  // Takes both "--name=value" and "--name value". When a flag is repeated, the later value
  // replaces the earlier one, lists included.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (!a.starts_with("--")) return Usage("unexpected argument " + a);
    std::string name = a.substr(2), val;
    bool has_val = false;
    // Only the first '=' splits, so a value may contain more of them. has_val keeps "--uid=", an
    // empty value, apart from "--uid", which takes the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      val = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_val = true;
    }
    // The two flags without a value must be handled before the value is fetched; further down they
    // would swallow the argument that follows them.
    if (name == "nats-insecure") {
      bo.insecure = true;
      continue;
    }
    if (name == "no-accept") {
      s.accept = false;
      continue;
    }
    if (!has_val) {
      if (i + 1 >= argc) return Usage("flag --" + name + " needs a value");
      // The next argument is taken as it stands, even if it starts with a dash, so a negative
      // number reaches the parser.
      val = argv[++i];
    }
    // The three helpers read the current val and return 0, or 2 after printing the usage. Their
    // result goes into rc, which is tested once below the chain.
    auto dur = [&](std::chrono::milliseconds& d) { return ParseDuration(val, d) ? 0 : Usage("bad duration for --" + name); };
    auto num = [&](int64_t& n) {
      auto r = std::from_chars(val.data(), val.data() + val.size(), n);
      // The end pointer must reach the end of the text, or "12x" would pass as 12.
      return r.ec == std::errc() && r.ptr == val.data() + val.size() ? 0 : Usage("bad number for --" + name);
    };
    auto rate = [&](double& r) {
      auto res = std::from_chars(val.data(), val.data() + val.size(), r);
      // The comparison with 0 refuses negative rates and also NaN, for which every such comparison
      // is false.
      return res.ec == std::errc() && res.ptr == val.data() + val.size() && r >= 0 ? 0 : Usage("bad rate for --" + name);
    };
    int rc = 0;
    // Scratch for fields that are not int64_t: num fills n and the branch converts it. After a
    // failed parse the field may be set from a meaningless n, which does no harm because main
    // returns on rc before using it.
    int64_t n = 0;
    if (name == "nats") bo.url = val;
    else if (name == "nats-token") bo.token = val;
    else if (name == "nats-ca") bo.ca = val;
    else if (name == "nats-cert") bo.cert = val;
    else if (name == "nats-key") bo.key = val;
    else if (name == "agent-name") s.agent_name = val;
    else if (name == "private-token") token_text = val;
    else if (name == "private-token-file") token_file = val;
    else if (name == "gen-token") gen_id = val;
    else if (name == "token-out") token_out = val;
    else if (name == "steps") {
      // The list replaces the default steps and is not added to them. Only the whole value "all"
      // is expanded; in "all,burst" it stays an ordinary item and goes to the name check after the
      // loop.
      s.steps = SplitList(val);
      if (val == "all") {
        // Every step of the controller's script; the hostile, bulk and idle
        // ones only when named.
        s.steps.clear();
        for (const auto& st : AllSteps()) {
          if (st != "hostile" && st != "deploy-many" && st != "idle" && st != "token-storm") s.steps.push_back(st);
        }
      }
    }
    else if (name == "timeout") rc = dur(s.timeout);
    else if (name == "ping-timeout") rc = dur(s.ping_timeout);
    else if (name == "ping-gap") rc = dur(s.ping_gap);
    else if (name == "silence") rc = dur(s.silence);
    else if (name == "refusals") { rc = num(n); s.refusals = static_cast<int>(n); }
    else if (name == "uid") s.uid = val;
    else if (name == "hb-rate") s.hb_rate = val;
    else if (name == "quoreld-http") s.quoreld_http = val;
    else if (name == "group") rc = num(s.group);
    else if (name == "cert-group") rc = num(s.cert_group);
    else if (name == "domain") s.domain = val;
    else if (name == "cert-domain") s.cert_domain = val;
    else if (name == "qcl-file") {
      // The file is read while the flags are parsed, so s.qcl holds the program's text, not its
      // path, and an unreadable file stops the run before anything is sent.
      bool ok = false;
      s.qcl = ReadAll(val, ok);
      if (!ok) return Usage("cannot read --qcl-file " + val);
    }
    else if (name == "inv-paths") s.inv_paths = SplitList(val);
    else if (name == "inv-status") { rc = num(n); s.inv_status = static_cast<int>(n); }
    else if (name == "quit-msg") s.quit_msg = val;
    else if (name == "new-token-id") rc = num(s.new_token_id);
    else if (name == "new-token-out") s.new_token_out = val;
    else if (name == "foreign-uid") s.foreign_uid = val;
    else if (name == "quoreld-journal") s.quoreld_journal = val;
    else if (name == "watch-dir") s.watch_dir = val;
    else if (name == "agent-log") s.agent_log = val;
    else if (name == "groups") { rc = num(n); s.groups = n; }
    else if (name == "save-replies") s.save_replies = val;
    else if (name == "idle") rc = dur(s.idle);
    else if (name == "burst") { rc = num(n); s.burst_ops = static_cast<int>(n); }
    else if (name == "seed") { rc = num(n); s.seed = static_cast<uint64_t>(n); }
    else if (name == "burst-groups") { rc = num(n); s.burst_groups = static_cast<int>(n); }
    else if (name == "burst-resends") { rc = num(n); s.burst_resends = static_cast<int>(n); }
    else if (name == "burst-resend-after") rc = dur(s.burst_resend_after);
    else if (name == "burst-expect") {
      // Checked here because the setting keeps only a bool: any other word would silently count as
      // "ok".
      if (val != "ok" && val != "refused") return Usage("--burst-expect takes ok or refused");
      s.burst_expect_fail = val == "refused";
    }
    else if (name == "results-out") s.results_out = val;
    else if (name == "shapes") s.shapes = SplitList(val);
    else if (name == "agent-pid") rc = num(s.agent_pid);
    else if (name == "mgmt") s.mgmt = val;
    else if (name == "shape-time") rc = dur(s.shape_time);
    else if (name == "cap-rss") rc = num(s.cap_rss_mib);
    else if (name == "form-time") rc = dur(s.form_time);
    else if (name == "table-out") s.table_out = val;
    else if (name == "storm-changes") { rc = num(n); s.storm_changes = static_cast<int>(n); }
    else if (name == "storm-deploys") { rc = num(n); s.storm_deploys = static_cast<int>(n); }
    else if (name == "storm-time") rc = dur(s.storm_time);
    else if (name == "mix-time") rc = dur(s.mix_time);
    else if (name == "mix-ops") rc = rate(s.mix_ops);
    else if (name == "mix-invalidations") rc = rate(s.mix_invalidations);
    else if (name == "mix-requests") rc = rate(s.mix_requests);
    else if (name == "mix-groups") { rc = num(n); s.mix_groups = static_cast<int>(n); }
    else if (name == "mix-report") rc = dur(s.mix_report);
    else return Usage("unknown flag --" + name);
    // The one place where a bad number, rate or duration ends the run. A new branch that parses
    // its value has to set rc, or its error is printed and then ignored.
    if (rc) return rc;
  }

  // Token making is a mode of its own: it needs neither an agent name nor a private token and
  // never connects to the bus. It still comes after the whole flag loop, so a bad flag elsewhere
  // on the line is reported first.
  if (!gen_id.empty()) {
    uint64_t id = 0;
    // Parsed as unsigned, so "-1" is refused here and not wrapped to a huge id.
    auto r = std::from_chars(gen_id.data(), gen_id.data() + gen_id.size(), id);
    if (r.ec != std::errc() || r.ptr != gen_id.data() + gen_id.size()) return Usage("bad number for --gen-token");
    auto t = NewPrivateToken(id);
    if (!t) {
      std::cerr << "corehub: " << t.error().Text() << "\n";
      return 1;
    }
    const std::string text = TokenText(*t);
    if (!token_out.empty()) {
      // An existing file is replaced, not appended to. With --token-out the text goes only to the
      // file; otherwise it is the sole line on stdout, so a shell can capture it.
      std::ofstream out(token_out, std::ios::binary | std::ios::trunc);
      out << text << "\n";
      if (!out) {
        std::cerr << "corehub: cannot write " << token_out << "\n";
        return 1;
      }
    } else {
      std::cout << text << "\n";
    }
    return 0;
  }

  if (s.agent_name.empty()) return Usage("--agent-name is required");
  // The file wins when both token flags are given. ok is tested after Trim, which is harmless
  // because an unopened file just yields an empty string.
  if (!token_file.empty()) {
    bool ok = false;
    token_text = Trim(ReadAll(token_file, ok));
    if (!ok) return Usage("cannot read --private-token-file " + token_file);
  }
  // Also catches a token file that holds nothing but white space, since Trim leaves it empty.
  if (token_text.empty()) return Usage("the agent's private token is required (--private-token or --private-token-file)");
  auto tok = DecodeToken(token_text);
  if (!tok) return Usage("bad private token: " + tok.error().Text());
  // A token can decode well and still be of another kind, so the type is tested separately before
  // it reaches the settings.
  if (tok->type != 3) return Usage(Sprintf("the token is of type %d, a private token (3) is needed", static_cast<int>(tok->type)));
  s.token = *tok;
  // Names are checked before the bus is contacted, so a typing error in the last step cannot stop
  // a run halfway. Begin and end come from separate calls, so AllSteps and FaultSteps have to
  // return a reference to one lasting list, not a fresh copy.
  for (const auto& st : s.steps) {
    if (std::find(AllSteps().begin(), AllSteps().end(), st) == AllSteps().end() &&
        std::find(FaultSteps().begin(), FaultSteps().end(), st) == FaultSteps().end()) {
      return Usage("unknown step " + st);
    }
  }

  auto bus = Bus::Connect(bo);
  if (!bus) {
    std::cerr << "corehub: " << bus.error().Text() << "\n";
    return 1;
  }
  // The script reports through this callback and does not choose where its lines go. std::endl
  // flushes each one, so progress shows at once even when stdout is a pipe or a file.
  Script script(s, **bus, [](const std::string& line) {
    std::cout << line << std::endl;
  });
  Error e = script.Run();
  // Lets go of the bus before main returns. The script object is still alive here, so nothing
  // added below this line may use it to reach the bus.
  bus->reset();
  // A set Error counts as true, so any error the script returns becomes exit status 1.
  return e ? 1 : 0;
}
