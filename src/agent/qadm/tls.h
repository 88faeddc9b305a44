// The cache server's certificate list as "tls.cert.list -j" gives it, and
// the argument text of one certificate load.
//
//   auto cmd = qadm::generateCertLoadCmd("shop.example", hashID, certPath, keyPath, cert);
//   if (!cmd) return cmd.error();     // an SNI, path or version unfit for the CLI
//   q.runTLSCommands(30s, plan);      // see qadm.h
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ds/certificate.h"

namespace quorel::agent::qadm {

// One certificate of a frontend.
struct FQDN {
  std::string ID;
  std::string State;
  std::string Name;
  std::string Expiry;
};

struct Frontend {
  std::string Name;
  std::vector<FQDN> FQDNs;
};

// The answer of "tls.cert.list -j".
struct CertificateList {
  std::vector<Frontend> Frontends;
};

// The protocol versions a certificate record may name (empty means TLS 1.3).
bool KnownTLSVersion(std::string_view v);

// The argument text of "tls.cert.load": hash id, certificate path, "-i" and
// the server name, "-k" and the key path when there is one, "-s" with the
// TLS 1.3 suites and "-c" with the older suites (by the cache server's
// names) when there are any, "-p" with the record's MinVersion and
// MaxVersion. Every part must stay one argument of the command line: a
// server name that IsSafeSNI refuses, a version outside KnownTLSVersion, or
// an id or path that is empty (the key path may be) or holds a blank, a
// quote or a control character is refused and no text is built.
Result<std::string> generateCertLoadCmd(std::string_view sni, std::string_view hashID, std::string_view certPath,
                                        std::string_view keyPath, const ds::CertificateTLS& cert);

}  // namespace quorel::agent::qadm

namespace quorel::ds {
QUOREL_DS_RECORD(agent::qadm::FQDN);
QUOREL_DS_RECORD(agent::qadm::Frontend);
QUOREL_DS_RECORD(agent::qadm::CertificateList);
}  // namespace quorel::ds
