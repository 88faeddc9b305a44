// The cache-server driver of the agent connected to a scripted loopback
// peer, made once per fuzz process: each input is answered by the peer as
// the body of the next command's answer.
#pragma once

#include <cstdlib>

#include "agent/qadm/qadm.h"
#include "fuzz/cli_peer.h"
#include "log/log.h"

namespace quorel::fuzz {

struct DriverPeer {
  CLIPeer peer;
  agent::qadm::qAdm q;
  DriverPeer() {
    log::SetLogLevel(log::kQuiet);
    if (q.Setup("/nonexistent", "127.0.0.1", "secret\n", peer.Port())) std::abort();
  }
};

}  // namespace quorel::fuzz
