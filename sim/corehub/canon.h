// Canonical bytes of the signed records, computed from the JSON that the
// agent sent, and the check of the signature over them.
//
// The controller keeps its own table of every signed record (heartbeat,
// statistics report, deployment result) and of every record nested in them:
// identifier, JSON key, kind, in declaration order. The canonical bytes walk
// that table, writing each identifier followed by its value; the signature
// field is written with an empty value, as when the agent signed.
//
//   auto bytes = corehub::CanonicalBytes(corehub::HeartbeatRecord(), json_text);
//   Error e = corehub::VerifySigned(corehub::HeartbeatRecord(), json_text, token);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::corehub {

struct Token;

enum class Kind {
  Int,      // signed integer (also enumerations and nanosecond counts)
  Uint,     // unsigned integer
  Float,    // 64-bit floating point
  Text,
  Flag,
  Time,     // point in time: no public fields, so only its name counts
  TimeRef,  // optional point in time: likewise
  List,     // list of `elem` (records take `rec`)
  Record,   // nested record `rec`, always present
  Ref,      // optional nested record `rec`: nothing when null
  Details,  // the certificate's location details, shaped by "locationType"
  Empty,    // a field the agent always leaves empty; anything else is refused
};

struct RecordTable;

struct Field {
  const char* id;   // identifier as declared: what the canonical bytes carry
  const char* key;  // JSON key
  Kind kind;
  const RecordTable* rec = nullptr;  // Record, Ref, List of records
  Kind elem = Kind::Text;            // element kind of a List
};

struct RecordTable {
  const char* name;
  std::vector<Field> fields;
};

// The signed records.
const RecordTable& HeartbeatRecord();
const RecordTable& StatsRecord();
const RecordTable& DeployRecord();
// The shape of a certificate's location details for its location type (1 to
// 3); nullptr for any other type.
const RecordTable* LocationDetailsRecord(int64_t type);

// The canonical bytes of the record in json (an object), with the field
// "Signature" written empty. Errors name the field that does not fit.
Result<std::string> CanonicalBytes(const RecordTable& rec, std::string_view json);

// The canonical text of a 64-bit float: shortest digits that read back to
// the same value, in fixed-point notation.
std::string CanonicalFloat(double v);

// Checks the "Signature" of the record in json: a signature of type private
// for the token's id over the canonical bytes, made with the token's key.
// An empty Error when it holds.
Error VerifySigned(const RecordTable& rec, std::string_view json, const Token& token);

}  // namespace quorel::corehub
