// Certificates made by the tests with OpenSSL: a self-signed leaf with the
// names and validity a case needs, as PEM text, and files holding them.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace quorel::agent::testing {

struct TestCert {
  std::string CertPEM;
  std::string KeyPEM;
};

struct CertSpec {
  std::string CommonName = "test.example";
  std::vector<std::string> DNSNames;  // subject alternative names
  // Validity in seconds from now (negative: in the past).
  long NotBefore = -3600;
  long NotAfter = 86400;
  long Serial = 1;
};

inline TestCert MakeCert(const CertSpec& s) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), s.Serial);
  X509_gmtime_adj(X509_getm_notBefore(x), s.NotBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), s.NotAfter);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.CommonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, n);
  if (!s.DNSNames.empty()) {
    std::string san;
    for (const auto& d : s.DNSNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long len = BIO_get_mem_data(b, &p);
  out.CertPEM.assign(p, static_cast<size_t>(len));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(b, &p);
  out.KeyPEM.assign(p, static_cast<size_t>(len));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The certificate's end of validity as OpenSSL wrote it (whole seconds).
inline std::chrono::system_clock::time_point NotAfterOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  struct tm t {};
  ASN1_TIME_to_tm(X509_get0_notAfter(x), &t);
  X509_free(x);
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

}  // namespace quorel::agent::testing
