// Certificate entries: what one certificate record gives for one requested
// server name (SNI). An entry is one SNI with the stable hash id the
// certificate is loaded under, its expiry, the PEM files the cache server
// reads and the load command. Material kept in the record (Database and
// ACME-DB locations) is written to files in the directory the caller names;
// disk certificates are used where they lie.
//
//   auto entries = certs::generateCertEntries("shop.example", "domain_certificate_qg12_",
//                                             groupDir + "/certificates", 12, domain.Certificate);
//   if (!entries && entries.error().Is(certs::errIncompleteCertificate)) ...;  // a skip
//
// The hash id is the prefix followed by the SHA-256 of a small JSON record
// of the SNI, the record's digest and, for disk certificates, the files'
// content; it does not depend on the directory or the file names, so the
// same certificate keeps its id across passes and agent starts.
//
// Files are written only when their content changes, and a text without a
// PEM block never replaces a PEM file. Every function is safe from any
// thread; two writers of one directory must be serialised by the caller
// (certificate passes run under the deployment lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tlsplan.h"
#include "core/error.h"
#include "ds/certificate.h"

namespace quorel::agent::certs {

// Wrapped by the errors of certificates that cannot be loaded yet (no
// expiry, no digest, no material): such a certificate is skipped, not an
// error of its group. Text: "incomplete certificate".
extern const Error errIncompleteCertificate;

struct certificateEntry {
  std::string sni;
  std::string hashID;
  ds::Time expiry;
  std::string certPath;
  std::string keyPath;  // empty when the key is inside the certificate file
  TLSLoadCommand loadCommand;
};

// The entries of one record for one requested SNI: every SAN when the record
// loads all of them, else the requested SNI when a SAN matches it (none
// matching gives no entries and a warning). An ACME-DB record that is not
// valid gives no entries.
Result<std::vector<certificateEntry>> generateCertEntries(std::string_view sni, std::string_view prefix,
                                                          std::string_view dir, int64_t groupID,
                                                          const ds::CertificateTLS& certificate);

// The hash id: prefix and the SHA-256 (lower-case hex) of the compact JSON
// {"sni":…,"certhash":…,"cpath":…,"pkpath":…} written by the record codec.
std::string CertHashID(std::string_view prefix, std::string_view sni, std::string_view certHash,
                       std::string_view cpath, std::string_view pkpath);

struct KeyPairPaths {
  std::string certPath;
  std::string keyPath;  // empty without a separate key
};
// Where the record's PEM files are: written into dir for Database and
// ACME-DB records ("certificate_<id>_<name>", "key_<id>_<name>"), the
// record's own paths for Disk records. Files that hold the private key (the
// key file, or the certificate file when the key is inside it) are never
// readable by other users.
Result<KeyPairPaths> createKeyPair(std::string_view dir, const ds::CertificateTLS& certificate);

// Writes text to path unless text holds no PEM block and the file holds one
// (then the file is kept and a warning logged). holdsKey: the text holds a
// private key, which no other user may read (file::CreateOptions).
Error createCertOnDisk(std::string_view path, std::string_view text, bool holdsKey = false);
// Writes text to path (current creation mode) unless the file holds exactly
// that content already, and for a key, is not readable by others.
Error doCreateOnDisk(std::string_view path, std::string_view text, bool holdsKey = false);

// What generateCertEntries would refuse in the record for the SNI, checked
// without writing any file: a TLS version outside the known ones (whatever
// the SNI), and for a non-empty SNI every error but an incomplete
// certificate (which is skipped, not refused, when it is loaded). A record
// that passes gives entries and load commands, or a skip.
Error checkCertEntries(std::string_view sni, std::string_view prefix, std::string_view dir, int64_t groupID,
                       const ds::CertificateTLS& certificate);

// The host of the option base-url, without port and IPv6 brackets.
Result<std::string> getHostnameFromBaseURL();
// The same for a given URL text.
Result<std::string> HostnameFromBaseURL(std::string_view baseURL);

}  // namespace quorel::agent::certs
