// A signed heartbeat must verify, with the crypto library's own Ed25519
// verification, over canonical bytes written out by hand here from the
// layout rules: field names in declaration order, values in their plain
// forms, nothing between them.
#include "tokens/sign_record.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ds/status.h"

namespace quorel::tokens {
namespace {

bool OpenSSLVerify(std::string_view pub, std::string_view msg, std::string_view sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(SignRecord, HeartbeatVerifiesOverHandWrittenBytes) {
  auto key = PrivateKey::FromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(key);
  ds::Heartbeat hb;
  hb.State = ds::NodeState(1);
  hb.Mbps = 12.5;
  hb.Score = 1e21;
  hb.UID = "uid-1";
  hb.Version = "1.2.3";
  hb.Signature = "stale, must not be signed";
  hb.UptimeSeconds = -4;
  hb.SHA = "abc";
  hb.ConfigSHA = "cfg";
  hb.StaticTags = std::vector<std::string>{"a", "b"};
  hb.LoadedQCLs = std::vector<ds::LoadedQCL>{};
  hb.HealthFull = true;

  SignRecord(*key, 12, hb);

  const std::string want =
      "State1" "Mbps12.5" "Score1000000000000000000000" "UIDuid-1" "Version1.2.3" "Signature"
      "UptimeSeconds-4" "Time" "SHAabc" "ConfigSHAcfg" "QuorelState" "QuorelVersion" "StaticTagsab"
      "LoadedQCLs" "BaseURLCertificateSHA" "GRPCHealth" "RoutingHealth" "HealthFulltrue" "HealthSHA";
  auto tok = decodeToken(hb.Signature);
  ASSERT_TRUE(tok) << tok.error().Text();
  EXPECT_EQ(tok->Type, TokenType::Private);
  EXPECT_EQ(tok->ID, 12u);
  ASSERT_EQ(tok->Payload.size(), 64u);
  EXPECT_TRUE(OpenSSLVerify(key->Public().Bytes(), want, tok->Payload));
  EXPECT_FALSE(OpenSSLVerify(key->Public().Bytes(), want + "x", tok->Payload));
  // Signing again gives the same text: the old signature is not part of the bytes.
  std::string first = hb.Signature;
  SignRecord(*key, 12, hb);
  EXPECT_EQ(hb.Signature, first);
}

}  // namespace
}  // namespace quorel::tokens
