#include "ds/cert.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <span>

#include "core/format.h"
#include "core/path.h"
#include "core/textform.h"
#include "ds/codec.h"
#include "file/file.h"
#include "helpers/validate.h"

namespace quorel::ds {

// The input of the certificate digest: the two texts as JSON.
struct CertDigestInput {
  std::string CPath;
  std::string PKPath;
};
QUOREL_DS_RECORD(CertDigestInput);

QUOREL_DS_TABLE(CertDigestInput) {
  static const RecordDesc d("CertDigestInput", {
      Field<&CertDigestInput::CPath>("CPath", "cpath"),
      Field<&CertDigestInput::PKPath>("PKPath", "pkpath"),
  });
  return d;
}

namespace {

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return text::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// ---- texts ----------------------------------------------------------------

std::string LocText(CertificateLocation l) { return ToText(l); }

// The certificate and key presence checks, for a location's text.
Error CheckPresence(std::string_view type, const std::string& cert, const std::string& key, bool separate) {
  if (cert.empty()) return Errorf("type: %s, must have accompanied certificate", type);
  if (separate && key.empty())
    return Errorf("type: %s and separatePrivateKey: %t, must have an accompanied private key", type, separate);
  if (!separate && !key.empty())
    return Errorf("type: %s and separatePrivateKey: %t, must not have an accompanied private key", type, separate);
  return {};
}

// The PEM checks of in-record material, from the certificate blocks to the
// expiry, and the server-name test of the leaf's names when check_names.
Error CheckMaterial(const std::string& cert, const std::string& key, bool separate, const Time& now,
                    bool check_names) {
  const std::vector<PemBlock> blocks = PemBlocks(cert);
  if (blocks.empty()) return Error::New("no PEM blocks in certificate");
  const std::vector<PemBlock> certs = SelectPemBlocks(blocks, "CERTIFICATE");
  if (certs.empty()) return Error::New("could not find any certificates block");
  std::vector<PemBlock> keys;
  if (separate) {
    const std::vector<PemBlock> key_blocks = PemBlocks(key);
    if (key_blocks.empty()) return Error::New("no PEM blocks in private key");
    keys = SelectPemBlocks(key_blocks, "PRIVATE KEY");
  } else {
    keys = SelectPemBlocks(blocks, "PRIVATE KEY");
  }
  if (keys.empty()) return Error::New("could not find any private key");
  if (keys.size() > 1) return Error::New("expecting exactly one private key");
  auto leaf = LeafCertificate(certs);
  if (!leaf) return leaf.error();
  auto pair = X509KeyPair(EncodePem(certs.front()), EncodePem(keys.front()));
  if (!pair) return pair.error();
  if (now.After(leaf->NotAfter)) return Errorf("certificate is invalid, expired: %s", leaf->NotAfter.String());
  if (check_names) {
    for (const std::string& name : leaf->DNSNames)
      if (!helpers::IsSafeSNI(name))
        return Errorf("certificate contains a subject alternative name that is not a usable hostname: %q", name);
  }
  return {};
}

// A disk record's path as the controller accepts it.
bool ValidDiskPath(const std::string& p) {
  return !p.empty() && p.front() == '/' && helpers::ValidFilePath(p) && path::Clean(p) == p;
}

Error ValidateDisk(const DiskDetails& d) {
  if (!ValidDiskPath(d.CertificatePath))
    return Errorf("path: %s is not a valid absolute path for certificate", d.CertificatePath);
  if (d.SeparatePrivateKey) {
    if (!ValidDiskPath(d.PrivateKeyPath))
      return Errorf("path: %s is not a valid absolute path for private key", d.PrivateKeyPath);
  } else if (!d.PrivateKeyPath.empty()) {
    return Error::New("private key path must not be set when private key is not expected");
  }
  return {};
}

// "wrong details type. Expected: %s, got: %T" with the details' record name.
Error WrongACMEShape(const CertificateDetails& details) {
  std::string_view name = "<nil>";
  if (std::holds_alternative<DatabaseDetails>(details)) name = "ds.DatabaseDetails";
  if (std::holds_alternative<DiskDetails>(details)) name = "ds.DiskDetails";
  FmtArg args[2] = {MakeFmtArg(std::string_view("ACME-DB")), MakeFmtArg(std::string_view())};
  args[1].type = name;
  return Error::New(VSprintf("wrong details type. Expected: %s, got: %T", std::span<const FmtArg>(args, 2)));
}

// The concatenated form: chain and key in one PEM text.
Result<TLSKeyPair> ConcatenatedPair(const std::string& pem) {
  const std::vector<PemBlock> blocks = PemBlocks(pem);
  if (SelectPemBlocks(blocks, "CERTIFICATE").empty())
    return Fail(Error::New("Could not find certificate block in PEM"));
  const std::vector<PemBlock> keys = SelectPemBlocks(blocks, "PRIVATE KEY");
  if (keys.empty()) return Fail(Error::New("Could not find private key block in PEM"));
  return X509KeyPair(pem, EncodePem(keys.front()));
}

Result<TLSKeyPair> PairOf(const std::string& cert, const std::string& key, bool separate) {
  if (separate) return X509KeyPair(cert, key);
  return ConcatenatedPair(cert);
}

// Time t plus two thirds of span, without overflow.
Time AddTwoThirds(const Time& t, Duration span) {
  const int64_t n = span.count();
  return t.Add(Duration(n / 3 * 2 + (n % 3) * 2 / 3));
}

template <class T>
Result<T> GetDetails(const CertificateTLS& c, CertificateLocation want, std::string_view not_set) {
  if (c.LocationType != want) return Fail(Errorf("wrong locationType: %s", LocText(c.LocationType)));
  const CertificateDetails& d = c.LocationDetails.Details;
  if (std::holds_alternative<std::monostate>(d)) return Fail(Error::New(std::string(not_set)));
  const T* v = std::get_if<T>(&d);
  if (!v) return Fail(Errorf("LocationDetails does not match LocationType: %s", LocText(c.LocationType)));
  return *v;
}

}  // namespace

// ---- details ----------------------------------------------------------------

Result<DatabaseDetails> GetDatabaseDetails(const CertificateTLS& c) {
  return GetDetails<DatabaseDetails>(c, CertificateLocation::Database, "database details not set");
}

Result<DiskDetails> GetDiskDetails(const CertificateTLS& c) {
  return GetDetails<DiskDetails>(c, CertificateLocation::Disk, "disk details not set");
}

Result<DatabaseACMEDetails> GetDatabaseACMEDetails(const CertificateTLS& c) {
  return GetDetails<DatabaseACMEDetails>(c, CertificateLocation::AcmeDB, "ACME details not set");
}

bool HasDetails(const CertificateTLS& c) { return !std::holds_alternative<std::monostate>(c.LocationDetails.Details); }

Result<std::string> ReadCertificateFile(std::string_view p) {
  // The path comes from the controller: anything but an absolute, clean path
  // could point somewhere other than it seems to.
  // A NUL byte would end the name early and open another file.
  if (!path::IsAbs(p) || path::Clean(p) != p || p.find('\0') != std::string_view::npos)
    return Fail(Errorf("refusing to read %q: not an absolute, clean path", p));
  // Non-blocking, so that opening a FIFO cannot hang; only regular files are
  // read (a device such as /dev/zero would never end).
  auto got = file::ReadFile(p, {.RegularOnly = true, .NonBlock = true});
  if (!got && got.error().Is(file::ErrNotRegular)) return Fail(Errorf("refusing to read %q: not a regular file", p));
  return got;
}

Result<DatabaseDetails> pemMaterial(const CertificateTLS& c) {
  DatabaseDetails m;
  switch (c.LocationType) {
    case CertificateLocation::Database: {
      auto d = GetDatabaseDetails(c);
      if (!d) return Fail(d.error());
      m = std::move(*d);
      break;
    }
    case CertificateLocation::Disk: {
      auto d = GetDiskDetails(c);
      if (!d) return Fail(d.error());
      auto cert = ReadCertificateFile(d->CertificatePath);
      if (!cert) return Fail(Errorf("reading certificate %s: %w", d->CertificatePath, cert.error()));
      m.Certificate = std::move(*cert);
      m.SeparatePrivateKey = d->SeparatePrivateKey;
      if (d->SeparatePrivateKey) {
        auto key = ReadCertificateFile(d->PrivateKeyPath);
        if (!key) return Fail(Errorf("reading private key %s: %w", d->PrivateKeyPath, key.error()));
        m.PrivateKey = std::move(*key);
      }
      break;
    }
    case CertificateLocation::AcmeDB: {
      auto d = GetDatabaseACMEDetails(c);
      if (!d) return Fail(d.error());
      m.Certificate = d->Certificate;
      m.PrivateKey = d->PrivateKey;
      m.SeparatePrivateKey = d->SeparatePrivateKey;
      break;
    }
    default: return Fail(Errorf("unknown certificate location type: %s", LocText(c.LocationType)));
  }
  if (m.Certificate.empty()) return Fail(Error::New("certificate is empty"));
  if (m.SeparatePrivateKey && m.PrivateKey.empty()) return Fail(Error::New("private key is empty"));
  return m;
}

// ---- controller operations --------------------------------------------------

Result<bool> IsDeployable(const CertificateTLS& c) {
  if (c.LocationType != CertificateLocation::AcmeDB) return true;
  auto d = GetDatabaseACMEDetails(c);
  if (!d) return Fail(d.error());
  return d->Valid;
}

int64_t RemainingDays(const CertificateTLS& c, const Time& now) {
  if (!c.NotAfter || c.NotAfter->IsZero()) return 0;
  const double hours = static_cast<double>(c.NotAfter->Sub(now).count()) / 3.6e12;
  return static_cast<int64_t>((hours < 0 ? -hours : hours) / 24);
}

bool SupportHostname(const CertificateTLS& c, std::string_view host) {
  if (!c.SAN) return false;
  for (const std::string& san : *c.SAN)
    if (helpers::ValidFQDNMatch(san, host)) return true;
  return false;
}

std::vector<std::string> SNINames(const CertificateTLS& c) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    std::string n = text::ToLowerASCII(text::TrimSpace(name));
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) return;
    out.push_back(std::move(n));
  };
  add(c.CommonName);
  if (c.SAN)
    for (const std::string& s : *c.SAN) add(s);
  return out;
}

Error Validate(const CertificateTLS& c, const Time& now) {
  const std::string type = LocText(c.LocationType);
  const CertificateDetails& details = c.LocationDetails.Details;
  const bool none = std::holds_alternative<std::monostate>(details);
  switch (c.LocationType) {
    case CertificateLocation::Database: {
      if (none) return Errorf("Type: %s, must have accompanied certificate details", type);
      const auto* d = std::get_if<DatabaseDetails>(&details);
      if (!d) return Errorf("details not of expected(%s) type", type);
      if (Error e = CheckPresence(type, d->Certificate, d->PrivateKey, d->SeparatePrivateKey)) return e;
      return CheckMaterial(d->Certificate, d->PrivateKey, d->SeparatePrivateKey, now, true);
    }
    case CertificateLocation::Disk: {
      if (none) return Errorf("Type: %s, must have accompanied certificate details", type);
      const auto* d = std::get_if<DiskDetails>(&details);
      if (!d) return Errorf("details not of expected(%s) type", type);
      return ValidateDisk(*d);
    }
    case CertificateLocation::AcmeDB: {
      if (none) return Errorf("Type: %s, must have accompanied certificate details", type);
      const auto* d = std::get_if<DatabaseACMEDetails>(&details);
      if (!d) return WrongACMEShape(details);
      if (!d->Valid) return {};
      if (Error e = CheckPresence(type, d->Certificate, d->PrivateKey, d->SeparatePrivateKey)) return e;
      if (d->AcmeID == 0) return Error::New("ACME ID must be set");
      if (!d->FQDNs || d->FQDNs->empty() || d->FQDNs->front().empty())
        return Error::New("at least one fqdn must be set");
      return CheckMaterial(d->Certificate, d->PrivateKey, d->SeparatePrivateKey, now, false);
    }
    default: return Errorf("unexpected locationType: %d", static_cast<int64_t>(c.LocationType));
  }
}

Error Populate(CertificateTLS& c) {
  auto serial = [](const X509Certificate& x) { return x.Serial ? *x.Serial : std::string("<nil>"); };
  switch (c.LocationType) {
    case CertificateLocation::Database: {
      auto d = GetDatabaseDetails(c);
      if (!d) return d.error();
      auto leaf = GetX509(d->Certificate);
      if (!leaf) return leaf.error();
      c.NotBefore = leaf->NotBefore;
      c.NotAfter = leaf->NotAfter;
      c.CommonName = leaf->CommonName;
      c.Serial = serial(*leaf);
      return {};
    }
    case CertificateLocation::AcmeDB: {
      auto d = GetDatabaseACMEDetails(c);
      if (!d) return d.error();
      if (!d->Valid) return {};
      const std::vector<PemBlock> blocks = PemBlocks(d->Certificate);
      if (blocks.empty()) return Error::New("no PEM blocks in certificate");
      const std::vector<PemBlock> certs = SelectPemBlocks(blocks, "CERTIFICATE");
      if (certs.empty()) return Error::New("could not find any public keys");
      auto leaf = LeafCertificate(certs);
      if (!leaf) return leaf.error();
      c.NotBefore = leaf->NotBefore;
      c.NotAfter = leaf->NotAfter;
      if (!d->RenewStart || d->RenewStart->IsZero()) {
        d->RenewStart = AddTwoThirds(leaf->NotBefore, leaf->NotAfter.Sub(leaf->NotBefore));
        c.LocationDetails.Details = std::move(*d);
      }
      if (c.CommonName.empty()) c.CommonName = leaf->CommonName;
      c.Serial = serial(*leaf);
      return {};
    }
    default: return {};
  }
}

Result<CertificateTLS> Materialize(const CertificateTLS& c) {
  auto m = pemMaterial(c);
  if (!m) return Fail(m.error());
  CertificateTLS out = c;
  out.LocationType = CertificateLocation::Database;
  out.LocationDetails.Details = std::move(*m);
  out.Extended.reset();
  return out;
}

Error ValidateMaterial(const CertificateTLS& c) {
  auto m = pemMaterial(c);
  return m ? Error() : m.error();
}

Result<LoadableCertificate> ToLoadableCertificate(const CertificateTLS& c) {
  std::string cert;
  std::string key;
  bool separate = false;
  switch (c.LocationType) {
    case CertificateLocation::Database: {
      auto d = GetDatabaseDetails(c);
      if (!d) return Fail(d.error());
      cert = d->Certificate;
      key = d->PrivateKey;
      separate = d->SeparatePrivateKey;
      break;
    }
    case CertificateLocation::AcmeDB: {
      auto d = GetDatabaseACMEDetails(c);
      if (!d) return Fail(d.error());
      cert = d->Certificate;
      key = d->PrivateKey;
      separate = d->SeparatePrivateKey;
      break;
    }
    case CertificateLocation::Disk: {
      auto d = GetDiskDetails(c);
      if (!d) return Fail(d.error());
      auto cf = ReadCertificateFile(d->CertificatePath);
      if (!cf) return Fail(cf.error());
      cert = std::move(*cf);
      separate = d->SeparatePrivateKey;
      if (separate) {
        auto kf = ReadCertificateFile(d->PrivateKeyPath);
        if (!kf) return Fail(kf.error());
        key = std::move(*kf);
      }
      break;
    }
    default: return Fail(Error::New("Could not parse certificate"));
  }
  auto pair = PairOf(cert, key, separate);
  if (!pair) return Fail(pair.error());
  return LoadableCertificate{std::move(*pair), CertificateDigest(cert, key)};
}

std::string CertificateDigest(std::string_view cert, std::string_view key) {
  CertDigestInput in{std::string(cert), std::string(key)};
  // two texts always encode
  return SHA256Hex(ToJSON(in).value_or(std::string()));
}

std::string HashCode(const CertificateTLS& c) {
  std::string s = std::to_string(c.ID);
  s += c.Name;
  s += c.MinVersion;
  s += c.MaxVersion;
  if (c.CipherSuites) {
    for (size_t i = 0; i < c.CipherSuites->size(); ++i) {
      if (i > 0) s += ",";
      s += (*c.CipherSuites)[i];
    }
  }
  s += LocText(c.LocationType);
  s += c.LoadAllSANs ? "true" : "false";
  switch (c.LocationType) {
    case CertificateLocation::Database: {
      const DatabaseDetails d = GetDatabaseDetails(c).value_or(DatabaseDetails{});
      s += d.Certificate;
      s += d.SeparatePrivateKey ? "true" : "false";
      break;
    }
    case CertificateLocation::Disk: {
      const DiskDetails d = GetDiskDetails(c).value_or(DiskDetails{});
      s += d.CertificatePath;
      s += d.PrivateKeyPath;
      s += d.SeparatePrivateKey ? "true" : "false";
      break;
    }
    case CertificateLocation::AcmeDB: {
      const DatabaseACMEDetails d = GetDatabaseACMEDetails(c).value_or(DatabaseACMEDetails{});
      s += d.Certificate;
      if (d.FQDNs)
        for (const std::string& f : *d.FQDNs) s += f;
      s += std::to_string(d.AcmeID);
      break;
    }
    default: break;
  }
  return SHA256Hex(s);
}

}  // namespace quorel::ds
