// Operations on the TLS certificate record (ds/certificate.h): the detail
// getters, the PEM material of any location, PEM block selection, X.509
// parsing, key pairs, the secure cipher suites by protocol version, and the
// checks and conversions the controller uses.
//
//   auto m = ds::pemMaterial(cert);          // certificate and key PEM text
//   if (!m) return m.error();
//   auto leaf = ds::GetX509(m->Certificate); // parsed leaf certificate
//
// Certificate files named by a disk record are read only when their path is
// absolute and clean (ReadCertificateFile). Every operation is safe from any
// thread; none keeps state between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ds/certificate.h"
#include "ds/textforms.h"

namespace quorel::ds {

// ---- PEM ------------------------------------------------------------------

// One PEM block (RFC 7468 encapsulation, with optional "Key: value" headers).
struct PemBlock {
  std::string Type;
  std::map<std::string, std::string> Headers;
  std::string Bytes;  // the decoded content (DER)
};

// Every well-formed PEM block of the text, in order. Text between and after
// blocks and malformed blocks (bad Base64, mismatched END line...) are
// skipped.
std::vector<PemBlock> PemBlocks(std::string_view text);
// The blocks whose type label contains type as a substring, in order:
// "CERTIFICATE" selects "CERTIFICATE", "TRUSTED CERTIFICATE" and
// "X509 CERTIFICATE"; "PRIVATE KEY" selects key blocks of any algorithm,
// encrypted ones included.
std::vector<PemBlock> SelectPemBlocks(const std::vector<PemBlock>& blocks, std::string_view type);
// The block as PEM text: BEGIN line, headers ("Proc-Type" first, then by
// name) and a blank line when there are any, Base64 in lines of 64, END line.
std::string EncodePem(const PemBlock& block);

// ---- X.509 ------------------------------------------------------------------

// The parts of a parsed X.509 certificate that the system reads.
struct X509Certificate {
  std::string Raw;                    // DER
  std::string CommonName;             // subject common name (the last one)
  std::optional<std::string> Serial;  // serial number in decimal
  Time NotBefore;                     // UTC
  Time NotAfter;                      // UTC
  std::vector<std::string> DNSNames;  // DNS subject alternative names
};

// Parses one DER certificate. Error: "x509: malformed certificate".
Result<X509Certificate> ParseX509(std::string_view der);
// The first of the selected certificate blocks, parsed. Error for an empty
// selection: "no PEM blocks provided".
Result<X509Certificate> LeafCertificate(const std::vector<PemBlock>& certs);
// The leaf (first certificate block) of a PEM text. Errors: "no PEM blocks
// in certificate", "could not find any public keys", or the parse error.
Result<X509Certificate> GetX509(std::string_view pem);

// A TLS certificate chain with its private key.
struct TLSKeyPair {
  std::vector<std::string> Chain;  // DER of each certificate, leaf first
  std::string PrivateKey;          // PKCS #8 DER of the key
  X509Certificate Leaf;
};

// A key pair from a PEM chain (its blocks labelled exactly "CERTIFICATE")
// and a PEM key (the first block labelled "PRIVATE KEY" or "... PRIVATE
// KEY"); the key must belong to the leaf's public key. Errors start with
// "tls: " ("tls: private key does not match public key", ...).
Result<TLSKeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// ---- cipher suites ------------------------------------------------------------

inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// One secure cipher suite as the TLS library knows it.
struct CipherSuite {
  std::string Name;  // IANA name
  uint16_t ID = 0;   // IANA code point
  std::vector<uint16_t> SupportedVersions;
};
// The thirteen secure suites (TLS 1.3 first, then the ECDHE suites), in the
// TLS library's order, with names and versions from the library.
std::vector<CipherSuite> SecureCipherSuites();

// The IANA names of the secure suites by protocol version (TLS 1.0 support
// is not reported); built anew on each call.
struct CipherSuitesByVersion {
  std::vector<std::string> TLS11;
  std::vector<std::string> TLS12;
  std::vector<std::string> TLS13;
};
CipherSuitesByVersion GetCipherSuitesVersions();

// ---- the record's details -------------------------------------------------

// The details of a record of location 1, 2 or 3. Errors: "wrong
// locationType: %s", "database details not set" / "disk details not set" /
// "ACME details not set", "LocationDetails does not match LocationType: %s".
Result<DatabaseDetails> GetDatabaseDetails(const CertificateTLS& c);
Result<DiskDetails> GetDiskDetails(const CertificateTLS& c);
Result<DatabaseACMEDetails> GetDatabaseACMEDetails(const CertificateTLS& c);
// Details are present.
bool HasDetails(const CertificateTLS& c);

// Reads a certificate or key file named by a disk record: the whole file,
// and only when the path is absolute and clean (no ".", "..", repeated or
// trailing "/"); otherwise it is refused without touching the file system.
Result<std::string> ReadCertificateFile(std::string_view path);

// The certificate and key PEM text of the record for any location (files of
// a disk record are read). Errors: the getters', "reading certificate %s:
// %w", "reading private key %s: %w", "unknown certificate location type:
// %s", "certificate is empty", "private key is empty". The PEM content is
// not checked.
Result<DatabaseDetails> pemMaterial(const CertificateTLS& c);

// ---- controller operations --------------------------------------------------

// The 16-bit codes of CipherSuites' secure suites, in order; unknown names
// are dropped.
std::vector<uint16_t> GetCipherSuitesAsUint16(const CertificateTLS& c);
// "TLSv1.1" 0x0302, "TLSv1.2" 0x0303, anything else 0x0304.
uint16_t GetMinVersionAsUint16(const CertificateTLS& c);
uint16_t GetMaxVersionAsUint16(const CertificateTLS& c);
// true for locations other than ACME-DB; for ACME-DB the getter's error or
// the details' Valid flag.
Result<bool> IsDeployable(const CertificateTLS& c);
// Whole days between now and NotAfter (either side of it); 0 without NotAfter.
int64_t RemainingDays(const CertificateTLS& c, const Time& now = Time::Now());
// Some SAN entry matches the host (SAN entry as the name pattern).
bool SupportHostname(const CertificateTLS& c, std::string_view host);
// Every domain's FQDN is matched by some SAN entry; true for no domains.
template <class Domains>
bool SupportDomains(const CertificateTLS& c, const Domains& domains) {
  for (const auto& d : domains)
    if (!SupportHostname(c, d.FQDN)) return false;
  return true;
}
// CommonName and then the SAN entries, trimmed and lower-cased, without
// empty entries and repeats (first occurrence kept).
std::vector<std::string> SNINames(const CertificateTLS& c);
// The controller's checks of a record by location type (see the error
// texts in cert.cc). now is the time the expiry is checked against.
Error Validate(const CertificateTLS& c, const Time& now = Time::Now());
// Fills NotBefore, NotAfter, CommonName and Serial from the certificate of
// a Database or (valid) ACME-DB record; sets an ACME renewal start when it
// has none. Nothing for other locations.
Error Populate(CertificateTLS& c);
// A copy of the record with the material in the record (location 1) and no
// Extended.
Result<CertificateTLS> Materialize(const CertificateTLS& c);
// The error of pemMaterial.
Error ValidateMaterial(const CertificateTLS& c);

// A loadable key pair with the digest of the material it was made from.
struct LoadableCertificate {
  TLSKeyPair Certificate;
  std::string Digest;
};
Result<LoadableCertificate> ToLoadableCertificate(const CertificateTLS& c);
// SHA-256 (lower-case hex) of the JSON {"cpath": cert, "pkpath": key}.
std::string CertificateDigest(std::string_view cert, std::string_view key);
// SHA-256 (lower-case hex) of the record's identifying fields and material.
std::string HashCode(const CertificateTLS& c);

}  // namespace quorel::ds
