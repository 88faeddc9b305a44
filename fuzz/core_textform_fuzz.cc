// Fuzz target: arbitrary bytes are read as the text forms of durations,
// integers, floats, flags, quoted texts and Base64, as options, override
// records and the cache server's answers carry them. Each may fail but must
// not crash, hang or leak. What reads writes a text that reads back to the
// same value, and the writers' texts of any bytes read back to those bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/textform.h"

namespace {

using namespace quorel;
using namespace quorel::text;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto d = ParseDuration(in)) {
    auto back = ParseDuration(FormatDuration(*d));
    if (!back || *back != *d) std::abort();
  }
  for (int bits : {8, 16, 32, 64}) {
    if (auto v = ParseInt(in, bits)) {
      const int64_t lim = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
      if (*v > lim || *v < -lim - 1) std::abort();
      auto back = ParseInt(Sprintf("%d", *v), bits);
      if (!back || *back != *v) std::abort();
      auto dec = ParseDecimal(Sprintf("%d", *v), bits);
      if (!dec || *dec != *v) std::abort();
    }
    if (auto v = ParseUint(in, bits)) {
      if (bits < 64 && *v >> bits) std::abort();
      auto back = ParseUint(Sprintf("%d", *v), bits);
      if (!back || *back != *v) std::abort();
    }
    if (auto v = ParseDecimal(in, bits)) {
      auto back = ParseInt(Sprintf("%d", *v), bits);
      if (!back || *back != *v) std::abort();
    }
  }
  for (int bits : {32, 64}) {
    if (auto v = ParseFloat(in, bits)) {
      if (std::isnan(*v)) continue;
      const std::string t = bits == 32 ? FormatFloat32V(static_cast<float>(*v)) : FormatFloatV(*v);
      auto back = ParseFloat(t, bits);
      if (!back || *back != *v) std::abort();
    }
  }
  if (auto b = ParseBool(in)) {
    auto back = ParseBool(*b ? "true" : "false");
    if (!back || *back != *b) std::abort();
  }
  if (auto s = Unquote(in)) {
    auto back = Unquote(Quote(*s));
    if (!back || *back != *s) std::abort();
  }
  {
    // Quote keeps every byte, valid UTF-8 or not.
    auto back = Unquote(Quote(in));
    if (!back || *back != in) std::abort();
  }
  if (auto b = Base64Decode(in)) {
    auto back = Base64Decode(Base64Encode(*b));
    if (!back || *back != *b) std::abort();
  }
  {
    auto back = Base64Decode(Base64Encode(in));
    if (!back || *back != in) std::abort();
  }
  const std::string valid = ToValidUTF8(in);
  if (!ValidUTF8(valid) || (ValidUTF8(in) && valid != in)) std::abort();
  size_t at = 0;
  while (at < in.size()) {
    auto [r, w] = DecodeRune(in.substr(at));
    if (w <= 0 || static_cast<size_t>(w) > in.size() - at) std::abort();
    if (r >= 0) {
      std::string enc;
      AppendRune(enc, r);
      if (enc != in.substr(at, static_cast<size_t>(w))) std::abort();
    }
    at += static_cast<size_t>(w);
  }
  (void)TrimSpace(in);
  (void)Fields(in);
  (void)QuoteJSON(in);
  return 0;
}
