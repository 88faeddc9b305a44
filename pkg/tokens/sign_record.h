// Signing a record: the signature is made over the record's canonical bytes
// while its Signature field is empty, then stored in that field.
//
//   tokens::SignRecord(privateKey, privateTokenID, heartbeat);
//   // heartbeat.Signature now holds the signature text; publish it.
//
// Header-only; the caller links the ds package, which owns the canonical
// bytes.
#pragma once

#if __has_include("ds/codec.h")

#include <cstdint>

#include "ds/codec.h"
#include "tokens/tokens.h"

namespace quorel::tokens {

template <class Record>
void SignRecord(const PrivateKey& key, uint64_t id, Record& record) {
  record.Signature = {};
  record.Signature = SignMessage(key, id, ds::ToBytes(record));
}

}  // namespace quorel::tokens

#endif
