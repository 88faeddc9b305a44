/*
 * Pins down the token texts byte by byte, since they are a contract with the controller. The
 * layout tests compare the encoder and the decoder separately with heads written by hand; the
 * later ones go through the public calls, from NewUID or a fixed seed to DecodeUID, and on to
 * SignMessage and VerifyMessage. The last two cover the logged failure of an empty key and use
 * from several threads at once.
 */
#include "tokens/tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/format.h"
#include "core/textform.h"
#include "log/log.h"
#include "tokens/base32.h"

namespace quorel::tokens {
namespace {

// Ed25519 takes any 32 bytes as a seed, so a repeated character is enough for a key that is the
// same in each run.
std::string Seed(char fill = 'k') { return std::string(kSeedSize, fill); }

TEST(TokenType, Words) {
  EXPECT_EQ(String(TokenType::Unknown), "unknown");
  EXPECT_EQ(String(TokenType::System), "system");
  EXPECT_EQ(String(TokenType::Shared), "shared");
  EXPECT_EQ(String(TokenType::Private), "private");
  // 4 and 15 are the ends of the range that fits the header's four type bits but has no word.
  EXPECT_EQ(String(static_cast<TokenType>(4)), "");
  EXPECT_EQ(String(static_cast<TokenType>(15)), "");
  EXPECT_EQ(Sprintf("%q is %v", TokenType::Private, TokenType::System), "\"private\" is system");
}

TEST(Layout, HeaderAndIdBytes) {
  // A head is type and count in one byte, then the id with its lowest byte first: private with
  // 0x1234 is 32 34 12. Heads that contain a zero byte give std::string a length, because the
  // literal alone would end at the first zero.
  const struct {
    TokenType type;
    uint64_t id;
    std::string head;  // the bytes ahead of the payload
  } cases[] = {
      {TokenType::Private, 0, "\x30"},
      {TokenType::Private, 0x1234, "\x32\x34\x12"},
      {TokenType::System, 0x0100, std::string("\x12\x00\x01", 3)},
      {TokenType::Shared, 0xFF, "\x21\xFF"},
      {TokenType::Unknown, 1, "\x01\x01"},
      {TokenType::System, 0x0100000000000000ULL, std::string("\x18\0\0\0\0\0\0\0\x01", 9)},
      {TokenType::Private, UINT64_MAX, "\x38\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::Hex(embedTokenID("PAYLOAD", c.id, c.type)), text::Hex(c.head + "PAYLOAD"))
        << c.id;
    // Decodes the handwritten head and not embedTokenID's output, so a mistake made alike on both
    // sides cannot cancel out.
    auto t = decodeToken(Base32Encode(c.head + "PAYLOAD"));
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->ID, c.id);
    EXPECT_EQ(t->Type, c.type);
    EXPECT_EQ(t->Payload, "PAYLOAD");
  }
}

TEST(Layout, MoreThanEightIdBytesCountOnlyEight) {
  // n = 10: bytes 1 to 8 give the id, bytes 9 and 10 are skipped.
  const std::string raw = "\x3A\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A" + Seed();
  auto uid = DecodeUID(Base32Encode(raw));
  ASSERT_TRUE(uid.has_value()) << uid.error().Text();
  // Byte 1 is the lowest of the id and byte 8 the highest. The payload still starts after all ten
  // announced bytes, or the seed below would not match.
  EXPECT_EQ(uid->ID, 0x0807060504030201ULL);
  EXPECT_EQ(uid->Type, TokenType::Private);
  EXPECT_EQ(uid->PrivateKey.Seed(), Seed());
}

TEST(NewUID, LengthsPrefixesAndRoundTrip) {
  // Base32 puts 5 bits in a character, rounded up: 33 bytes are 264 bits and 53 characters, 35
  // bytes are 280 bits and 56, 41 bytes are 328 bits and 66.
  const struct {
    TokenType type;
    uint64_t id;
    std::string prefix;
    size_t length;  // without prefix
  } cases[] = {
      {TokenType::System, 0, "", kUIDTextLength},
      {TokenType::Unknown, 0, "", 53},
      {TokenType::Private, 0, "PRIVATE-", 53},
      {TokenType::Shared, 0, "SHARED-", 53},
      {TokenType::System, 0x1234, "", 56},  // 35 bytes
      {TokenType::Private, UINT64_MAX, "PRIVATE-", 66},  // 41 bytes
  };
  for (const auto& c : cases) {
    auto text = NewUID(c.id, c.type);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    ASSERT_EQ(text->size(), c.prefix.size() + c.length) << *text;
    EXPECT_EQ(text->substr(0, c.prefix.size()), c.prefix);
    // The Base32 alphabet has no "-", so the first one found is the end of the prefix, or there is
    // none.
    EXPECT_EQ(text->find('-'), c.prefix.empty() ? std::string::npos : c.prefix.size() - 1);
    auto uid = DecodeUID(*text);
    ASSERT_TRUE(uid.has_value()) << uid.error().Text();
    EXPECT_EQ(uid->ID, c.id);
    EXPECT_EQ(uid->Type, c.type);
    EXPECT_EQ(uid->PrivateKey.Bytes().size(), kPrivateKeySize);
    EXPECT_EQ(uid->PublicKey.Bytes().size(), kPublicKeySize);
    EXPECT_EQ(uid->PublicKey, uid->PrivateKey.Public());
    // The second half of the private key's 64 bytes is the public key.
    EXPECT_EQ(uid->PrivateKey.Bytes().substr(32), uid->PublicKey.Bytes());
  }
  EXPECT_NE(*NewUID(0, TokenType::System), *NewUID(0, TokenType::System));
}

TEST(DecodeUID, PrefixIsIgnored) {
  const std::string bare = Base32Encode(embedTokenID(Seed(), 42, TokenType::Private));
  auto want = DecodeUID(bare);
  ASSERT_TRUE(want.has_value()) << want.error().Text();
  EXPECT_EQ(want->ID, 42u);
  for (const std::string& text :
       {"PRIVATE-" + bare, "SHARED-" + bare, "anything-at-all-" + bare, "-" + bare}) {
    auto got = DecodeUID(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->ID, want->ID);
    EXPECT_EQ(got->Type, TokenType::Private);
    EXPECT_EQ(got->PrivateKey, want->PrivateKey);
  }
  // Only the text after the last "-" counts.
  auto got = DecodeUID(bare + "-");
  // Nothing is left after the last "-", so the decoder sees empty text, which is too short for a
  // header.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrInvalidUID));
}

TEST(DecodeUID, Errors) {
  // The cases follow the order of the checks: fewer than two bytes, fewer bytes than the header
  // announces, a payload other than 32 bytes, then errors of the Base32 decoder. Cutting two
  // characters from 53 leaves the length 51, and the offsets in the messages count from after the
  // prefix, so "private-abc" fails at byte 0.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid uid"},
      {Base32Encode("\x30"), "invalid uid"},
      {Base32Encode("\x35\x01\x02\x03"), "invalid uid"},  // 5 id bytes announced, 3 follow
      {Base32Encode("\x32\x34"), "invalid uid"},
      {Base32Encode("\x31\x05"), "wrong size of uid"},  // empty payload
      {Base32Encode("\x30" + std::string(31, 'k')), "wrong size of uid"},
      {Base32Encode("\x30" + std::string(33, 'k')), "wrong size of uid"},
      {Base32Encode("\x32\x34\x12" + std::string(64, 's')), "wrong size of uid"},  // a signature
      {"PRIVATE-" + Base32Encode("\x30" + Seed()).substr(2), "invalid base32 length 51"},
      {Base32Encode("\x30" + Seed()) + "=", "invalid base32 character at input byte 53"},
      {"private-abc", "invalid base32 character at input byte 0"},
  };
  for (const auto& c : cases) {
    auto uid = DecodeUID(c.text);
    ASSERT_FALSE(uid.has_value()) << c.text;
    EXPECT_EQ(uid.error().Text(), c.error) << c.text;
  }
  EXPECT_TRUE(DecodeUID("").error().Is(ErrInvalidUID));
  // substr drops one of the 32 spaces, so the payload is 31 bytes.
  EXPECT_TRUE(DecodeUID(Base32Encode("\x30" + Seed(' ').substr(1))).error().Is(ErrWrongSizeUID));
  // "GA" is the Base32 text of the single byte 0x30: a header with no payload.
  EXPECT_EQ(Sprintf("invalid token, %v", DecodeUID("GA").error()), "invalid token, invalid uid");
}

TEST(DecodeUID, LineBreaksInTextAreSkipped) {
  std::string text = Base32Encode(embedTokenID(Seed(), 7, TokenType::Private));
  // 20 is not a multiple of 8, so this break falls inside a Base32 group and not between two; the
  // next line adds one at the end.
  text.insert(20, "\r\n");
  text += "\n";
  auto uid = DecodeUID("PRIVATE-" + text);
  ASSERT_TRUE(uid.has_value()) << uid.error().Text();
  EXPECT_EQ(uid->ID, 7u);
  EXPECT_EQ(uid->PrivateKey.Seed(), Seed());
}

TEST(SignMessage, LayoutAndVerification) {
  // RFC 8032 test 2 key and message.
  const std::string seed = "\x4c\xcd\x08\x9b\x28\xff\x96\xda\x9d\xb6\xc3\x46\xec\x11\x4e\x0f"
                           "\x5b\x8a\x31\x9f\x35\xab\xa6\x24\xda\x8c\xf6\xed\x4f\xb8\xa6\xfb";
  const std::string sig_hex =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
  // The agent's own token is a system token; the signature is type private.
  auto uid = DecodeUID(Base32Encode(embedTokenID(seed, 0, TokenType::System)));
  ASSERT_TRUE(uid.has_value());
  ASSERT_EQ(uid->Type, TokenType::System);

  const std::string sig0 = SignMessage(uid->PrivateKey, 0, "\x72");
  EXPECT_EQ(sig0.size(), kSignatureTextLength);
  // The first character holds the top five bits of 0x30, 00110, which is 6 and so "G".
  EXPECT_EQ(sig0[0], 'G');  // header 0x30
  auto t = decodeToken(sig0);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Type, TokenType::Private);
  EXPECT_EQ(t->ID, 0u);
  EXPECT_EQ(text::Hex(t->Payload), sig_hex);
  EXPECT_TRUE(VerifyMessage(uid->PublicKey, "\x72", sig0).ok());

  const std::string sig = SignMessage(uid->PrivateKey, 0x1234, "\x72");
  // 67 bytes are 536 bits, which need 108 characters.
  EXPECT_EQ(sig.size(), 108u);  // 67 bytes
  t = decodeToken(sig);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ID, 0x1234u);
  // The id is only in the token's head and not in the signed bytes, so the signature is the same
  // as with id 0.
  EXPECT_EQ(text::Hex(t->Payload), sig_hex);

  EXPECT_EQ(VerifyMessage(uid->PublicKey, "\x73", sig).Text(), "invalid signature");
  auto other = DecodeUID(*NewUID(0, TokenType::System));
  EXPECT_EQ(VerifyMessage(other->PublicKey, "\x72", sig).Text(), "invalid signature");
  // 100 characters still decode, to 62 bytes. Less the header and two id bytes, 59 are left as
  // payload, so the size check answers before any verification.
  EXPECT_EQ(VerifyMessage(uid->PublicKey, "\x72", sig.substr(0, 100)).Text(), "wrong size of signature");
  EXPECT_FALSE(VerifyMessage(uid->PublicKey, "\x72", "").ok());
}

// Collects log lines in memory. Both methods take the lock, so a test can read while another
// thread writes, and Text returns a copy that later lines do not change.
class Capture : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(SignMessage, EmptyKeyGivesEmptyTextAndLogs) {
  auto cap = std::make_shared<Capture>();
  log::InitNewLogger(cap, log::kInfo);
  EXPECT_EQ(SignMessage(PrivateKey(), 0, "bytes"), "");
  // Waits for the line to arrive, looking every 10 ms for at most 200 rounds, about two seconds,
  // and stops as soon as it is there.
  for (int i = 0; i < 200 && cap->Text().find("failed to sign message") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The part after the comma is the signing error's own text, so the log tells why it failed.
  EXPECT_NE(cap->Text().find("failed to sign message, no ed25519 private key"), std::string::npos)
      << cap->Text();
}

TEST(Concurrency, DecodeAndSignOnManyThreads) {
  auto uid = DecodeUID(*NewUID(9, TokenType::Private));
  ASSERT_TRUE(uid.has_value());
  // Ed25519 signatures are deterministic, so each thread must arrive at exactly this text.
  const std::string want = SignMessage(uid->PrivateKey, 9, "record");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        // Failures are counted in an atomic and checked once after the threads have ended.
        if (SignMessage(uid->PrivateKey, 9, "record") != want) ++bad;
        if (!VerifyMessage(uid->PublicKey, "record", want).ok()) ++bad;
        if (!NewUID(1, TokenType::System).has_value()) ++bad;
      }
    });
  }
  // The threads use uid, want and bad by reference, so they must end before bad is read and before
  // those go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorel::tokens
