// The certificate commands: one pass of discards and loads as a
// transaction, the certificate list, and the argument text of a load.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "agent/cliarg.h"
#include "agent/qadm/internal.h"
#include "agent/qadm/qadm.h"
#include "core/textform.h"
#include "ds/cert.h"
#include "helpers/validate.h"
#include "log/log.h"

namespace quorel::ds {

// Maps the certificate list's JSON to records, builds the argument text of a certificate load, and
// runs a pass of discards and loads as one transaction. generateCertLoadCmd checks its inputs
// before it joins any text; that text later travels in pass.Loads to runTLSCommands. There an
// optional roll-back comes first, then discards, loads and the commit, and a failure after that
// first step makes the pass send a roll-back before it returns. TLSList reads the list through the
// tables below and picks one frontend's certificates.
QUOREL_DS_TABLE(agent::qadm::FQDN) {
  using agent::qadm::FQDN;
  // Built on the first call and shared by later ones. The lower-case text of each field is its key
  // in the JSON answer.
  static const RecordDesc d("FQDN", {
                                        Field<&FQDN::ID>("ID", "id"),
                                        Field<&FQDN::State>("State", "state"),
                                        Field<&FQDN::Name>("Name", "name"),
                                        Field<&FQDN::Expiry>("Expiry", "expiry"),
                                    });
  return d;
}

QUOREL_DS_TABLE(agent::qadm::Frontend) {
  using agent::qadm::Frontend;
  static const RecordDesc d("Frontend", {
                                            Field<&Frontend::Name>("Name", "name"),
                                            Field<&Frontend::FQDNs>("FQDNs", "fqdns"),
                                        });
  return d;
}

QUOREL_DS_TABLE(agent::qadm::CertificateList) {
  using agent::qadm::CertificateList;
  static const RecordDesc d("CertificateList", {
                                                   Field<&CertificateList::Frontends>("Frontends", "frontends"),
                                               });
  return d;
}

}  // namespace quorel::ds

namespace quorel::agent::qadm {

using detail::Contains;
using detail::OK;
using detail::TrimNewlines;

namespace {

constexpr std::string_view kDefaultFrontend = "default";

// The cache server's name of each secure suite.
struct SuiteName {
  // `record` is compared with the suite names of a certificate record, `sent` is what goes into
  // the command. They differ for the older suites and are equal for the three TLS 1.3 ones.
  std::string_view record, sent;
};
// The table is also a filter: generateCertLoadCmd leaves out a suite that has no row here, so a
// new suite needs a row before it can reach the cache server.
constexpr SuiteName kSuiteNames[] = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
    {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
};

// The match is exact, so a lower-case name finds nothing. The pointer leads into the static table
// and stays valid for the whole run.
const SuiteName* FindSuite(std::string_view name) {
  for (const SuiteName& s : kSuiteNames)
    if (s.record == name) return &s;
  return nullptr;
}

bool Among(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string JoinColon(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ':';
    out += n;
  }
  return out;
}

}  // namespace

// The versions do not go through CheckCLIWord, so this exact match is what keeps a text such as
// "TLSv1.2 -x" from adding arguments to the command.
bool KnownTLSVersion(std::string_view v) {
  return v.empty() || v == "TLSv1.1" || v == "TLSv1.2" || v == "TLSv1.3";
}

Result<std::string> generateCertLoadCmd(std::string_view sni, std::string_view hashID, std::string_view certPath,
                                        std::string_view keyPath, const ds::CertificateTLS& cert) {
  // The server name, paths and versions come from the controller or the
  // host and go into one command line of the admin CLI.
  if (!helpers::IsSafeSNI(sni)) {
    return Fail(Errorf("certificate %s(%d): server name %q is not a usable TLS server name", cert.Name, cert.ID, sni));
  }
  if (Error e = CheckCLIWord("certificate id", hashID)) return Fail(e);
  if (Error e = CheckCLIWord("certificate path", certPath)) return Fail(e);
  // An empty key path means that "-k" is left out, so it must skip the check, which refuses empty
  // words.
  if (!keyPath.empty())
    if (Error e = CheckCLIWord("private key path", keyPath)) return Fail(e);
  for (const std::string* v : {&cert.MinVersion, &cert.MaxVersion}) {
    if (!KnownTLSVersion(*v)) {
      return Fail(Errorf("certificate %s(%d): unknown TLS version %q (known: TLSv1.1, TLSv1.2, TLSv1.3)", cert.Name,
                         cert.ID, *v));
    }
  }

  std::string out = Sprintf("%s %s -i %s", hashID, certPath, sni);
  if (!keyPath.empty()) out += Sprintf(" -k %s", keyPath);

  // A missing list and an empty one give the same text, with neither "-s" nor "-c".
  if (cert.CipherSuites && !cert.CipherSuites->empty()) {
    const ds::CipherSuitesByVersion versions = ds::GetCipherSuitesVersions();
    // The views point into kSuiteNames, not into the record or `versions`.
    std::vector<std::string_view> tls13, older;
    for (const std::string& name : *cert.CipherSuites) {
      const SuiteName* s = FindSuite(name);
      // An unlisted name is dropped without an error and the other suites still go out. If none is
      // left, both options are omitted.
      if (!s) continue;
      // TLS 1.3 is asked first, so a name lands in one list at most. Record order and duplicates
      // are kept in both lists.
      if (Among(versions.TLS13, name)) {
        tls13.push_back(s->sent);
      } else if (Among(versions.TLS11, name) || Among(versions.TLS12, name)) {
        older.push_back(s->sent);
      }
    }
    if (!tls13.empty()) out += " -s " + JoinColon(tls13);
    if (!older.empty()) out += " -c " + JoinColon(older);
  }
  // Written even when both versions are empty, which gives " -p ,".
  out += Sprintf(" -p %s,%s", cert.MinVersion, cert.MaxVersion);
  return out;
}

std::optional<TLSPrepareErrors> qAdm::runTLSCommands(Duration timeout, const TLS& pass) {
  TLSPrepareErrors errs;
  // Set by a failed discard, load or commit and read by `finish`, so it must be set before
  // `finish` is called.
  bool rollbackOnExit = false;
  // Each return of the pass goes through here; a plain return after a failure would leave staged
  // changes behind. An empty optional means there is nothing to report.
  auto finish = [&](bool failed) -> std::optional<TLSPrepareErrors> {
    if (rollbackOnExit) {
      auto r = exec("tls.cert.rollback", "", timeout);
      // Only a transport error counts here. It is logged and not added to `errs`, so the caller
      // sees just the failure that caused the roll-back.
      if (r.Err) {
        log::Error("tried rollback after TLS failure. Error: %v", r.Err);
      } else {
        log::Debug("rolledback after TLS failure");
      }
    }
    if (!failed) return std::nullopt;
    return errs;
  };

  // Without Commit nothing is sent, not even the roll-back that pass.Rollback asks for.
  if (!pass.Commit) return finish(false);

  if (pass.Rollback) {
    log::Debug("qadm exec: tls.cert.rollback");
    auto r = exec("tls.cert.rollback", "", timeout);
    if (!OK(r)) {
      const int status = r.Response.StatusCode;
      constexpr std::string_view kFormat =
          "failed to rollback non-active certificates, Quorel Error: %w Quorel Payload: (%d - %s)";
      errs.Add(kNoGroup, HandleError(Errorf(kFormat, r.Err, status, TrimNewlines(r.Response.Payload)), status));
      // rollbackOnExit is still false, so the roll-back that just failed is not tried a second
      // time.
      return finish(true);
    }
  }

  for (const std::string& id : pass.Discards) {
    log::Debug("qadm exec: tls.cert.discard %s", id);
    auto r = exec("tls.cert.discard", id, timeout);
    if (!OK(r)) {
      const int status = r.Response.StatusCode;
      rollbackOnExit = true;
      constexpr std::string_view kFormat = "failed to discard certificate, Quorel Error: %w, Quorel Payload: (%d - %s)";
      errs.Add(kNoGroup, HandleError(Errorf(kFormat, r.Err, status, TrimNewlines(r.Response.Payload)), status));
      // The first failed discard ends the pass: with d1, d2, d3 and a failing d2, d3 is not sent
      // and the staged discard of d1 is rolled back.
      return finish(true);
    }
  }

  bool failed = false;
  for (const TLSLoadCommand& load : pass.Loads) {
    log::Debug("qadm exec: tls.cert.load %s", load.Command);
    auto r = exec("tls.cert.load", load.Command, timeout);
    // A certificate the cache server already holds counts as loaded, which lets a pass be
    // repeated.
    if (OK(r) || Contains(r.Response.Payload, "already exists")) continue;
    const int status = r.Response.StatusCode;
    rollbackOnExit = true;
    // The loop goes on after a failure, so one pass reports each load that fails, under its own
    // group.
    failed = true;
    Error err = HandleError(Errorf("failed to load certificate, Quorel Error: %w Quorel Payload: (%d - %s)", r.Err,
                                   status, TrimNewlines(r.Response.Payload)),
                            status);
    errs.AddLoadFailure({load.QCLGroupID, load.HashID, status, err});
  }
  // This must stay ahead of the commit, or the loads that succeeded would go live without the
  // others.
  if (failed) return finish(true);

  log::Debug("qadm exec: tls.cert.commit");
  auto r = exec("tls.cert.commit", "", timeout);
  if (!OK(r)) {
    const int status = r.Response.StatusCode;
    rollbackOnExit = true;
    errs.Add(kNoGroup, HandleError(Errorf("failed to commit certificates, Quorel Error: %w Quorel Payload: (%d - %s)",
                                          r.Err, status, TrimNewlines(r.Response.Payload)),
                                   status));
    return finish(true);
  }
  return finish(false);
}

Result<std::vector<FQDN>> qAdm::TLSList(std::string_view frontend, bool rollback) {
  // Drops staged changes first, so that they do not show in the list. If this fails, no list is
  // asked for.
  if (rollback) {
    auto r = exec("tls.cert.rollback", "", kCommandTimeout);
    if (!OK(r)) {
      const int status = r.Response.StatusCode;
      return Fail(HandleError(Errorf("failed to rollback non-active certificates: %w (%v - %v)", r.Err, status,
                                     r.Response.Payload),
                              status));
    }
  }
  auto r = exec("tls.cert.list", "-j", kCommandTimeout);
  if (!OK(r)) {
    const int status = r.Response.StatusCode;
    log::Error("failed to get tls.cert.list -j %v %v", r.Err, status);
    // HandleError decides whether a failure reaches the caller. Status 300 without a transport
    // error passes as no error and gives an empty list.
    if (Error e = HandleError(r.Err, status)) return Fail(e);
    return std::vector<FQDN>{};
  }
  CertificateList list;
  if (Error e = ds::FromJSON(r.Response.Payload, list)) return Fail(e);
  const std::string_view want = frontend.empty() ? kDefaultFrontend : frontend;
  // The first frontend that matches wins, and its certificates are moved out of the local list. No
  // match is an empty result, not an error.
  for (Frontend& f : list.Frontends)
    if (text::EqualFoldASCII(f.Name, want)) return std::move(f.FQDNs);
  return std::vector<FQDN>{};
}

}  // namespace quorel::agent::qadm
