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

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return text::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// ---- PEM decoding ---------------------------------------------------------

constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

// The first line of data without its line end and trailing blanks and tabs,
// and the rest after the line feed.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t j = 0;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(j)};
}

// The next well-formed block of data and the text after it. A block that
// turns out malformed is skipped and the search goes on after its BEGIN
// line.
std::optional<PemBlock> DecodeNext(std::string_view data, std::string_view& rest_out) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else {
      const size_t k = rest.find(kPemStart);
      if (k == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(k + kPemStart.size());
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kPemEndOfLine)) continue;
    type_line.remove_suffix(kPemEndOfLine.size());

    PemBlock block;
    block.Type = std::string(type_line);
    for (;;) {
      // a block cut short before its END line ends the search
      if (rest.empty()) return std::nullopt;
      auto [line, next] = GetLine(rest);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.Headers[std::string(text::TrimSpace(line.substr(0, colon)))] =
          std::string(text::TrimSpace(line.substr(colon + 1)));
      rest = next;
    }

    size_t end_index = 0;
    size_t end_trailer_index = 0;
    if (block.Headers.empty() && rest.starts_with(kPemEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kPemEnd.size() - 1;
    } else {
      end_index = rest.find(kPemEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kPemEnd.size();
    }
    std::string_view end_trailer = rest.substr(end_trailer_index);
    const size_t trailer_len = type_line.size() + kPemEndOfLine.size();
    if (end_trailer.size() < trailer_len) continue;
    const std::string_view rest_of_end_line = end_trailer.substr(trailer_len);
    end_trailer = end_trailer.substr(0, trailer_len);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kPemEndOfLine)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    std::string b64;
    for (char c : rest.substr(0, end_index))
      if (c != ' ' && c != '\t') b64.push_back(c);
    auto bytes = text::Base64Decode(b64);
    if (!bytes) continue;
    block.Bytes = std::move(*bytes);
    rest_out = GetLine(rest.substr(end_index + kPemEnd.size() - 1)).second;
    return block;
  }
}

// ---- X.509 ----------------------------------------------------------------

Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  return Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
}

std::string UTF8Of(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

Error MalformedCert() {
  ERR_clear_error();
  return Error::New("x509: malformed certificate");
}

Result<X509Ptr> ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Fail(MalformedCert());
  if (p != end) return Fail(Error::New("x509: trailing data"));
  return x;
}

X509Certificate Describe(X509* x, std::string_view der) {
  X509Certificate c;
  c.Raw = std::string(der);
  if (const X509_NAME* subject = X509_get_subject_name(x)) {
    // the last common name attribute wins
    for (int i = -1;;) {
      i = X509_NAME_get_index_by_NID(subject, NID_commonName, i);
      if (i < 0) break;
      c.CommonName = UTF8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    }
  }
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x)) {
    std::unique_ptr<BIGNUM, BNFree> bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (bn) {
      char* dec = BN_bn2dec(bn.get());
      if (dec) {
        c.Serial = std::string(dec);
        OPENSSL_free(dec);
      }
    }
  }
  c.NotBefore = FromASN1(X509_get0_notBefore(x));
  c.NotAfter = FromASN1(X509_get0_notAfter(x));
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
      if (n->type != GEN_DNS) continue;
      const ASN1_STRING* s = n->d.dNSName;
      c.DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  ERR_clear_error();
  return c;
}

// A private key from DER: PKCS #1 (RSA), PKCS #8 or SEC 1 (EC).
Result<PkeyPtr> ParsePrivateKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr k(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!k) return Fail(Error::New("tls: failed to parse private key"));
  return k;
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

// ---- PEM ------------------------------------------------------------------

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  std::string_view rest = text;
  for (;;) {
    std::string_view next;
    auto b = DecodeNext(rest, next);
    if (!b) break;
    out.push_back(std::move(*b));
    rest = next;
  }
  return out;
}

std::vector<PemBlock> SelectPemBlocks(const std::vector<PemBlock>& blocks, std::string_view type) {
  std::vector<PemBlock> out;
  for (const PemBlock& b : blocks)
    if (b.Type.find(type) != std::string::npos) out.push_back(b);
  return out;
}

std::string EncodePem(const PemBlock& block) {
  std::string out = "-----BEGIN " + block.Type + "-----\n";
  if (!block.Headers.empty()) {
    auto proc = block.Headers.find("Proc-Type");
    if (proc != block.Headers.end()) out += proc->first + ": " + proc->second + "\n";
    for (const auto& [k, v] : block.Headers)
      if (k != "Proc-Type") out += k + ": " + v + "\n";
    out += "\n";
  }
  const std::string b64 = text::Base64Encode(block.Bytes);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += "\n";
  }
  out += "-----END " + block.Type + "-----\n";
  return out;
}

// ---- X.509 ----------------------------------------------------------------

Result<X509Certificate> ParseX509(std::string_view der) {
  auto x = ParseDER(der);
  if (!x) return Fail(x.error());
  return Describe(x->get(), der);
}

Result<X509Certificate> GetX509(std::string_view pem) {
  const std::vector<PemBlock> blocks = PemBlocks(pem);
  if (blocks.empty()) return Fail(Error::New("no PEM blocks in certificate"));
  const std::vector<PemBlock> certs = SelectPemBlocks(blocks, "CERTIFICATE");
  if (certs.empty()) return Fail(Error::New("could not find any public keys"));
  return LeafCertificate(certs);
}

Result<X509Certificate> LeafCertificate(const std::vector<PemBlock>& certs) {
  if (certs.empty()) return Fail(Error::New("no PEM blocks provided"));
  return ParseX509(certs.front().Bytes);
}

Result<TLSKeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  TLSKeyPair pair;
  std::vector<std::string> skipped;
  for (PemBlock& b : PemBlocks(cert_pem)) {
    if (b.Type == "CERTIFICATE") {
      pair.Chain.push_back(std::move(b.Bytes));
    } else {
      skipped.push_back(b.Type);
    }
  }
  if (pair.Chain.empty()) {
    if (skipped.empty()) return Fail(Error::New("tls: failed to find any PEM data in certificate input"));
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY"))
      return Fail(Error::New(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
          "may have been switched"));
    return Fail(Errorf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: %v",
        skipped));
  }

  skipped.clear();
  std::optional<PemBlock> key_block;
  for (PemBlock& b : PemBlocks(key_pem)) {
    if (b.Type == "PRIVATE KEY" || b.Type.ends_with(" PRIVATE KEY")) {
      key_block = std::move(b);
      break;
    }
    skipped.push_back(b.Type);
  }
  if (!key_block) {
    if (skipped.empty()) return Fail(Error::New("tls: failed to find any PEM data in key input"));
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
      return Fail(Error::New("tls: found a certificate rather than a key in the PEM for the private key"));
    return Fail(Errorf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks "
        "of the following types: %v",
        skipped));
  }

  auto leaf = ParseDER(pair.Chain.front());
  if (!leaf) return Fail(leaf.error());
  auto key = ParsePrivateKey(key_block->Bytes);
  if (!key) return Fail(key.error());

  EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
  const int pub_type = pub ? EVP_PKEY_get_base_id(pub) : NID_undef;
  if (pub_type != EVP_PKEY_RSA && pub_type != EVP_PKEY_EC && pub_type != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return Fail(Error::New("tls: unknown public key algorithm"));
  }
  if (EVP_PKEY_get_base_id(key->get()) != pub_type) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key type does not match public key type"));
  }
  const int eq = EVP_PKEY_eq(pub, key->get());
  ERR_clear_error();
  if (eq != 1) return Fail(Error::New("tls: private key does not match public key"));

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key->get()));
  if (p8) {
    unsigned char* der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (n > 0) {
      pair.PrivateKey.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    }
  }
  ERR_clear_error();
  if (pair.PrivateKey.empty()) return Fail(Error::New("tls: failed to parse private key"));
  pair.Leaf = Describe(leaf->get(), pair.Chain.front());
  return pair;
}

// ---- cipher suites ----------------------------------------------------------

namespace {

// The secure suites by code point, in the order the TLS facility lists them.
constexpr uint16_t kSecureSuites[] = {
    0x1301, 0x1302, 0x1303,                  // TLS 1.3
    0xc009, 0xc00a, 0xc013, 0xc014,          // ECDHE with AES-CBC
    0xc02b, 0xc02c, 0xc02f, 0xc030,          // ECDHE with AES-GCM
    0xcca8, 0xcca9,                          // ECDHE with ChaCha20-Poly1305
};

// A handle for looking suites up in the library's table; made once and kept
// for the life of the process.
const SSL* CipherLookup() {
  static SSL* ssl = [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL* s = ctx ? SSL_new(ctx) : nullptr;
    ERR_clear_error();
    return s;
  }();
  return ssl;
}

uint16_t VersionCode(std::string_view v) {
  if (v == "TLSv1.3") return kVersionTLS13;
  if (v == "TLSv1.2") return kVersionTLS12;
  if (v == "TLSv1.1") return kVersionTLS11;
  return kVersionTLS10;  // "TLSv1.0", "SSLv3"
}

uint16_t VersionOf(std::string_view text) {
  if (text == "TLSv1.1") return kVersionTLS11;
  if (text == "TLSv1.2") return kVersionTLS12;
  return kVersionTLS13;
}

}  // namespace

std::vector<CipherSuite> SecureCipherSuites() {
  std::vector<CipherSuite> out;
  const SSL* ssl = CipherLookup();
  if (!ssl) return out;
  for (uint16_t id : kSecureSuites) {
    const unsigned char code[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)};
    const SSL_CIPHER* c = SSL_CIPHER_find(const_cast<SSL*>(ssl), code);
    if (!c) continue;
    const char* name = SSL_CIPHER_standard_name(c);
    if (!name) continue;
    CipherSuite s;
    s.Name = name;
    s.ID = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c));
    const uint16_t min = VersionCode(SSL_CIPHER_get_version(c));
    if (min == kVersionTLS13) {
      s.SupportedVersions = {kVersionTLS13};
    } else {
      // suites of the earlier protocols end with TLS 1.2
      for (uint16_t v = min; v <= kVersionTLS12; ++v) s.SupportedVersions.push_back(v);
    }
    out.push_back(std::move(s));
  }
  ERR_clear_error();
  return out;
}

CipherSuitesByVersion GetCipherSuitesVersions() {
  CipherSuitesByVersion out;
  for (const CipherSuite& s : SecureCipherSuites()) {
    for (uint16_t v : s.SupportedVersions) {
      if (v == kVersionTLS11) out.TLS11.push_back(s.Name);
      if (v == kVersionTLS12) out.TLS12.push_back(s.Name);
      if (v == kVersionTLS13) out.TLS13.push_back(s.Name);
    }
  }
  return out;
}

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

std::vector<uint16_t> GetCipherSuitesAsUint16(const CertificateTLS& c) {
  std::vector<uint16_t> out;
  if (!c.CipherSuites) return out;
  const std::vector<CipherSuite> secure = SecureCipherSuites();
  for (const std::string& name : *c.CipherSuites) {
    for (const CipherSuite& s : secure) {
      if (s.Name == name) {
        out.push_back(s.ID);
        break;
      }
    }
  }
  return out;
}

uint16_t GetMinVersionAsUint16(const CertificateTLS& c) { return VersionOf(c.MinVersion); }
uint16_t GetMaxVersionAsUint16(const CertificateTLS& c) { return VersionOf(c.MaxVersion); }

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
