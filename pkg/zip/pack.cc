/*
 * Compresses bytes to gzip with zlib, and packs them as Base64 around gzip around Base64.
 */
#include <zlib.h>

#include <string>
#include <string_view>

#include "core/textform.h"
#include "zip/zip.h"

namespace quorel::zip {

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window; adding 16 asks zlib for a gzip wrapper.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Anything but Z_STREAM_END means an unfinished stream, which is returned as empty text.
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

std::string Pack(std::string_view bytes) { return text::Base64Encode(Gzip(text::Base64Encode(bytes))); }

}  // namespace quorel::zip
