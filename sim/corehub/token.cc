/*
 * Turns the Base32 texts of tokens and signatures into structs and checks signatures with them.
 * Decoding runs through Split, which takes off the header and the id and leaves a payload; its
 * length must then be 32 bytes for a seed or 64 for a signature. A token also gets its public key
 * here, derived from the seed, and that key is what Ed25519Verify takes. Writing goes the other
 * way, from EmbedTokenID to Base32Encode.
 */
#include "token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "core/format.h"

namespace quorel::corehub {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
}  // namespace

// Between bytes at most 4 bits wait in acc; older bits stay above them and are masked off at each
// read. The byte 0xff gives 31 ("7"), then its last 3 bits moved up by 2, 28 ("4"), so the text is
// "74".
std::string Base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

// Skips line breaks without counting them, so the position in the error is that of the character
// among the Base32 characters alone. Lower case and "=" are refused.
Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t chars = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return Fail(Errorf("illegal base32 data at input byte %d", static_cast<int>(chars)));
    }
    ++chars;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((acc >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Lengths an encoder without padding never produces: 1, 3 or 6 characters
  // left over in the last group of eight.
  const size_t rest = chars % 8;
  if (rest == 1 || rest == 3 || rest == 6) return Fail(Error::New("illegal base32 data: bad length"));
  return out;
}

std::string EmbedTokenID(std::string_view payload, uint64_t id, uint8_t type) {
  std::string idb;
  for (int i = 0; i < 8; ++i) idb += static_cast<char>((id >> (8 * i)) & 0xff);
  // n ends up as the place of the highest byte that is not zero. Id 300 is 2c 01, so n is 2 and
  // type 3 gives the header 0x32; id 0 gives n = 0 and no id bytes at all.
  size_t n = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (idb[i] != 0) n = i + 1;
  }
  std::string out;
  out += static_cast<char>(type * 16 + n);
  out += idb.substr(0, n);
  out += payload;
  return out;
}

namespace {
// Splits the binary layout into id, type and payload.
Result<std::string> Split(std::string_view text, uint64_t& id, uint8_t& type) {
  auto raw = Base32Decode(text);
  if (!raw) return Fail(raw.error());
  if (raw->size() < 2) return Fail(Error::New("invalid uid"));
  const auto hdr = static_cast<uint8_t>((*raw)[0]);
  const size_t n = hdr & 0x0f;
  type = hdr >> 4;
  // The header can claim up to 15 id bytes. All of them must be there and are skipped, but only
  // the first 8 enter the id, since a shift by 64 or more is undefined.
  if (raw->size() < 1 + n) return Fail(Error::New("invalid uid"));
  id = 0;
  for (size_t i = 0; i < n && i < 8; ++i) id |= uint64_t(static_cast<uint8_t>((*raw)[1 + i])) << (8 * i);
  return raw->substr(1 + n);
}

Result<std::array<uint8_t, 32>> PublicFromSeed(const std::array<uint8_t, 32>& seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return Fail(Error::New("cannot make an Ed25519 key from the seed"));
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != 32) {
    return Fail(Error::New("cannot read the Ed25519 public key"));
  }
  return pub;
}
}  // namespace

Result<Token> DecodeToken(std::string_view text) {
  // The Base32 alphabet has no dash, so the cut after the last one loses nothing of the layout.
  if (size_t dash = text.rfind('-'); dash != std::string_view::npos) text.remove_prefix(dash + 1);
  Token t;
  auto payload = Split(text, t.id, t.type);
  if (!payload) return Fail(payload.error());
  // Must come before the copy, which would otherwise run past the 32 bytes of seed.
  if (payload->size() != 32) return Fail(Error::New("wrong size of uid"));
  std::copy(payload->begin(), payload->end(), t.seed.begin());
  auto pub = PublicFromSeed(t.seed);
  if (!pub) return Fail(pub.error());
  t.pub = *pub;
  return t;
}

Result<Token> NewPrivateToken(uint64_t id) {
  Token t;
  t.id = id;
  t.type = 3;
  if (RAND_bytes(t.seed.data(), static_cast<int>(t.seed.size())) != 1) return Fail(Error::New("no random bytes"));
  auto pub = PublicFromSeed(t.seed);
  if (!pub) return Fail(pub.error());
  t.pub = *pub;
  return t;
}

std::string TokenText(const Token& t) {
  const std::string layout =
      EmbedTokenID(std::string_view(reinterpret_cast<const char*>(t.seed.data()), t.seed.size()), t.id, t.type);
  // The prefix follows the type alone; DecodeToken drops it and takes the type from the header
  // byte.
  std::string prefix = t.type == 3 ? "PRIVATE-" : t.type == 2 ? "SHARED-" : "";
  return prefix + Base32Encode(layout);
}

Result<Signature> DecodeSignature(std::string_view text) {
  Signature s;
  auto payload = Split(text, s.id, s.type);
  if (!payload) return Fail(payload.error());
  if (payload->size() != 64) return Fail(Errorf("signature payload of %d bytes, expected 64", static_cast<int>(payload->size())));
  std::copy(payload->begin(), payload->end(), s.sig.begin());
  return s;
}

// Ed25519 hashes the message itself, so the digest is null and the whole message goes in with one
// call. False means a signature that does not match as well as a key or context that could not be
// set up.
bool Ed25519Verify(const std::array<uint8_t, 32>& pub, std::string_view msg, const std::array<uint8_t, 64>& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!k) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

}  // namespace quorel::corehub
