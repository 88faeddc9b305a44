// Encodings the controller needs beside the signatures: gzip, Base64, the
// packed form of a QCL source, the two FNV-1a digests the heartbeat reports
// (deployment set, pushed configuration), SHA-256 and a self-signed
// certificate for a domain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorel::corehub {

std::string Gzip(std::string_view data);
// Gunzips a body that starts with the gzip magic bytes; any other body is
// returned as it is.
Result<std::string> MaybeGunzip(std::string_view body);

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

// A file's bytes as a deployment carries them: Base64 of the gzip of the
// Base64 text of the bytes.
std::string PackSource(std::string_view bytes);

std::string Sha256Hex(std::string_view data);

// 64-bit FNV-1a in lower-case hex without leading zeros.
std::string Fnv1aHex(std::string_view data);

// The heartbeat's deployment digest over (group id, deployment SHA) pairs;
// empty for no pairs.
std::string DeploymentSetSHA(std::vector<std::pair<int64_t, std::string>> groups);

struct ConfigRecord {
  int64_t id = 0;
  std::string name;
  std::string flag;
  std::string override_text;
  std::string set_from;
};
// The heartbeat's configuration digest over the pushed records.
std::string ConfigSetSHA(std::vector<ConfigRecord> records);

struct CertMaterial {
  std::string cert_pem;
  std::string key_pem;
  std::string not_before;  // RFC 3339
  std::string not_after;   // RFC 3339
  std::string serial;
};
// A self-signed certificate (EC P-256) for fqdn, valid from an hour ago for
// 30 days.
Result<CertMaterial> SelfSignedCert(const std::string& fqdn);

}  // namespace quorel::corehub
