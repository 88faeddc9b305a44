// X.509 certificates and key pairs: parsing, the fields the records show, and
// the check that a key belongs to its certificate.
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
#include <string>

#include "core/format.h"
#include "core/textform.h"

namespace quorel::ds {

namespace {

// Turns DER or PEM input into certificate records and checks that a private key belongs to its
// certificate. Each path parses through ParseDER and ends in Describe, which copies the shown
// fields out, so no OpenSSL object outlives the call that made it. The deleters here tie OpenSSL's
// own free functions to unique_ptr, which covers the early error returns. OpenSSL keeps its errors
// in a queue per thread, so that queue is cleared along the way and later calls on the thread
// don't meet stale entries.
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

// ---- X.509 ----------------------------------------------------------------

Time FromASN1(const ASN1_TIME* t) {
  // An absent or unreadable time gives the default Time instead of an error. timegm takes the
  // fields as UTC, so the process's time zone has no effect.
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  return Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
}

// OpenSSL converts from the string's own ASN.1 encoding into a buffer it allocates, which must be
// released with OPENSSL_free. A failed conversion gives an empty text.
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

// d2i_X509 moves p past the bytes it consumed, so p must end exactly at end. With a 900-byte
// certificate and one extra byte, p stops at 900 while end is 901, and the input is refused.
Result<X509Ptr> ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Fail(MalformedCert());
  if (p != end) return Fail(Error::New("x509: trailing data"));
  return x;
}

// Borrows x, and expects der to be the bytes x was parsed from, since they become Raw unchanged.
// Fields that are absent or can't be converted stay at their defaults.
X509Certificate Describe(X509* x, std::string_view der) {
  X509Certificate c;
  c.Raw = std::string(der);
  if (const X509_NAME* subject = X509_get_subject_name(x)) {
    // the last common name attribute wins
    for (int i = -1;;) {
      // The search resumes after index i, so -1 starts at the first entry; a negative result means
      // no further match.
      i = X509_NAME_get_index_by_NID(subject, NID_commonName, i);
      if (i < 0) break;
      c.CommonName = UTF8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    }
  }
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x)) {
    std::unique_ptr<BIGNUM, BNFree> bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (bn) {
      // The serial is kept as decimal text because it can exceed any built-in integer: content
      // bytes 01 00 give "256".
      char* dec = BN_bn2dec(bn.get());
      if (dec) {
        c.Serial = std::string(dec);
        OPENSSL_free(dec);
      }
    }
  }
  c.NotBefore = FromASN1(X509_get0_notBefore(x));
  c.NotAfter = FromASN1(X509_get0_notAfter(x));
  // The decoded list is a new object owned here. It is null when the certificate has no such
  // extension, and DNSNames then stays empty.
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
      if (n->type != GEN_DNS) continue;
      const ASN1_STRING* s = n->d.dNSName;
      // Built from pointer and length, so a zero byte inside the name doesn't cut it short.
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
  // Cleared on success too, because trying one key format after another can leave errors behind.
  ERR_clear_error();
  if (!k) return Fail(Error::New("tls: failed to parse private key"));
  return k;
}

}  // namespace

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

// The first block is taken as the leaf; the others are not parsed here.
Result<X509Certificate> LeafCertificate(const std::vector<PemBlock>& certs) {
  if (certs.empty()) return Fail(Error::New("no PEM blocks provided"));
  return ParseX509(certs.front().Bytes);
}

// Collects the chain, picks the key block, then compares the two. Chain keeps the DER blocks in
// input order, leaf first.
Result<TLSKeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  TLSKeyPair pair;
  std::vector<std::string> skipped;
  for (PemBlock& b : PemBlocks(cert_pem)) {
    if (b.Type == "CERTIFICATE") {
      pair.Chain.push_back(std::move(b.Bytes));
    } else {
      // Skipped types serve just to word the errors below.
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

  // Emptied for reuse, or the key errors would list block types from the certificate input.
  skipped.clear();
  std::optional<PemBlock> key_block;
  for (PemBlock& b : PemBlocks(key_pem)) {
    // The space before the suffix matters: "RSA PRIVATE KEY" and "EC PRIVATE KEY" match, "XPRIVATE
    // KEY" doesn't. The first match wins.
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

  // pub is borrowed from leaf and must not be freed. If it is null, the type becomes NID_undef and
  // the next check refuses it.
  EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
  const int pub_type = pub ? EVP_PKEY_get_base_id(pub) : NID_undef;
  if (pub_type != EVP_PKEY_RSA && pub_type != EVP_PKEY_EC && pub_type != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return Fail(Error::New("tls: unknown public key algorithm"));
  }
  // Tested ahead of the comparison so that, say, an RSA key with an EC certificate gets its own
  // message.
  if (EVP_PKEY_get_base_id(key->get()) != pub_type) {
    ERR_clear_error();
    return Fail(Error::New("tls: private key type does not match public key type"));
  }
  // Just 1 means equal; 0 and the negative results all count as a mismatch.
  const int eq = EVP_PKEY_eq(pub, key->get());
  ERR_clear_error();
  if (eq != 1) return Fail(Error::New("tls: private key does not match public key"));

  // Encoded again, so PrivateKey is PKCS #8 DER whichever form the key arrived in.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key->get()));
  if (p8) {
    unsigned char* der = nullptr;
    // Given a null der, the encoder allocates the buffer itself, hence the OPENSSL_free after the
    // copy.
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (n > 0) {
      pair.PrivateKey.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    }
  }
  ERR_clear_error();
  // Catches both a failed conversion and a failed encoding, since either leaves PrivateKey empty.
  if (pair.PrivateKey.empty()) return Fail(Error::New("tls: failed to parse private key"));
  pair.Leaf = Describe(leaf->get(), pair.Chain.front());
  return pair;
}

}  // namespace quorel::ds
