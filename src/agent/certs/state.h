// The certificate state the agent record keeps: the cache server's
// reloadable-certificate capability, the agent's own base-URL certificate
// and the quarantine of certificates the cache server rejected. Each lives
// in its own field of Agent under its own lock (quorelTLSMutex,
// baseTLSMutex, tlsQuarantineMutex); these are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/tlsplan.h"
#include "ds/certificate.h"

namespace quorel::agent {

// The cached capability. Certificates are managed only when both flags are
// true; both are false until the first refresh.
struct quorelTLSInfo {
  bool validVersion = false;  // the cache server's version reloads certificates
  bool confEnabled = false;   // its TLS configuration is enabled
};

// The agent's own certificate for the host of the base URL.
struct baseTLSContainer {
  ds::CertificateTLS certificate;  // ID 0 or below: none
  std::string hostname;            // host part of the base URL
};

// One quarantined certificate, by hash id in Agent::tlsQuarantine.
struct tlsQuarantineEntry {
  std::chrono::system_clock::time_point since;  // when it was quarantined
  std::string reason;                           // the cache server's error
  int64_t qgID = 0;                             // group of the load; 0 for the base-URL certificate
};

}  // namespace quorel::agent
