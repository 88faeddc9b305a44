// Certificate reconciliation: the capability, the base-URL certificate
// message, the plan of one attempt and the loop that applies it.
#include "agent/certs/reconcile.h"

#include <mutex>
#include <set>

#include "agent/agent/agent.h"
#include "agent/certs/entries.h"
#include "agent/certs/store.h"
#include "agent/naming.h"
#include "agent/qadm/qadm.h"
#include "core/path.h"
#include "core/textform.h"
#include "ds/cert.h"
#include "helpers/patterns.h"
#include "log/log.h"

namespace quorel::agent {

namespace certs {

// Reconciliation looks only at loaded certificates with these prefixes. An id that matches neither
// never enters the comparison and so is never discarded by it.
bool IsManagedCertificateID(std::string_view id) {
  return id.starts_with(kDomainCertificateQGPrefix) || id.starts_with(kBaseURLCertificatePrefix);
}

Error tlsErrorFor(const TLSPrepareErrors* errors, const ds::QCLDeploy* deployment, std::string_view prefix) {
  if (deployment && errors) {
    // A deploy is told about its own group first. The joined errors of all groups are used only
    // when that group has none, or when there is no deployment.
    if (Error own = errors->GetError(deployment->QCLGroupID)) {
      return Errorf("%s for QCLGroup %d: %v", prefix, deployment->QCLGroupID, own);
    }
  }
  return Errorf("%s: %v", prefix, errors ? errors->Error() : std::string());
}

// Skipped certificates don't stop a pass, but a deploy whose own group had one must not report
// success. Skips of other groups are left out of the result.
Error failIfDeploysOwnCertSkipped(const TLSPrepareErrors* errors, const ds::QCLDeploy* deployment) {
  if (!deployment || !errors) return {};
  if (Error skip = errors->GetSkipped(deployment->QCLGroupID)) {
    return Errorf("TLS load failed for QCLGroup %d: %v", deployment->QCLGroupID, skip);
  }
  return {};
}

Error checkBaseURLCertificate(const ds::CertificateTLS& certificate, std::string_view baseDir,
                              std::string_view host) {
  // Uses the same prefix, directory and group as prepareTLS does for the base certificate, so that
  // both judge the same paths and names.
  return checkCertEntries(host, kBaseURLCertificatePrefix, path::Join(baseDir, kBaseURLCertificateDir), kBaseURLGroup,
                          certificate);
}

}  // namespace certs

namespace {

constexpr Duration kDefaultTLSTimeout = std::chrono::seconds(30);

// The lowest version that reloads certificates: 6.0.12 revision 5.
bool ReloadableVersion(const std::array<int64_t, 4>& v) {
  const auto [major, minor, patch, rev] = v;
  // The fields are compared from left to right: 6.0.12 revision 4 fails, while 6.0.12 revision 5,
  // 6.0.13 and 6.1.0 pass.
  return major > 6 || (major >= 6 && minor > 0) || (major >= 6 && minor >= 0 && patch > 12) ||
         (major >= 6 && minor >= 0 && patch >= 12 && rev >= 5);
}

// A decimal field; 0 when it is not a number.
int64_t Field(std::string_view s) {
  auto v = text::ParseDecimal(s);
  return v ? *v : 0;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    // Empty fields are kept, so "a..b" gives three and an empty text gives one. The views point
    // into the input, which has to outlive them.
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// The SNIs whose loaded certificate stays when a certificate is skipped.
void KeepNames(std::set<std::string>& keep, const ds::CertificateTLS& c, std::string_view sni) {
  // The names to keep are those the certificate would have been loaded for: its SANs when all are
  // loaded, otherwise the requested name. With the flag set and no SANs, nothing is kept.
  if (c.LoadAllSANs) {
    if (c.SAN)
      for (const auto& s : *c.SAN) keep.insert(s);
  } else {
    keep.emplace(sni);
  }
}

}  // namespace

// ---- capability -------------------------------------------------------------

Result<std::array<int64_t, 4>> certs::getQuorelVersion(qadm::qAdm* qadm) {
  if (!qadm) return Fail(Error::New("no cache-server driver"));
  auto [version, err] = qadm->QuorelVersion();
  if (err) return Fail(err);
  std::array<int64_t, 4> v{0, 0, 0, 0};
  auto m = helpers::SharedPatterns().VersionSuffix.FindStringSubmatch(version);
  // A version text that doesn't match gives zeros and not an error, which ReloadableVersion turns
  // down. A driver that fails to answer gives an error, which RefreshReloadableTLS lets pass.
  if (m.size() < 2) return v;
  std::string_view text = m[1];
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  auto parts = Split(text, '.');
  if (parts.size() != 3) return v;
  v[0] = Field(parts[0]);
  v[1] = Field(parts[1]);
  // The third part holds patch and revision: "6.0.12r5" becomes 6, 0, 12 and 5.
  auto pr = Split(parts[2], 'r');
  if (pr.size() == 2) {
    v[2] = Field(pr[0]);
    v[3] = Field(pr[1]);
  }
  return v;
}

std::pair<bool, bool> certs::Store::ReloadableTLS() const {
  ReadLock l(quorelTLSMutex_);
  return {quorelTLS_.validVersion, quorelTLS_.confEnabled};
}

std::pair<bool, bool> certs::Store::RefreshReloadableTLS(qadm::qAdm* qadm) {
  auto version = getQuorelVersion(qadm);
  // A version that cannot be had does not stop certificate management.
  const bool valid = !version || ReloadableVersion(*version);
  const bool enabled = qadm && qadm->TLSEnabled();
  // The driver is asked before the lock is taken, so readers of the capability never wait for the
  // cache server. Without a driver the version counts as valid, but TLS counts as not enabled.
  WriteLock l(quorelTLSMutex_);
  quorelTLS_.validVersion = valid;
  quorelTLS_.confEnabled = enabled;
  return {valid, enabled};
}

void certs::Store::SetReloadableTLSForTest(quorelTLSInfo info) {
  WriteLock l(quorelTLSMutex_);
  quorelTLS_ = info;
}

// ---- the base-URL certificate message -------------------------------------

void Agent::TLSBaseURLEntry(std::string_view, std::string_view, const ds::CertificateTLS& certificate) {
  auto [valid, enabled] = certs.ReloadableTLS();
  if (!valid || !enabled) {
    log::Error(
        "Quorel instance does not support reloadable certificates, quorel version with reloadable certificates: %t, TLS enabled: %t",
        valid, enabled);
    return;
  }
  // A message without a positive ID skips these checks and is stored as it is. prepareTLS then
  // finds no base certificate, and the names it served are discarded unless a group still needs
  // them.
  if (certificate.ID > 0) {
    if (auto m = ds::pemMaterial(certificate); !m) {
      log::Warning("ignoring BaseURL certificate %s(%d) received without material: %v", certificate.Name,
                   certificate.ID, m.error());
      return;
    }
    // Stored, a certificate whose load would be refused stops every later
    // pass before it loads anything, for every group.
    std::string host;
    if (auto h = certs::getHostnameFromBaseURL()) {
      host = std::move(*h);
    } else {
      // When the configured base URL gives no host, the last one stored is used, as resolveTLS
      // would do in the pass that follows.
      host = certs.BaseHostname();
    }
    if (Error e = certs::checkBaseURLCertificate(certificate, baseDir, host)) {
      log::Error("refusing BaseURL certificate %s(%d): %v", certificate.Name, certificate.ID, e);
      return;
    }
  }
  certs.SetBaseCertificate(certificate);
  Error err;
  {
    // resolveTLS works on pointers into this map and doesn't take the mutex itself, so the lock
    // has to be held for the whole pass.
    WriteLock l(deps.depMutex);
    err = resolveTLS(deps.deployments, nullptr);
  }
  // The certificate stays stored when the pass fails, so later passes try it again.
  if (err) log::Error("failed to apply BaseURL certificate %s(%d): %v", certificate.Name, certificate.ID, err);
}

// ---- one reconciliation -------------------------------------------------------

Error Agent::resolveTLS(const std::map<int64_t, ds::QCLDeploy>& groups, const ds::QCLDeploy* deployment) {
  auto [valid, enabled] = certs.ReloadableTLS();
  // Without reloadable certificates there is nothing to reconcile, and that counts as success so
  // that deploys can go on.
  if (!valid || !enabled) return {};
  if (!qadm) return Error::New("no cache-server driver");

  if (auto host = certs::getHostnameFromBaseURL()) {
    certs.SetBaseHostname(std::move(*host));
  } else {
    // The host name stored earlier stays in force, so a base URL that can't be parsed doesn't
    // remove its certificate.
    log::Debug("could not parse hostname from baseURL: %v", host.error());
  }

  auto listed = qadm->TLSList("", true);
  if (!listed) return listed.error();
  // Keyed by server name, because the plan decides for each name whether the loaded certificate
  // stays, is replaced or goes.
  std::map<std::string, qadm::FQDN> loaded;
  for (qadm::FQDN& f : *listed)
    if (certs::IsManagedCertificateID(f.ID)) loaded.insert_or_assign(f.Name, std::move(f));

  // The records are read where they are: a deploy runs this pass over every
  // group, and a copy of each would grow with the groups.
  std::vector<const ds::QCLDeploy*> list;
  list.reserve(groups.size() + 1);
  // The record being deployed takes the place of the stored one with the same group id, so the
  // plan already follows the new state.
  if (deployment) list.push_back(deployment);
  for (const auto& [id, d] : groups)
    if (!deployment || d.QCLGroupID != deployment->QCLGroupID) list.push_back(&d);

  const Duration timeout = deployment ? deployment->CompileTimeout : kDefaultTLSTimeout;

  // Ids quarantined during this call. Another round needs an id that is new to this set, so the
  // loop can't go on retrying the same rejected certificate.
  std::set<std::string> quarantinedNow;
  std::optional<TLSPrepareErrors> prepared;
  for (;;) {
    auto [plan, errs] = certs.prepareTLS(baseDir, loaded, list, true, health.Now());
    prepared = std::move(errs);
    if (prepared && prepared->HasErrors()) {
      return certs::tlsErrorFor(&*prepared, deployment, "TLS preparation failed");
    }
    if (deps.DiscardsHeld() && !plan.Discards.empty()) {
      // After a restore that failed, certificates the agent no longer knows
      // of may still serve: keep them until the controller speaks.
      for (const std::string& id : plan.Discards) log::Warning("keeping certificate %s: discards are held", id);
      plan.Discards.clear();
      // prepareTLS also asks for a commit when there are only discards. With those dropped, only
      // loads are left to justify one.
      plan.Commit = !plan.Loads.empty();
    }
    auto failed = qadm->runTLSCommands(timeout, plan);
    if (!failed) break;
    bool quarantined = false;
    for (const TLSLoadFailure& f : failed->LoadFailures()) {
      // Only these two statuses blame the certificate itself. A failure with another status
      // quarantines nothing.
      const bool rejected =
          f.StatusCode == certs::kQuarantineStatus300 || f.StatusCode == certs::kQuarantineStatus106;
      if (rejected && quarantinedNow.insert(f.HashID).second) {
        certs.quarantineCert(f, health.Now());
        quarantined = true;
      }
    }
    // Without a newly quarantined certificate the next round would run the same plan again, so the
    // failure is returned.
    if (!quarantined) return certs::tlsErrorFor(&*failed, deployment, "failed to load TLS certificates into Quorel");
    certs.logQuarantineSummary();
  }
  // Uses the errors of the last round, which include certificates quarantined in earlier rounds,
  // since preparing skips those.
  return certs::failIfDeploysOwnCertSkipped(prepared ? &*prepared : nullptr, deployment);
}

// ---- the plan of one attempt ----------------------------------------------------

std::pair<TLS, std::optional<TLSPrepareErrors>> certs::Store::prepareTLS(
    std::string_view baseDir_, const std::map<std::string, qadm::FQDN>& loaded,
    const std::vector<const ds::QCLDeploy*>& deps, bool honour, TimePoint now) {
  // Held to the end of the function, because base below is a reference into the data that this
  // mutex guards.
  ReadLock baseLock(baseTLSMutex_);
  std::map<std::string, certs::certificateEntry> chosen;
  // Names whose loaded certificate must survive although no entry was chosen for them, because
  // their own certificate was skipped or is in quarantine.
  std::set<std::string> keep;
  // Holds the expiry of every usable entry, including those that lose the choice for their name.
  // The comparison with the loaded certificates needs both.
  std::map<std::string, ds::Time> expiries;
  TLSPrepareErrors errs;
  // Moves errs out, so it may be called only as part of a return. The plan that goes with it is
  // empty, and nothing is loaded or discarded.
  auto failed = [&]() { return std::pair<TLS, std::optional<TLSPrepareErrors>>{TLS{}, std::move(errs)}; };

  const ds::CertificateTLS& base = baseTLS_.certificate;
  if (base.ID > 0 && !baseTLS_.hostname.empty()) {
    auto entries = certs::generateCertEntries(baseTLS_.hostname, kBaseURLCertificatePrefix,
                                              path::Join(baseDir_, kBaseURLCertificateDir), kBaseURLGroup, base);
    if (!entries && entries.error().Is(certs::errIncompleteCertificate)) {
      errs.AddSkipped(kBaseURLGroup, Errorf("certificate for BaseURL skipped: %w", entries.error()));
      KeepNames(keep, base, baseTLS_.hostname);
    } else if (!entries) {
      errs.Add(kBaseURLGroup, Errorf("could not resolve certificate entry for BaseURL: %v", entries.error()));
      return failed();
    } else {
      for (certs::certificateEntry& e : *entries) {
        if (honour) {
          if (auto q = quarantineLookup(e.hashID, now)) {
            errs.AddSkipped(kBaseURLGroup, Errorf("cert %s for BaseURL quarantined: %v", e.hashID, q->reason));
            keep.insert(e.sni);
            continue;
          }
        }
        expiries.insert_or_assign(e.hashID, e.expiry);
        // The name is copied first, because the same call moves from e, which owns the original
        // string.
        std::string sni = e.sni;
        chosen.insert_or_assign(std::move(sni), std::move(e));
      }
    }
  }

  for (const ds::QCLDeploy* dp : deps) {
    const ds::QCLDeploy& d = *dp;
    if (!d.Domains) continue;
    for (const ds::Domain& dom : *d.Domains) {
      const ds::CertificateTLS& c = dom.Certificate;
      // A domain without a certificate adds nothing to keep, so a managed certificate loaded for
      // its name is discarded unless another record claims the name.
      if (c.ID <= 0) continue;
      auto prefix = CertificateDomainQGPrefix(d.QCLGroupID);
      if (!prefix) {
        errs.Add(d.QCLGroupID,
                 Errorf("could not resolve domain prefix for certificate %s(%d): %v", c.Name, c.ID, prefix.error()));
        return failed();
      }
      const std::string dir = path::Join(baseDir_, std::to_string(d.QCLGroupID), kGroupCertificatesDir);
      auto entries = certs::generateCertEntries(dom.FQDN, *prefix, dir, d.QCLGroupID, c);
      if (!entries && entries.error().Is(certs::errIncompleteCertificate)) {
        errs.AddSkipped(d.QCLGroupID, Errorf("certificate for domain %s skipped: %w", dom.FQDN, entries.error()));
        KeepNames(keep, c, dom.FQDN);
        continue;
      }
      if (!entries) {
        errs.Add(d.QCLGroupID,
                 Errorf("could not load certificate %s(%d) for domain %s: %v", c.Name, c.ID, dom.FQDN, entries.error()));
        // One group's hard error ends the plan for all groups. A partial plan would list the names
        // not yet reached as discards.
        return failed();
      }
      for (certs::certificateEntry& e : *entries) {
        if (honour) {
          if (auto q = quarantineLookup(e.hashID, now)) {
            errs.AddSkipped(d.QCLGroupID,
                            Errorf("cert %s for domain %s quarantined: %v", e.hashID, dom.FQDN, q->reason));
            keep.insert(e.sni);
            continue;
          }
        }
        expiries.insert_or_assign(e.hashID, e.expiry);
        auto it = chosen.find(e.sni);
        // The later expiry wins, and on a tie the lower group id. Expiry 200 in group 9 beats 100
        // in group 4, but with 200 in both, group 4 wins. The result thus doesn't depend on the
        // order of the list.
        const bool replace = it == chosen.end() || it->second.expiry.Before(e.expiry) ||
                             (it->second.expiry.Equal(e.expiry) && e.loadCommand.QCLGroupID < it->second.loadCommand.QCLGroupID);
        if (!replace) continue;
        std::string sni = e.sni;
        chosen.insert_or_assign(std::move(sni), std::move(e));
      }
    }
  }

  TLS plan;
  for (const auto& [sni, e] : chosen) {
    auto l = loaded.find(sni);
    if (l != loaded.end()) {
      if (l->second.ID == e.hashID) continue;
      auto known = expiries.find(l->second.ID);
      // The loaded certificate is still wanted by some record and expires no earlier than the
      // chosen one, so it stays. This avoids a swap when two groups tie on expiry. An id that is
      // not in expiries is replaced.
      if (known != expiries.end() && !known->second.Before(e.expiry)) continue;
      plan.Discards.push_back(l->second.ID);
    }
    plan.Loads.push_back(e.loadCommand);
  }
  // Discards the managed certificates whose name no record claims any more. Names in keep are
  // spared, so a skipped certificate doesn't take down the one being served.
  for (const auto& [name, f] : loaded)
    if (!chosen.contains(name) && !keep.contains(name)) plan.Discards.push_back(f.ID);
  // Only loads need activating, whereas a plan with nothing but discards still has to be
  // committed.
  plan.Active = !plan.Loads.empty();
  plan.Commit = !plan.Loads.empty() || !plan.Discards.empty();
  plan.Rollback = false;

  // Skips are returned together with a usable plan. The caller tells them from a failed
  // preparation by HasErrors().
  if (errs.HasErrors() || errs.HasSkipped()) return {std::move(plan), std::move(errs)};
  return {std::move(plan), std::nullopt};
}

}  // namespace quorel::agent
