// ParseFlags: registration, argument rewriting, sources and precedence,
// hooks and the snapshot.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include "args/internal.h"
#include "args/names.h"
#include "args/registry.h"
#include "core/envprefix.h"
#include "core/format.h"
#include "core/textform.h"
#include "log/log.h"

namespace quorel::args {

namespace {

// Guards the optional returned by ProcessArgs(). That function hands out a bare reference without
// locking, so a caller must hold this mutex for as long as it uses the reference.
std::mutex process_args_mu;
std::optional<std::vector<std::string>>& ProcessArgs() {
  static std::optional<std::vector<std::string>> args;
  return args;
}

// Fallback source of the arguments: the kernel ends each one with a NUL byte, so "a\0\0b\0"
// becomes "a", "", "b" and empty arguments keep their place. If the file can't be opened the
// result is empty.
std::vector<std::string> ReadCmdline() {
  std::vector<std::string> out;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; what was read up to then is still split.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    // A last piece without its NUL still counts as an argument.
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Loops because write may take only a part of the text. An error other than EINTR drops the rest
// without a report, as the callers have no channel to pass it on.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

Result<std::string> SystemHostname() {
  // One byte more than the longest name, zeroed, and gethostname is told one byte less: the buffer
  // ends in a NUL even if the name was cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Fail(Errorf("failed to read the host name: %s", std::strerror(errno)));
  }
  return std::string(buf);
}

// The help text as the usage listing shows it: words re-flowed into lines of
// at most 73 bytes (a longer word stands alone), each line starting with a
// blank.
std::string Reflow(std::string_view descr) {
  std::string out;
  size_t run = 0;
  for (std::string_view word : text::Fields(descr)) {
    // run counts the words of the current line plus one blank for each, but the blank of the new
    // word is left out of the test. After seven 9-byte words run is 70, so a 3-byte word still
    // fits. A first word of 74 bytes breaks too, which makes the text start with a newline.
    if (word.size() + run > 73) {
      out += '\n';
      run = 0;
    }
    out += ' ';
    out += word;
    run += word.size() + 1;
  }
  return out;
}

// The negation of a legacy flag's value (no value counts as "true").
std::string Inverted(const std::optional<std::string>& v) {
  // Only "true", in either case, counts as set: no value and "TRUE" give "false", "0" gives
  // "true".
  return (!v || text::EqualFoldASCII(*v, "true")) ? "false" : "true";
}

}  // namespace

// Copies the texts, so argv need not outlive the call. A null entry becomes an empty string to
// keep the positions, and the copy is made before the lock is taken.
void SetProcessArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) args.emplace_back(argv[i] ? argv[i] : "");
  std::lock_guard<std::mutex> g(process_args_mu);
  ProcessArgs() = std::move(args);
}

// Builds the environment of the real process. Arguments stored by SetProcessArgs come first; when
// none were stored, or an empty list, they are read from the kernel.
Env ProcessEnv() {
  Env e;
  {
    std::lock_guard<std::mutex> g(process_args_mu);
    if (ProcessArgs()) e.argv = *ProcessArgs();
  }
  if (e.argv.empty()) e.argv = ReadCmdline();
  e.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Unset and set-but-empty stay distinct here; the parsing code further down treats both as not
    // given.
    if (!v) return std::nullopt;
    return std::string(v);
  };
  e.hostInfo = [] { return helpers::GetHostInfo(); };
  e.quorelInfo = [] { return helpers::GetQuorelInfo(); };
  e.hostname = SystemHostname;
  e.out = [](std::string_view s) { WriteAll(1, s); };
  e.err = [](std::string_view s) { WriteAll(2, s); };
  // _exit runs no atexit handlers or static destructors and flushes no stdio buffers. Text sent
  // through out and err is not lost by this, since WriteAll goes straight to the descriptors.
  e.exit = [](int status) { ::_exit(status); };
  return e;
}

namespace {

std::unique_ptr<Registry>& Slot() {
  static std::unique_ptr<Registry> r;
  return r;
}
std::once_flag registry_once;

}  // namespace

// Creates the registry on first use, once even with several threads. A host name that can't be
// read becomes an empty string instead of an error.
Registry& Registry::Get() {
  std::call_once(registry_once, [] {
    if (!Slot()) Slot() = std::make_unique<Registry>(SystemHostname().value_or(""));
  });
  return *Slot();
}

void Registry::ResetForTest(std::string hostname) {
  // Uses up the once flag before the slot is replaced. The replacement destroys the old registry,
  // so references from earlier Get() calls are dangling afterwards.
  Get();
  Slot() = std::make_unique<Registry>(std::move(hostname));
}

// Example: "hb-rate" becomes "QUOREL_CONTROLLER_HB_RATE".
std::string GetEnvName(std::string_view name) {
  std::string n = internal::Upper(name);
  std::replace(n.begin(), n.end(), '-', '_');
  return std::string(kEnvPrefix) + n;
}

// Records what was found on the host in the detected lists of the options. It changes neither
// values nor sources, so a detected value does not take effect by itself.
void Registry::detectDefaultValues(std::string_view component) {
  const bool agent = component == "agent";
  // A name that the component has no option for is skipped. The value is appended as it is, also
  // when empty.
  auto add = [&](std::string_view name, const std::string& value) {
    if (Arg* a = getArgForName(component, name)) a->detected.push_back(value);
  };
  helpers::HostInfo hi = env_.hostInfo();  // its error is ignored: what it found is used
  add(agent ? flag::kAgentName : flag::kRouterName, hi.Hostname);
  // An interface without addresses still adds its name for the agent, while an empty address is
  // left out.
  for (const helpers::NetworkInfo& n : hi.Interfaces) {
    if (agent) add(flag::kUtilNics, n.Name);
    if (!n.IPv4.empty()) add(flag::kIpv4, n.IPv4);
    if (!n.IPv6.empty()) add(flag::kIpv6, n.IPv6);
  }
  if (!agent) return;
  helpers::QuorelInfo qi = env_.quorelInfo();
  add(flag::kQuorelAdminHost, qi.AdminHost);
  add(flag::kQuorelAdminPort, qi.AdminPort);
  add(flag::kQuorelHost, qi.ListenHost);
  add(flag::kQuorelPort, qi.ListenPort);
  add(flag::kQuorelInvalidationHost, qi.ListenHost);
  add(flag::kQuorelInvalidationPort, qi.ListenPort);
  add(flag::kQuorelSecret, qi.SecretFile);
  add(flag::kQuorelName, qi.InstanceName);
  if (!qi.ListenHost.empty()) {
    add(flag::kBaseUrl, "http://" + qi.ListenHost + (qi.ListenPort.empty() ? "" : ":" + qi.ListenPort));
  }
}

// Translates deprecated flags into current ones before the real parser sees them. Current and
// unknown flags pass through in their order; renamed ones are collected and appended at the end as
// "-name=value", and retired ones are dropped with a warning.
std::vector<std::string> Registry::rewriteArgs(const std::vector<std::string>& arguments,
                                               const std::set<std::string>& known, std::string_view component) {
  const auto& rules = legacyRules(component);
  std::vector<std::string> out;
  std::set<std::string> given;
  std::map<std::string, std::vector<std::string>> collected;  // new name -> values
  for (size_t i = 0; i < arguments.size(); i++) {
    const std::string& arg = arguments[i];
    // Covers the separate value of a current flag too: for "-hb-rate 3s" the flag passes first and
    // "3s" follows here in the next round.
    if (!arg.starts_with('-')) {
      out.push_back(arg);
      continue;
    }
    std::string_view body(arg);
    // Strips every leading dash, so "-log=x" and "--log=x" are the same name. An argument of
    // dashes alone has no other byte to find; min() then turns npos into the full length and
    // leaves an empty name.
    body.remove_prefix(std::min(body.find_first_not_of('-'), body.size()));
    std::string name(body.substr(0, body.find('=')));
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) value = std::string(body.substr(eq + 1));

    // Tested before the legacy rules, so a name that is both current and legacy is taken as
    // current. given lets it win over a renamed equivalent later on.
    if (known.contains(name)) {
      out.push_back(arg);
      given.insert(name);
      continue;
    }
    auto rule = rules.find(name);
    const bool retired = IsRetired(name);
    if (!retired && rule == rules.end()) {
      out.push_back(arg);  // the parser reports it
      continue;
    }
    // Takes the next argument as the value unless it starts with a dash; an empty one counts as a
    // value. This comes before the check for dropped flags, so that the value disappears together
    // with its flag and isn't left behind as a stray argument.
    if (!value && i + 1 < arguments.size()) {
      const std::string& next = arguments[i + 1];
      if (next.empty() || !next.starts_with('-')) {
        value = next;
        i++;
      }
    }
    if (retired || rule->second.Now.empty()) {
      env_.out(Sprintf("WARNING: The flag %q has been DEPRECATED and is no longer used.\n", "-" + name));
      continue;
    }
    const legacyFlag& r = rule->second;
    env_.out(Sprintf("WARNING: The flag %q has been renamed to %q, please update your configuration.\n", "-" + name,
                     "-" + r.Now));
    std::string v = r.Invert ? Inverted(value) : value.value_or("true");
    // Merged flags gather their values, so "a" and "b" end up as "-name=a,b". Without Merge the
    // last one given wins.
    if (r.Merge) {
      collected[r.Now].push_back(v);
    } else {
      collected[r.Now] = {v};
    }
  }
  // Runs only after the whole line was read, because a current flag placed after its deprecated
  // equivalent must win as well. The map makes the appended flags come out in name order.
  for (const auto& [now, values] : collected) {
    if (given.contains(now)) {
      env_.out(Sprintf("WARNING: %q was also given, the deprecated equivalent was ignored.\n", "-" + now));
    } else {
      out.push_back(Sprintf("-%s=%s", now, internal::Join(values, ",")));
    }
  }
  return out;
}

// Looks for an older ui-server variable for this option, under its present name and every former
// name that maps to it. The first non-empty one in sorted order wins and is the only one warned
// about.
std::optional<std::string> Registry::legacyEnv(const Arg& a, std::string_view component) {
  const auto& rules = legacyRules(component);
  std::vector<std::string> candidates{a.Name};
  for (const auto& [old, rule] : rules) {
    if (rule.Now == a.Name) candidates.push_back(old);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& c : candidates) {
    std::string var = internal::Upper(c);
    std::replace(var.begin(), var.end(), '-', '_');
    var = "QUOREL_UI_SERVER_" + var;
    std::optional<std::string> v = env_.getenv(var);
    if (!v || v->empty()) continue;
    // Inversion belongs to the name that matched, not to the option: the value found under a
    // former name may be negated while the one under the present name is taken as it is.
    auto rule = rules.find(c);
    std::string value = (rule != rules.end() && rule->second.Invert) ? Inverted(v) : *v;
    env_.out(Sprintf("WARNING: The environment variable %q has been renamed to %q, please update your configuration.\n",
                     var, GetEnvName(a.Name)));
    return value;
  }
  return std::nullopt;
}

namespace {

// Parts of the environment that the caller left out are the process's.
Env WithProcessEnv(const Env& given) {
  // argv is not among the filled fields: an empty one stays empty and means no arguments.
  Env env = given;
  Env p;
  bool have = false;
  auto fill = [&](auto& field, auto member) {
    if (field) return;
    // ProcessEnv() may read the command line from the kernel, so it is called at most once and
    // only if a field is missing.
    if (!have) {
      p = ProcessEnv();
      have = true;
    }
    field = p.*member;
  };
  fill(env.getenv, &Env::getenv);
  fill(env.hostInfo, &Env::hostInfo);
  fill(env.quorelInfo, &Env::quorelInfo);
  fill(env.hostname, &Env::hostname);
  fill(env.out, &Env::out);
  fill(env.err, &Env::err);
  fill(env.exit, &Env::exit);
  return env;
}

}  // namespace

// Runs the steps in a fixed order: define the flags, read the command line, load the file it
// names, choose a source per option, publish, run hooks, take the snapshot. The first error ends
// the run without undoing what earlier steps stored. A component without options succeeds with
// nothing parsed.
Error Registry::ParseFlags(std::string_view component, const Env& given) {
  Env env = WithProcessEnv(given);
  // rewriteArgs, legacyEnv and detectDefaultValues read the member, so it must be set before they
  // run.
  env_ = env;

  const std::vector<Arg*>& list = getArrayForType(component);
  // Forgets the file of an earlier run; its values would otherwise count again when this run names
  // none.
  config_.reset();
  if (list.empty()) return Error();

  if (component == "agent" || component == "router") detectDefaultValues(component);
  defineFlags(list, component);
  if (Error err = parseCommandLine(env, component)) return err;

  // "config" and "generate-config" count only from the command line.
  bool generate = false;
  // Read before takeSources, which writes file and environment values into the same cells.
  if (Arg* g = getArgForName(component, flag::kGenerateConfig); g && g->v) generate = g->v->Bool();
  loadConfigFile(component);

  takeSources(list, component, env);
  if (Error err = publishValues(list, component)) return err;
  if (Error err = runHooks(list)) return err;
  // Taken after the hooks, so the snapshot holds what they changed as well.
  for (Arg* a : list) {
    a->originalVal = a->getVal();
    a->originalFrom = a->getFrom();
  }
  if (generate) env.out(printConfig(list, component));
  return Error();
}

void Registry::defineFlags(const std::vector<Arg*>& list, std::string_view component) {
  for (Arg* a : list) {
    // A record that already has its cell keeps it and its help text. A repeated parse therefore
    // does not re-flow the text again.
    if (flags_.Has(a->Name)) {
      // Known from an earlier registration (another record of that name).
      if (!a->v) a->v = flags_.Define(a->Name, defaultFor(component, *a), a->Descr);
      continue;
    }
    std::string usage = Reflow(a->Descr);
    if (usage.find("[ENV:") == std::string::npos) usage += Sprintf("\n [ENV: %v]", GetEnvName(a->Name));
    a->Descr = usage;
    a->v = flags_.Define(a->Name, defaultFor(component, *a), usage);
  }
}

// Help ends with status 0, a bad flag with status 2. env.exit is a replaceable function that may
// return, so an error is returned after it to stop ParseFlags.
Error Registry::parseCommandLine(const Env& env, std::string_view component) {
  std::vector<std::string> names = flags_.Names();
  std::set<std::string> known(names.begin(), names.end());
  std::vector<std::string> arguments;
  // The first entry is the program name, used only for the usage text.
  if (env.argv.size() > 1) arguments.assign(env.argv.begin() + 1, env.argv.end());
  const std::string program = env.argv.empty() ? "" : env.argv[0];
  FlagSet::Outcome parsed = flags_.Parse(rewriteArgs(arguments, known, component));
  if (parsed.status == FlagSet::Outcome::kHelp) {
    env.err(flags_.Usage(program));
    env.exit(0);
    return Error::New("flag: help requested");
  }
  if (parsed.status == FlagSet::Outcome::kFailed) {
    env.err(parsed.message + "\n" + flags_.Usage(program));
    env.exit(2);
    return Error::New(parsed.message);
  }
  return Error();
}

// A file that can't be loaded is logged and parsing goes on. config_ is set only after a complete
// load, so no values of a half-read file are used.
void Registry::loadConfigFile(std::string_view component) {
  std::string configPath;
  if (Arg* c = getArgForName(component, flag::kConfig); c && c->v) configPath = c->v->Str();
  if (configPath.empty()) return;
  ini::Reader r = ini::New();
  if (Error err = r.Load(configPath)) {
    log::WarningSync("%v", err);
  } else {
    config_ = std::move(r);
  }
}

// Picks one source per option: command line, then environment, then file, then default. Flags from
// the command line already have their value in the cell from the parser and only need their
// source.
void Registry::takeSources(const std::vector<Arg*>& list, std::string_view component, const Env& env) {
  const std::set<std::string>& onCommandLine = flags_.Actual();
  for (const std::string& name : onCommandLine) {
    // The flag set can hold flags registered for another component, hence the null check.
    if (Arg* a = getArgForName(component, name)) a->setFrom(kFromArgument);
  }

  for (Arg* a : list) {
    if (onCommandLine.contains(a->Name)) continue;
    std::optional<std::string> text;
    FlagFromType from = kFromDefault;
    if (config_) {
      // The later section overwrites the earlier one, so "global" beats the component: 4s in
      // [agent] and 5s in [global] give 5s. An empty item leaves the earlier result alone.
      for (std::string_view section : {component, std::string_view("global")}) {
        auto item = config_->GetItem(section, a->Name);
        if (item && !item->Value.empty()) {
          text = item->Value;
          from = kFromFile;
        }
      }
    }
    if (auto v = env.getenv(GetEnvName(a->Name)); v && !v->empty()) {
      text = *v;
      from = kFromEnvironment;
    } else if (component == "ui-server") {
      // Reached only if the current variable is unset or empty. A legacy variable still overrides
      // the file.
      if (auto legacy = legacyEnv(*a, component)) {
        text = *legacy;
        from = kFromEnvironment;
      }
    }
    // Without any text the default is written again, because the cell may hold the value of an
    // earlier parse.
    if (text) {
      // A value that does not convert is not reported; the cell keeps what
      // the failed conversion left.
      (void)flags_.Set(a->Name, *text);
    } else {
      *a->v = defaultFor(component, *a);
    }
    a->setFrom(from);
  }
}

// Copies each cell into the value that readers see. An empty string is refused only if the option
// has a non-empty default and does not allow empty values, so "-user=" fails but "-quorel-name="
// passes.
Error Registry::publishValues(const std::vector<Arg*>& list, std::string_view component) {
  for (Arg* a : list) {
    std::unique_lock lk(a->mutex);
    a->val = *a->v;
    if (a->val->IsString() && a->val->Str().empty() && !a->allowEmpty) {
      Value def = defaultFor(component, *a);
      if (def.IsString() && !def.Str().empty()) return Errorf("Missing parameter: %v (%v)", a->Name, a->val->Str());
    }
  }
  return Error();
}

// All validate hooks run before the first set hook, so no set hook runs on a configuration that a
// later option would have refused.
Error Registry::runHooks(const std::vector<Arg*>& list) {
  for (Arg* a : list) {
    if (!a->validate) continue;
    if (Error err = a->validate(std::nullopt)) return err;
  }
  for (Arg* a : list) {
    if (!a->set) continue;
    if (Error err = a->set()) return err;
  }
  return Error();
}

std::string Registry::printConfig(const std::vector<Arg*>& options, std::string_view component) const {
  std::string out =
      "# Arguments that supports override via API will have highest precedence,\n"
      "# then arguments given to the binary followed by environment variables and last from the configuration "
      "file.\n";
  out += Sprintf("[%s]\n", component);
  for (const Arg* a : options) {
    if (a->skip) continue;
    // Hidden values are printed too: the output is meant to be read back
    // as the configuration file.
    std::optional<Value> v = a->getVal();
    out += "# " + a->shortDescr + "\n";
    // An option without a published value is printed with the component's default.
    out += a->Name + " = " + (v ? *v : defaultFor(component, *a)).String() + "\n\n";
  }
  return out;
}

Error ParseFlags(std::string_view component) { return Registry::Get().ParseFlags(component, ProcessEnv()); }

Error ParseFlags(std::string_view component, const Env& env) { return Registry::Get().ParseFlags(component, env); }

// Changes one option after parsing. An unknown name or a value of the wrong type is an error and
// leaves the option as it was; no value at all is a success that changes nothing.
Error SetValForFlag(std::string_view name, const std::optional<Value>& value, const FlagFromType& from,
                    std::string_view component, int64_t configSetID) {
  Arg* a = Registry::Get().getArgForName(component, name);
  if (!a) return Errorf("%q is not a valid flag for type %v", name, component);
  if (!value) return Error();
  // A refused value must not leave a new source behind it.
  if (!a->setVal(value)) {
    return Errorf("Invalid Type for %v, was: %v expected: %v", name, KindName(value->kind()), a->getType());
  }
  a->setFrom(from);
  a->setConfigSetID(configSetID);
  return Error();
}

// An unknown name is simply not overridable, not an error.
bool CanOverrideForName(std::string_view component, std::string_view name) {
  Arg* a = Registry::Get().getArgForName(component, name);
  return a && a->Overridable;
}

std::string GetPrivateTokenName() { return flag::kPrivateToken; }

namespace {
// Works on the agent's record only and does nothing if the agent lacks the option. An empty text
// clears an earlier error.
void SetAgentErr(std::string_view name, std::string text) {
  if (Arg* a = Registry::Get().getArgForName("agent", name)) a->setErr(std::move(text));
}
}  // namespace

void SetPrivateTokenError(std::string text) { SetAgentErr(flag::kPrivateToken, std::move(text)); }
void SetAgentBaseURLError(std::string text) { SetAgentErr(flag::kBaseUrl, std::move(text)); }
void SetAgentStatsFilterError(std::string text) { SetAgentErr(flag::kStatsFilter, std::move(text)); }
void SetAgentSecureCreateFSGroupError(std::string text) { SetAgentErr(flag::kSecureCreateFsGroup, std::move(text)); }
void SetAgentUtilNICsError(std::string text) { SetAgentErr(flag::kUtilNics, std::move(text)); }
void SetAgentNicMaxMbpsError(std::string text) { SetAgentErr(flag::kNicMaxMbps, std::move(text)); }

}  // namespace quorel::args
