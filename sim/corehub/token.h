// The agent's identity token and the signatures on its reports, as the
// controller reads them: Base32 text (RFC 4648 alphabet, no padding) of a
// header byte (type << 4 | number of id bytes), the token id in the fewest
// little-endian bytes, and a payload (a 32-byte Ed25519 seed for a token, a
// 64-byte Ed25519 signature for a signature). Keys and signatures come from
// OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorel::corehub {

struct Token {
  uint64_t id = 0;
  uint8_t type = 0;
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
};

struct Signature {
  uint64_t id = 0;
  uint8_t type = 0;
  std::array<uint8_t, 64> sig{};
};

std::string Base32Encode(std::string_view bytes);
Result<std::string> Base32Decode(std::string_view text);

// The binary layout: header, id bytes, payload.
std::string EmbedTokenID(std::string_view payload, uint64_t id, uint8_t type);

// Reads a token text (a prefix up to the last "-" is ignored) and derives
// the public key from its seed.
Result<Token> DecodeToken(std::string_view text);
// A fresh private token (type 3) with the given id from OpenSSL's random
// source.
Result<Token> NewPrivateToken(uint64_t id);
// The text form of a token: "PRIVATE-" and the Base32 layout for type 3.
std::string TokenText(const Token& t);

Result<Signature> DecodeSignature(std::string_view text);

bool Ed25519Verify(const std::array<uint8_t, 32>& pub, std::string_view msg, const std::array<uint8_t, 64>& sig);

}  // namespace quorel::corehub
