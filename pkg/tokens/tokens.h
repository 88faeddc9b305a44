// Identity tokens and record signatures.
//
// A token is a type, a numeric token id and a payload, written as Base32
// (standard alphabet, no padding). The agent's identity token carries the
// 32-byte seed of its Ed25519 key; a signature carries the 64-byte Ed25519
// signature of a record's canonical bytes. Binary layout of both:
//
//   byte 0      header: type << 4 | n
//   1 .. n      the token id, little-endian, in the fewest bytes (id 0: n = 0)
//   n+1 .. end  the payload
//
// Identity tokens of type shared and private have an upper-case prefix word
// and "-" in front ("PRIVATE-..."); decoding ignores everything up to the last
// "-". The layout and the texts are a contract with the controller.
//
//   auto text = tokens::NewUID(0, tokens::TokenType::System);
//   auto uid = tokens::DecodeUID(*text);
//   record.Signature = tokens::SignMessage(uid->PrivateKey, uid->ID, canonical_bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tokens/ed25519.h"

namespace quorel::tokens {

enum class TokenType : uint8_t {
  Unknown = 0,
  System = 1,
  Shared = 2,
  Private = 3,
};

// "unknown", "system", "shared", "private"; empty text for any other value.
std::string String(TokenType t);
// The %v/%s/%q text of a TokenType (same as String).
inline std::string ToText(TokenType t) { return String(t); }

// The prefix of an identity token's text: "SHARED-", "PRIVATE-", or empty.
std::string_view TypePrefix(TokenType t);

// Text lengths (without prefix) of an identity token and of a signature with
// token id 0; each id byte adds one byte before Base32.
inline constexpr size_t kUIDTextLength = 53;        // 33 bytes
inline constexpr size_t kSignatureTextLength = 104;  // 65 bytes

// The errors of DecodeUID besides the Base32 decoder's own.
extern const Error ErrInvalidUID;     // "invalid uid"
extern const Error ErrWrongSizeUID;   // "wrong size of uid"

// A decoded identity token.
struct UID {
  uint64_t ID = 0;
  TokenType Type = TokenType::Unknown;
  tokens::PrivateKey PrivateKey;  // 64 bytes
  tokens::PublicKey PublicKey;    // 32 bytes
};

// The text of a new identity token with a fresh random key; fails only when
// the key generator does.
Result<std::string> NewUID(uint64_t id, TokenType type);

// Decodes an identity token text (with or without prefix). Errors: the
// Base32 decoder's, ErrInvalidUID (too short for its header), ErrWrongSizeUID
// (payload other than 32 bytes).
Result<UID> DecodeUID(std::string_view text);

// The signature text of canonical (the canonical bytes of a record, built
// while its Signature field is empty): type private, the token id and the
// Ed25519 signature. Signing cannot fail with a key from DecodeUID; should it
// fail all the same (an empty key), the failure is logged and the text is
// empty, which no peer accepts.
std::string SignMessage(const PrivateKey& key, uint64_t id, std::string_view canonical);

// Checks a signature text made by SignMessage against the signer's public key
// and the canonical bytes; an empty Error when it is valid.
Error VerifyMessage(const PublicKey& key, std::string_view canonical, std::string_view signature);

// Building blocks of the layout.

// header, the id's bytes, payload.
std::string embedTokenID(std::string_view payload, uint64_t id, TokenType type);

struct DecodedToken {
  uint64_t ID = 0;
  TokenType Type = TokenType::Unknown;
  std::string Payload;
};
// Base32-decodes text (no prefix handling) and splits the layout.
Result<DecodedToken> decodeToken(std::string_view text);

}  // namespace quorel::tokens
