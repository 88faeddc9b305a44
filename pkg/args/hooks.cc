// The validate and set hooks of the option table and the value parsers of
// the UI server's options.
#include <chrono>
#include <set>

#include "args/internal.h"
#include "args/names.h"
#include "args/registry.h"
#include "core/format.h"
#include "core/textform.h"
#include "ds/request.h"
#include "helpers/patterns.h"
#include "helpers/validate.h"
#include "log/log.h"

namespace quorel::args {

using namespace std::chrono_literals;
using internal::Split;
using text::EqualFoldASCII;
using text::TrimSpace;

namespace {

// The value a validate hook checks: the given one, else the current one.
Value Subject(const Arg& a, const std::optional<Value>& given) {
  if (given) return *given;
  return a.getVal().value_or(Value::Zero(a.Default.kind()));
}

Error WrongKind(const Arg& a, const Value& v) {
  return Errorf("invalid value for %v, was: %v expected: %v", a.Name, KindName(v.kind()), a.getType());
}

// A validate hook of a text option.
std::function<Error(const std::optional<Value>&)> TextCheck(const Arg* a, std::function<Error(const std::string&)> check) {
  return [a, check = std::move(check)](const std::optional<Value>& given) -> Error {
    Value v = Subject(*a, given);
    if (!v.IsString()) return WrongKind(*a, v);
    return check(v.Str());
  };
}

// A port: 1 to 65534; a value of another kind than the integer kinds
// counts as 0.
std::function<Error(const std::optional<Value>&)> PortCheck(const Arg* a) {
  return [a](const std::optional<Value>& given) -> Error {
    Value v = Subject(*a, given);
    int64_t port = (v.kind() == Kind::Int || v.kind() == Kind::Int64) ? v.Int() : 0;
    if (port < 1 || port > 65534) return Error::New("port number must be larger than 0 and less than 65535");
    return Error();
  };
}

// Options that set how much the agent keeps in memory or how often it does
// something: every sensible setting lies well inside these ranges, and a
// value outside them (a ring of a hundred million samples, a heartbeat
// every nanosecond, a period past what the clock can hold) is refused from
// every source like any other bad value.
constexpr int64_t kMaxUtilSamples = 86400;  // a day of one-second samples
constexpr Duration kMinPeriod = 100ms;      // bus pings, reconnects, heartbeats
constexpr Duration kMinJobPeriod = 1s;      // status collection, statistics readings
constexpr Duration kMaxPeriod = 24h;

// An integer option from lo to hi; a value of another kind than the
// integer kinds is refused.
std::function<Error(const std::optional<Value>&)> IntRange(const Arg* a, int64_t lo, int64_t hi) {
  return [a, lo, hi](const std::optional<Value>& given) -> Error {
    Value v = Subject(*a, given);
    if (v.kind() != Kind::Int && v.kind() != Kind::Int64) return WrongKind(*a, v);
    if (v.Int() < lo || v.Int() > hi) return Errorf("%s must be between %d and %d, was %d", a->Name, lo, hi, v.Int());
    return Error();
  };
}

// A period from lo to hi, or 0s (off) when off is allowed.
Error CheckPeriod(const Arg& a, const Value& v, Duration lo, Duration hi, bool off) {
  if (v.kind() != Kind::Duration) return WrongKind(a, v);
  const Duration d = v.Dur();
  if (off && d == Duration(0)) return Error();
  if (d >= lo && d <= hi) return Error();
  const std::string range = Value::OfDuration(lo).String() + " and " + Value::OfDuration(hi).String();
  if (off) return Errorf("%s must be 0s (off) or between %s, was %s", a.Name, range, v.String());
  return Errorf("%s must be between %s, was %s", a.Name, range, v.String());
}

std::function<Error(const std::optional<Value>&)> PeriodRange(const Arg* a, Duration lo, Duration hi, bool off) {
  return [a, lo, hi, off](const std::optional<Value>& given) -> Error {
    return CheckPeriod(*a, Subject(*a, given), lo, hi, off);
  };
}

// The format names the option in its message.
Error CheckHostPort(const std::string& v, std::string_view format) {
  if (!helpers::ValidateHostPort(v).ok) return Errorf(format, v);
  return Error();
}

// Every non-empty element of the list, trimmed, must read as an IP address
// and contain ":" (IPv6) or not (IPv4).
Error CheckIPList(const std::string& v, bool v6) {
  for (const std::string& elem : Split(v, ',')) {
    if (elem.empty()) continue;
    bool colon = elem.find(':') != std::string::npos;
    if (!internal::ParseIP(TrimSpace(elem)) || colon != v6) {
      return Errorf(v6 ? "invalid IPv6 address: %s" : "invalid IPv4 address: %s", elem);
    }
  }
  return Error();
}

}  // namespace

void Registry::AttachAgentHooks() {
  attachAgentAddressChecks();
  attachAgentPeriodChecks();
  attachAgentNameChecks();
  attachAgentDerivedAddresses();
  attachAgentNameFromHost();
}

Registry::quorelAddressArgs Registry::quorelAddresses() {
  return {must("agent", flag::kQuorelHost), must("agent", flag::kQuorelPort),
          must("agent", flag::kQuorelInvalidationHost), must("agent", flag::kQuorelInvalidationPort)};
}

// The addresses of the cache server, of this host and of the base URL.
void Registry::attachAgentAddressChecks() {
  const char* kAgent = "agent";
  const auto [qh, qp, qih, qip] = quorelAddresses();
  Arg* ipv4 = must(kAgent, flag::kIpv4);
  Arg* ipv6 = must(kAgent, flag::kIpv6);
  Arg* baseURL = must(kAgent, flag::kBaseUrl);
  Arg* cname = must(kAgent, flag::kCname);

  qh->validate = TextCheck(qh, [](const std::string& v) { return CheckHostPort(v, "%v is not a valid quorel host and port"); });
  qp->validate = PortCheck(qp);
  qih->validate = TextCheck(qih, [](const std::string& v) -> Error {
    if (v.empty()) return Error();
    return CheckHostPort(v, "%v is not a valid invalidation host and port");
  });
  qip->validate = PortCheck(qip);
  ipv4->validate = TextCheck(ipv4, [](const std::string& v) { return CheckIPList(v, false); });
  ipv6->validate = TextCheck(ipv6, [](const std::string& v) { return CheckIPList(v, true); });
  baseURL->validate = TextCheck(baseURL, [](const std::string& v) -> Error {
    if (v.empty()) return Error();
    if (v.find("//") == std::string::npos) return Error::New("baseURL must start with a scheme");
    if (Error err = internal::ParseURL(v)) return Errorf("not a valid BaseURL, %w", err);
    return Error();
  });
  cname->validate = TextCheck(cname, [](const std::string& v) -> Error {
    if (!v.empty() && internal::ParseIP(TrimSpace(v))) return Error::New("invalid CNAME, it cannot be a IP address");
    return Error();
  });
}

// The heartbeat and the other periods, and the size of the utilisation ring.
void Registry::attachAgentPeriodChecks() {
  const char* kAgent = "agent";
  Arg* hb = must(kAgent, flag::kHbRate);
  hb->validate = [hb](const std::optional<Value>& given) -> Error {
    Value v = Subject(*hb, given);
    if (v.kind() != Kind::Duration) return WrongKind(*hb, v);
    if (v.Dur() <= Duration(0)) return Error::New("heartbeat rate must be larger than 0s");
    return CheckPeriod(*hb, v, kMinPeriod, kMaxPeriod, false);
  };
  for (const char* n : {flag::kNatsPingInterval, flag::kNatsReconnectTime}) {
    Arg* a = must(kAgent, n);
    a->validate = PeriodRange(a, kMinPeriod, kMaxPeriod, false);
  }
  for (const char* n : {flag::kStatusRate, flag::kStatsInterval}) {
    Arg* a = must(kAgent, n);
    a->validate = PeriodRange(a, kMinJobPeriod, kMaxPeriod, true);
  }
  Arg* samples = must(kAgent, flag::kUtilSamples);
  samples->validate = IntRange(samples, 0, kMaxUtilSamples);
}

// The logging level, the tags and the agent's name.
void Registry::attachAgentNameChecks() {
  const char* kAgent = "agent";
  Arg* logArg = must(kAgent, flag::kLog);
  Arg* tags = must(kAgent, flag::kTags);
  Arg* name = must(kAgent, flag::kAgentName);

  logArg->validate = TextCheck(logArg, [](const std::string& v) -> Error {
    if (!log::ValidLevel(v)) return Errorf("%q is not a valid logging level (%s).", v, internal::Join(log::GetValidLevels(), ","));
    return Error();
  });
  tags->validate = TextCheck(tags, [](const std::string& v) -> Error {
    for (const std::string& elem : Split(v, ',')) {
      if (elem.empty()) continue;
      if (!helpers::SharedPatterns().TagName.MatchString(elem)) {
        // clang-format off
        return Errorf("tag names must start with an alphanumeric character and can only include alphanumerics and characters: -(dash) _(underscore) %s is not", elem);
        // clang-format on
      }
    }
    return Error();
  });
  name->validate = TextCheck(name, [](const std::string& v) -> Error {
    if (v.empty()) return Error();
    if (Error err = ds::ValidateName(v)) return Errorf("agent name validation failed, %w", err);
    return Error();
  });
}

// The quorel host gives its port, and both to the invalidation and admin
// addresses, where those are left at their defaults.
void Registry::attachAgentDerivedAddresses() {
  const auto [qh, qp, qih, qip] = quorelAddresses();
  Arg* qah = must("agent", flag::kQuorelAdminHost);

  // An option is still default while it holds its default from the default
  // source; derived values are stored with setVal and keep that source.
  auto stillDefault = [this](const Arg* a) {
    return a->getVal() == std::optional<Value>(defaultFor("agent", *a)) && a->getFrom() == kFromDefault;
  };

  qh->set = [=]() -> Error {
    std::string v = qh->GetString();
    helpers::HostPort hp = helpers::ValidateHostPort(v);
    if (!hp.ok) return Errorf("%v is not a valid quorel host and port", v);
    if (hp.port != 0 && stillDefault(qp)) qp->setVal(Value::OfInt(hp.port));
    qh->setVal(Value::OfString(hp.host));
    if (stillDefault(qih)) qih->setVal(Value::OfString(hp.host));
    if (stillDefault(qah)) qah->setVal(Value::OfString(hp.host));
    return Error();
  };
  qp->set = [=]() -> Error {
    if (stillDefault(qip)) qip->setVal(qp->getVal());
    return Error();
  };
  qih->set = [=]() -> Error {
    std::string v = qih->GetString();
    helpers::HostPort hp = helpers::ValidateHostPort(v);
    if (!hp.ok) return Errorf("%v is not a valid invalidation host and port", v);
    if (hp.port != 0 && (stillDefault(qip) || qip->GetInt() == qp->GetInt())) qip->setVal(Value::OfInt(hp.port));
    qih->setVal(Value::OfString(hp.host));
    return Error();
  };
}

// An agent without a name takes the host's, made valid.
void Registry::attachAgentNameFromHost() {
  Arg* name = must("agent", flag::kAgentName);
  name->set = [this, name]() -> Error {
    if (!name->GetString().empty()) return Error();
    auto host = env_.hostname();
    if (!host) return Errorf("cannot retrieve hostname, try to set the agent name manually. error: %w", host.error());
    std::string clean = ds::SanitizeName(*host);
    if (clean.empty()) {
      return Errorf("cannot derive a valid agent name from hostname %q, try to set the agent name manually", *host);
    }
    if (clean != *host) log::Warning("hostname %q is not a valid agent name, using sanitized name %q instead", *host, clean);
    name->setVal(Value::OfString(clean));
    return Error();
  };
}

void Registry::AttachOtherHooks() {
  // Router.
  Arg* routerName = must("router", flag::kRouterName);
  routerName->validate = TextCheck(routerName, [](const std::string& v) -> Error {
    if (v.empty()) return Error();
    if (Error err = ds::ValidateName(v)) return Errorf("router name validation failed, %w", err);
    return Error();
  });
  routerName->set = [this, routerName]() -> Error {
    if (!routerName->GetString().empty()) return Error();
    auto host = env_.hostname();
    if (!host) return Errorf("cannot retrieve hostname, try to set the router name manually. error: %w", host.error());
    std::string clean = ds::SanitizeName(*host);
    if (clean.empty()) {
      return Errorf("cannot derive a valid router name from hostname %q, try to set the router name manually", *host);
    }
    if (clean != *host) log::Warning("hostname %q is not a valid router name, using sanitized name %q instead", *host, clean);
    routerName->setVal(Value::OfString(clean));
    return Error();
  };
  Arg* ns = must("router", flag::kNs);
  ns->set = [this, ns]() -> Error {
    if (!ns->GetString().empty()) return Error();
    auto host = env_.hostname();
    if (!host) return Errorf("name Server required, tried to use hostname but failed, %w", host.error());
    ns->setVal(Value::OfString(*host));
    return Error();
  };
  Arg* soa = must("router", flag::kSoaMasterNs);
  soa->set = [ns, soa]() -> Error {
    if (soa->GetString().empty()) soa->setVal(ns->getVal());
    return Error();
  };

  // Corehub.
  Arg* keyAge = must("corehub", flag::kMaxKeyAge);
  keyAge->validate = [keyAge](const std::optional<Value>& given) -> Error {
    Value v = Subject(*keyAge, given);
    if (v.kind() != Kind::Duration) {
      return Errorf("max-key-age must be a %v, got %v", KindName(Kind::Duration), KindName(v.kind()));
    }
    if (v.Dur() < 60min) return Error::New("max-key-age must be at least one hour");
    return Error();
  };

  // API gateway: the external address defaults to the listen address.
  for (auto [ext, listen] :
       {std::pair{flag::kExternalHost, flag::kHttpHost}, std::pair{flag::kExternalPort, flag::kHttpPort}}) {
    Arg* e = must("api-gw", ext);
    Arg* l = must("api-gw", listen);
    e->set = [this, e, l]() -> Error {
      if (e->getVal() == std::optional<Value>(defaultFor("api-gw", *e))) e->setVal(l->getVal());
      return Error();
    };
  }

  // UI server.
  Arg* csp = must("ui-server", flag::kCsp);
  csp->set = [this, csp]() -> Error {
    std::string v = csp->GetString();
    if (EqualFoldASCII(v, "true")) {
      env_.out(Sprintf("WARNING: %q as a value of -csp is deprecated, -csp now takes the policy itself.\n", v));
      csp->setVal(defaultFor("ui-server", *csp));
    } else if (EqualFoldASCII(v, "false")) {
      env_.out(Sprintf("WARNING: %q as a value of -csp is deprecated, use an empty value to disable the header.\n", v));
      csp->setVal(Value::OfString(""));
    }
    return Error();
  };
  Arg* xfo = must("ui-server", flag::kXFrameOptions);
  xfo->validate = TextCheck(xfo, [xfo](const std::string& v) -> Error {
    std::string l = text::ToLowerASCII(v);
    if (l.empty() || l == "deny" || l == "sameorigin" || l == "true" || l == "false") return Error();
    return Errorf("%q is not a valid %s, use deny, sameorigin or an empty value", v, xfo->Name);
  });
  xfo->set = [this, xfo]() -> Error {
    std::string v = xfo->GetString();
    if (EqualFoldASCII(v, "true")) {
      // clang-format off
      env_.out(Sprintf("WARNING: %q as a value of -x-frame-options is deprecated, -x-frame-options now takes the header value itself.\n", v));
      // clang-format on
      xfo->setVal(defaultFor("ui-server", *xfo));
    } else if (EqualFoldASCII(v, "false")) {
      // clang-format off
      env_.out(Sprintf("WARNING: %q as a value of -x-frame-options is deprecated, use an empty value to disable the header.\n", v));
      // clang-format on
      xfo->setVal(Value::OfString(""));
    }
    return Error();
  };
  Arg* sso = must("ui-server", flag::kSsoOrgHosts);
  sso->validate = TextCheck(sso, [](const std::string& v) {
    auto r = ParseSSOOrgHosts(v);
    return r ? Error() : r.error();
  });
  Arg* certs = must("ui-server", flag::kCertificates);
  certs->validate = TextCheck(certs, [](const std::string& v) {
    auto r = ParseCertificateIDs(v);
    return r ? Error() : r.error();
  });
}

namespace {

std::string normalizeSSOHost(std::string_view h) {
  std::string s = text::ToLowerASCII(TrimSpace(h));
  std::string host, port;
  if (internal::SplitHostPort(s, &host, &port)) s = host;
  if (s.starts_with('[')) s.erase(0, 1);
  if (s.ends_with(']')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  return s;
}

}  // namespace

Result<std::map<std::string, std::string>> ParseSSOOrgHosts(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : Split(text, ',')) {
    std::string_view elem = TrimSpace(raw);
    if (elem.empty()) continue;
    size_t eq = elem.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("%q is not a valid host=organization mapping", elem));
    std::string host = normalizeSSOHost(elem.substr(0, eq));
    std::string org(TrimSpace(elem.substr(eq + 1)));
    if (host.empty() || org.empty()) return Fail(Errorf("%q is not a valid host=organization mapping", elem));
    if (out.contains(host)) return Fail(Errorf("host %q is mapped more than once", host));
    out[host] = org;
  }
  return out;
}

Result<std::vector<int64_t>> ParseCertificateIDs(std::string_view text) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (const std::string& raw : Split(text, ',')) {
    std::string_view elem = TrimSpace(raw);
    if (elem.empty()) continue;
    auto id = text::ParseDecimal(elem);
    if (!id) return Fail(Errorf("%q is not a valid certificate ID", elem));
    if (*id <= 0) return Fail(Errorf("certificate ID must be a positive number, got %d", *id));
    if (!seen.insert(*id).second) return Fail(Errorf("certificate ID %d is listed more than once", *id));
    out.push_back(*id);
  }
  return out;
}

}  // namespace quorel::args
