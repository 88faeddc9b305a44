// The run-time part of the debug record, and the profiling listener.
//
//   ds::AgentDebug rec;
//   qdebug::ProcessDebug(rec, *nc);          // memory, threads, log history, bus
//   auto pprof = qdebug::StartPprof(args::GetPprofHostPort());   // none for ""
//
// The process has no garbage collector: the collector counters stay 0 and
// the pause quantiles are all 0. The memory figures come from the C
// library's allocator (mallinfo2) and /proc/self.
//
// Profiling routes (ProfilingRoutes, also on the management endpoint when
// asked for):
//   /debug/pprof/                  index of what is offered
//   /debug/pprof/cmdline           the command line, NUL-separated, values
//                                  of hidden options shown as "[hidden]"
//   /debug/pprof/profile?seconds=N CPU profile of N seconds (default 30),
//                                  gperftools' pprof format; one at a time
//   /debug/pprof/heap              the allocator's figures as text
// /debug/pprof/symbol and /debug/pprof/trace, and any other name below
// /debug/pprof/, answer 404: this process has no symbol table service and
// no execution tracer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qdebug/http.h"

namespace quorel::ds {
struct AgentDebug;
}
namespace quorel::qnats {
class NatsHelper;
}

namespace quorel::qdebug {

// Fills rec.Debug: memory block (its three tables null), collector figures,
// processor and thread counts, the run-time version, the log history and
// the bus figures of nc.
void ProcessDebug(ds::AgentDebug& rec, qnats::NatsHelper& nc);

// The profiling routes by pattern ("GET /debug/pprof/cmdline").
const std::map<std::string, HTTPHandler>& ProfilingRoutes();

// Starts the profiling listener on its own thread for a non-empty address:
// logs "Starting pprof debug on %s" and serves plain HTTP with the
// profiling routes; when serving ends, logs "failed to start pprof
// listener: %v". The returned server can be stopped (tests); none for an
// empty address.
std::shared_ptr<HTTPServer> StartPprof(std::string_view address);

// argv with the value of every option named in hidden replaced by
// "[hidden]" ("-name=v", "--name=v", and "-name v" / "--name v"), and the
// password of "nats-server" URLs masked.
std::vector<std::string> RedactCommandLine(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& hidden);

}  // namespace quorel::qdebug
