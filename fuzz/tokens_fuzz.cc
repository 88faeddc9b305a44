// Fuzz target: arbitrary bytes are read as Base32 text, as a token, as an
// identity token and as a record signature. Each may fail but must not
// crash, hang or leak. What decodes encodes and decodes to the same again;
// a decoded token re-embedded reads as the same token; an identity token
// signs what it verifies; and no text passes as the signature of a key
// that never signed anything.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/log.h"
#include "tokens/base32.h"
#include "tokens/ed25519.h"
#include "tokens/tokens.h"

namespace {

using namespace quorel;
using namespace quorel::tokens;

const PublicKey& Stranger() {
  static const PublicKey* k = [] {
    auto key = PrivateKey::FromSeed(std::string(kSeedSize, '\x5a'));
    if (!key) std::abort();
    return new PublicKey(key->Public());
  }();
  return *k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::SetLogLevel(log::kQuiet);
    return true;
  }();
  (void)quiet;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any bytes survive the text form.
  auto back = Base32Decode(Base32Encode(in));
  if (!back || *back != in) std::abort();

  if (auto raw = Base32Decode(in)) {
    auto again = Base32Decode(Base32Encode(*raw));
    if (!again || *again != *raw) std::abort();
  }

  if (auto tok = decodeToken(in)) {
    if (tok->ID != 0 || !tok->Payload.empty()) {
      auto again = decodeToken(Base32Encode(embedTokenID(tok->Payload, tok->ID, tok->Type)));
      if (!again || again->ID != tok->ID || again->Type != tok->Type || again->Payload != tok->Payload) {
        std::abort();
      }
    }
  }

  if (auto uid = DecodeUID(in)) {
    const std::string sig = SignMessage(uid->PrivateKey, uid->ID, in);
    if (VerifyMessage(uid->PublicKey, in, sig)) std::abort();
    if (!VerifyMessage(uid->PublicKey, std::string(in) + "x", sig)) std::abort();
  }

  if (!VerifyMessage(Stranger(), "canonical", in)) std::abort();
  return 0;
}
