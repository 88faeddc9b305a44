// The profiling routes and their listener.
#include <gperftools/profiler.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "args/arg.h"
#include "args/names.h"
#include "args/registry.h"
#include "core/format.h"
#include "log/log.h"
#include "qdebug/internal.h"
#include "qdebug/qdebug.h"
#include "qnats/options.h"

namespace quorel::qdebug {

namespace {

constexpr std::string_view kHiddenText = "[hidden]";
// Used when the query has no usable "seconds" value, not as an upper bound.
constexpr int kDefaultProfileSeconds = 30;

// gperftools keeps one CPU profile per process.
std::mutex cpuProfileMutex;

// Replaces status, content type and body, but leaves headers set earlier in place; nosniff keeps
// browsers from guessing another type for the text.
void Text(HTTPResponse& w, int status, std::string body) {
  w.status = status;
  w.contentType = "text/plain; charset=utf-8";
  w.headers["X-Content-Type-Options"] = "nosniff";
  w.body = std::move(body);
}

// The option name of a command-line argument ("-a=b", "--a"): the name and
// whether a value followed "=". Empty for anything that is not an option.
std::pair<std::string_view, bool> OptionName(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {{}, false};
  // One or two dashes count the same: "-a=b" and "--a=b" both give {"a", true}, and "--a" gives
  // {"a", false}. The name is a view into the caller's string, which must outlive it.
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return {arg, false};
  return {arg.substr(0, eq), true};
}

// Collects the names from the registry on each call, so an option marked hideValue is masked by
// Cmdline without a second list to maintain.
std::vector<std::string> HiddenAgentOptions() {
  std::vector<std::string> out;
  for (const args::Arg* a : args::Registry::Get().getArrayForType("agent"))
    if (a->hideValue) out.push_back(a->Name);
  return out;
}

void Index(const HTTPRequest& r, HTTPResponse& w) {
  // What follows the 13-character prefix picks the page: "/debug/pprof/heap" gives "heap", and the
  // bare prefix gives an empty name, which gets the index. substr throws on a path shorter than
  // the prefix.
  const std::string name = r.path.substr(std::string_view("/debug/pprof/").size());
  if (name == "heap") {
    const struct mallinfo2 mi = mallinfo2();
    const internal::ProcStatus st = internal::ReadProcStatus("/proc/self/status");
    // glibc counts blocks it got by mmap apart from its arenas, so bytes in use are the sum of
    // both: 3 MiB in arenas and 1 MiB mapped give 4 MiB.
    Text(w, 200,
         Sprintf("heap profile: allocator figures (glibc)\n"
                 "# in_use_bytes = %d\n# mapped_bytes = %d\n# arena_bytes = %d\n# free_bytes = %d\n"
                 "# releasable_bytes = %d\n# rss_bytes = %d\n# threads = %d\n",
                 static_cast<uint64_t>(mi.uordblks + mi.hblkhd), static_cast<uint64_t>(mi.hblkhd),
                 static_cast<uint64_t>(mi.arena), static_cast<uint64_t>(mi.fordblks),
                 static_cast<uint64_t>(mi.keepcost), st.rssBytes, st.threads));
    return;
  }
  if (!name.empty()) {
    Text(w, 404, "Unknown profile\n");
    return;
  }
  w.contentType = "text/html; charset=utf-8";
  w.body =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:\n<ul>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of the program</li>\n"
      "<li><a href=\"heap\">heap</a>: the allocator's figures</li>\n"
      "<li><a href=\"profile\">profile</a>: CPU profile (pprof format); seconds=N sets its length</li>\n"
      "</ul>\n</body>\n</html>\n";
}

// Symbol look-up and execution traces: this run time has neither.
void NotOffered(const HTTPRequest& r, HTTPResponse& w) {
  Text(w, 404, Sprintf("%s is not offered by this process\n", r.path));
}

void Cmdline(const HTTPRequest&, HTTPResponse& w) {
  const auto argv = RedactCommandLine(args::ProcessEnv().argv, HiddenAgentOptions());
  std::string body;
  for (size_t i = 0; i < argv.size(); ++i) {
    // A NUL goes between arguments and none after the last, so arguments containing spaces stay
    // whole.
    if (i) body.push_back('\0');
    body += argv[i];
  }
  Text(w, 200, std::move(body));
}

void Profile(const HTTPRequest& r, HTTPResponse& w) {
  int64_t seconds = 0;
  const std::string s = r.Param("seconds");
  auto res = std::from_chars(s.data(), s.data() + s.size(), seconds);
  // The whole value must be a positive number that fits: "10" is taken, while "", "10s", "0", "-3"
  // and an overflowing number all fall back to the default.
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size() || seconds <= 0)
    seconds = kDefaultProfileSeconds;

  // A second request is refused at once instead of queueing behind a running profile. The lock is
  // held until return, so it also covers reading the result.
  std::unique_lock<std::mutex> one(cpuProfileMutex, std::try_to_lock);
  if (!one.owns_lock()) {
    Text(w, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  // mkstemp writes the chosen name over the X's, so this must be a writable array. Only the name
  // is needed afterwards, since ProfilerStart opens the file itself.
  char path[] = "/tmp/quorel-cpu-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    Text(w, 500, Sprintf("Could not enable CPU profiling: %s\n", std::string(std::strerror(errno))));
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path)) {
    ::unlink(path);
    Text(w, 500, "Could not enable CPU profiling: the profiler did not start\n");
    return;
  }
  // The handler's thread sleeps here for the whole profile while the process's other threads go on
  // being sampled.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping flushes the samples to the file, so it must come before the read below.
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  ::unlink(path);
  w.status = 200;
  w.contentType = "application/octet-stream";
  w.headers["Content-Disposition"] = "attachment; filename=\"profile\"";
  w.headers["X-Content-Type-Options"] = "nosniff";
  w.body = std::move(data);
}

}  // namespace

// Gives one output element per argument, in the same order. Names in hidden are written without
// dashes and must match exactly.
std::vector<std::string> RedactCommandLine(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& hidden) {
  auto isHidden = [&](std::string_view name) {
    for (const auto& h : hidden)
      if (h == name) return true;
    return false;
  };
  std::vector<std::string> out;
  out.reserve(argv.size());
  // Set when an option came without "=", so that its value is the next argument; at most one of
  // the two is set at a time.
  bool hideNext = false, maskNext = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (hideNext || maskNext) {
      out.push_back(hideNext ? std::string(kHiddenText) : qnats::HidePassword(a));
      // Only one argument is consumed, and it is masked even if it looks like an option itself.
      hideNext = maskNext = false;
      continue;
    }
    if (i == 0 || a == "--") {
      out.push_back(a);
      continue;
    }
    auto [name, withValue] = OptionName(a);
    // The part before "=", dashes kept: "--a=b" has 5 characters with "=" at 3, so 5 - (5 - 3)
    // leaves "--a". Without "=" it is the whole argument.
    const std::string prefix = a.substr(0, a.size() - (withValue ? a.size() - a.find('=') : 0));
    // Tested before the NATS option, so a name that is in both cases loses its whole value, not
    // just the password.
    if (!name.empty() && isHidden(name)) {
      if (withValue) {
        out.push_back(prefix + "=" + std::string(kHiddenText));
      } else {
        out.push_back(a);
        hideNext = true;
      }
    } else if (name == args::flag::kNatsServer) {
      if (withValue) {
        out.push_back(prefix + "=" + qnats::HidePassword(a.substr(prefix.size() + 1)));
      } else {
        out.push_back(a);
        maskNext = true;
      }
    } else {
      out.push_back(a);
    }
  }
  return out;
}

const std::map<std::string, HTTPHandler>& ProfilingRoutes() {
  // Built once, on first use, and kept for the life of the process, so callers may hold the
  // reference.
  static const std::map<std::string, HTTPHandler> routes = {
      {"GET /debug/pprof/", Index},
      {"GET /debug/pprof/cmdline", Cmdline},
      {"GET /debug/pprof/profile", Profile},
      {"GET /debug/pprof/symbol", NotOffered},
      {"GET /debug/pprof/trace", NotOffered},
  };
  return routes;
}

std::shared_ptr<HTTPServer> StartPprof(std::string_view address) {
  if (address.empty()) return nullptr;
  auto server = std::make_shared<HTTPServer>();
  // A listener for an operator's tools: a few connections, so that the
  // descriptors it may take stay few beside the management endpoint's.
  HTTPLimits limits;
  limits.maxConnections = 64;
  server->SetLimits(limits);
  // Limits and routes are set before the thread below starts serving.
  for (const auto& [pattern, h] : ProfilingRoutes()) server->Handle(pattern, h);
  // The detached thread shares ownership of the server, which therefore lives on even if the
  // caller drops the result. The address is copied because the caller's view may be gone by the
  // time the thread runs.
  std::thread([server, addr = std::string(address)] {
    log::Info("Starting pprof debug on %s", addr);
    Error e = server->ListenAndServe(addr);
    log::Error("failed to start pprof listener: %v", e);
  }).detach();
  // Returned without waiting for the port to be bound; a failure to listen shows only in the log.
  return server;
}

}  // namespace quorel::qdebug
