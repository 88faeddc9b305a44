// Base64 decoding and gzip inflation of packed file sources.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "core/format.h"
#include "zip/zip.h"

namespace quorel::zip {

const Error ErrTooLarge = Error::New("inflated data too large");

namespace {

// ---- Base64 (RFC 4648, standard alphabet, padded) -----------------------------

int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalAt(size_t i) {
  return Error::New("illegal base64 data at input byte " + std::to_string(i));
}

// Line ends are skipped, as wrapped Base64 text carries them; every other
// character outside the alphabet, missing padding or data after the padding
// is an error. The byte offsets named follow the peers' decoder: the bad
// character, the end of the input for a missing second "=", the character
// before one that should have been the second "=", and for a quantum cut
// short the end of the input less the characters of that quantum.
Result<std::string> DecodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  int quad[4];
  int have = 0;  // characters of the current quantum
  int pads = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (pads > 0) {
      // Only more padding may follow padding, and only up to the quantum's end.
      if (c != '=' && have == 3) return Fail(IllegalAt(i - 1));
      if (c != '=' || have == 4) return Fail(IllegalAt(i));
      ++pads;
      ++have;
      continue;
    }
    if (have == 4) {
      out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
      out.push_back(static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2)));
      out.push_back(static_cast<char>(((quad[2] & 3) << 6) | quad[3]));
      have = 0;
    }
    if (c == '=') {
      if (have < 2) return Fail(IllegalAt(i));
      pads = 1;
      ++have;
      continue;
    }
    const int v = B64Value(c);
    if (v < 0) return Fail(IllegalAt(i));
    quad[have++] = v;
  }
  if (have == 0) return out;
  if (have != 4) return Fail(IllegalAt(pads > 0 ? in.size() : in.size() - static_cast<size_t>(have)));
  const int data = 4 - pads;
  out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
  if (data >= 3) out.push_back(static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2)));
  if (data == 4) out.push_back(static_cast<char>(((quad[2] & 3) << 6) | quad[3]));
  return out;
}

// ---- gzip (RFC 1952) ----------------------------------------------------------

const Error kInvalidHeader = Error::New("gzip: invalid header");
const Error kInvalidChecksum = Error::New("gzip: invalid checksum");
const Error kUnexpectedEOF = Error::New("unexpected EOF");
const Error kEOF = Error::New("EOF");

constexpr unsigned char kFHCRC = 2, kFEXTRA = 4, kFNAME = 8, kFCOMMENT = 16, kReserved = 0xe0;

uint32_t LE32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t Crc(uint32_t crc, const unsigned char* p, size_t n) {
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
    crc = static_cast<uint32_t>(crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

// Reads one member header at pos; returns the position of the compressed
// data after it.
Result<size_t> ReadHeader(std::string_view data, size_t pos) {
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  if (pos == n) return Fail(kEOF);
  const size_t start = pos;
  if (n - pos < 10) {
    // A short header is reported as such only when what there is could begin
    // a gzip member at all.
    if (b[pos] != 0x1f || (n - pos > 1 && b[pos + 1] != 0x8b)) return Fail(kInvalidHeader);
    return Fail(kUnexpectedEOF);
  }
  if (b[pos] != 0x1f || b[pos + 1] != 0x8b || b[pos + 2] != 8 || (b[pos + 3] & kReserved) != 0) {
    return Fail(kInvalidHeader);
  }
  const unsigned char flags = b[pos + 3];
  pos += 10;
  if (flags & kFEXTRA) {
    if (n - pos < 2) return Fail(kUnexpectedEOF);
    const size_t xlen = size_t{b[pos]} | size_t{b[pos + 1]} << 8;
    pos += 2;
    if (n - pos < xlen) return Fail(kUnexpectedEOF);
    pos += xlen;
  }
  for (unsigned char f : {kFNAME, kFCOMMENT}) {
    if (!(flags & f)) continue;
    while (pos < n && b[pos] != 0) ++pos;
    if (pos == n) return Fail(kUnexpectedEOF);
    ++pos;  // the terminating zero
  }
  if (flags & kFHCRC) {
    if (n - pos < 2) return Fail(kUnexpectedEOF);
    const uint32_t want = uint32_t{b[pos]} | uint32_t{b[pos + 1]} << 8;
    if ((Crc(0, b + start, pos - start) & 0xffff) != want) return Fail(kInvalidHeader);
    pos += 2;
  }
  return pos;
}

struct InflateFailure {
  Error err;
  bool firstHeader = false;  // the stream does not start as gzip at all
};

// Inflates every member of data into out, at most limit bytes in all.
InflateFailure InflateAll(std::string_view data, size_t limit, std::string& out) {
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t pos = 0;
  bool first = true;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    Result<size_t> body = ReadHeader(data, pos);
    if (!body) {
      // The end of the input after a complete member ends the stream.
      if (!first && body.error() == kEOF) return {};
      return {body.error(), first};
    }
    first = false;
    pos = *body;

    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return {Error::New("flate: out of memory")};
    uint32_t crc = static_cast<uint32_t>(crc32(0, Z_NULL, 0));
    uint64_t memberSize = 0;
    size_t fed = pos;  // input handed to zlib so far
    Error err;
    for (;;) {
      if (zs.avail_in == 0 && fed < n) {
        const size_t step = std::min<size_t>(n - fed, UINT_MAX);
        zs.next_in = const_cast<Bytef*>(b + fed);
        zs.avail_in = static_cast<uInt>(step);
        fed += step;
      }
      zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs.avail_out = static_cast<uInt>(chunk.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const size_t produced = chunk.size() - zs.avail_out;
      if (produced > 0) {
        if (out.size() + produced > limit) {
          err = Error::Wrap("gzip: inflated data exceeds the limit of " + std::to_string(limit) + " bytes",
                            ErrTooLarge);
          break;
        }
        out.append(chunk.data(), produced);
        crc = Crc(crc, reinterpret_cast<const unsigned char*>(chunk.data()), produced);
        memberSize += produced;
      }
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
        if (fed < n) continue;  // more input to hand over
        err = kUnexpectedEOF;
      } else if (rc == Z_MEM_ERROR) {
        err = Error::New("flate: out of memory");
      } else {
        err = Error::New(std::string("flate: corrupt input (") + (zs.msg ? zs.msg : "invalid data") + ")");
      }
      break;
    }
    // Where this member's compressed data ended.
    pos = fed - zs.avail_in;
    inflateEnd(&zs);
    if (err) return {err};

    if (n - pos < 8) return {kUnexpectedEOF};
    if (LE32(b + pos) != crc || LE32(b + pos + 4) != static_cast<uint32_t>(memberSize)) {
      return {kInvalidChecksum};
    }
    pos += 8;
  }
}

}  // namespace

Result<std::string> Gunzip(std::string_view data, size_t limit) {
  std::string out;
  InflateFailure f = InflateAll(data, limit, out);
  if (f.err) return Fail(f.err);
  return out;
}

Result<std::string> Unpack(std::string_view text) {
  Result<std::string> raw = DecodeBase64(text);
  if (!raw) return Fail(Errorf("decode base64 failed: %w", raw.error()));
  std::string out;
  InflateFailure f = InflateAll(*raw, kMaxUnpackedSize, out);
  if (f.err) {
    if (f.firstHeader) return Fail(Errorf("gzip failed: %w", f.err));
    return Fail(Errorf("read io failed: %w", f.err));
  }
  return out;
}

}  // namespace quorel::zip
