// PEM blocks: decoding, selection by type and encoding.
#include "ds/cert.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/textform.h"

namespace quorel::ds {

namespace {

// ---- PEM decoding ---------------------------------------------------------

constexpr std::string_view kPemStart = "\n-----BEGIN ";
// The leading line feed ties a match to the start of a line; substr(1) drops it where a line start
// is already known.
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

// The first line of data without its line end and trailing blanks and tabs,
// and the rest after the line feed.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t j = 0;
  // Without a line feed the whole text is the line, and j at the end leaves the rest empty.
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(j)};
}

// The next well-formed block of data and the text after it. A block that
// turns out malformed is skipped and the search goes on after its BEGIN
// line.
std::optional<PemBlock> DecodeNext(std::string_view data, std::string_view& rest_out) {
  std::string_view rest = data;
  for (;;) {
    // rest stands at a line start here, on the first round and after each continue, so the marker
    // is compared without its line feed.
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else {
      const size_t k = rest.find(kPemStart);
      if (k == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(k + kPemStart.size());
    }
    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    // rest has already moved past the BEGIN line, so this continue and those below make progress
    // and the loop ends.
    if (!type_line.ends_with(kPemEndOfLine)) continue;
    type_line.remove_suffix(kPemEndOfLine.size());

    PemBlock block;
    block.Type = std::string(type_line);
    // Lines with a colon are headers. The first line without one is left in rest, since it may be
    // the blank separator, data or the END line.
    for (;;) {
      // a block cut short before its END line ends the search
      if (rest.empty()) return std::nullopt;
      auto [line, next] = GetLine(rest);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.Headers[std::string(text::TrimSpace(line.substr(0, colon)))] =
          std::string(text::TrimSpace(line.substr(colon + 1)));
      rest = next;
    }

    size_t end_index = 0;
    size_t end_trailer_index = 0;
    // With no headers and no data the END line comes first, and GetLine has consumed the line feed
    // that kPemEnd begins with, so a plain search would miss it.
    if (block.Headers.empty() && rest.starts_with(kPemEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kPemEnd.size() - 1;
    } else {
      end_index = rest.find(kPemEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kPemEnd.size();
    }
    std::string_view end_trailer = rest.substr(end_trailer_index);
    // The END line must repeat the BEGIN type: for CERTIFICATE the trailer is 11 + 5 = 16 bytes.
    // With the length fixed, the prefix and suffix tests together mean equality.
    const size_t trailer_len = type_line.size() + kPemEndOfLine.size();
    if (end_trailer.size() < trailer_len) continue;
    const std::string_view rest_of_end_line = end_trailer.substr(trailer_len);
    end_trailer = end_trailer.substr(0, trailer_len);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kPemEndOfLine)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    std::string b64;
    // Only blanks and tabs are dropped here; line ends reach Base64Decode as they are.
    for (char c : rest.substr(0, end_index))
      if (c != ' ' && c != '\t') b64.push_back(c);
    auto bytes = text::Base64Decode(b64);
    if (!bytes) continue;
    block.Bytes = std::move(*bytes);
    // In both END cases this offset falls inside the END line, so GetLine yields the text after
    // it. rest_out is written only on success.
    rest_out = GetLine(rest.substr(end_index + kPemEnd.size() - 1)).second;
    return block;
  }
}

}  // namespace

// ---- PEM ------------------------------------------------------------------

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  std::string_view rest = text;
  for (;;) {
    std::string_view next;
    auto b = DecodeNext(rest, next);
    if (!b) break;
    out.push_back(std::move(*b));
    rest = next;
  }
  return out;
}

// The type is matched as a substring, so "PRIVATE KEY" also selects "RSA PRIVATE KEY". The chosen
// blocks are copied in their original order.
std::vector<PemBlock> SelectPemBlocks(const std::vector<PemBlock>& blocks, std::string_view type) {
  std::vector<PemBlock> out;
  for (const PemBlock& b : blocks)
    if (b.Type.find(type) != std::string::npos) out.push_back(b);
  return out;
}

std::string EncodePem(const PemBlock& block) {
  std::string out = "-----BEGIN " + block.Type + "-----\n";
  if (!block.Headers.empty()) {
    // Proc-Type goes ahead of the other headers, as the PEM format requires, whatever order the
    // map gives.
    auto proc = block.Headers.find("Proc-Type");
    if (proc != block.Headers.end()) out += proc->first + ": " + proc->second + "\n";
    for (const auto& [k, v] : block.Headers)
      if (k != "Proc-Type") out += k + ": " + v + "\n";
    out += "\n";
  }
  const std::string b64 = text::Base64Encode(block.Bytes);
  // append stops at the end of b64, so 100 characters give lines of 64 and 36, and empty Bytes
  // give no data line.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += "\n";
  }
  out += "-----END " + block.Type + "-----\n";
  return out;
}

}  // namespace quorel::ds
