// Host CPU, memory and network figures on request.
#include "agent/agent/agent.h"
#include "ds/status.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "qnats/helper.h"

namespace quorel::agent {

namespace {

// The figures come from the agent's health monitor, so the handlers keep no source of their own.
metrics::Figures& FiguresOf(const Agent& a) { return a.health.HostFigures(); }

// A failed reading is logged and the default-built record is published in its place, so the
// requester gets a reply either way. The reply itself doesn't carry the error, only the log does.
template <class T>
void Reply(Agent& a, const std::string& reply, Result<T> figures, std::string_view context) {
  T record{};
  if (!figures) {
    log::Error("%v", figures.error());
  } else {
    record = std::move(*figures);
  }
  auto nc = a.bus.Connection();
  // Without a connection there is nothing to publish on, so that case is turned into an error and
  // takes the same path as a failed publish.
  HandleNatsError(nc ? nc->Publish(reply, record) : Error::New("nats: connection closed"), {context});
}

}  // namespace

void Agent::CPUHandler(const std::string& subject, const std::string& reply, std::string msg) {
  log::Debug("%s CPU request: %s %s", msg, subject, reply);
  Reply(*this, reply, FiguresOf(*this).GetCPU(), "CPUStats");
}

void Agent::MemoryHandler(const std::string& subject, const std::string& reply, std::string msg) {
  log::Debug("%s mem request: %s %s", msg, subject, reply);
  Reply(*this, reply, FiguresOf(*this).GetMem(), "MemStats");
}

void Agent::NetHandler(const std::string& subject, const std::string& reply, std::string msg) {
  log::Debug("%s net request: %s %s", msg, subject, reply);
  Reply(*this, reply, FiguresOf(*this).GetNet(false), "NetStats");
}

}  // namespace quorel::agent
