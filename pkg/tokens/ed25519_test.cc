/*
 * Checks the Ed25519 keys in two ways: against fixed RFC 8032 vectors, and against the openssl
 * command-line tool in both directions. The first tests work in memory and go from hex text
 * through FromHex to raw bytes, then compare results as hex again. The tool tests share a fixture
 * that owns a temporary directory: keys, messages and signatures are written there as files, a
 * shell command reads them, and its exit status is the verdict.
 */
#include "tokens/ed25519.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/textform.h"

namespace quorel::tokens {
namespace {

// Turns each pair of digits into one byte, so "af82" gives the two bytes 0xaf and 0x82. Empty text
// gives an empty string, which the first vector's message relies on; an odd last digit is dropped,
// and std::stoi throws on a pair such as "zz".
std::string FromHex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Vector {
  // All four fields are hex text: 64 digits for seed and pub, 128 for sig, and an even count for
  // msg, where "" stands for the empty message.
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    auto key = PrivateKey::FromSeed(FromHex(v.seed));
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    EXPECT_EQ(text::Hex(key->Seed()), v.seed);
    EXPECT_EQ(text::Hex(key->Public().Bytes()), v.pub);
    // The private key's byte form is the 32-byte seed followed by the 32-byte public key.
    EXPECT_EQ(text::Hex(key->Bytes()), std::string(v.seed) + v.pub);
    const std::string msg = FromHex(v.msg);
    auto sig = key->Sign(msg);
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    EXPECT_EQ(text::Hex(*sig), v.sig);
    // A copy keeps signing after the key it came from is gone, and a key
    // assigned over signs as its new value.
    PrivateKey copy;
    {
      PrivateKey other = *PrivateKey::FromSeed(std::string(kSeedSize, '\x07'));
      copy = other;
      EXPECT_EQ(copy.Sign(msg), other.Sign(msg));
      auto again = PrivateKey::FromSeed(FromHex(v.seed));
      // copy holds the 0x07 key at this point, so the assignment has to replace that key's state
      // in full; the check after the scope expects the vector's signature.
      copy = *again;
    }
    auto copied = copy.Sign(msg);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(text::Hex(*copied), v.sig);

    auto pub = PublicKey::FromBytes(FromHex(v.pub));
    ASSERT_TRUE(pub.has_value());
    EXPECT_TRUE(pub->Verify(msg, *sig));
    EXPECT_FALSE(pub->Verify(msg + "x", *sig));
    std::string bad = *sig;
    // One flipped bit leaves the length right, so the refusal has to come from the signature check
    // itself.
    bad[10] ^= 1;
    EXPECT_FALSE(pub->Verify(msg, bad));
    // 63 bytes is one short of a signature.
    EXPECT_FALSE(pub->Verify(msg, sig->substr(0, 63)));
  }
}

TEST(Ed25519, GeneratedKeysDiffer) {
  auto a = PrivateKey::Generate();
  auto b = PrivateKey::Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Bytes().size(), kPrivateKeySize);
  EXPECT_FALSE(*a == *b);
  // The seed alone is enough to rebuild the whole key, which is why an identity token carries
  // nothing else of it.
  EXPECT_TRUE(*a == *PrivateKey::FromSeed(a->Seed()));
  auto sig = a->Sign("message");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(a->Verify("message", *sig));
  EXPECT_FALSE(b->Verify("message", *sig));
}

TEST(Ed25519, EmptyAndMalformedKeys) {
  PrivateKey none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.Bytes().empty());
  EXPECT_TRUE(none.Seed().empty());
  EXPECT_TRUE(none.Public().empty());
  EXPECT_FALSE(none.Sign("x").has_value());
  // The signature has the right length of 64, so it is the empty key that must cause the refusal.
  EXPECT_FALSE(PublicKey().Verify("x", std::string(64, '\0')));
  // Lengths next to the right one must fail, and so must 64, the size of a whole private key,
  // which is not to be taken for a seed.
  EXPECT_FALSE(PrivateKey::FromSeed(std::string(31, 'a')).has_value());
  EXPECT_FALSE(PrivateKey::FromSeed(std::string(64, 'a')).has_value());
  EXPECT_FALSE(PublicKey::FromBytes(std::string(33, 'a')).has_value());
}

// The openssl command-line tool, as a verifier and signer that shares no code
// path with ours.
class OpensslTool : public ::testing::Test {
 protected:
  // A skip leaves dir_ empty. TearDown still runs after it, and tells from the empty name that
  // there is nothing to remove.
  void SetUp() override {
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl tool";
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tokens_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, std::string_view data) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // command can open the file. Writing a name again replaces the old content.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Exit status of a shell command, its output discarded.
  int Run(const std::string& cmd) {
    const int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    // A command that did not exit by itself, for instance one ended by a signal, gives -1 and so
    // never counts as status 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string dir_;
};

// DER prefixes of an Ed25519 SubjectPublicKeyInfo and PKCS#8 private key.
const char kSpkiPrefix[] = "302a300506032b6570032100";
const char kPkcs8Prefix[] = "302e020100300506032b657004220420";

TEST_F(OpensslTool, VerifiesOurSignature) {
  auto key = PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const std::string msg = "Namewebcount3Ratio0.25OktrueTagsabSignature";
  auto sig = key->Sign(msg);
  ASSERT_TRUE(sig.has_value());
  // The prefix ends where the raw 32 key bytes belong, so plain joining gives the complete DER
  // file.
  const std::string pub = Write("pub.der", FromHex(kSpkiPrefix) + std::string(key->Public().Bytes()));
  const std::string m = Write("msg", msg);
  const std::string s = Write("sig", *sig);
  const std::string verify =
      "openssl pkeyutl -verify -pubin -keyform DER -inkey " + pub + " -rawin -in " + m + " -sigfile " + s;
  EXPECT_EQ(Run(verify), 0);
  // The command names the file by path, so the same command now reads a message one byte longer
  // than the signed one.
  Write("msg", msg + ".");
  EXPECT_NE(Run(verify), 0);
}

TEST_F(OpensslTool, SignsWhatWeVerify) {
  auto key = PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const std::string msg = "heartbeat bytes";
  const std::string priv = Write("key.der", FromHex(kPkcs8Prefix) + std::string(key->Seed()));
  const std::string m = Write("msg", msg);
  // An ASSERT, because the signature file read next exists only if the tool succeeded.
  ASSERT_EQ(Run("openssl pkeyutl -sign -keyform DER -inkey " + priv + " -rawin -in " + m + " -out " +
                dir_ + "/sig"),
            0);
  const std::string sig = Read("sig");
  EXPECT_EQ(sig.size(), kSignatureSize);
  EXPECT_TRUE(key->Public().Verify(msg, sig));
  // Ed25519 is deterministic: the same key and message give the same bytes.
  EXPECT_EQ(key->Sign(msg).value_or(""), sig);
}

}  // namespace
}  // namespace quorel::tokens
