// Certificate reconciliation: the agent keeps the cache server's managed
// certificates equal to what it needs, one certificate per server name for
// every domain of every deployed group that has one, plus its own base-URL
// certificate. The work is done by methods of Agent (agent/agent.h):
//
//   auto [valid, enabled] = a.quorelReloadableTLS(true);   // supervision
//   {
//     WriteLock l(a.depMutex);
//     if (Error e = a.resolveTLS(a.deployments, &deploy)) ...;  // a deploy
//   }
//
// resolveTLS lists the loaded certificates (dropping any half-made
// transaction first), plans one attempt (prepareTLS), runs it as one
// certificate transaction and, when the cache server rejects loads with
// status 300 or 106, quarantines those certificates and tries again without
// them. Only ids with the two managed prefixes are ever discarded.
//
// Locks: resolveTLS runs with depMutex held for writing; prepareTLS holds
// baseTLSMutex for reading throughout and takes tlsQuarantineMutex inside it
// (lookups); quorelTLSMutex is taken alone. No lock of the agent is held
// during a CLI command but depMutex.
#pragma once

#include <string_view>

#include "agent/tlsplan.h"
#include "core/error.h"
#include "core/format.h"
#include "ds/certificate.h"
#include "ds/deploy.h"

namespace quorel::agent::certs {

// The statuses of a rejected load that quarantine the certificate.
inline constexpr int kQuarantineStatus300 = 300;
inline constexpr int kQuarantineStatus106 = 106;

// The id is one the agent loaded (group or base-URL certificate).
bool IsManagedCertificateID(std::string_view id);

// How long a rejected certificate stays quarantined: three times
// status-rate.
Duration quarantineTTL();

// What a base-URL certificate must pass before it is stored: its load for
// host (the host of base-url; empty: the TLS versions only) with its files
// under baseDir would not be refused (checkCertEntries). Stored, a refused
// certificate would stop every certificate pass, and with it every group
// operation, until the controller sent another.
Error checkBaseURLCertificate(const ds::CertificateTLS& certificate, std::string_view baseDir,
                              std::string_view host);

// "<prefix> for QCLGroup %d: %v" with the deployment's own error when it has
// one, else "<prefix>: %v" with the text of all errors.
Error tlsErrorFor(const TLSPrepareErrors* errors, const ds::QCLDeploy* deployment, std::string_view prefix);
// An error only when the deployment's own group was skipped: "TLS load
// failed for QCLGroup %d: %v".
Error failIfDeploysOwnCertSkipped(const TLSPrepareErrors* errors, const ds::QCLDeploy* deployment);

}  // namespace quorel::agent::certs
