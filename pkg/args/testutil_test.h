// A harness that runs ParseFlags against an injected process: arguments,
// environment, host facts, standard output and error, and exit.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "args/args.h"
#include "log/log.h"

namespace quorel::args {

// Logger with printer threads (so queued lines never fill a queue) writing
// nowhere, and a history of errors and warnings for the tests to read.
inline void EnsureTestLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Discard : log::Writer {
      void Write(std::string_view) override {}
    };
    log::InitNewLogger(std::make_shared<Discard>(), log::kInfo);
    log::SetLogTimestamp(false);
  });
  log::SetHistoryBuffer(100, 300, log::kWarning);
}

// The texts of the kept lines of one level (the caller suffix cut off).
inline std::vector<std::string> LoggedTexts(bool errors) {
  log::Saved s = log::GetHistory();
  std::vector<std::string> out;
  const auto& list = errors ? s.Errors : s.Warnings;
  if (!list) return out;
  for (const auto& m : *list) out.push_back(m.Text.substr(0, m.Text.rfind(" [")));
  return out;
}

inline void PrintTo(const Value& v, std::ostream* os) { *os << KindName(v.kind()) << "(" << v.String() << ")"; }

struct Harness {
  std::vector<std::string> argv{"/usr/bin/quorel-agent"};
  std::map<std::string, std::string> vars;
  helpers::HostInfo host;
  helpers::QuorelInfo quorel;
  Result<std::string> hostname = std::string("testhost");
  std::string out, err;
  int status = -1;

  Harness() {
    EnsureTestLogger();
    Registry::ResetForTest("testhost");
    host.Hostname = "testhost";
  }

  Env env() {
    Env e;
    e.argv = argv;
    e.getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.hostInfo = [this] { return host; };
    e.quorelInfo = [this] { return quorel; };
    e.hostname = [this] { return hostname; };
    e.out = [this](std::string_view s) { out += s; };
    e.err = [this](std::string_view s) { err += s; };
    e.exit = [this](int s) { status = s; };
    return e;
  }

  Error Parse(const std::vector<std::string>& args, std::string_view component = "agent") {
    argv.insert(argv.end(), args.begin(), args.end());
    return ParseFlags(component, env());
  }

  static Arg& A(std::string_view name, std::string_view component = "agent") {
    Arg* a = Registry::Get().getArgForName(component, name);
    if (!a) ADD_FAILURE() << "no option " << name << " in " << component;
    static Arg none;
    return a ? *a : none;
  }
  static std::string V(std::string_view name, std::string_view component = "agent") {
    auto v = A(name, component).getVal();
    return v ? v->String() : "<absent>";
  }
  static std::string From(std::string_view name, std::string_view component = "agent") {
    return A(name, component).getFrom().value;
  }
};

}  // namespace quorel::args
