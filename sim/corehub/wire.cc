/*
 * Encodes, hashes and certifies what goes over the wire: gzip and Base64 in both directions,
 * digests of single texts and of whole sets, and a self-signed certificate with its key.
 * PackSource chains the encoders. The two set digests sort their own copy of the list, join it
 * into one text and hash that with Fnv1aHex, so a change to the sorting or the joining changes the
 * digest. The functions share no state.
 */
#include "wire.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "core/format.h"

namespace quorel::corehub {

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and the added 16 makes zlib write a gzip header and trailer instead
  // of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so that the single deflate call with Z_FINISH can write the whole
  // stream.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> MaybeGunzip(std::string_view body) {
  // A body without the two gzip magic bytes, an empty one included, is passed on as it is.
  if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1f || static_cast<unsigned char>(body[1]) != 0x8b) {
    return std::string(body);
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail(Error::New("gzip: cannot start"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buf[16384];
  int rc;
  // Unpacks 16 KiB at a time until the stream's own end. A body cut short leaves inflate unable to
  // go on; it then returns Z_BUF_ERROR, which is reported as a broken stream.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Fail(Errorf("gzip: broken stream (%d)", rc));
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each 3 bytes begun, and one more for the NUL that EVP_EncodeBlock appends:
  // 4 bytes need 8 + 1. The resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Error::New("base64: bad length"));
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail(Error::New("base64: bad text"));
  // EVP_DecodeBlock counts padding as zero bytes, so each "=" at the end takes one off: "QQ=="
  // comes back as 3 bytes and is cut to 1, "A".
  size_t len = static_cast<size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

// Base64 is applied twice, inside and outside the gzip; a reader has to undo all three layers in
// reverse.
std::string PackSource(std::string_view bytes) { return Base64Encode(Gzip(Base64Encode(bytes))); }

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// 64-bit FNV-1a: the xor comes before the multiplication, which wraps modulo 2^64. Empty data
// gives the start value.
std::string Fnv1aHex(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return Sprintf("%x", h);
}

std::string DeploymentSetSHA(std::vector<std::pair<int64_t, std::string>> groups) {
  // No groups give an empty text, not the hash of one; ConfigSetSHA has no such case and hashes
  // the empty text.
  if (groups.empty()) return std::string();
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  // Groups (2, "ab") and (1, "cd") are sorted by id and join to "cd1ab2".
  for (const auto& [id, sha] : groups) text += sha + std::to_string(id);
  return Fnv1aHex(text);
}

std::string ConfigSetSHA(std::vector<ConfigRecord> records) {
  // Highest id first, then name and flag, also descending. Id and name only set the order; they do
  // not enter the text.
  std::sort(records.begin(), records.end(), [](const ConfigRecord& a, const ConfigRecord& b) {
    if (a.id != b.id) return a.id > b.id;
    if (a.name == b.name) return a.flag > b.flag;
    return a.name > b.name;
  });
  std::string text;
  for (const auto& r : records) text += r.flag + ":" + r.override_text + ":" + r.set_from + ";";
  return Fnv1aHex(text);
}

namespace {
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

std::string Rfc3339(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}
}  // namespace

Result<CertMaterial> SelfSignedCert(const std::string& fqdn) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(Error::New("cannot make an EC key"));
  std::unique_ptr<X509, X509Free> x(X509_new());
  // The field counts from zero: 2 means X.509 v3, which the extension below needs.
  X509_set_version(x.get(), 2);
  uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Clearing the top bit and setting the lowest keeps the serial within 31 bits and never zero.
  serial = (serial & 0x7fffffff) | 1;
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x.get()), serial);
  const time_t now = time(nullptr);
  // Starts an hour back, so that a peer whose clock is somewhat behind does not find it not yet
  // valid.
  const time_t from = now - 3600, to = now + 30 * 24 * 3600;
  ASN1_TIME_set(X509_getm_notBefore(x.get()), from);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), to);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(fqdn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  const std::string san = "DNS:" + fqdn;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  if (!ext) return Fail(Error::New("cannot make the subjectAltName"));
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes after all fields are set, since the signature covers them.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return Fail(Error::New("cannot sign the certificate"));
  std::unique_ptr<BIO, BioFree> cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), x.get());
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  CertMaterial m;
  m.cert_pem = BioText(cb.get());
  m.key_pem = BioText(kb.get());
  m.not_before = Rfc3339(from);
  m.not_after = Rfc3339(to);
  m.serial = std::to_string(serial);
  return m;
}

}  // namespace quorel::corehub
