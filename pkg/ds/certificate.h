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
#include <memory>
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

struct ExtendedInformation;  // ds/nodes.h

// The controller's extended data of a certificate: absent, or one
// ExtendedInformation that belongs to this value (a copy copies it).
class ExtendedRef {
 public:
  ExtendedRef();
  ExtendedRef(const ExtendedInformation& v);
  ExtendedRef(const ExtendedRef& o);
  ExtendedRef(ExtendedRef&& o) noexcept;
  ExtendedRef& operator=(const ExtendedRef& o);
  ExtendedRef& operator=(ExtendedRef&& o) noexcept;
  ~ExtendedRef();

  explicit operator bool() const { return p_ != nullptr; }
  ExtendedInformation* get() const { return p_.get(); }
  ExtendedInformation& operator*() const { return *p_; }
  ExtendedInformation* operator->() const { return p_.get(); }
  // The value, made empty first when absent.
  ExtendedInformation& emplace();
  void reset();

 private:
  std::unique_ptr<ExtendedInformation> p_;
};

// Written and read as the record (null when absent); in the canonical bytes
// the record's, nothing when absent.
template <>
struct CustomCodec<ExtendedRef> {
  static std::string_view Name() { return "ExtendedInformation"; }
  static Error Write(const ExtendedRef& r, JsonWriter& w);
  static Error Read(ExtendedRef& out, JsonReader& r, const ReadCtx& ctx);
  static void Bytes(const ExtendedRef& r, std::string& out);
  static bool Empty(const ExtendedRef& r) { return !r; }
};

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
  // Controller data; absent in everything the agent sends or stores.
  ExtendedRef Extended;
};
QUOREL_DS_RECORD(CertificateTLS);

}  // namespace quorel::ds
