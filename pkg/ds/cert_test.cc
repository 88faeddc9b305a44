#include "ds/cert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ds/codec.h"

namespace quorel::ds {
namespace {

// ---- test material made with the OpenSSL API --------------------------------

struct Key {
  std::shared_ptr<EVP_PKEY> k;
  std::string pem;  // PKCS #8
};

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

Key MakeKey(bool rsa = false) {
  EVP_PKEY* k = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  Key out{std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free), {}};
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  out.pem = BioText(b);
  return out;
}

struct CertSpec {
  std::string cn = "shop.test";
  std::vector<std::string> sans = {"shop.test", "*.shop.test"};
  long not_before = -3600;  // seconds from now
  long not_after = 30L * 86400;
  const char* not_after_text = nullptr;  // fixed end ("20240301100000Z")
  long serial = 4242;
  bool ca = false;
};

struct Cert {
  std::shared_ptr<X509> x;
  std::string pem;
};

Cert MakeCert(const Key& key, const CertSpec& s, const Cert* issuer = nullptr, const Key* issuer_key = nullptr) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial);
  X509_gmtime_adj(X509_getm_notBefore(x), s.not_before);
  if (s.not_after_text) {
    ASN1_TIME_set_string(X509_getm_notAfter(x), s.not_after_text);
  } else {
    X509_gmtime_adj(X509_getm_notAfter(x), s.not_after);
  }
  X509_set_pubkey(x, key.k.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x.get()) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->x.get() : x, x, nullptr, nullptr, 0);
  if (!s.sans.empty()) {
    std::string list;
    for (const auto& n : s.sans) list += (list.empty() ? "DNS:" : ",DNS:") + n;
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, list.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  if (s.ca) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, issuer_key ? issuer_key->k.get() : key.k.get(), EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return Cert{std::shared_ptr<X509>(x, X509_free), BioText(b)};
}

// The material every test uses, made once.
struct Material {
  Key key = MakeKey();
  Key other_key = MakeKey();
  Key rsa_key = MakeKey(true);
  Cert leaf = MakeCert(key, CertSpec{});
  Cert expired;
  Cert bad_san;
  Key ca_key = MakeKey();
  Cert ca;
  Cert chained;
  Material() {
    CertSpec e;
    e.not_before = -90L * 86400;
    e.not_after_text = "20240301100000Z";
    expired = MakeCert(key, e);
    CertSpec b;
    b.sans = {"shop.test", "-bad-.shop.test"};
    bad_san = MakeCert(key, b);
    CertSpec c;
    c.cn = "Test CA";
    c.sans = {};
    c.ca = true;
    ca = MakeCert(ca_key, c);
    chained = MakeCert(key, CertSpec{}, &ca, &ca_key);
  }
};

const Material& M() {
  static const Material* m = new Material();
  return *m;
}

std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) pem.replace(at, from.size(), to);
  return pem;
}

CertificateTLS DBCert(std::string cert, std::string key, bool separate) {
  CertificateTLS c;
  c.ID = 7;
  c.Name = "shop";
  c.LocationType = CertificateLocation::Database;
  c.LocationDetails.Details = DatabaseDetails{std::move(cert), std::move(key), separate};
  return c;
}

CertificateTLS DiskCert(std::string cert_path, std::string key_path, bool separate) {
  CertificateTLS c;
  c.ID = 8;
  c.Name = "disk";
  c.LocationType = CertificateLocation::Disk;
  c.LocationDetails.Details = DiskDetails{std::move(cert_path), std::move(key_path), separate};
  return c;
}

CertificateTLS ACMECert(bool valid) {
  CertificateTLS c;
  c.ID = 9;
  c.LocationType = CertificateLocation::AcmeDB;
  DatabaseACMEDetails d;
  d.Certificate = M().leaf.pem;
  d.PrivateKey = M().key.pem;
  d.SeparatePrivateKey = true;
  d.AcmeID = 3;
  d.FQDNs = std::vector<std::string>{"shop.test"};
  d.Valid = valid;
  c.LocationDetails.Details = d;
  return c;
}

std::string ErrText(const Error& e) { return e ? e.Text() : std::string("<ok>"); }
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().Text();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/cert_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  const std::string& Path() const { return dir_; }

 private:
  std::string dir_;
};

// ---- PEM ----------------------------------------------------------------------

constexpr char kA[] = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";

TEST(PemBlocks, WellFormedBlocksInOrderMalformedSkipped) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"junk around and between", "junk\n" + std::string(kA) + "text\n-----BEGIN EC PRIVATE KEY-----\nAw==\n-----END EC PRIVATE KEY-----\ntrailer",
       {"CERTIFICATE", "EC PRIVATE KEY"}},
      {"bad base64 skipped", "-----BEGIN X-----\n!!!!\n-----END X-----\n" + std::string(kA), {"CERTIFICATE"}},
      {"mismatched END type skipped", "-----BEGIN X-----\nAAEC\n-----END Y-----\n" + std::string(kA), {"CERTIFICATE"}},
      {"junk after END line skipped", "-----BEGIN X-----\nAAEC\n-----END X----- junk\n" + std::string(kA),
       {"CERTIFICATE"}},
      {"BEGIN line without dashes skipped", "-----BEGIN X\nAAEC\n-----END X-----\n" + std::string(kA),
       {"CERTIFICATE"}},
      {"CRLF line ends", "-----BEGIN CERTIFICATE-----\r\nAAEC\r\n-----END CERTIFICATE-----\r\n", {"CERTIFICATE"}},
      {"blanks inside the Base64", "-----BEGIN Z-----\nAA EC\t\n-----END Z-----", {"Z"}},
      {"empty block", "-----BEGIN E-----\n-----END E-----\n", {"E"}},
      {"cut short", "-----BEGIN CERTIFICATE-----\nAAEC\n", {}},
      {"no blocks", "just text", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const PemBlock& b : PemBlocks(c.text)) got.push_back(b.Type);
    EXPECT_EQ(got, c.types) << c.name;
  }
  auto blocks = PemBlocks(kA);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Bytes, std::string("\x00\x01\x02", 3));
}

TEST(PemBlocks, HeadersAndEncodingRoundTrip) {
  const std::string text =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAEC\n"
      "-----END RSA PRIVATE KEY-----\n";
  auto blocks = PemBlocks(text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(EncodePem(blocks[0]), text);

  PemBlock big{"CERTIFICATE", {}, std::string(100, 'x')};
  const std::string pem = EncodePem(big);
  EXPECT_EQ(pem.find('\n', 28) - 28, 64u);  // Base64 lines of 64 after the BEGIN line
  auto back = PemBlocks(pem);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Bytes, big.Bytes);
}

TEST(PemBlocks, SelectionBySubstring) {
  std::vector<PemBlock> blocks;
  for (const char* t : {"CERTIFICATE", "TRUSTED CERTIFICATE", "X509 CERTIFICATE", "EC PRIVATE KEY",
                        "ENCRYPTED PRIVATE KEY", "PRIVATE KEY", "PUBLIC KEY"})
    blocks.push_back(PemBlock{t, {}, {}});
  auto types = [](const std::vector<PemBlock>& bs) {
    std::vector<std::string> out;
    for (const auto& b : bs) out.push_back(b.Type);
    return out;
  };
  EXPECT_EQ(types(SelectPemBlocks(blocks, "CERTIFICATE")),
            (std::vector<std::string>{"CERTIFICATE", "TRUSTED CERTIFICATE", "X509 CERTIFICATE"}));
  EXPECT_EQ(types(SelectPemBlocks(blocks, "PRIVATE KEY")),
            (std::vector<std::string>{"EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "PRIVATE KEY"}));
}

// ---- X.509 and key pairs --------------------------------------------------------

TEST(GetX509, LeafDetailsAndErrors) {
  auto x = GetX509(M().key.pem + M().leaf.pem + M().ca.pem);
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(x->CommonName, "shop.test");
  EXPECT_EQ(x->Serial, "4242");
  EXPECT_EQ(x->DNSNames, (std::vector<std::string>{"shop.test", "*.shop.test"}));
  EXPECT_TRUE(x->NotAfter.After(Time::Now()));

  auto trusted = GetX509(Relabel(M().leaf.pem, "CERTIFICATE", "TRUSTED CERTIFICATE"));
  EXPECT_TRUE(trusted) << ErrText(trusted);
  auto expired = GetX509(M().expired.pem);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->NotAfter.String(), "2024-03-01 10:00:00 +0000 UTC");

  EXPECT_EQ(ErrText(GetX509("no pem here")), "no PEM blocks in certificate");
  EXPECT_EQ(ErrText(GetX509(M().key.pem)), "could not find any public keys");
  EXPECT_EQ(ErrText(GetX509(kA)), "x509: malformed certificate");
  EXPECT_EQ(ErrText(LeafCertificate({})), "no PEM blocks provided");
}

TEST(X509KeyPair, MatchesKeyToLeaf) {
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::string err;
  };
  const Material& m = M();
  const std::vector<Case> cases = {
      {"valid pair", m.leaf.pem, m.key.pem, "<ok>"},
      {"mismatched key", m.leaf.pem, m.other_key.pem, "tls: private key does not match public key"},
      {"other key type", m.leaf.pem, m.rsa_key.pem, "tls: private key type does not match public key type"},
      {"inputs switched", m.key.pem, m.leaf.pem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {"no certificate data", "nothing", m.key.pem, "tls: failed to find any PEM data in certificate input"},
      {"only other certificate labels", Relabel(m.leaf.pem, "CERTIFICATE", "TRUSTED CERTIFICATE"), m.key.pem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
       "following types: [TRUSTED CERTIFICATE]"},
      {"no key data", m.leaf.pem, "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", m.leaf.pem, m.leaf.pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"unparsable key", m.leaf.pem, "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrText(X509KeyPair(c.cert, c.key)), c.err) << c.name;

  auto chain = X509KeyPair(m.chained.pem + m.ca.pem, m.key.pem);
  ASSERT_TRUE(chain) << ErrText(chain);
  EXPECT_EQ(chain->Chain.size(), 2u);
  EXPECT_EQ(chain->Leaf.CommonName, "shop.test");
  EXPECT_FALSE(chain->PrivateKey.empty());
}

// ---- cipher suites ------------------------------------------------------------

TEST(CipherSuites, SecureSuitesByVersion) {
  const CipherSuitesByVersion v = GetCipherSuitesVersions();
  const std::vector<std::string> cbc = {
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"};
  std::vector<std::string> tls12 = cbc;
  for (const char* n : {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                        "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                        "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"})
    tls12.push_back(n);
  EXPECT_EQ(v.TLS11, cbc);
  EXPECT_EQ(v.TLS12, tls12);
  EXPECT_EQ(v.TLS13, (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                               "TLS_CHACHA20_POLY1305_SHA256"}));
  EXPECT_EQ(SecureCipherSuites().size(), 13u);

  CertificateTLS c;
  c.CipherSuites = std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "NOT_A_SUITE",
                                            "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"};
  EXPECT_EQ(GetCipherSuitesAsUint16(c), (std::vector<uint16_t>{0x1302, 0xcca8, 0xc013}));
  EXPECT_TRUE(GetCipherSuitesAsUint16(CertificateTLS{}).empty());

  for (auto [text, want] : std::vector<std::pair<std::string, uint16_t>>{
           {"TLSv1.1", 0x0302}, {"TLSv1.2", 0x0303}, {"TLSv1.3", 0x0304}, {"", 0x0304}, {"TLSv1.0", 0x0304}}) {
    c.MinVersion = text;
    c.MaxVersion = text;
    EXPECT_EQ(GetMinVersionAsUint16(c), want) << text;
    EXPECT_EQ(GetMaxVersionAsUint16(c), want) << text;
  }
}

// ---- decoding by location type and the getters ------------------------------------

TEST(CertificateDecode, DetailsFollowLocationType) {
  {
    auto c = Decode<CertificateTLS>(R"({"id":1,"locationType":2,"locationDetails":{"details":null}})");
    ASSERT_TRUE(c) << c.error().Text();
    auto d = GetDiskDetails(*c);
    ASSERT_TRUE(d) << ErrText(d);
    EXPECT_EQ(d->CertificatePath, "");
    EXPECT_EQ(ErrText(pemMaterial(*c)), "reading certificate : refusing to read \"\": not an absolute, clean path");
  }
  {
    auto c = Decode<CertificateTLS>(
        R"({"LOCATIONTYPE":1,"LocationDetails":{"Details":{"Certificate":"pem","SEPARATEPRIVATEKEY":true}}})");
    ASSERT_TRUE(c) << c.error().Text();
    auto d = GetDatabaseDetails(*c);
    ASSERT_TRUE(d) << ErrText(d);
    EXPECT_EQ(d->Certificate, "pem");
    EXPECT_TRUE(d->SeparatePrivateKey);
  }
  {
    auto c = Decode<CertificateTLS>(R"({"locationType":4,"locationDetails":{"details":{"certificate":"x"}}})");
    ASSERT_TRUE(c);
    EXPECT_FALSE(HasDetails(*c));
    EXPECT_EQ(ErrText(pemMaterial(*c)), "unknown certificate location type: Unknown");
  }
  {
    auto c = Decode<CertificateTLS>(R"({"locationType":3,"locationDetails":null})");
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::holds_alternative<DatabaseACMEDetails>(c->LocationDetails.Details));
  }
  for (const char* bad : {R"({"locationType":1,"locationDetails":5})",
                          R"({"locationType":1,"locationDetails":{"details":"text"}})",
                          R"({"locationType":2,"locationDetails":{"details":{"certificatePath":7}}})",
                          R"({"locationType":"1"})"})
    EXPECT_FALSE(Decode<CertificateTLS>(bad)) << bad;
}

TEST(CertificateGetters, LocationAndShapeErrors) {
  CertificateTLS none;
  none.LocationType = CertificateLocation::Database;
  CertificateTLS disk = DiskCert("/a", "", false);
  CertificateTLS shape = disk;
  shape.LocationDetails.Details = DatabaseDetails{};
  CertificateTLS acme_none;
  acme_none.LocationType = CertificateLocation::AcmeDB;

  EXPECT_EQ(ErrText(GetDatabaseDetails(none)), "database details not set");
  EXPECT_EQ(ErrText(GetDatabaseDetails(disk)), "wrong locationType: Disk");
  EXPECT_EQ(ErrText(GetDiskDetails(shape)), "LocationDetails does not match LocationType: Disk");
  EXPECT_EQ(ErrText(GetDiskDetails(DBCert("", "", false))), "wrong locationType: Database");
  EXPECT_EQ(ErrText(GetDatabaseACMEDetails(acme_none)), "ACME details not set");
  CertificateTLS no_disk;
  no_disk.LocationType = CertificateLocation::Disk;
  EXPECT_EQ(ErrText(GetDiskDetails(no_disk)), "disk details not set");
  EXPECT_EQ(GetDiskDetails(disk)->CertificatePath, "/a");
}

// ---- material ----------------------------------------------------------------------

TEST(PemMaterial, ByLocation) {
  const Material& m = M();
  TempDir dir;
  const std::string cert_path = dir.Write("c.pem", m.leaf.pem);
  const std::string key_path = dir.Write("k.pem", m.key.pem);
  const std::string both_path = dir.Write("both.pem", m.leaf.pem + m.key.pem);

  struct Case {
    std::string name;
    CertificateTLS c;
    std::string err;
    std::string cert;
    std::string key;
  };
  CertificateTLS acme_invalid = ACMECert(false);  // Valid is not looked at
  const std::vector<Case> cases = {
      {"database separate", DBCert("C", "K", true), "<ok>", "C", "K"},
      {"database empty key", DBCert(m.leaf.pem + m.key.pem, "", true), "private key is empty", "", ""},
      {"database empty certificate", DBCert("", "", false), "certificate is empty", "", ""},
      {"disk separate", DiskCert(cert_path, key_path, true), "<ok>", m.leaf.pem, m.key.pem},
      {"disk combined reads no key file", DiskCert(both_path, "/nonexistent", false), "<ok>", m.leaf.pem + m.key.pem,
       ""},
      {"disk missing file", DiskCert(dir.Path() + "/none.pem", "", false),
       "reading certificate " + dir.Path() + "/none.pem: open " + dir.Path() + "/none.pem: no such file or directory",
       "", ""},
      {"disk missing key file", DiskCert(cert_path, dir.Path() + "/nokey", true),
       "reading private key " + dir.Path() + "/nokey: open " + dir.Path() + "/nokey: no such file or directory", "",
       ""},
      {"disk relative path", DiskCert("certs/c.pem", "", false),
       "reading certificate certs/c.pem: refusing to read \"certs/c.pem\": not an absolute, clean path", "", ""},
      {"disk unclean path", DiskCert(dir.Path() + "/x/../c.pem", "", false),
       "reading certificate " + dir.Path() + "/x/../c.pem: refusing to read \"" + dir.Path() +
           "/x/../c.pem\": not an absolute, clean path",
       "", ""},
      {"disk unclean key path", DiskCert(cert_path, dir.Path() + "//k.pem", true),
       "reading private key " + dir.Path() + "//k.pem: refusing to read \"" + dir.Path() +
           "//k.pem\": not an absolute, clean path",
       "", ""},
      {"acme", acme_invalid, "<ok>", m.leaf.pem, m.key.pem},
      {"disk path with NUL", DiskCert(cert_path + std::string("\0x", 2), "", false),
       "reading certificate " + cert_path + std::string("\0x", 2) + ": refusing to read \"" + cert_path +
           "\\x00x\": not an absolute, clean path",
       "", ""},
      {"disk device", DiskCert("/dev/zero", "", false),
       "reading certificate /dev/zero: refusing to read \"/dev/zero\": not a regular file", "", ""},
      {"disk directory", DiskCert(dir.Path(), "", false),
       "reading certificate " + dir.Path() + ": refusing to read \"" + dir.Path() + "\": not a regular file", "",
       ""},
  };
  for (const Case& c : cases) {
    auto got = pemMaterial(c.c);
    EXPECT_EQ(ErrText(got), c.err) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Certificate, c.cert) << c.name;
    EXPECT_EQ(got->PrivateKey, c.key) << c.name;
  }

  auto mat = Materialize(DiskCert(cert_path, key_path, true));
  ASSERT_TRUE(mat) << ErrText(mat);
  EXPECT_EQ(mat->LocationType, CertificateLocation::Database);
  EXPECT_EQ(GetDatabaseDetails(*mat)->PrivateKey, m.key.pem);
  EXPECT_EQ(ErrText(ValidateMaterial(DBCert("", "", false))), "certificate is empty");
}

// ---- controller checks ------------------------------------------------------------

TEST(CertificateValidate, ByLocationType) {
  const Material& m = M();
  const Time now = Time::Now();
  struct Case {
    std::string name;
    CertificateTLS c;
    std::string err;
  };
  CertificateTLS none;
  none.LocationType = CertificateLocation::Database;
  CertificateTLS db_shape = DBCert("", "", false);
  db_shape.LocationDetails.Details = DiskDetails{};
  CertificateTLS acme_shape = ACMECert(true);
  acme_shape.LocationDetails.Details = DiskDetails{};
  CertificateTLS acme_no_id = ACMECert(true);
  std::get<DatabaseACMEDetails>(acme_no_id.LocationDetails.Details).AcmeID = 0;
  CertificateTLS acme_no_fqdn = ACMECert(true);
  std::get<DatabaseACMEDetails>(acme_no_fqdn.LocationDetails.Details).FQDNs = std::vector<std::string>{""};
  CertificateTLS acme_bad_san = ACMECert(true);
  std::get<DatabaseACMEDetails>(acme_bad_san.LocationDetails.Details).Certificate = m.bad_san.pem;
  CertificateTLS unknown;
  unknown.LocationType = static_cast<CertificateLocation>(7);

  const std::vector<Case> cases = {
      {"valid separate", DBCert(m.leaf.pem, m.key.pem, true), "<ok>"},
      {"valid combined with chain", DBCert(m.chained.pem + m.ca.pem + m.key.pem, "", false), "<ok>"},
      {"no details", none, "Type: Database, must have accompanied certificate details"},
      {"other shape", db_shape, "details not of expected(Database) type"},
      {"no certificate", DBCert("", "", false), "type: Database, must have accompanied certificate"},
      {"separate without key", DBCert(m.leaf.pem, "", true),
       "type: Database and separatePrivateKey: true, must have an accompanied private key"},
      {"key when not separate", DBCert(m.leaf.pem, m.key.pem, false),
       "type: Database and separatePrivateKey: false, must not have an accompanied private key"},
      {"no PEM blocks", DBCert("text", "", false), "no PEM blocks in certificate"},
      {"no certificate blocks", DBCert(m.key.pem, "", false), "could not find any certificates block"},
      {"no PEM in key", DBCert(m.leaf.pem, "text", true), "no PEM blocks in private key"},
      {"no key block", DBCert(m.leaf.pem, "", false), "could not find any private key"},
      {"two keys", DBCert(m.leaf.pem + m.key.pem + m.other_key.pem, "", false), "expecting exactly one private key"},
      {"malformed leaf", DBCert(std::string(kA) + m.key.pem, "", false), "x509: malformed certificate"},
      {"mismatched key", DBCert(m.leaf.pem, m.other_key.pem, true), "tls: private key does not match public key"},
      {"expired", DBCert(m.expired.pem, m.key.pem, true),
       "certificate is invalid, expired: 2024-03-01 10:00:00 +0000 UTC"},
      {"unusable SAN", DBCert(m.bad_san.pem, m.key.pem, true),
       "certificate contains a subject alternative name that is not a usable hostname: \"-bad-.shop.test\""},
      {"disk valid", DiskCert("/etc/ssl/c.pem", "/etc/ssl/k.pem", true), "<ok>"},
      {"disk relative", DiskCert("etc/c.pem", "", false), "path: etc/c.pem is not a valid absolute path for certificate"},
      {"disk unclean", DiskCert("/etc/../c.pem", "", false),
       "path: /etc/../c.pem is not a valid absolute path for certificate"},
      {"disk blank in path", DiskCert("/etc/my cert.pem", "", false),
       "path: /etc/my cert.pem is not a valid absolute path for certificate"},
      {"disk bad key path", DiskCert("/c.pem", "k.pem", true), "path: k.pem is not a valid absolute path for private key"},
      {"disk unexpected key path", DiskCert("/c.pem", "/k.pem", false),
       "private key path must not be set when private key is not expected"},
      {"acme not valid", ACMECert(false), "<ok>"},
      {"acme valid", ACMECert(true), "<ok>"},
      {"acme other shape", acme_shape, "wrong details type. Expected: ACME-DB, got: ds.DiskDetails"},
      {"acme no id", acme_no_id, "ACME ID must be set"},
      {"acme no fqdn", acme_no_fqdn, "at least one fqdn must be set"},
      {"acme skips the SAN test", acme_bad_san, "<ok>"},
      {"unknown type", unknown, "unexpected locationType: 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrText(Validate(c.c, now)), c.err) << c.name;
}

TEST(CertificatePopulate, FillsFromLeaf) {
  const Material& m = M();
  CertificateTLS db = DBCert(m.leaf.pem, m.key.pem, true);
  db.CommonName = "old";
  ASSERT_EQ(ErrText(Populate(db)), "<ok>");
  EXPECT_EQ(db.CommonName, "shop.test");
  EXPECT_EQ(db.Serial, "4242");
  ASSERT_TRUE(db.NotAfter && db.NotBefore);

  CertificateTLS acme = ACMECert(true);
  acme.CommonName = "kept";
  ASSERT_EQ(ErrText(Populate(acme)), "<ok>");
  EXPECT_EQ(acme.CommonName, "kept");
  auto d = GetDatabaseACMEDetails(acme);
  ASSERT_TRUE(d && d->RenewStart);
  const auto span = acme.NotAfter->Sub(*acme.NotBefore);
  EXPECT_TRUE(d->RenewStart->Equal(acme.NotBefore->Add(span / 3 * 2)));

  CertificateTLS invalid = ACMECert(false);
  ASSERT_EQ(ErrText(Populate(invalid)), "<ok>");
  EXPECT_FALSE(invalid.NotAfter);
  CertificateTLS keys_only = DBCert(m.key.pem, "", false);
  EXPECT_EQ(ErrText(Populate(keys_only)), "could not find any public keys");
}

TEST(CertificateNames, SNINamesHostnamesAndDays) {
  CertificateTLS c;
  c.CommonName = "\xc2\xa0 Shop.Test \xe2\x80\x83";  // Unicode white space around it
  c.SAN = std::vector<std::string>{"shop.test", "*.Shop.test", " ", "*.shop.test", "api.test"};
  EXPECT_EQ(SNINames(c), (std::vector<std::string>{"shop.test", "*.shop.test", "api.test"}));

  EXPECT_TRUE(SupportHostname(c, "www.shop.test"));
  EXPECT_FALSE(SupportHostname(c, "a.b.shop.test"));
  struct D {
    std::string FQDN;
  };
  EXPECT_TRUE(SupportDomains(c, std::vector<D>{{"shop.test"}, {"x.shop.test"}}));
  EXPECT_FALSE(SupportDomains(c, std::vector<D>{{"shop.test"}, {"other.test"}}));
  EXPECT_TRUE(SupportDomains(c, std::vector<D>{}));

  const Time now = Time::FromUnix(1700000000);
  EXPECT_EQ(RemainingDays(c, now), 0);
  c.NotAfter = now.Add(std::chrono::hours(24 * 10));
  EXPECT_EQ(RemainingDays(c, now), 10);
  c.NotAfter = now.Add(-std::chrono::hours(24 * 10));
  EXPECT_EQ(RemainingDays(c, now), 10);
  c.NotAfter = now.Add(std::chrono::hours(24 * 10 - 1));
  EXPECT_EQ(RemainingDays(c, now), 9);
}

TEST(CertificateLoadable, PairsAndDigests) {
  const Material& m = M();
  TempDir dir;
  const std::string both = dir.Write("both.pem", m.leaf.pem + m.key.pem);

  auto db = ToLoadableCertificate(DBCert(m.chained.pem + m.ca.pem + m.key.pem, "", false));
  ASSERT_TRUE(db) << ErrText(db);
  EXPECT_EQ(db->Certificate.Chain.size(), 2u);
  EXPECT_EQ(db->Digest, CertificateDigest(m.chained.pem + m.ca.pem + m.key.pem, ""));

  auto disk = ToLoadableCertificate(DiskCert(both, "", false));
  ASSERT_TRUE(disk) << ErrText(disk);
  EXPECT_EQ(disk->Digest, CertificateDigest(m.leaf.pem + m.key.pem, ""));

  EXPECT_EQ(ErrText(ToLoadableCertificate(DBCert(m.key.pem, "", false))), "Could not find certificate block in PEM");
  EXPECT_EQ(ErrText(ToLoadableCertificate(DBCert(m.leaf.pem, "", false))), "Could not find private key block in PEM");
  EXPECT_EQ(ErrText(ToLoadableCertificate(DBCert(m.leaf.pem, m.other_key.pem, true))),
            "tls: private key does not match public key");
  EXPECT_EQ(ErrText(ToLoadableCertificate(DiskCert("rel.pem", "", false))),
            "refusing to read \"rel.pem\": not an absolute, clean path");
  EXPECT_EQ(ErrText(ToLoadableCertificate(CertificateTLS{})), "Could not parse certificate");

  // {"cpath":"a\u003cb","pkpath":""}
  EXPECT_EQ(CertificateDigest("a<b", ""), "29014f39c14e12895e0721049548ecfa28fbbc8159fb63134132e24242972bae");
}

TEST(CertificateHashCode, CoversIdentityAndMaterialOnly) {
  CertificateTLS a = DBCert("CERT", "KEY", true);
  a.CipherSuites = std::vector<std::string>{"A", "B"};
  CertificateTLS key_changed = a;
  std::get<DatabaseDetails>(key_changed.LocationDetails.Details).PrivateKey = "OTHER";
  EXPECT_EQ(HashCode(a), HashCode(key_changed));  // the key text is not part of it
  CertificateTLS cert_changed = a;
  std::get<DatabaseDetails>(cert_changed.LocationDetails.Details).Certificate = "CERT2";
  EXPECT_NE(HashCode(a), HashCode(cert_changed));
  // "7" "shop" "" "" "A,B" "Database" "false" "CERT" "true"
  EXPECT_EQ(HashCode(a), "e2482e5b5c74a8d2a1b47273bf235a8be1892cebdba623e21a54f53fa462c01c");
  CertificateTLS none = a;
  none.LocationDetails.Details = std::monostate{};
  CertificateTLS empty = a;
  empty.LocationDetails.Details = DatabaseDetails{};
  EXPECT_EQ(HashCode(none), HashCode(empty));
}

}  // namespace
}  // namespace quorel::ds
