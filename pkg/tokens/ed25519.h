// Ed25519 keys (RFC 8032, pure Ed25519) for signing reported records.
//
//   auto key = tokens::PrivateKey::FromSeed(seed);     // 32 bytes
//   auto sig = key->Sign(message);                     // 64 bytes
//   bool ok = key->Public().Verify(message, *sig);
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_pkey_st;

namespace quorel::tokens {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPrivateKeySize = 64;  // seed, then public key
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

class PublicKey {
 public:
  // An empty key (verifies nothing).
  PublicKey() = default;
  // A key from its 32 raw bytes.
  static Result<PublicKey> FromBytes(std::string_view raw);

  bool empty() const { return !set_; }
  // The 32 raw bytes; empty text for an empty key.
  std::string_view Bytes() const;
  // true when signature is a valid 64-byte signature of message by this key.
  bool Verify(std::string_view message, std::string_view signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  std::array<unsigned char, kPublicKeySize> key_{};
  bool set_ = false;
};

// The 64-byte private key: the 32-byte seed followed by the public key
// derived from it. The crypto library's key object is made once with the
// key and shared by its copies (signing from several threads at once is
// safe); the bytes and the library's copy of the secret are zeroed when the
// last of them goes away.
class PrivateKey {
 public:
  // An empty key (no key); Sign fails on it.
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  // The key derived from a 32-byte seed.
  static Result<PrivateKey> FromSeed(std::string_view seed);
  // A new key from the system's secure random source.
  static Result<PrivateKey> Generate();

  bool empty() const { return !set_; }
  // The 64 bytes (seed, public key); empty text for an empty key.
  std::string_view Bytes() const;
  // The first 32 bytes; empty text for an empty key.
  std::string_view Seed() const;
  // The public half; an empty PublicKey for an empty key.
  PublicKey Public() const;

  // The 64-byte signature of message. Fails only on an empty key or when the
  // crypto library fails.
  Result<std::string> Sign(std::string_view message) const;
  // Verify with the public half.
  bool Verify(std::string_view message, std::string_view signature) const;

  // Compares in constant time.
  friend bool operator==(const PrivateKey& a, const PrivateKey& b);

 private:
  std::array<unsigned char, kPrivateKeySize> key_{};
  bool set_ = false;
  std::shared_ptr<evp_pkey_st> pkey_;
};

}  // namespace quorel::tokens
