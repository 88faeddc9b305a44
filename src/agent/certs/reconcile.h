// Certificate reconciliation: the agent keeps the cache server's managed
// certificates equal to what it needs, one certificate per server name for
// every domain of every deployed group that has one, plus its own base-URL
// certificate. The state (capability, base-URL certificate, quarantine) and
// the plan of one attempt are the certificate store's (certs/store.h); the
// passes over the deployments are methods of Agent (agent/agent.h):
//
//   a.certs.RefreshReloadableTLS(a.qadm.get());             // supervision
//   {
//     WriteLock l(a.deps.depMutex);
//     if (Error e = a.resolveTLS(a.deployments, &deploy)) ...;  // a deploy
//   }
//
// resolveTLS lists the loaded certificates (dropping any half-made
// transaction first), plans one attempt (Store::prepareTLS), runs it as one
// certificate transaction and, when the cache server rejects loads with
// status 300 or 106, quarantines those certificates and tries again without
// them. Only ids with the two managed prefixes are ever discarded.
//
// Locks: resolveTLS runs with depMutex held for writing and takes the
// store's locks only inside it (depMutex -> baseTLSMutex ->
// tlsQuarantineMutex, certs/store.h). No lock of the agent is held during a
// CLI command but depMutex.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agent/tlsplan.h"
#include "core/error.h"
#include "core/format.h"
#include "ds/certificate.h"
#include "ds/deploy.h"

namespace quorel::agent::qadm {
class qAdm;
}

namespace quorel::agent::certs {

// The statuses of a rejected load that quarantine the certificate.
inline constexpr int kQuarantineStatus300 = 300;
inline constexpr int kQuarantineStatus106 = 106;

// Major, minor, patch and revision of the cache server's version, as the
// driver's banner gives it; a field the banner does not give is 0.
Result<std::array<int64_t, 4>> getQuorelVersion(qadm::qAdm* qadm);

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
