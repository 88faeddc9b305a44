// The secure cipher suites by protocol version, and a certificate's suites
// and versions as their TLS numbers.
#include "ds/cert.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/textform.h"

namespace quorel::ds {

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

}  // namespace quorel::ds
