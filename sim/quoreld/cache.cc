// The command interpreter: dispatch, the worker, the banner and the
// parameters. Programs are in programs.cc, certificates in certs.cc.
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/format.h"
#include "core/textform.h"
#include "sim/quoreld/internal.h"

namespace quorel::sim::quoreld {

namespace {

// Interprets one CLI command at a time against in-memory state: Exec locks mu_, checks the
// argument count and hands the words to a handler, which returns a status and a text. The handlers
// here take no lock themselves, while CliLimit, Generation and State lock the same non-recursive
// mutex and so must not be called from a handler. Parameter values are kept as canonical text, and
// the display code, the comparison with the default and CliLimit all depend on that form. Handlers
// here call Changed only after a value really differs. StateJSON works from the copy that State
// makes, not from the live members.
Answer TooFew() { return {kTooFew, "Too few parameters"}; }
Answer TooMany() { return {kTooMany, "Too many parameters"}; }

// The cast to unsigned char is needed because tolower is undefined for a negative char, which
// bytes above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps the fraction of a second: ping cuts it off, the JSON of param.show prints three decimals.
double UnixNow() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Canonical text of a parameter value, or an error text.
Result<std::string> Canonical(const Param& p, std::string_view in) {
  switch (p.kind) {
    case Param::Kind::Bytes: {
      std::string s = Lower(in);
      uint64_t mult = 1;
      // An optional final 'b' goes first, so that the unit letter is last. "64kb" becomes "64k",
      // then mult 1024 and "64", and ends as "65536b"; "64k" and "65536b" give the same text.
      if (!s.empty() && s.back() == 'b') s.pop_back();
      if (!s.empty()) {
        switch (s.back()) {
          case 'k': mult = 1ull << 10; break;
          case 'm': mult = 1ull << 20; break;
          case 'g': mult = 1ull << 30; break;
          case 't': mult = 1ull << 40; break;
          default: break;
        }
        // Only a recognised unit is removed; another letter stays in the text and is left for the
        // number parser to judge.
        if (mult != 1) s.pop_back();
      }
      auto n = text::ParseDecimal(s);
      // The sign has to be tested before the cast below, which would turn a negative number into a
      // huge unsigned one.
      if (!n || *n < 0) return Fail(Error::New("Invalid number"));
      uint64_t v = static_cast<uint64_t>(*n);
      // Dividing the maximum avoids the overflow that a test after multiplying would miss. For 't'
      // the quotient is 16777215, so 16777215t passes and 16777216t is refused.
      if (mult != 1 && v > UINT64_MAX / mult) return Fail(Error::New("Number too large"));
      v *= mult;
      // The range applies to bytes after scaling: for cli_limit, with a minimum of 128, "127" is
      // refused and "1k" is stored as "1024b".
      if (v < p.min) return Fail(Errorf("Must be at least %db", p.min));
      if (v > p.max) return Fail(Errorf("Must be no more than %db", p.max));
      return Sprintf("%db", v);
    }
    case Param::Kind::Seconds: {
      auto f = text::ParseFloat(in);
      // Written as !(x >= 0) so that NaN, for which every such comparison is false, is refused
      // along with negative numbers.
      if (!f || !(*f >= 0) || *f > 1e9) return Fail(Error::New("Invalid number"));
      // Fixed to three decimals like the defaults, so that "60" becomes "60.000" and compares
      // equal to the default of cli_timeout.
      return Sprintf("%.3f", *f);
    }
    case Param::Kind::Bool: {
      std::string s = Lower(in);
      // All spellings collapse to "on" or "off", the two texts that the defaults use and JSONValue
      // tests for.
      if (s == "on" || s == "true" || s == "yes" || s == "enable") return std::string("on");
      if (s == "off" || s == "false" || s == "no" || s == "disable") return std::string("off");
      return Fail(Error::New("use \"on\" or \"off\""));
    }
    case Param::Kind::Uint: {
      auto n = text::ParseDecimal(in);
      if (!n || *n < 0) return Fail(Error::New("Invalid number"));
      uint64_t v = static_cast<uint64_t>(*n);
      if (v < p.min) return Fail(Errorf("Must be at least %d", p.min));
      if (v > p.max) return Fail(Errorf("Must be no more than %d", p.max));
      return Sprintf("%d", v);
    }
    case Param::Kind::String:
      // Any text is accepted unchanged, the empty one included; min and max play no part for
      // strings.
      return std::string(in);
  }
  // Reached only when kind holds none of the enumerators handled above.
  return Fail(Error::New("Invalid value"));
}

// Value as shown by param.show: strings quoted.
std::string Shown(const Param& p, const std::string& v) {
  // Quotes are added for display only; the stored value and the comparison with the default use
  // the bare text.
  return p.kind == Param::Kind::String ? text::Quote(v) : v;
}

// Value in JSON: numbers and flags typed, strings as texts.
std::string JSONValue(const Param& p, const std::string& v) {
  switch (p.kind) {
    // Drops the 'b' that Canonical appends, so "1024b" becomes the JSON number 1024. The value
    // must not be empty, or size() - 1 would wrap.
    case Param::Kind::Bytes: return v.substr(0, v.size() - 1);
    case Param::Kind::Seconds:
    // Canonical seconds and counts, such as "60.000" and "2", are already valid JSON numbers.
    case Param::Kind::Uint: return v;
    case Param::Kind::Bool: return v == "on" ? "true" : "false";
    case Param::Kind::String: return JSONString(v);
  }
  return "null";
}

}  // namespace

// Registers the parameters; their order here is the order in which param.show and State list them.
Cache::Cache(const Options& o) : opts_(o) {
  using K = Param::Kind;
  // The bounds are used for Bytes and Uint only, which is why the other kinds leave them out.
  auto add = [this](std::string name, K kind, std::string def, std::string units, std::string desc,
                    uint64_t min = 0, uint64_t max = UINT64_MAX) {
    Param p;
    p.name = std::move(name);
    p.kind = kind;
    p.def = std::move(def);
    p.units = std::move(units);
    p.description = std::move(desc);
    p.min = min;
    p.max = max;
    // The default bypasses Canonical, so it must be written in canonical form. A default of "60"
    // instead of "60.000" would make param.set with that same number look like a change.
    p.value = p.def;
    params_.push_back(std::move(p));
  };
  add("cli_limit", K::Bytes, Sprintf("%db", opts_.cliLimit), "bytes",
      "Maximum size of a CLI answer body; longer answers are cut and get status 201.", 128, 99999999);
  add("cli_timeout", K::Seconds, "60.000", "seconds", "Timeout for the worker's replies to CLI requests.");
  add("qcc_allow_inline_c", K::Bool, "off", "bool", "Allow inline C code in QCL.");
  add("qcc_err_unref", K::Bool, "on", "bool", "Unreferenced QCL objects result in an error.");
  add("qcc_unsafe_path", K::Bool, "on", "bool", "Allow '/' in include and import paths.");
  add("allow_exec", K::Bool, "off", "bool", "Allow the compiler to run external programs.");
  add("cc_command", K::String, "exec gcc -g -O2 -Wall -Werror -pthread -fpic -shared -o %o %s", "",
      "Command used for compiling the C source code of a QCL program.");
  add("qmod_path", K::String, opts_.qmodPath, "", "Directories (separated by ':') searched for modules.");
  add("feature", K::String, "none", "", "Enable or disable features.");
  add("default_ttl", K::Seconds, "120.000", "seconds", "The TTL assigned to objects without one.");
  add("thread_pools", K::Uint, "2", "pools", "Number of worker thread pools.", 1, 64);
}

// The list must hold at least the command word. Counts are checked here, so handlers such as
// ParamSet index a[1] and a[2] without a test of their own; qcl.load_files and tls.cert.load take
// options and get their words uncounted.
Answer Cache::Exec(const std::vector<std::string>& a) {
  const std::string& cmd = a[0];
  const size_t n = a.size() - 1;  // number of arguments
  // Gives an answer only for a wrong count; an empty optional means the command may go on.
  auto exactly = [n](size_t want) -> std::optional<Answer> {
    if (n < want) return TooFew();
    if (n > want) return TooMany();
    return std::nullopt;
  };
  // Held until the answer is built, so a command is atomic towards other commands and towards
  // State.
  std::lock_guard<std::mutex> l(mu_);
  if (cmd == "ping") {
    // The optional timestamp is accepted but not used in the reply.
    if (n > 1) return TooMany();
    return {kOK, Sprintf("PONG %d 1.0", static_cast<int64_t>(UnixNow()))};
  }
  if (cmd == "banner") {
    if (auto e = exactly(0)) return *e;
    return {kOK, Banner()};
  }
  if (cmd == "help") return Help();
  if (cmd == "status") {
    if (auto e = exactly(0)) return *e;
    return {kOK, running_ ? "Child in state running" : "Child in state stopped"};
  }
  if (cmd == "start") {
    if (auto e = exactly(0)) return *e;
    return Start();
  }
  if (cmd == "stop") {
    if (auto e = exactly(0)) return *e;
    return Stop();
  }
  // Any response text, or none, gets the same answer; no state is touched.
  if (cmd == "auth") return {kOK, "Already authenticated."};
  if (cmd == "param.set") {
    if (auto e = exactly(2)) return *e;
    return ParamSet(a);
  }
  if (cmd == "param.show") {
    if (n > 2) return TooMany();
    return ParamShow(a);
  }
  if (cmd == "param.reset") {
    if (auto e = exactly(1)) return *e;
    return ParamReset(a);
  }
  if (cmd == "qcl.load_files") return QclLoad(a);
  if (cmd == "qcl.label") {
    if (auto e = exactly(2)) return *e;
    return QclLabel(a);
  }
  if (cmd == "qcl.use") {
    if (auto e = exactly(1)) return *e;
    return QclUse(a);
  }
  if (cmd == "qcl.discard") {
    if (auto e = exactly(1)) return *e;
    return QclDiscard(a);
  }
  if (cmd == "qcl.list") {
    if (n > 1) return TooMany();
    return QclList(a);
  }
  if (cmd == "debug.qmod") {
    if (auto e = exactly(0)) return *e;
    return DebugQmod();
  }
  if (cmd == "socket.close" || cmd == "socket.open") {
    if (auto e = exactly(0)) return *e;
    bool open = cmd == "socket.open";
    // Closing sockets that are already closed answers kOK without a call to Changed.
    if (socketsOpen_ != open) {
      socketsOpen_ = open;
      Changed();
    }
    return {kOK, ""};
  }
  if (cmd.starts_with("tls.cert.")) {
    // Tested before the subcommand, so without TLS even an unknown tls.cert word gets this answer.
    // With TLS on, an unknown one falls through to the general reply at the end.
    if (!opts_.tls) return {kCant, "TLS is not configured"};
    if (cmd == "tls.cert.list") {
      if (n > 1) return TooMany();
      return TlsList(a);
    }
    if (cmd == "tls.cert.load") return TlsLoad(a);
    if (cmd == "tls.cert.discard") {
      if (auto e = exactly(1)) return *e;
      return TlsDiscard(a);
    }
    if (cmd == "tls.cert.commit") {
      if (auto e = exactly(0)) return *e;
      return TlsCommit();
    }
    if (cmd == "tls.cert.rollback") {
      if (auto e = exactly(0)) return *e;
      return TlsRollback();
    }
  }
  return {kUnknown, "Unknown request.\nType 'help' for more info."};
}

Answer Cache::Help() const {
  return {kOK,
          "help [<command>]\nping [<timestamp>]\nauth <response>\nquit\nbanner\nstatus\nstart\nstop\n"
          "param.show [-j] [changed|<param>]\nparam.set <param> <value>\nparam.reset <param>\n"
          "qcl.load_files [-p <path>] <name> <file> [auto|cold|warm]\nqcl.label <label> <name>\n"
          "qcl.use <name>\nqcl.discard <name>\nqcl.list [-j]\ndebug.qmod\nsocket.close\nsocket.open\n"
          "tls.cert.list [-j]\ntls.cert.load <id> <file> [-i <sni>] [-f <frontend>] [-k <key>] [-s <suites>] [-c <ciphers>] "
          "[-p <min>,<max>]\ntls.cert.discard <id>\ntls.cert.commit\ntls.cert.rollback"};
}

std::string Cache::Banner() const {
  struct utsname u {};
  std::string sys = "Linux,unknown";
  // If uname fails, the preset text stays and the banner still has its system line.
  if (uname(&u) == 0) sys = Sprintf("%s,%s,%s", u.sysname, u.release, u.machine);
  return Sprintf(
      "-----------------------------\n"
      "Quorel Cache CLI 1.0\n"
      "-----------------------------\n"
      "%s,-jnone,-smalloc\n"
      "quorel-%s\n"
      "\n"
      "Type 'help' for command list.\n"
      "Type 'quit' to close CLI session.",
      sys, opts_.version);
}

// The running test comes first, so a second start reports the state, whatever QCL is active.
Answer Cache::Start() {
  if (running_) return {kCant, "Child in state running"};
  if (active_.empty()) return {kCant, "No QCL available"};
  running_ = true;
  Changed();
  return {kOK, ""};
}

Answer Cache::Stop() {
  if (!running_) return {kCant, "Child in state stopped"};
  // Only the flag changes: active_ and the parameters stay, so a later start finds the same
  // program and values.
  running_ = false;
  Changed();
  return {kOK, ""};
}

// The pointer leads into params_, so it must not be kept across an insertion there.
Param* Cache::FindParam(std::string_view name) {
  for (auto& p : params_)
    if (p.name == name) return &p;
  return nullptr;
}

const Param* Cache::FindParam(std::string_view name) const {
  // The cast lets both overloads share one search; that search modifies nothing, and the result is
  // const again for the caller.
  return const_cast<Cache*>(this)->FindParam(name);
}

Answer Cache::ParamSet(const Args& a) {
  Param* p = FindParam(a[1]);
  if (!p) return {kParam, Sprintf("Unknown parameter %q.", a[1])};
  auto v = Canonical(*p, a[2]);
  if (!v) return {kParam, Sprintf("Invalid value %q for parameter %q: %s", a[2], a[1], v.error().Text())};
  // Compares canonical texts, so setting "64k" where "65536b" is stored changes nothing. A value
  // that Canonical refuses has returned above with the old one intact.
  if (p->value != *v) {
    p->value = *v;
    Changed();
  }
  return {kOK, ""};
}

Answer Cache::ParamReset(const Args& a) {
  Param* p = FindParam(a[1]);
  if (!p) return {kParam, Sprintf("Unknown parameter %q.", a[1])};
  if (p->value != p->def) {
    p->value = p->def;
    Changed();
  }
  return {kOK, ""};
}

// Words may come in any order. One that is neither an option nor "changed" is taken as a name, and
// a second name is refused.
Answer Cache::ParamShow(const Args& a) const {
  bool json = false, changed = false;
  std::string only;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-j") {
      json = true;
    } else if (a[i] == "-l") {
      // long form: same listing here
    } else if (a[i] == "changed") {
      changed = true;
    } else if (only.empty()) {
      only = a[i];
    } else {
      return TooMany();
    }
  }
  std::vector<const Param*> sel;
  for (const auto& p : params_) {
    if (!only.empty() && p.name != only) continue;
    if (changed && p.value == p.def) continue;
    sel.push_back(&p);
  }
  // An empty selection alone is no error: "changed cli_limit" with cli_limit at its default gives
  // kOK and an empty listing. Only a name that FindParam does not know is refused.
  if (!only.empty() && sel.empty() && !FindParam(only)) return {kParam, Sprintf("Unknown parameter %q.", only)};
  std::string out;
  if (json) {
    out = Sprintf("[ 2, [\"param.show\", \"-j\"], %.3f", UnixNow());
    for (const Param* p : sel) {
      out += Sprintf(
          ",\n  {\n    \"name\": %s,\n    \"implemented\": true,\n    \"value\": %s,\n    \"units\": %s,\n"
          "    \"default\": %s,\n    \"description\": %s\n  }",
          JSONString(p->name), JSONValue(*p, p->value), JSONString(p->units), JSONString(p->def),
          JSONString(p->description));
    }
    out += "\n]";
    return {kOK, out};
  }
  for (const Param* p : sel) {
    // The name is padded to 20 columns, then come value, unit and mark, as in "thread_pools",
    // eight blanks and " 2 [pools] (default)".
    std::string line = Sprintf("%-20s %s", p->name, Shown(*p, p->value));
    if (!p->units.empty()) line += Sprintf(" [%s]", p->units);
    if (p->value == p->def) line += " (default)";
    // The newline goes before each line but the first, so the answer has none at its end.
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return {kOK, out};
}

// Reads the current value, so a param.set of cli_limit counts from the next call. It relies on the
// constructor having registered that name, since the pointer is not tested.
uint64_t Cache::CliLimit() const {
  std::lock_guard<std::mutex> l(mu_);
  const Param* p = FindParam("cli_limit");
  // The canonical text ends in 'b', which has to go before the number can be parsed.
  auto n = text::ParseDecimal(std::string_view(p->value).substr(0, p->value.size() - 1));
  return n ? static_cast<uint64_t>(*n) : opts_.cliLimit;
}

uint64_t Cache::Generation() const {
  std::lock_guard<std::mutex> l(mu_);
  return generation_;
}

// Copies everything under one lock, so the parts of a snapshot belong to the same moment and the
// caller can read them without locking.
Snapshot Cache::State() const {
  std::lock_guard<std::mutex> l(mu_);
  Snapshot s;
  s.running = running_;
  s.socketsOpen = socketsOpen_;
  s.active = active_;
  for (const auto& e : entries_) {
    Program p;
    p.name = e.name;
    p.label = e.label;
    p.target = e.target;
    p.status = StatusOf(e);
    // A label has no state of its own to report; the fixed word takes its place.
    p.state = e.label ? "label" : e.state;
    p.file = e.file;
    p.includePath = e.includePath;
    p.modules = e.modules;
    p.busy = e.busy;
    s.programs.push_back(std::move(p));
  }
  for (const auto& p : params_)
    if (p.value != p.def) s.changedParams.emplace_back(p.name, p.value);
  // Adds the active and staged certificates while the lock is still held, as CertState does not
  // take it.
  CertState(s);
  return s;
}

std::string Cache::StateJSON(std::string_view admin) const {
  // Formatting runs on the copy, so commands are not blocked while the text is built.
  Snapshot s = State();
  std::string out = "{\n";
  out += Sprintf("  \"instance\": %s,\n  \"admin\": %s,\n  \"listen\": %s,\n", JSONString(opts_.instance),
                 JSONString(admin), JSONString(opts_.listen));
  out += Sprintf("  \"worker\": %s,\n  \"sockets_open\": %t,\n  \"active\": %s,\n",
                 JSONString(s.running ? "running" : "stopped"), s.socketsOpen, JSONString(s.active));
  out += "  \"programs\": [";
  for (size_t i = 0; i < s.programs.size(); ++i) {
    const Program& p = s.programs[i];
    std::string mods;
    // The separator depends on the text so far: it is empty for the first module and ", " for
    // later ones.
    for (const auto& m : p.modules) mods += (mods.empty() ? "" : ", ") + JSONString(m);
    out += Sprintf(
        "%s\n    {\"name\": %s, \"label\": %t, \"target\": %s, \"status\": %s, \"state\": %s, \"busy\": %d, "
        "\"file\": %s, \"modules\": [%s]}",
        i ? "," : "", JSONString(p.name), p.label, JSONString(p.target), JSONString(p.status),
        JSONString(p.state), p.busy, JSONString(p.file), mods);
  }
  // An empty list closes on the same line as "[]"; otherwise the bracket gets its own line. The
  // certificates below follow the same rule.
  out += s.programs.empty() ? "],\n" : "\n  ],\n";
  out += "  \"changed_params\": {";
  for (size_t i = 0; i < s.changedParams.size(); ++i)
    out += Sprintf("%s%s: %s", i ? ", " : "", JSONString(s.changedParams[i].first),
                   JSONString(s.changedParams[i].second));
  out += "},\n  \"certificates\": [";
  for (size_t i = 0; i < s.certificates.size(); ++i) {
    const Certificate& c = s.certificates[i];
    out += Sprintf(
        "%s\n    {\"id\": %s, \"frontend\": %s, \"name\": %s, \"sni\": %s, \"file\": %s, \"key\": %s, "
        "\"expiry\": %s}",
        i ? "," : "", JSONString(c.id), JSONString(c.frontend), JSONString(c.name), JSONString(c.sni),
        JSONString(c.file), JSONString(c.key), JSONString(c.expiry));
  }
  out += s.certificates.empty() ? "],\n" : "\n  ],\n";
  // Only the number of staged changes is written; the staged loads and discards themselves are
  // found in the Snapshot alone.
  out += Sprintf("  \"staged_certificate_changes\": %d\n}\n", s.stagedCertChanges);
  return out;
}

}  // namespace quorel::sim::quoreld
