/*
 * Builds and parses the token layout, and signs and checks records with it. embedTokenID and
 * decodeToken are the two inverse halves, with Base32 around them: identity tokens pass a key seed
 * through them, record signatures pass a signature. decodeToken leaves the payload's size to its
 * callers, since they know which kind of token they expect.
 */
#include "tokens/tokens.h"

#include "core/format.h"
#include "log/log.h"
#include "tokens/base32.h"
#include "tokens/wipe.h"

namespace quorel::tokens {

const Error ErrInvalidUID = Error::New("invalid uid");
const Error ErrWrongSizeUID = Error::New("wrong size of uid");

std::string String(TokenType t) {
  switch (t) {
    case TokenType::Unknown:
      return "unknown";
    case TokenType::System:
      return "system";
    case TokenType::Shared:
      return "shared";
    case TokenType::Private:
      return "private";
  }
  // Reached by values outside the enum, which decodeToken can produce: the header's upper four
  // bits may hold 4 to 15.
  return "";
}

std::string_view TypePrefix(TokenType t) {
  switch (t) {
    case TokenType::Shared:
      return "SHARED-";
    case TokenType::Private:
      return "PRIVATE-";
    default:
      return "";
  }
}

std::string embedTokenID(std::string_view payload, uint64_t id, TokenType type) {
  unsigned char idb[8];
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    idb[i] = static_cast<unsigned char>(id >> (8 * i));
    // n ends just past the highest non-zero byte, so zeros below it are kept: 0x0100 gives the
    // bytes 00 01 and n = 2.
    if (idb[i] != 0) n = i + 1;
  }
  std::string out;
  out.reserve(1 + n + payload.size());
  // n is at most 8 and stays within the low four bits. Private with two id bytes gives 0x32.
  out.push_back(static_cast<char>((static_cast<unsigned>(type) << 4) + n));
  out.append(reinterpret_cast<const char*>(idb), n);
  out.append(payload);
  return out;
}

Result<DecodedToken> decodeToken(std::string_view text) {
  auto raw = Base32Decode(text);
  if (!raw) return Fail(raw.error());
  std::string& b = *raw;
  // Starts as the failure, so that both length checks can fall through to the wipe below instead
  // of returning early.
  Result<DecodedToken> res = Fail(ErrInvalidUID);
  // A lone header 0x30 would pass the next check with an empty payload; here it is refused as too
  // short.
  if (b.size() >= 2) {
    const auto header = static_cast<unsigned char>(b[0]);
    const size_t n = header & 0x0F;
    if (b.size() >= 1 + n) {
      DecodedToken t;
      t.Type = static_cast<TokenType>(header >> 4);
      // n can be as high as 15, but a 64-bit id has room for eight bytes, and shifting by 64 or
      // more would be undefined.
      for (size_t i = 1; i <= n && i <= 8; ++i) {
        t.ID |= static_cast<uint64_t>(static_cast<unsigned char>(b[i])) << (8 * (i - 1));
      }
      t.Payload = b.substr(1 + n);
      res = std::move(t);
    }
  }
  Wipe(b);
  return res;
}

Result<std::string> NewUID(uint64_t id, TokenType type) {
  auto key = PrivateKey::Generate();
  if (!key) return Fail(key.error());
  std::string layout = embedTokenID(key->Seed(), id, type);
  std::string text = std::string(TypePrefix(type)) + Base32Encode(layout);
  Wipe(layout);
  return text;
}

Result<UID> DecodeUID(std::string_view text) {
  if (const size_t dash = text.rfind('-'); dash != std::string_view::npos) {
    text.remove_prefix(dash + 1);
  }
  auto tok = decodeToken(text);
  if (!tok) return Fail(tok.error());
  Result<UID> res = Fail(ErrWrongSizeUID);
  if (tok->Payload.size() == kSeedSize) {
    auto key = PrivateKey::FromSeed(tok->Payload);
    if (key) {
      UID uid;
      uid.ID = tok->ID;
      uid.Type = tok->Type;
      // The public key has to be read before the next line moves the private key away.
      uid.PublicKey = key->Public();
      uid.PrivateKey = std::move(*key);
      res = std::move(uid);
    } else {
      res = Fail(key.error());
    }
  }
  Wipe(tok->Payload);
  return res;
}

std::string SignMessage(const PrivateKey& key, uint64_t id, std::string_view canonical) {
  auto sig = key.Sign(canonical);
  if (!sig) {
    log::Error("failed to sign message, %v", sig.error());
    return "";
  }
  // The type is private whatever the type of the signer's own token.
  return Base32Encode(embedTokenID(*sig, id, TokenType::Private));
}

Error VerifyMessage(const PublicKey& key, std::string_view canonical, std::string_view signature) {
  auto tok = decodeToken(signature);
  if (!tok) return tok.error();
  if (tok->Payload.size() != kSignatureSize) return Error::New("wrong size of signature");
  if (!key.Verify(canonical, tok->Payload)) return Error::New("invalid signature");
  return {};
}

}  // namespace quorel::tokens
