/*
 * Turns payload values into message bodies and message bodies back into values. On the way out
 * encodePayload chooses the body by the payload's kind, and encodeGzipPayload hands that body to
 * gzipData. On the way in DecodeReply looks for the gzip magic, inflates through gunzipData if it
 * is there, and lets the codec write the JSON into the caller's object. The functions share no
 * state, and failures come back as an Error or a failed Result.
 */
#include "qnats/payload.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "qnats/helper.h"
#include "zip/zip.h"

namespace quorel::qnats {

Result<std::string> encodePayload(const Payload& p) {
  switch (p.kind()) {
    case Payload::Kind::Null:
      return std::string("null");
    // Both kinds copy the viewed bytes by length, so zeros inside the body survive and the result
    // no longer depends on the memory the payload refers to.
    case Payload::Kind::Bytes:
    case Payload::Kind::Text:
      return std::string(p.raw());
    case Payload::Kind::JSON: {
      std::string out;
      // The payload constructors that choose Kind::JSON also set the codec and a non-null value,
      // so both may be used here unchecked.
      if (Error e = ds::EncodeValue(*p.codec(), p.value(), out)) return Fail(e);
      return out;
    }
  }
  return std::string("null");
}

Result<std::string> encodeGzipPayload(const Payload& p) {
  auto body = encodePayload(p);
  if (!body) return body;
  return gzipData(*body);
}

namespace {

// Prefers zlib's own text; msg stays null for some outcomes, and then the number is all there is
// to report.
Error ZlibError(int rc, const z_stream& zs) {
  if (zs.msg) return Error::New(zs.msg);
  return Error::New(Sprintf("zlib error %d", rc));
}

}  // namespace

Result<std::string> gzipData(std::string_view data) {
  // avail_in is a uInt, so a longer input would be cut by the cast below and compressed only in
  // part.
  if (data.size() > UINT_MAX) return Fail(Errorf("gzip write: %w", Error::New("input too large")));
  z_stream zs{};
  // 15 window bits plus 16: a gzip wrapper instead of zlib's.
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail(Errorf("gzip write: %w", ZlibError(rc, zs)));
  // deflateBound covers the whole stream, so one call finishes it.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  // The bound can exceed UINT_MAX for an input near the limit; capping keeps the cast from
  // wrapping to a small count.
  zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT_MAX));
  rc = deflate(&zs, Z_FINISH);
  // Z_OK also counts as failure here: it means the output space ran out before the stream was
  // finished.
  if (rc != Z_STREAM_END) {
    Error e = ZlibError(rc, zs);
    deflateEnd(&zs);
    return Fail(Errorf("gzip close: %w", e));
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The casts matter where char is signed: 0x8b would then read as -117 and not match.
bool HasGzipMagic(std::string_view body) {
  return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
         static_cast<unsigned char>(body[1]) == 0x8b;
}

namespace {

// Whether data starts with a complete, well-formed gzip member header
// (RFC 1952: magic, deflate, no reserved flags, the optional fields).
bool HeaderReadable(std::string_view d) {
  if (d.size() < 10 || !HasGzipMagic(d) || static_cast<unsigned char>(d[2]) != 8) return false;
  const unsigned flags = static_cast<unsigned char>(d[3]);
  if (flags & 0xe0) return false;
  size_t pos = 10;
  if (flags & 0x04) {  // FEXTRA
    if (d.size() < pos + 2) return false;
    // Low byte first: 0x05 0x01 gives 5 + 256 = 261, which moves pos from 10 to 273.
    const size_t xlen = static_cast<unsigned char>(d[pos]) | (size_t{static_cast<unsigned char>(d[pos + 1])} << 8);
    pos += 2 + xlen;
    if (d.size() < pos) return false;
  }
  // The name precedes the comment in the header, so the order of the bits is the order of reading.
  // A name "a" at 10 has its zero at 11 and leaves pos at 12.
  for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    const size_t end = d.find('\0', pos);
    if (end == std::string_view::npos) return false;
    pos = end + 1;
  }
  if (flags & 0x02) {  // FHCRC: the low 16 bits of the header's CRC-32
    if (d.size() < pos + 2) return false;
    const unsigned want = static_cast<unsigned char>(d[pos]) | (unsigned{static_cast<unsigned char>(d[pos + 1])} << 8);
    // Covers the header up to, but not including, the two CRC bytes at pos.
    const uLong crc = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(pos));
    if ((crc & 0xffff) != want) return false;
  }
  return true;
}

}  // namespace

Result<std::string> gunzipData(std::string_view data) {
  auto out = zip::Gunzip(data, kMaxInflatedBody);
  if (out) return out;
  // The header is examined only after a failure, to choose the error prefix. Only the first
  // member's header counts, so a bad later one is reported as "gzip read".
  if (!HeaderReadable(data)) return Fail(Errorf("gzip reader: %w", out.error()));
  return Fail(Errorf("gzip read: %w", out.error()));
}

Error DecodeJSONInto(std::string_view text, const ds::TypeCodec& codec, void* out) {
  ds::ReadCtx ctx;
  return ds::DecodeText(codec, out, text, ctx);
}

namespace payload_detail {

std::string GoStyleName(std::string_view name) {
  if (name.starts_with("quorel::")) name.remove_prefix(8);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '.';
      // Skips the second colon of the pair. A single colon is kept: "a::b:c" becomes "a.b:c".
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace payload_detail

Error DecodeReply(const Msg& m, const ReplyOut& out, std::string_view reply) {
  // Tested before the empty-body rule, so a raw slot receives a message without data too.
  if (out.kind() == ReplyOut::Kind::Raw) {
    *out.raw() = m;
    return {};
  }
  // An empty body (a status without data included) is an answer that
  // leaves out as it was.
  if (m.Data.empty() || out.kind() == ReplyOut::Kind::None) return {};
  std::string_view body = m.Data;
  // Declared outside the if because body becomes a view into it and is still read by the decoder.
  std::string inflated;
  if (HasGzipMagic(body)) {
    auto g = gunzipData(body);
    if (!g) return Errorf("gzip decompress reply on subject %s: %w", reply, g.error());
    inflated = std::move(*g);
    body = inflated;
  }
  return DecodeJSONInto(body, *out.codec(), out.value());
}

}  // namespace quorel::qnats
