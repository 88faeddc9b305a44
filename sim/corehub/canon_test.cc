// The stand-in's canonical bytes and signature check against bytes written
// out by hand and signatures made with OpenSSL here.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "canon.h"
#include "token.h"
#include "wire.h"

namespace quorel::corehub {
namespace {

// Takes two digits per step, so "9d61" gives the bytes 0x9d and 0x61. A lone last digit is dropped
// by the loop bound, and a pair that does not start with a hex digit makes std::stoi throw.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, test 1.
const std::string kSeed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key belonging to kSeed. No signature is checked against it here; the token test
// compares it with the key that DecodeToken derives. Both constants are filled before main runs,
// in this order.
const std::string kPub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// Makes the raw 64-byte Ed25519 signature, without the header bytes and Base32 that the callers
// add. The seed must be 32 bytes long. Failures are reported with EXPECT, since ASSERT cannot be
// used in a function that returns a value.
std::string Sign(std::string_view seed, std::string_view msg) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing, so the digest argument has to be null, and the message must go
  // through the one-shot EVP_DigestSign rather than in pieces.
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k), 1);
  // len goes in as the room in sig and comes back as the length written.
  EXPECT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  // The explicit length matters: a signature may hold zero bytes, which would cut a plain C string
  // short.
  return std::string(reinterpret_cast<char*>(sig), len);
}

// Replaces the first "Signature":"" of json with the given text.
std::string WithSignature(std::string json, const std::string& sig) {
  // Matches only the compact spelling, with no space after the colon, so the JSON literals in
  // these tests must keep it.
  const std::string key = "\"Signature\":\"\"";
  size_t at = json.find(key);
  EXPECT_NE(at, std::string::npos);
  // When the key was not found, EXPECT_NE records that but does not stop, and replace then throws
  // std::out_of_range. The signature goes in unescaped, which holds for Base32 text because it has
  // no quotes or backslashes.
  return json.replace(at, key.size(), "\"Signature\":\"" + sig + "\"");
}

// The vectors are written without the "=" padding. "f" is 01100110, which splits into 01100 (M)
// and 110 filled up to 11000 (Y), hence "MY".
TEST(Base32, RFC4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(Base32Encode(plain), enc);
    auto d = Base32Decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(*d, plain);
  }
  // Nine characters are one full block of eight plus one. That last one carries 5 bits, too few
  // for a byte.
  EXPECT_FALSE(Base32Decode("MZXW6YTBO"));  // a length no encoder makes
  EXPECT_FALSE(Base32Decode("mzxw6"));      // outside the alphabet
}

TEST(Token, DecodesIdTypeAndDerivesThePublicKey) {
  // The first byte has the type in its high digit, here 3. The id follows with the low byte first,
  // so 0x34 0x12 reads as 0x1234, and then come the 32 bytes of the seed.
  const std::string text = "PRIVATE-" + Base32Encode(std::string("\x32\x34\x12", 3) + kSeed);
  auto t = DecodeToken(text);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->id, 0x1234u);
  EXPECT_EQ(t->type, 3);
  EXPECT_EQ(std::string(t->pub.begin(), t->pub.end()), kPub);
  // The prefix does not count; only the text after the last "-".
  auto bare = DecodeToken(text.substr(8));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->pub, t->pub);

  // A payload of one byte, with no key after it.
  EXPECT_EQ(DecodeToken(Base32Encode("\x30")).error().Text(), "invalid uid");
  // The low digit of the first byte is 5 here, but only three bytes follow; in the good token it
  // is 2, with two id bytes.
  EXPECT_EQ(DecodeToken(Base32Encode(std::string("\x35\x01\x02\x03", 4))).error().Text(), "invalid uid");
  // substr(1) drops one byte of the seed, so 31 bytes are left where a key takes 32.
  EXPECT_EQ(DecodeToken(Base32Encode("\x30" + kSeed.substr(1))).error().Text(), "wrong size of uid");

  // A round trip through text. The new key has no value known beforehand, so equal public keys
  // stand as the sign that the seed came through unchanged.
  auto fresh = NewPrivateToken(7);
  ASSERT_TRUE(fresh);
  auto back = DecodeToken(TokenText(*fresh));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 7u);
  EXPECT_EQ(back->type, 3);
  EXPECT_EQ(back->pub, fresh->pub);
  EXPECT_TRUE(TokenText(*fresh).starts_with("PRIVATE-"));
}

// 1e-7 and 1e21 are in the list because common shortest-form printers switch to an exponent there.
// The float 0.1f widened to double needs 17 digits, since "0.1" would read back as another double,
// and whole numbers get no ".0".
TEST(CanonicalFloat, ShortestFixedPoint) {
  const std::pair<double, const char*> cases[] = {
      {2, "2"},
      {0.25, "0.25"},
      {0.000001, "0.000001"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1.0 / 3, "0.3333333333333333"},
      {0, "0"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(CanonicalFloat(v), want) << v;
}

// rec is a reference, so the table has to outlive the case. json must contain an empty "Signature"
// in the spelling WithSignature looks for, as each case is run a second time with a signature
// filled in.
struct Case {
  const char* name;
  const RecordTable& rec;
  std::string json;
  std::string bytes;
};

// Identifier and value are joined with no separator, so State 1 followed by Mbps 0.25 gives
// "State1Mbps0.25". A field the JSON leaves out is still written: numbers as 0, flags as false,
// texts, lists and times as their name alone.
TEST(CanonicalBytes, FollowTheRecordTables) {
  // What the heartbeat table adds when the JSON stops at ConfigSHA. HealthFull is the one field
  // here with a visible value, because an absent flag reads as false.
  const std::string hbTail = "QuorelStateQuorelVersionStaticTagsLoadedQCLsBaseURLCertificateSHAGRPCHealthRoutingHealthHealthFullfalseHealthSHA";
  const std::string fileZero = "FileID0NameDescriptionLabelVersion0SourceSHADirGitSHACreatedAt";
  // With location type 0 there is no shape for the details, so nothing stands between "Details"
  // and "Extended". The type 1 certificate further down has Certificate, PrivateKey and
  // SeparatePrivateKey in that place.
  const std::string certZero =
      "ID0NameSerialCommonNameSANCipherSuitesMinVersionMaxVersionSHALoadAllSANsfalseNotBeforeNotAfterUpstreamValidations"
      "LocationType0CreatedAtUpdatedAtLocationDetailsDetailsExtended";
  // The cases pair up rules that are easy to mix up. A certificate given as {"id":0} is present
  // and written out with its zeros, while a null reference such as CPU leaves only its name. List
  // elements run together, as in "EUStorage". A time that is set adds no more than a null one.
  // TxBytes is the largest 64-bit unsigned value, which a signed reader could not hold.
  const Case cases[] = {
      {"heartbeat without status fields", HeartbeatRecord(),
       R"({"State":1,"Mbps":0.25,"Score":1e-7,"UID":"u1","Version":"7.6.0","Signature":"","UptimeSeconds":12,)"
       R"("Time":null,"SHA":"abc","ConfigSHA":""})",
       "State1Mbps0.25Score0.0000001UIDu1Version7.6.0SignatureUptimeSeconds12TimeSHAabcConfigSHA" + hbTail},
      {"heartbeat with status fields, keys in another case", HeartbeatRecord(),
       R"({"state":5,"Mbps":3,"Score":0,"UID":"","Version":"7.6.0","Signature":"","UptimeSeconds":1,"Time":null,)"
       R"("SHA":"","ConfigSHA":"","QuorelState":"running","StaticTags":["EU","Storage"],)"
       R"("LoadedQCLs":[{"agentId":0,"name":"p1","label":false,"qclName":"","temp":"warm","status":"active","state":"auto","busy":2}]})",
       "State5Mbps3Score0UIDVersion7.6.0SignatureUptimeSeconds1TimeSHAConfigSHAQuorelStaterunningQuorelVersion"
       "StaticTagsEUStorageLoadedQCLsAgentID0Namep1LabelfalseQCLNameTempwarmStatusactiveStateautoBusy2"
       "BaseURLCertificateSHAGRPCHealthRoutingHealthHealthFullfalseHealthSHA"},
      {"deploy result: zero main file, null domains", DeployRecord(),
       R"({"TraceID":"t1","MainQCL":{"fileId":0,"name":"","description":"","label":"","version":0,"source":"","sha":"",)"
       R"("dir":"","gitSHA":"","createdAt":null},"Includes":null,"Domains":null,"Reloads":0,"Root":false,"Deployed":true,)"
       R"("QCLGroupID":7,"QCLGroupName":"","Error":"","Status":"active","CompileTimeout":0,"UID":"","Signature":"","SHA":"s7"})",
       "TraceIDt1MainQCL" + fileZero +
           "IncludesDomainsReloads0RootfalseDeployedtrueQCLGroupID7QCLGroupNameErrorStatusactiveCompileTimeout0UIDSignatureSHAs7"},
      {"deployment with domains and an in-record certificate", DeployRecord(),
       R"({"TraceID":"t2","MainQCL":{"name":"m.qcl","createdAt":"2024-01-02T03:04:05Z"},"Domains":[)"
       R"({"id":3,"fqdn":"a.test","certificate":{"id":9,"name":"c","san":["a.test"],"notAfter":"2030-01-01T00:00:00Z",)"
       R"("locationType":1,"locationDetails":{"details":{"certificate":"P","privateKey":"K","separatePrivateKey":true}}}},)"
       R"({"id":4,"fqdn":"b.test","certificate":{"id":0}}],"QCLGroupID":8,"CompileTimeout":30000000000,"Signature":""})",
       "TraceIDt2MainQCLFileID0Namem.qclDescriptionLabelVersion0SourceSHADirGitSHACreatedAtIncludesDomains"
       "ID3FQDNa.testCreatedAtUpdatedAtCertificate"
       "ID9NamecSerialCommonNameSANa.testCipherSuitesMinVersionMaxVersionSHALoadAllSANsfalseNotBeforeNotAfter"
       "UpstreamValidationsLocationType1CreatedAtUpdatedAtLocationDetailsDetailsCertificatePPrivateKeyKSeparatePrivateKeytrue"
       "Extended"
       "ID4FQDNb.testCreatedAtUpdatedAtCertificate" +
           certZero +
           "Reloads0RootfalseDeployedfalseQCLGroupID8QCLGroupNameErrorStatusCompileTimeout30000000000UIDSignatureSHA"},
      {"statistics report: null and present references", StatsRecord(),
       R"({"Stats":[{"ID":0,"QCLGroupID":7,"AgentID":0,"RouterID":0,"DomainID":0,"Descr":"","Name":"MAIN.uptime",)"
       R"("Value":12.5,"Flag":"c","Timestamp":"0001-01-01T00:00:00Z","Average":0,"Count":0}],"Descr":null,"CPU":null,)"
       R"("Memory":null,"Network":{"NetInterfaces":[{"Name":"eth0","RxBytes":1,"TxBytes":18446744073709551615}]},"Signature":""})",
       "StatsID0QCLGroupID7AgentID0RouterID0DomainID0DescrNameMAIN.uptimeValue12.5FlagcTimestampAverage0Count0"
       "DescrCPUMemoryNetworkNetInterfacesNameeth0RxBytes1TxBytes18446744073709551615Signature"},
  };
  for (const auto& c : cases) {
    auto b = CanonicalBytes(c.rec, c.json);
    // ASSERT leaves the whole test, so the cases after a failing one are not run.
    ASSERT_TRUE(b) << c.name << ": " << b.error().Text();
    EXPECT_EQ(*b, c.bytes) << c.name;
    // The signature's own value never enters the bytes.
    auto signed_b = CanonicalBytes(c.rec, WithSignature(c.json, "GAAAA"));
    ASSERT_TRUE(signed_b);
    EXPECT_EQ(*signed_b, c.bytes) << c.name;
  }
}

// Errors name the record and the declared identifier, not the JSON key: the key "busy" is reported
// as LoadedQCL.Busy. "[1]" parses but is no object, whereas "{" does not parse, and the two give
// different messages.
TEST(CanonicalBytes, RefusesWhatTheAgentCannotHaveSigned) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"State":"1"})", "Heartbeat.State"},
      {R"({"State":1.5})", "Heartbeat.State"},
      {R"({"UID":3})", "Heartbeat.UID"},
      {R"({"GRPCHealth":[{"x":1}]})", "Heartbeat.GRPCHealth"},
      {R"({"LoadedQCLs":[{"busy":"x"}]})", "LoadedQCL.Busy"},
      {"[1]", "not a JSON object"},
      {"{", "not valid JSON"},
  };
  for (auto [json, want] : cases) {
    auto b = CanonicalBytes(HeartbeatRecord(), json);
    ASSERT_FALSE(b) << json;
    EXPECT_NE(b.error().Text().find(want), std::string::npos) << b.error().Text();
  }
}

TEST(VerifySigned, AcceptsTheAgentsSignatureAndNothingElse) {
  auto tok = DecodeToken(Base32Encode(std::string("\x32\x34\x12", 3) + kSeed));
  ASSERT_TRUE(tok);
  const std::string json =
      R"({"State":1,"Mbps":0.25,"Score":1e-7,"UID":"u1","Version":"7.6.0","Signature":"","UptimeSeconds":12,"Time":null,"SHA":"abc","ConfigSHA":""})";
  // Written out by hand instead of taken from CanonicalBytes. Signing that function's own output
  // would let a mistake in its walk pass unnoticed, as both sides would share it.
  const std::string bytes =
      "State1Mbps0.25Score0.0000001UIDu1Version7.6.0SignatureUptimeSeconds12TimeSHAabcConfigSHA"
      "QuorelStateQuorelVersionStaticTagsLoadedQCLsBaseURLCertificateSHAGRPCHealthRoutingHealthHealthFullfalseHealthSHA";
  const std::string sig = Sign(kSeed, bytes);
  // The signature text is built like a token: three bytes of type and id, then the 64 signature
  // bytes, 67 in all, which Base32 turns into 108 characters.
  const std::string good = WithSignature(json, Base32Encode(std::string("\x32\x34\x12", 3) + sig));
  // An Error converts to true when it holds an error, so false means the signature was accepted.
  EXPECT_FALSE(VerifySigned(HeartbeatRecord(), good, *tok)) << VerifySigned(HeartbeatRecord(), good, *tok).Text();

  std::string altered = good;
  // The JSON stays well formed and only the UID differs, so the bytes now read "UIDu2" and the
  // signature no longer fits them.
  altered.replace(altered.find("\"u1\""), 4, "\"u2\"");
  EXPECT_NE(VerifySigned(HeartbeatRecord(), altered, *tok).Text().find("does not match"), std::string::npos);

  // The signature bytes are the good ones. Only the id changed, from 0x1234 (4660) to 0x1235
  // (4661), and the message has to name the latter.
  const std::string other_id = WithSignature(json, Base32Encode(std::string("\x32\x35\x12", 3) + sig));
  EXPECT_NE(VerifySigned(HeartbeatRecord(), other_id, *tok).Text().find("token id 4661"), std::string::npos);

  // The high digit of the first byte is now 1 instead of 3, with the id left as it was.
  const std::string system_type = WithSignature(json, Base32Encode(std::string("\x12\x34\x12", 3) + sig));
  EXPECT_NE(VerifySigned(HeartbeatRecord(), system_type, *tok).Text().find("type 1"), std::string::npos);

  EXPECT_NE(VerifySigned(HeartbeatRecord(), json, *tok).Text().find("no signature"), std::string::npos);

  // Another key's signature over the same bytes.
  const std::string foreign = WithSignature(json, Base32Encode(std::string("\x32\x34\x12", 3) + Sign(std::string(32, '\x01'), bytes)));
  // Type and id match the token, so the refusal has to come from the signature check itself. The
  // seed is 32 bytes of value 1.
  EXPECT_TRUE(VerifySigned(HeartbeatRecord(), foreign, *tok));
}

TEST(Wire, DigestsAndPacking) {
  // Group 7 with sha b and group 3 with sha a hash the text a3b7.
  EXPECT_EQ(DeploymentSetSHA({{7, "b"}, {3, "a"}}), Fnv1aHex("a3b7"));
  // An empty set of deployments gives an empty text, not the hash of nothing. ConfigSetSHA
  // differs: for an empty set it returns the starting value of 64-bit FNV-1a, the same as
  // Fnv1aHex("").
  EXPECT_EQ(DeploymentSetSHA({}), "");
  EXPECT_EQ(Fnv1aHex(""), "cbf29ce484222325");
  EXPECT_EQ(Fnv1aHex("a"), "af63dc4c8601ec8c");
  // Ordered by id descending, then by name descending.
  EXPECT_EQ(ConfigSetSHA({{1, "hb-rate", "hb-rate", "1s", "override"}, {2, "log", "log", "debug", "override"}}),
            Fnv1aHex("log:debug:override;hb-rate:1s:override;"));
  EXPECT_EQ(ConfigSetSHA({}), "cbf29ce484222325");

  // PackSource applies Base64, gzip and Base64 again, so the layers come off in the reverse order.
  auto packed = Base64Decode(PackSource("qcl 4.1;\n"));
  ASSERT_TRUE(packed);
  auto inner = MaybeGunzip(*packed);
  ASSERT_TRUE(inner);
  auto plain = Base64Decode(*inner);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "qcl 4.1;\n");
  // Input that is not gzip comes back as it is, which lets callers pass in replies without knowing
  // whether they are packed.
  EXPECT_EQ(*MaybeGunzip("plain"), "plain");
}

}  // namespace
}  // namespace quorel::corehub
