/*
 * Checks Unpack and Gunzip against streams built here with zlib directly, so the expected results
 * do not depend on the library's own packing functions. Base64 and Gzip make well-formed input,
 * and GzipWithAllHeaderFields puts a longer header on such a member. The tests go from good input
 * over the error text for each kind of damage to the size limit. Damaged members are made from
 * good ones by changing or cutting bytes at fixed offsets, which hold only while the helpers keep
 * their header layout.
 */
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zip/zip.h"

namespace quorel::zip {
namespace {

// Three bytes form one 24-bit number that is read as four 6-bit indexes from the top: "ABC" is
// 0x414243 and gives "QUJD". One byte left over gives two letters and two pads ("A" is "QQ=="),
// two give three letters and one pad ("AB" is "QUI=").
std::string Base64(std::string_view in) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the uint8_t casts a byte from 0x80 up could be sign-extended over its neighbours in
    // v.
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  if (in.size() - i == 1) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// One gzip member as zlib writes it.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the 32 KiB window; the added 16 asks zlib for a gzip header and trailer.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The single Z_FINISH call below ends with Z_STREAM_END only if all output fits, so the buffer
  // is sized for the worst case and cut to total_out afterwards.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A member with every optional header field, the header checksum included.
std::string GzipWithAllHeaderFields(std::string_view data) {
  // zlib writes a plain 10-byte header when no header fields are set, so the rest can follow a new
  // header. The trailer covers only the inflated data and stays valid.
  std::string m = Gzip(data);
  std::string body = m.substr(10);  // raw deflate data and trailer
  // The flags announce header checksum (2), extra field (4), name (8) and comment (16); the fields
  // must follow in the order extra, name, comment, checksum.
  std::string h = {'\x1f', '\x8b', 8, char(2 | 4 | 8 | 16), 0, 0, 0, 0, 0, 3};
  h += {5, 0};
  h += "extra";
  h += std::string("name.qcl") + '\0';
  h += std::string("a comment") + '\0';
  // The checksum is the low 16 bits of the CRC-32 of the header bytes before it, so it has to be
  // computed last.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
  h += {char(crc & 0xff), char((crc >> 8) & 0xff)};
  return h + body;
}

TEST(Unpack, RoundTrips) {
  const std::string qcl = "backend origin {\n  host = \"127.0.0.1\";\n}\n";
  std::string binary;
  for (int i = 0; i < 200000; ++i) binary.push_back(static_cast<char>(i * 31 % 251));
  struct Case {
    const char* name;
    std::string packed, want;
  };
  const std::vector<Case> cases = {
      {"text", Base64(Gzip(qcl)), qcl},
      {"empty content", Base64(Gzip("")), ""},
      {"larger than one buffer", Base64(Gzip(binary)), binary},
      {"all header fields", Base64(GzipWithAllHeaderFields(qcl)), qcl},
      {"concatenated members", Base64(Gzip("part one, ") + Gzip("") + GzipWithAllHeaderFields("part two")),
       "part one, part two"},
  };
  for (const auto& c : cases) {
    auto got = Unpack(c.packed);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Base64 wrapped over lines reads the same.
  std::string wrapped = Base64(Gzip(qcl));
  // Each break adds two characters, so the next one is 76 + 2 further on and every full line keeps
  // 76 characters.
  for (size_t i = 76; i < wrapped.size(); i += 78) wrapped.insert(i, "\r\n");
  wrapped += "\n";
  auto got = Unpack(wrapped);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, qcl);
}

TEST(Unpack, Errors) {
  const std::string good = Gzip("hello world, hello world");
  std::string badCrc = good;
  // The last eight bytes are the CRC-32 and then the inflated size, four bytes each. Index size -
  // 6 falls in the CRC, size - 1 in the size.
  badCrc[badCrc.size() - 6] ^= 1;
  std::string badSize = good;
  badSize[badSize.size() - 1] ^= 1;
  std::string corrupt = good;
  corrupt[10] = '\xff';  // an invalid block type
  std::string badHcrc = GzipWithAllHeaderFields("x");
  // Index 36 is reached past 10 fixed bytes, 2 of length, 5 of "extra", and 9 and 10 for name and
  // comment with their zero bytes.
  badHcrc[10 + 2 + 5 + 9 + 10] ^= 1;  // the header checksum
  std::string reserved = good;
  reserved[3] = '\x20';

  struct Case {
    const char* name;
    std::string text, want;
  };
  // For a quantum cut off by the end of the text, the expected offset is the text length minus the
  // characters collected, line ends not counted: "QUJDR\nAB" has 8 - 3 = 5, although its last
  // quantum begins at 4. Damage in the first header is reported as "gzip failed", damage after it
  // as "read io failed".
  const std::vector<Case> cases = {
      {"bad base64 character", "H4sI*AAA", "decode base64 failed: illegal base64 data at input byte 4"},
      {"missing padding", "QUJDRA", "decode base64 failed: illegal base64 data at input byte 4"},
      {"quantum of one", "QUJDR", "decode base64 failed: illegal base64 data at input byte 4"},
      {"quantum cut after a line end", "QUJDR\nAB", "decode base64 failed: illegal base64 data at input byte 5"},
      {"second pad missing", "QQ=\n", "decode base64 failed: illegal base64 data at input byte 4"},
      {"data for the second pad", "QQ=A", "decode base64 failed: illegal base64 data at input byte 2"},
      {"pad too early", "Q=", "decode base64 failed: illegal base64 data at input byte 1"},
      {"data after padding", "QQ==QUJD", "decode base64 failed: illegal base64 data at input byte 4"},
      {"data after one pad", "QUI=\nQ", "decode base64 failed: illegal base64 data at input byte 5"},
      {"valid base64, not gzip", Base64("just some text"), "gzip failed: gzip: invalid header"},
      {"empty", "", "gzip failed: EOF"},
      {"short header", Base64(good.substr(0, 6)), "gzip failed: unexpected EOF"},
      {"reserved flag bits", Base64(reserved), "gzip failed: gzip: invalid header"},
      {"bad header checksum", Base64(badHcrc), "gzip failed: gzip: invalid header"},
      {"wrong crc", Base64(badCrc), "read io failed: gzip: invalid checksum"},
      {"wrong size", Base64(badSize), "read io failed: gzip: invalid checksum"},
      {"truncated body", Base64(good.substr(0, good.size() - 12)), "read io failed: unexpected EOF"},
      {"truncated trailer", Base64(good.substr(0, good.size() - 3)), "read io failed: unexpected EOF"},
      {"garbage after a member", Base64(good + "trailing"), "read io failed: gzip: invalid header"},
      {"zero padding after a member", Base64(good + std::string(4, '\0')), "read io failed: gzip: invalid header"},
      {"truncated second member", Base64(good + good.substr(0, 15)), "read io failed: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = Unpack(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // Only the start is compared because the error carries further detail in parentheses.
  auto got = Unpack(Base64(corrupt));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("read io failed: flate: corrupt input")) << got.error().Text();
}

TEST(Unpack, InflatesAtMostTheLimit) {
  // Two members of 32 MiB make exactly the limit; one byte more is refused,
  // however the stream is split into members.
  const std::string half = Gzip(std::string(kMaxUnpackedSize / 2, '\0'));
  auto got = Unpack(Base64(half + half));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), kMaxUnpackedSize);

  // The limit counts the output of all members together, so a third member of one byte is enough
  // to pass it.
  got = Unpack(Base64(half + half + Gzip("!")));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrTooLarge));
  EXPECT_TRUE(got.error().Text().starts_with("read io failed: ")) << got.error().Text();

  // The same bound within one member.
  const std::string one = Gzip(std::string(1001, 'a'));
  // The limit is inclusive: 1001 bytes pass with a limit of 1001 and fail with 1000.
  EXPECT_TRUE(Gunzip(one, 1001));
  auto small = Gunzip(one, 1000);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().Is(ErrTooLarge));
  EXPECT_EQ(small.error().Text(), "gzip: inflated data exceeds the limit of 1000 bytes");
}

}  // namespace
}  // namespace quorel::zip
