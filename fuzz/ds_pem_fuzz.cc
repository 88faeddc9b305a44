// Fuzz target: arbitrary bytes are read as PEM text from a certificate
// record: every block, the selections the agent makes, the leaf's X.509
// parse and a key pair whose key text is whatever follows the first blank
// line ("\n\n"). Each may fail but must not crash, hang or leak. A block
// written back as PEM reads as that one block again, unchanged; a key
// pair's leaf is the first block of its chain.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ds/cert.h"

namespace {

using namespace quorel::ds;

bool Same(const PemBlock& a, const PemBlock& b) {
  return a.Type == b.Type && a.Headers == b.Headers && a.Bytes == b.Bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<PemBlock> blocks = PemBlocks(in);
  for (const PemBlock& b : blocks) {
    const std::vector<PemBlock> again = PemBlocks(EncodePem(b));
    if (again.size() != 1 || !Same(again[0], b)) std::abort();
    (void)ParseX509(b.Bytes);
  }
  const auto certs = SelectPemBlocks(blocks, "CERTIFICATE");
  const auto keys = SelectPemBlocks(blocks, "PRIVATE KEY");
  for (const PemBlock& b : certs)
    if (b.Type.find("CERTIFICATE") == std::string::npos) std::abort();
  for (const PemBlock& b : keys)
    if (b.Type.find("PRIVATE KEY") == std::string::npos) std::abort();
  (void)LeafCertificate(certs);
  (void)GetX509(in);
  (void)ParseX509(in);

  const size_t split = in.find("\n\n");
  const std::string_view certText = in.substr(0, split);
  const std::string_view keyText = split == std::string_view::npos ? in : in.substr(split + 2);
  if (auto pair = X509KeyPair(certText, keyText)) {
    if (pair->Chain.empty() || pair->Chain[0] != pair->Leaf.Raw || pair->PrivateKey.empty()) std::abort();
  }
  return 0;
}
