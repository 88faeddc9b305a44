// certs::Store, the agent's certificate state: what the cache server can do
// with certificates, the agent's own base-URL certificate and the
// quarantine of certificates the cache server rejected.
//
// It keeps three values, each under its own read/write lock:
//   quorelTLSMutex_      the capability: the cache server's version reloads
//                        certificates, and its TLS configuration is enabled
//                        (both false until the first refresh);
//   baseTLSMutex_        the base-URL certificate the controller sent and the
//                        host of the base URL it is loaded for;
//   tlsQuarantineMutex_  the quarantined certificates by hash id, each with
//                        when and why it was quarantined.
// It also plans one certificate attempt (prepareTLS) from those values and
// the deployments it is given. Running the plan against the cache server
// and walking the deployments is the agent's (Agent::resolveTLS,
// certs/reconcile.h): the store holds no deployment and sends no command.
//
// Lock order (outer first), as the agent takes them:
//   depMutex -> baseTLSMutex -> tlsQuarantineMutex
//   hbMutex -> baseTLSMutex
// prepareTLS holds baseTLSMutex_ for reading throughout and takes
// tlsQuarantineMutex_ inside it (lookups); quorelTLSMutex_ is taken alone.
// No lock of the store is held during a CLI command, nor when it returns.
//
//   certs::Store s;
//   s.RefreshReloadableTLS(qadm);                  // supervision
//   auto [valid, enabled] = s.ReloadableTLS();     // the stored pair
//   s.SetBaseCertificate(certificate);
//   auto [plan, errs] = s.prepareTLS(baseDir, loaded, deployments, true, now);
//   s.quarantineCert(failure, now);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tlsplan.h"
#include "core/sync.h"
#include "core/thread_annotations.h"
#include "ds/certificate.h"
#include "ds/deploy.h"

namespace quorel::agent::qadm {
class qAdm;
struct FQDN;
}  // namespace quorel::agent::qadm

namespace quorel::agent::certs {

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

// One quarantined certificate, by hash id in the store's quarantine.
struct tlsQuarantineEntry {
  std::chrono::system_clock::time_point since;  // when it was quarantined
  std::string reason;                           // the cache server's error
  int64_t qgID = 0;                             // group of the load; 0 for the base-URL certificate
};

class Store {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- the capability (certs/reconcile.cc) ----

  // The stored pair: reloadable version, TLS enabled.
  std::pair<bool, bool> ReloadableTLS() const EXCLUDES(quorelTLSMutex_);
  // Queries the cache server through qadm (banner version and the
  // certificate list probe), stores the pair and returns it. A version that
  // cannot be had counts as reloadable; no driver counts as not enabled.
  std::pair<bool, bool> RefreshReloadableTLS(qadm::qAdm* qadm) EXCLUDES(quorelTLSMutex_);
  void SetReloadableTLSForTest(quorelTLSInfo info) EXCLUDES(quorelTLSMutex_);

  // ---- the base-URL certificate (certs/baseurl.cc) ----

  ds::CertificateTLS BaseCertificate() const EXCLUDES(baseTLSMutex_);
  // The stored certificate's digest, empty without one.
  std::string BaseCertificateSHA() const EXCLUDES(baseTLSMutex_);
  void SetBaseCertificate(ds::CertificateTLS certificate) EXCLUDES(baseTLSMutex_);
  // The host of the base URL as last parsed; empty before.
  std::string BaseHostname() const EXCLUDES(baseTLSMutex_);
  void SetBaseHostname(std::string hostname) EXCLUDES(baseTLSMutex_);

  // ---- the plan of one attempt (certs/reconcile.cc) ----

  // The plan of one attempt over loaded (the cache server's managed
  // certificates by name) with files under baseDir; quarantined
  // certificates are skipped when honour is set, their time-to-live
  // counted to now. The errors come back when there is at least one error
  // or skip. The deployments are read in the order given; none of them is
  // copied.
  std::pair<TLS, std::optional<TLSPrepareErrors>> prepareTLS(std::string_view baseDir,
                                                             const std::map<std::string, qadm::FQDN>& loaded,
                                                             const std::vector<const ds::QCLDeploy*>& deployments,
                                                             bool honour, TimePoint now)
      EXCLUDES(baseTLSMutex_, tlsQuarantineMutex_);

  // ---- the quarantine (certs/quarantine.cc) ----

  // Quarantines the rejected certificate from now on, for three times
  // status-rate; logs it as a warning.
  void quarantineCert(const TLSLoadFailure& failure, TimePoint now) EXCLUDES(tlsQuarantineMutex_);
  // The entry of a quarantined certificate; none when it is not
  // quarantined, or when its time-to-live ended before now (it is released
  // then).
  std::optional<tlsQuarantineEntry> quarantineLookup(std::string_view hashID, TimePoint now)
      EXCLUDES(tlsQuarantineMutex_);
  // "TLS quarantine holding %d cert(s): ..." and the count; empty and 0
  // without quarantined certificates.
  std::pair<std::string, int64_t> quarantineSummaryLine() const EXCLUDES(tlsQuarantineMutex_);
  void logQuarantineSummary() const EXCLUDES(tlsQuarantineMutex_);
  // Releases every quarantined certificate (set-up).
  void ClearQuarantine() EXCLUDES(tlsQuarantineMutex_);

 private:
  mutable RWMutex quorelTLSMutex_;
  quorelTLSInfo quorelTLS_ GUARDED_BY(quorelTLSMutex_);

  mutable RWMutex baseTLSMutex_;
  baseTLSContainer baseTLS_ GUARDED_BY(baseTLSMutex_);

  mutable RWMutex tlsQuarantineMutex_ ACQUIRED_AFTER(baseTLSMutex_);
  std::map<std::string, tlsQuarantineEntry, std::less<>> tlsQuarantine_
      GUARDED_BY(tlsQuarantineMutex_);  // by certificate hash id
};

}  // namespace quorel::agent::certs
