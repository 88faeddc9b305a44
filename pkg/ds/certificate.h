// The TLS certificate record as the controller manages it: its fields, JSON
// form and canonical bytes. The material lives in one of three places, told
// by LocationType, and LocationDetails holds the matching detail record.
//
// Reading a CertificateTLS replaces every field (keys absent from the JSON
// give zero values) and decodes "locationDetails" by LocationType: 1 into
// DatabaseDetails, 2 into DiskDetails, 3 into DatabaseACMEDetails (a null or
// absent "details" gives an empty record of that shape); for other types,
// and when "locationDetails" is absent, the details stay as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ds/codec.h"
#include "ds/values.h"

namespace quorel::ds {

struct DatabaseDetails {
  std::string Certificate;
  std::string PrivateKey;
  bool SeparatePrivateKey = false;
};
QUOREL_DS_RECORD(DatabaseDetails);

struct DiskDetails {
  std::string CertificatePath;
  std::string PrivateKeyPath;
  bool SeparatePrivateKey = false;
};
QUOREL_DS_RECORD(DiskDetails);

struct DatabaseACMEDetails {
  std::string Certificate;
  std::string PrivateKey;
  bool SeparatePrivateKey = false;
  List<std::string> FQDNs;
  int64_t AcmeID = 0;
  std::optional<Time> RenewCheck;
  std::optional<Time> RenewStart;
  int64_t RetryCount = 0;
  bool Valid = false;
  AcmeState State{};
  std::string Error;
  bool HTTP = false;
  bool DNS = false;
  std::optional<Time> RenewedAt;
  std::optional<Time> UpdatedAt;
  int64_t MaxRetries = 0;
};
QUOREL_DS_RECORD(DatabaseACMEDetails);

// Nothing, or exactly one of the three detail records.
using CertificateDetails = std::variant<std::monostate, DatabaseDetails, DiskDetails, DatabaseACMEDetails>;

struct CertificateLocationDetails {
  CertificateDetails Details;
};
QUOREL_DS_RECORD(CertificateLocationDetails);

struct CertificateTLS {
  int64_t ID = 0;
  std::string Name;
  std::string Serial;
  std::string CommonName;
  List<std::string> SAN;
  List<std::string> CipherSuites;
  std::string MinVersion;
  std::string MaxVersion;
  std::string SHA;
  bool LoadAllSANs = false;
  std::optional<Time> NotBefore;
  std::optional<Time> NotAfter;
  List<std::string> UpstreamValidations;
  CertificateLocation LocationType{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  CertificateLocationDetails LocationDetails;
  // Controller data; absent in everything the agent sends or stores. Kept as
  // the JSON it arrived in.
  std::optional<RawJSON> Extended;
};
QUOREL_DS_RECORD(CertificateTLS);

}  // namespace quorel::ds
