// The main loop and the jobs of its tickers.
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>
#include <unistd.h>

#include "agent/agent/agent.h"
#include "agent/qadm/qadm.h"
#include "agent/run/run.h"
#include "args/args.h"
#include "core/format.h"
#include "helpers/ticker.h"
#include "log/log.h"
#include "monitoring/monitoring.h"

namespace quorel::agent {

namespace {

// Runs f on a detached thread of its own; nothing it throws leaves it.
template <class F>
void spawn(std::string_view what, F f) {
  // The outer try covers the creation of the thread, the inner one the job itself: an exception
  // that left the thread's function would end the whole process through std::terminate.
  try {
    std::thread([what = std::string(what), f = std::move(f)] {
      try {
        f();
      } catch (const std::exception& e) {
        log::Error("%s: %s", what, e.what());
      } catch (...) {
        log::Error("%s: unknown failure", what);
      }
    }).detach();
  } catch (const std::exception& e) {
    log::Error("could not start %s: %s", what, e.what());
  }
}

}  // namespace

void Agent::heartbeatTick() {
  // Runs whether or not the bus is connected, and on its own thread so that a slow check does not
  // delay the heartbeat.
  spawn("cache server supervision", [this] { VerifyQuorel(); });
  if (bus.IsConnected()) SendHeartbeat();
}

void Agent::statsTick() {
  if (bus.IsConnected() && qadm && qadm->IsConnected()) SendStats();
}

void Agent::verifyTick() {
  if (!qadm || !qadm->IsConnected()) return;
  // Taken after the connection test, so a tick without an admin connection returns without waiting
  // for the lock; held until the verification returns.
  WriteLock l(deps.depMutex);
  VerifyDeployments(false);
}

void Agent::serveManagement() {
  monitoring::Management m;
  m.Pprof = args::GetPprof();
  m.Checks["nats"] = [this](const monitoring::Request&) { return bus.IsConnected(); };
  m.Checks["quorel"] = [this](const monitoring::Request&) { return qadm && qadm->IsConnected(); };
  const std::string address = Sprintf("%s:%d", args::GetMgmtHost(), args::GetMgmtPort());
  log::InfoSync("Starting mgmt interface on (TLS: %v): %s", mgmtTlsConfig != nullptr, address);
  if (Error e = m.Serve(address, mgmtTlsConfig.get())) {
    log::ErrorSync("mgmt interface failed, %v", e);
    // Ends the whole agent, not just this detached thread.
    run::Exit(1);
  }
}

void Agent::Run() {
  if (args::GetMgmt()) {
    spawn("management interface", [this] { serveManagement(); });
  } else {
    log::Info("Not starting management interface.");
  }
  // Started ahead of the connect loop, so sampling goes on while NATS is unreachable; the other
  // tickers wait for the first connection.
  utilizationTicker->Start();
  VerifyQuorel();
  LoadManifests();

  for (;;) {
    Error e = bus.Connect();
    if (!e) break;
    // Limits the log to seconds divisible by 5: a failure at second 100 is reported, those at 101
    // to 104 are not.
    if (std::time(nullptr) % 5 == 0) log::Warning("unable to connect to NATS: %v (retrying)", e);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  SendPing();
  hbTicker->Start();
  statTicker->Start();
  verifyTicker->Start();
  maintenanceTicker->Start();
  pingTicker->Start();

  // The tickers are still running when this returns.
  quit.Wait();
}

namespace run {

void Exit(int status) {
  // Must come first, since _exit runs no destructors or exit handlers that could write the queues
  // later.
  log::Flush();
  ::_exit(status);
}

}  // namespace run

}  // namespace quorel::agent
