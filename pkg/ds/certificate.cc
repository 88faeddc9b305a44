/*
 * Maps the certificate record and its detail records to JSON through tables that pair each member
 * with its key. A certificate has its own reader, because the shape of its details is known only
 * once its location type has been read. That reader works in two passes: it decodes the ordinary
 * fields and sets the raw details text aside, then picks a record type and decodes the text into
 * it. Each table is a function-local static, built on first use and shared by later calls.
 */
#include "ds/certificate.h"

namespace quorel::ds {

QUOREL_DS_TABLE(DatabaseDetails) {
  static const RecordDesc d("DatabaseDetails", {
      Field<&DatabaseDetails::Certificate>("Certificate", "certificate"),
      Field<&DatabaseDetails::PrivateKey>("PrivateKey", "privateKey"),
      Field<&DatabaseDetails::SeparatePrivateKey>("SeparatePrivateKey", "separatePrivateKey"),
  });
  return d;
}

QUOREL_DS_TABLE(DiskDetails) {
  static const RecordDesc d("DiskDetails", {
      Field<&DiskDetails::CertificatePath>("CertificatePath", "certificatePath"),
      Field<&DiskDetails::PrivateKeyPath>("PrivateKeyPath", "privateKeyPath"),
      Field<&DiskDetails::SeparatePrivateKey>("SeparatePrivateKey", "separatePrivateKey"),
  });
  return d;
}

QUOREL_DS_TABLE(DatabaseACMEDetails) {
  using D = DatabaseACMEDetails;
  // The keys mix two styles, "renewStart" beside "renewed_at", and HTTP and DNS go under
  // "httpChallenge" and "dnsChallenge". Making them uniform would change the JSON form.
  static const RecordDesc d("DatabaseACMEDetails", {
      Field<&D::Certificate>("Certificate", "certificate"),
      Field<&D::PrivateKey>("PrivateKey", "privateKey"),
      Field<&D::SeparatePrivateKey>("SeparatePrivateKey", "separatePrivateKey"),
      Field<&D::FQDNs>("FQDNs", "fqdns"),
      Field<&D::AcmeID>("AcmeID", "acmeId"),
      Field<&D::RenewCheck>("RenewCheck", "renewCheck"),
      Field<&D::RenewStart>("RenewStart", "renewStart"),
      Field<&D::RetryCount>("RetryCount", "retryCount"),
      Field<&D::Valid>("Valid", "valid"),
      Field<&D::State>("State", "state"),
      Field<&D::Error>("Error", "error"),
      Field<&D::HTTP>("HTTP", "httpChallenge"),
      Field<&D::DNS>("DNS", "dnsChallenge"),
      Field<&D::RenewedAt>("RenewedAt", "renewed_at"),
      Field<&D::UpdatedAt>("UpdatedAt", "updated_at"),
      Field<&D::MaxRetries>("MaxRetries", "maxRetries"),
  });
  return d;
}

QUOREL_DS_TABLE(CertificateLocationDetails) {
  // ReadCertificate also finds the "details" key through this table, so a key changed here changes
  // there too.
  static const RecordDesc d("CertificateLocationDetails", {
      Field<&CertificateLocationDetails::Details>("Details", "details", kOmitEmpty),
  });
  return d;
}

namespace {

// Reads a detail record of type T from the JSON of "details" (absent or
// null: an empty record of that shape).
template <class T>
Error ReadDetails(const std::string_view* details, CertificateDetails& out, const ReadCtx& ctx) {
  T rec;
  if (details) {
    if (Error e = DecodeText(CodecFor<T>(), &rec, *details, ctx)) return e;
  }
  // Assigned only after a full decode, so a failure leaves the variant holding its earlier
  // alternative.
  out = std::move(rec);
  return {};
}

// The fields first; then "locationDetails", whose shape depends on the
// location type read with them.
Error ReadCertificate(void* p, JsonReader& r, const ReadCtx& ctx) {
  auto& out = *static_cast<CertificateTLS*>(p);
  // A separate object keeps the caller's record untouched when a field fails to decode.
  CertificateTLS fresh;
  std::vector<UnreadMember> unread;
  if (Error e = DecodeFields(RecordOf<CertificateTLS>::Desc(), &fresh, r, ctx, &unread)) return e;
  // Carries the old details across the assignment below, which would otherwise clear them when the
  // JSON has no "locationDetails".
  fresh.LocationDetails = std::move(out.LocationDetails);
  // From here on an error returns with the new fields already in place and the previous details
  // still beside them.
  out = std::move(fresh);

  if (unread.empty()) return {};  // locationDetails is the one field read here
  JsonReader lr(unread.back().raw);
  ReadCtx at{&ctx, "locationDetails", "CertificateTLS"};
  std::string_view details;
  bool have = false;
  const JsonReader::Token t = lr.Peek();
  // A null value passes both branches with have still false, so type 2 with "locationDetails":
  // null ends as an empty DiskDetails, whereas a missing key has already returned with the old
  // details kept. Any other kind is an error, whatever the location type.
  if (t == JsonReader::Token::Object) {
    const RecordDesc& dd = RecordOf<CertificateLocationDetails>::Desc();
    if (!lr.BeginObject()) return lr.error();
    std::string_view key;
    for (int more; (more = lr.NextMember(key)) != 0;) {
      if (more < 0) return lr.error();
      const bool is_details = dd.Find(key) != nullptr;
      // Only the raw text is captured here; decoding waits until the loop ends, so of two
      // "details" members just the later one is decoded.
      if (!lr.Skip(is_details ? &details : nullptr)) return lr.error();
      have = have || is_details;  // the last one wins
    }
  } else if (t != JsonReader::Token::Null) {
    return KindError(lr, "CertificateLocationDetails", at);
  }
  switch (out.LocationType) {
    case CertificateLocation::Database:
      return ReadDetails<DatabaseDetails>(have ? &details : nullptr, out.LocationDetails.Details, at);
    case CertificateLocation::Disk:
      return ReadDetails<DiskDetails>(have ? &details : nullptr, out.LocationDetails.Details, at);
    case CertificateLocation::AcmeDB:
      return ReadDetails<DatabaseACMEDetails>(have ? &details : nullptr, out.LocationDetails.Details, at);
    default:
      return {};
  }
}

}  // namespace

QUOREL_DS_TABLE(CertificateTLS) {
  using C = CertificateTLS;
  // kNoRead on LocationDetails makes DecodeFields hand that member back as raw text, which
  // ReadCertificate relies on; without it the details would be decoded with no regard to
  // LocationType.
  static const RecordDesc d(
      "CertificateTLS",
      {
          Field<&C::ID>("ID", "id"),
          Field<&C::Name>("Name", "name"),
          Field<&C::Serial>("Serial", "serial"),
          Field<&C::CommonName>("CommonName", "commonName"),
          Field<&C::SAN>("SAN", "san"),
          Field<&C::CipherSuites>("CipherSuites", "cipherSuites"),
          Field<&C::MinVersion>("MinVersion", "minVersion"),
          Field<&C::MaxVersion>("MaxVersion", "maxVersion"),
          Field<&C::SHA>("SHA", "sha", kOmitEmpty),
          Field<&C::LoadAllSANs>("LoadAllSANs", "loadAllSans"),
          Field<&C::NotBefore>("NotBefore", "notBefore"),
          Field<&C::NotAfter>("NotAfter", "notAfter"),
          Field<&C::UpstreamValidations>("UpstreamValidations", "upstreamValidations"),
          Field<&C::LocationType>("LocationType", "locationType"),
          Field<&C::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
          Field<&C::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
          Field<&C::LocationDetails>("LocationDetails", "locationDetails", kNoRead),
          Field<&C::Extended>("Extended", "extended", kOmitEmpty),
      },
      &ReadCertificate);
  return d;
}

}  // namespace quorel::ds
