/*
 * Checks payload coding in both directions: the body for each way of building a Payload, gzip
 * round trips and their failures, and decoding into strings and records. TestRec, given a codec by
 * the table below, serves as the sample record. Error cases compare the text prefix, because "gzip
 * reader" and "gzip read" tell a bad header from bad data.
 */
#include "qnats/payload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qnats/helper.h"
#include "qnats/testrec_test.h"
#include "zip/zip.h"

namespace quorel::ds {
// The names given here are the JSON keys the tests expect, and "TestRec" is the record name shown
// in the unmarshal error of the last test.
QUOREL_DS_TABLE(qnats::TestRec) {
  static const RecordDesc d("TestRec", {
                                           Field<&qnats::TestRec::Name>("Name"),
                                           Field<&qnats::TestRec::N>("N"),
                                       });
  return d;
}
}  // namespace quorel::ds

namespace quorel::qnats {
namespace {

TEST(EncodePayload, Kinds) {
  // Holds a zero, a non-ASCII byte and a quote, so a body cut at the zero or escaped as text would
  // differ from the wanted four bytes.
  const std::vector<uint8_t> bytes = {0x00, 0xff, '"', 'x'};
  // The values are named locals because a Payload only refers to its source and the case table
  // keeps payloads until the loop has run. A temporary record or string would be gone by then.
  const std::string empty;
  const std::string json_text = R"({"Name":"a"})";
  const TestRec rec{"a<b", 7};
  const TestRec* null_rec = nullptr;
  // Reaches null by another route than null_rec: the null pointer gives Kind::Null in the
  // constructor, while the empty unique_ptr travels as JSON and its codec writes null.
  std::unique_ptr<TestRec> no_ref;
  const std::vector<TestRec> list = {{"x", 1}};
  const bool flag = true;
  const int64_t num = -3;
  struct Case {
    Payload p;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Payload(), "null"},
      {Payload(nullptr), "null"},
      {Payload(empty), ""},
      {Payload("text"), "text"},
      {Payload(json_text), json_text},  // a text holding JSON is not re-encoded
      {Payload(bytes), std::string("\x00\xff\"x", 4)},
      {Payload(rec), R"({"Name":"a\u003cb","N":7})"},
      {Payload(&rec), R"({"Name":"a\u003cb","N":7})"},
      {Payload(null_rec), "null"},
      {Payload(no_ref), "null"},
      {Payload(list), R"([{"Name":"x","N":1}])"},
      // a pointer to text or bytes is not text or bytes itself
      {Payload(&json_text), R"("{\"Name\":\"a\"}")"},
      {Payload(&bytes), R"("AP8ieA==")"},
      {Payload(flag), "true"},
      {Payload(num), "-3"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = encodePayload(cases[i].p);
    ASSERT_TRUE(got) << i << ": " << got.error().Text();
    EXPECT_EQ(*got, cases[i].want) << "case " << i;
  }
  // a text type that merely wraps a text travels as JSON
  ds::TextValue tv("x");
  EXPECT_EQ(*encodePayload(Payload(tv)), "\"x\"");
}

TEST(EncodePayload, EncoderErrorIsReturned) {
  // JSON has no form for NaN, so the codec must refuse it.
  std::vector<double> bad = {std::numeric_limits<double>::quiet_NaN()};
  auto got = encodePayload(Payload(bad));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "json: unsupported value: NaN");
  // The encoding error comes back before anything is compressed.
  EXPECT_FALSE(encodeGzipPayload(Payload(bad)));
}

TEST(Gzip, RoundTripAndMembers) {
  for (std::string in : {std::string(), std::string("ab"), std::string(100000, 'z')}) {
    auto z = gzipData(in);
    ASSERT_TRUE(z);
    EXPECT_TRUE(HasGzipMagic(*z));
    auto back = gunzipData(*z);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, in);
  }
  // concatenated members read as one stream
  auto a = gzipData("hello ");
  auto b = gzipData("world");
  auto both = gunzipData(*a + *b);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both, "hello world");
}

// A gzip member header with a correct header CRC (FHCRC).
std::string HeaderWithCRC() {
  // The length is given because the literal contains zeros. The fourth byte, 0x02, announces the
  // header CRC appended below, low byte first.
  std::string h("\x1f\x8b\x08\x02\x00\x00\x00\x00\x00\x03", 10);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
  h += static_cast<char>(crc & 0xff);
  h += static_cast<char>((crc >> 8) & 0xff);
  return h;
}

TEST(Gzip, Failures) {
  auto z = *gzipData("some body that compresses");
  struct Case {
    std::string in;
    std::string prefix;
  };
  std::string corrupt = z;
  // Offset 12 lies just past the ten-byte header, in the compressed data. The exclusive or with a
  // non-zero value is sure to change the byte.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
  // substr(10) removes the plain header so another can be put in front. The row with a correct
  // header CRC before corrupt data must say "gzip read", which shows that the CRC field is
  // accepted. Cutting four bytes removes the length at the end of the trailer.
  const std::vector<Case> cases = {
      {"\x1f\x8b", "gzip reader: "},
      {std::string("\x1f\x8b\x09\x00\x00\x00\x00\x00\x00\x03", 10) + "xx", "gzip reader: "},  // not deflate
      // a header CRC that does not match
      {std::string("\x1f\x8b\x08\x02\x00\x00\x00\x00\x00\x03\x00\x00", 12) + z.substr(10), "gzip reader: "},
      {HeaderWithCRC() + corrupt.substr(10), "gzip read: "},
      {z.substr(0, z.size() - 4), "gzip read: "},                                                // cut short
      {corrupt, "gzip read: "},
  };
  for (const auto& c : cases) {
    auto got = gunzipData(c.in);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.prefix)) << got.error().Text();
  }
}

TEST(Gzip, InflatedSizeIsBounded) {
  // 65 members of 1 MiB of zeros: one stream just over the limit
  const auto member = *gzipData(std::string(size_t{1} << 20, '\0'));
  std::string z;
  // 65 MiB is 68157440 bytes against a limit of 67108864. One member alone is far below it, so the
  // limit must apply to the sum.
  for (int i = 0; i < 65; ++i) z += member;
  auto got = gunzipData(z);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("gzip read: ")) << got.error().Text();
  // The cause stays reachable through the %w wrapping, not just as text.
  EXPECT_TRUE(got.error().Is(zip::ErrTooLarge));
}

TEST(DecodePayload, GzipMagicNeedsTwoBytes) {
  auto one = decodePayload<std::string>(std::string("\x1f", 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "\x1f");
  // Ten bytes long, so the size check passes; the header is refused because its third byte is 'n'
  // and not 8.
  auto bad = decodePayload<std::string>("\x1f\x8bnot gzip");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("gzip reader: ")) << bad.error().Text();
}

TEST(DecodePayload, TypeNames) {
  // The byte list has its own branch ahead of the general vector one.
  EXPECT_EQ(PayloadTypeName<std::vector<uint8_t>>(), "[]uint8");
  EXPECT_EQ(PayloadTypeName<std::string>(), "string");
  EXPECT_EQ(PayloadTypeName<TestRec>(), "qnats.TestRec");
  EXPECT_EQ(PayloadTypeName<std::unique_ptr<TestRec>>(), "*qnats.TestRec");
  EXPECT_EQ(PayloadTypeName<std::vector<TestRec>>(), "[]qnats.TestRec");
  EXPECT_EQ(PayloadTypeName<std::unique_ptr<bool>>(), "*bool");
  // Built by recursion: the reference adds "*", the vector adds "[]", and int64_t ends it.
  EXPECT_EQ(PayloadTypeName<std::unique_ptr<std::vector<int64_t>>>(), "*[]int64");
}

TEST(DecodeReply, Rules) {
  // The seeded values make it visible whether a reply touched the record.
  TestRec out{"keep", 1};
  Msg raw;
  auto z = *gzipData(R"({"Name":"z","N":9})");
  // raw slot: the message as it arrived, still compressed
  ASSERT_FALSE(DecodeReply(Msg{"s", "", z}, ReplyOut(&raw), "r"));
  EXPECT_EQ(raw.Data, z);
  // empty body: success, out untouched
  ASSERT_FALSE(DecodeReply(Msg{"s", "", ""}, ReplyOut(&out), "r"));
  EXPECT_EQ(out.Name, "keep");
  ASSERT_FALSE(DecodeReply(Msg{"s", "", z}, ReplyOut(&out), "r"));
  EXPECT_EQ(out.Name, "z");
  EXPECT_EQ(out.N, 9);
  Error e = DecodeReply(Msg{"s", "", "\x1f\x8bjunk"}, ReplyOut(&out), "r.1");
  // Both prefixes appear: the subject from DecodeReply around the header error from gunzipData.
  EXPECT_TRUE(e.Text().starts_with("gzip decompress reply on subject r.1: gzip reader: ")) << e.Text();
  e = DecodeReply(Msg{"s", "", R"({"N":"x"})"}, ReplyOut(&out), "r");
  EXPECT_EQ(e.Text(), "json: cannot unmarshal string into field TestRec.N of type int64");
}

}  // namespace
}  // namespace quorel::qnats
