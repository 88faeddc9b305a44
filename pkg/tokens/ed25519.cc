/*
 * Wraps the crypto library's Ed25519 calls in value types for public and private keys. A private
 * key starts from a seed, random or given; FromSeed derives the public half, stores both in key_
 * and keeps the library's key object in pkey_ for Sign. Public() cuts the second half out of key_,
 * and verification goes through that PublicKey, which builds a library key object for each call.
 */
#include "tokens/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "core/format.h"
#include "tokens/wipe.h"

namespace quorel::tokens {

// OPENSSL_cleanse is used because a plain memset on memory that is about to go away may be
// optimised out.
void WipeBytes(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* UBytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The crypto library's text of its oldest queued error (the queue is per
// thread) followed by what; the queue is cleared.
Error CryptoError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

}  // namespace

Result<PublicKey> PublicKey::FromBytes(std::string_view raw) {
  if (raw.size() != kPublicKeySize) {
    return Fail(Errorf("bad ed25519 public key length %d", raw.size()));
  }
  PublicKey k;
  std::copy(raw.begin(), raw.end(), k.key_.begin());
  k.set_ = true;
  return k;
}

// The view points into key_, so it is valid only while this PublicKey lives.
std::string_view PublicKey::Bytes() const {
  if (!set_) return {};
  return {reinterpret_cast<const char*>(key_.data()), key_.size()};
}

bool PublicKey::Verify(std::string_view message, std::string_view signature) const {
  if (!set_ || signature.size() != kSignatureSize) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_.data(), key_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), UBytes(signature), signature.size(), UBytes(message),
                             message.size()) == 1;
  // Clears the thread's error queue after a failure, so that a later CryptoError does not report
  // this signature's error as its own.
  if (!ok) ERR_clear_error();
  return ok;
}

// Declaring the destructor leaves the class without move operations, so std::move on a key copies
// it, and each object clears its own bytes.
PrivateKey::~PrivateKey() { WipeBytes(key_.data(), key_.size()); }

Result<PrivateKey> PrivateKey::FromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize) {
    return Fail(Errorf("bad ed25519 seed length %d", seed.size()));
  }
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, UBytes(seed), seed.size()));
  if (!pkey) return Fail(CryptoError("failed to make ed25519 key"));
  PrivateKey k;
  std::copy(seed.begin(), seed.end(), k.key_.begin());
  // len goes in as the room available and comes back as the bytes written. If this step fails, the
  // destructor of k clears the seed already copied.
  size_t len = kPublicKeySize;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), k.key_.data() + kSeedSize, &len) != 1 ||
      len != kPublicKeySize) {
    return Fail(CryptoError("failed to derive ed25519 public key"));
  }
  // The library zeroes its copy of the secret when it frees the key.
  k.pkey_ = std::shared_ptr<EVP_PKEY>(pkey.release(), PkeyFree());
  // Set last, so a key counts as present only with both halves and pkey_ in place.
  k.set_ = true;
  return k;
}

Result<PrivateKey> PrivateKey::Generate() {
  std::array<unsigned char, kSeedSize> seed;
  if (RAND_bytes(seed.data(), seed.size()) != 1) {
    WipeBytes(seed.data(), seed.size());
    return Fail(CryptoError("failed to read random bytes"));
  }
  // FromSeed copies the seed, so the local array can be cleared whether the call succeeded or not.
  auto k = FromSeed({reinterpret_cast<const char*>(seed.data()), seed.size()});
  WipeBytes(seed.data(), seed.size());
  return k;
}

std::string_view PrivateKey::Bytes() const {
  if (!set_) return {};
  return {reinterpret_cast<const char*>(key_.data()), key_.size()};
}

std::string_view PrivateKey::Seed() const { return Bytes().substr(0, set_ ? kSeedSize : 0); }

PublicKey PrivateKey::Public() const {
  // Needed before the substr below: on an empty view, substr(32) throws std::out_of_range.
  if (!set_) return {};
  auto p = PublicKey::FromBytes(Bytes().substr(kSeedSize));
  return p ? *p : PublicKey();
}

Result<std::string> PrivateKey::Sign(std::string_view message) const {
  if (!set_ || !pkey_) return Fail(Error::New("no ed25519 private key"));
  // A context of its own per signature over the shared key object.
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail(CryptoError("failed to sign"));
  std::string sig(kSignatureSize, '\0');
  size_t len = sig.size();
  // Ed25519 hashes the message itself: no digest is given.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     UBytes(message), message.size()) != 1 ||
      len != kSignatureSize) {
    return Fail(CryptoError("failed to sign"));
  }
  return sig;
}

// An empty key yields an empty PublicKey, so the answer is false rather than an error.
bool PrivateKey::Verify(std::string_view message, std::string_view signature) const {
  return Public().Verify(message, signature);
}

// pkey_ is left out of the comparison because it is made from the same seed that key_ holds.
bool operator==(const PrivateKey& a, const PrivateKey& b) {
  if (a.set_ != b.set_) return false;
  return CRYPTO_memcmp(a.key_.data(), b.key_.data(), a.key_.size()) == 0;
}

}  // namespace quorel::tokens
