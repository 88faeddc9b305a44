/*
 * Turns a JSON record into the exact byte string that its signature covers, and checks that
 * signature. A record table lists the fields in order; Writer walks the table, not the JSON, and
 * appends each field's name and then its value in one fixed spelling, going down into nested
 * tables. Key order and spacing in the JSON text therefore do not reach the bytes. CanonicalBytes
 * parses the text and runs Writer over it; VerifySigned checks the signature text and token id
 * first and then verifies the signature over those bytes.
 */
#include "canon.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "token.h"

namespace quorel::corehub {

using json = nlohmann::json;

// ---- the record tables ------------------------------------------------

namespace {

// In a row the first text goes into the signed bytes and the second is the JSON key to look up.
// Row order is output order, so moving, renaming or adding a row changes the bytes and existing
// signatures stop matching. As a function-local static the table is built on first use, so tables
// can point to one another without depending on start-up order.
const RecordTable& DatabaseDetailsRecord() {
  static const RecordTable t{"DatabaseDetails",
                             {{"Certificate", "certificate", Kind::Text},
                              {"PrivateKey", "privateKey", Kind::Text},
                              {"SeparatePrivateKey", "separatePrivateKey", Kind::Flag}}};
  return t;
}

// The first two names differ from those of the table above, so equal values still give different
// bytes for the two location types.
const RecordTable& DiskDetailsRecord() {
  static const RecordTable t{"DiskDetails",
                             {{"CertificatePath", "certificatePath", Kind::Text},
                              {"PrivateKeyPath", "privateKeyPath", Kind::Text},
                              {"SeparatePrivateKey", "separatePrivateKey", Kind::Flag}}};
  return t;
}

// The name of the table itself appears in error messages only, not in the bytes. Names and keys
// can differ by more than case: HTTP takes its value from "httpChallenge". In a List row the last
// kind is that of the elements, and nullptr means they are plain values, not records.
const RecordTable& ACMEDetailsRecord() {
  static const RecordTable t{"DatabaseACMEDetails",
                             {{"Certificate", "certificate", Kind::Text},
                              {"PrivateKey", "privateKey", Kind::Text},
                              {"SeparatePrivateKey", "separatePrivateKey", Kind::Flag},
                              {"FQDNs", "fqdns", Kind::List, nullptr, Kind::Text},
                              {"AcmeID", "acmeId", Kind::Int},
                              {"RenewCheck", "renewCheck", Kind::TimeRef},
                              {"RenewStart", "renewStart", Kind::TimeRef},
                              {"RetryCount", "retryCount", Kind::Int},
                              {"Valid", "valid", Kind::Flag},
                              {"State", "state", Kind::Int},
                              {"Error", "error", Kind::Text},
                              {"HTTP", "httpChallenge", Kind::Flag},
                              {"DNS", "dnsChallenge", Kind::Flag},
                              {"RenewedAt", "renewed_at", Kind::TimeRef},
                              {"UpdatedAt", "updated_at", Kind::TimeRef},
                              {"MaxRetries", "maxRetries", Kind::Int}}};
  return t;
}

// LocationType has to stay in the same record as LocationDetails, because the writer looks up
// "locationType" beside the details to choose their table.
const RecordTable& CertificateRecord() {
  static const RecordTable t{"CertificateTLS",
                             {{"ID", "id", Kind::Int},
                              {"Name", "name", Kind::Text},
                              {"Serial", "serial", Kind::Text},
                              {"CommonName", "commonName", Kind::Text},
                              {"SAN", "san", Kind::List, nullptr, Kind::Text},
                              {"CipherSuites", "cipherSuites", Kind::List, nullptr, Kind::Text},
                              {"MinVersion", "minVersion", Kind::Text},
                              {"MaxVersion", "maxVersion", Kind::Text},
                              {"SHA", "sha", Kind::Text},
                              {"LoadAllSANs", "loadAllSans", Kind::Flag},
                              {"NotBefore", "notBefore", Kind::TimeRef},
                              {"NotAfter", "notAfter", Kind::TimeRef},
                              {"UpstreamValidations", "upstreamValidations", Kind::List, nullptr, Kind::Text},
                              {"LocationType", "locationType", Kind::Int},
                              {"CreatedAt", "createdAt", Kind::TimeRef},
                              {"UpdatedAt", "updatedAt", Kind::TimeRef},
                              {"LocationDetails", "locationDetails", Kind::Details},
                              {"Extended", "extended", Kind::Empty}}};
  return t;
}

// Certificate is a Record, not a Ref, so a domain without one still writes the certificate's
// fields with zero values: "CertificateID0NameSerial" and so on.
const RecordTable& DomainRecord() {
  static const RecordTable t{"Domain",
                             {{"ID", "id", Kind::Int},
                              {"FQDN", "fqdn", Kind::Text},
                              {"CreatedAt", "createdAt", Kind::TimeRef},
                              {"UpdatedAt", "updatedAt", Kind::TimeRef},
                              {"Certificate", "certificate", Kind::Record, &CertificateRecord()}}};
  return t;
}

const RecordTable& FileVersionRecord() {
  static const RecordTable t{"FileVersion",
                             {{"FileID", "fileId", Kind::Int},
                              {"Name", "name", Kind::Text},
                              {"Description", "description", Kind::Text},
                              {"Label", "label", Kind::Text},
                              {"Version", "version", Kind::Int},
                              {"Source", "source", Kind::Text},
                              {"SHA", "sha", Kind::Text},
                              {"Dir", "dir", Kind::Text},
                              {"GitSHA", "gitSHA", Kind::Text},
                              {"CreatedAt", "createdAt", Kind::TimeRef}}};
  return t;
}

// Label is a flag here but a text in FileVersion, so a JSON text under "label" makes the whole
// record fail.
const RecordTable& LoadedQCLRecord() {
  static const RecordTable t{"LoadedQCL",
                             {{"AgentID", "agentId", Kind::Int},
                              {"Name", "name", Kind::Text},
                              {"Label", "label", Kind::Flag},
                              {"QCLName", "qclName", Kind::Text},
                              {"Temp", "temp", Kind::Text},
                              {"Status", "status", Kind::Text},
                              {"State", "state", Kind::Text},
                              {"Busy", "busy", Kind::Float}}};
  return t;
}

// Value and Average are floats, so 2 and 2.0 in the JSON both come out as "2". Count is an integer
// field and refuses 2.0.
const RecordTable& StatInternalRecord() {
  static const RecordTable t{"QuorelStatInternal",
                             {{"ID", "ID", Kind::Int},
                              {"QCLGroupID", "QCLGroupID", Kind::Int},
                              {"AgentID", "AgentID", Kind::Int},
                              {"RouterID", "RouterID", Kind::Int},
                              {"DomainID", "DomainID", Kind::Int},
                              {"Descr", "Descr", Kind::Text},
                              {"Name", "Name", Kind::Text},
                              {"Value", "Value", Kind::Float},
                              {"Flag", "Flag", Kind::Text},
                              {"Timestamp", "Timestamp", Kind::Time},
                              {"Average", "Average", Kind::Float},
                              {"Count", "Count", Kind::Int}}};
  return t;
}

const RecordTable& StatDescrRecord() {
  static const RecordTable t{"StatDescr",
                             {{"Name", "name", Kind::Text},
                              {"Descr", "descr", Kind::Text},
                              {"Flag", "flag", Kind::Text},
                              {"Format", "format", Kind::Text}}};
  return t;
}

// The Uint counters may use the full unsigned 64-bit range, while CPUCount and StatCount stop at
// 9223372036854775807.
const RecordTable& CPUStatsRecord() {
  static const RecordTable t{"CPUStats",
                             {{"User", "User", Kind::Uint},
                              {"Nice", "Nice", Kind::Uint},
                              {"System", "System", Kind::Uint},
                              {"Idle", "Idle", Kind::Uint},
                              {"Iowait", "Iowait", Kind::Uint},
                              {"Irq", "Irq", Kind::Uint},
                              {"Softirq", "Softirq", Kind::Uint},
                              {"Steal", "Steal", Kind::Uint},
                              {"Guest", "Guest", Kind::Uint},
                              {"GuestNice", "GuestNice", Kind::Uint},
                              {"Total", "Total", Kind::Uint},
                              {"CPUCount", "CPUCount", Kind::Int},
                              {"StatCount", "StatCount", Kind::Int},
                              {"CPUPct", "CPUPct", Kind::Float}}};
  return t;
}

const RecordTable& MemStatsRecord() {
  static const RecordTable t{"MemStats",
                             {{"Total", "Total", Kind::Uint},
                              {"Used", "Used", Kind::Uint},
                              {"Buffers", "Buffers", Kind::Uint},
                              {"Cached", "Cached", Kind::Uint},
                              {"Free", "Free", Kind::Uint},
                              {"Available", "Available", Kind::Uint},
                              {"Active", "Active", Kind::Uint},
                              {"Inactive", "Inactive", Kind::Uint},
                              {"SwapTotal", "SwapTotal", Kind::Uint},
                              {"SwapUsed", "SwapUsed", Kind::Uint},
                              {"SwapCached", "SwapCached", Kind::Uint},
                              {"SwapFree", "SwapFree", Kind::Uint},
                              {"MemAvailableEnabled", "MemAvailableEnabled", Kind::Flag}}};
  return t;
}

const RecordTable& NetIFRecord() {
  static const RecordTable t{"NetIF",
                             {{"Name", "Name", Kind::Text},
                              {"RxBytes", "RxBytes", Kind::Uint},
                              {"TxBytes", "TxBytes", Kind::Uint}}};
  return t;
}

// An interface eth0 with 5 bytes received and 7 sent gives
// "NetInterfacesNameeth0RxBytes5TxBytes7"; an empty list gives just "NetInterfaces".
const RecordTable& NetStatsRecord() {
  static const RecordTable t{"NetStats",
                             {{"NetInterfaces", "NetInterfaces", Kind::List, &NetIFRecord(), Kind::Record}}};
  return t;
}

}  // namespace

// Chooses the table for a certificate's location details. nullptr, for 0 and other unknown types,
// tells the writer to add no fields.
const RecordTable* LocationDetailsRecord(int64_t type) {
  switch (type) {
    case 1: return &DatabaseDetailsRecord();
    case 2: return &DiskDetailsRecord();
    case 3: return &ACMEDetailsRecord();
    default: return nullptr;
  }
}

// Signature stands in the middle of the rows. Its name is still written at that place, so the row
// must not be dropped although its value is left out.
const RecordTable& HeartbeatRecord() {
  static const RecordTable t{"Heartbeat",
                             {{"State", "State", Kind::Int},
                              {"Mbps", "Mbps", Kind::Float},
                              {"Score", "Score", Kind::Float},
                              {"UID", "UID", Kind::Text},
                              {"Version", "Version", Kind::Text},
                              {"Signature", "Signature", Kind::Text},
                              {"UptimeSeconds", "UptimeSeconds", Kind::Int},
                              {"Time", "Time", Kind::TimeRef},
                              {"SHA", "SHA", Kind::Text},
                              {"ConfigSHA", "ConfigSHA", Kind::Text},
                              {"QuorelState", "QuorelState", Kind::Text},
                              {"QuorelVersion", "QuorelVersion", Kind::Text},
                              {"StaticTags", "StaticTags", Kind::List, nullptr, Kind::Text},
                              {"LoadedQCLs", "LoadedQCLs", Kind::List, &LoadedQCLRecord(), Kind::Record},
                              {"BaseURLCertificateSHA", "BaseURLCertificateSHA", Kind::Text},
                              // Router-only fields: always empty from an agent.
                              {"GRPCHealth", "GRPCHealth", Kind::Empty},
                              {"RoutingHealth", "RoutingHealth", Kind::Empty},
                              {"HealthFull", "HealthFull", Kind::Flag},
                              {"HealthSHA", "HealthSHA", Kind::Text}}};
  return t;
}

// A null Ref adds its name alone, where a Record would add zero-valued fields. With both lists
// empty and all three Refs null the bytes are "StatsDescrCPUMemoryNetworkSignature".
const RecordTable& StatsRecord() {
  static const RecordTable t{"QuorelStatDescr",
                             {{"Stats", "Stats", Kind::List, &StatInternalRecord(), Kind::Record},
                              {"Descr", "Descr", Kind::List, &StatDescrRecord(), Kind::Record},
                              {"CPU", "CPU", Kind::Ref, &CPUStatsRecord()},
                              {"Memory", "Memory", Kind::Ref, &MemStatsRecord()},
                              {"Network", "Network", Kind::Ref, &NetStatsRecord()},
                              {"Signature", "Signature", Kind::Text}}};
  return t;
}

// MainQCL is a Record and is written in full even when null, beginning "MainQCLFileID0Name".
// Domains nests deepest: domain, certificate, then the details chosen by the location type.
const RecordTable& DeployRecord() {
  static const RecordTable t{"QCLDeploy",
                             {{"TraceID", "TraceID", Kind::Text},
                              {"MainQCL", "MainQCL", Kind::Record, &FileVersionRecord()},
                              {"Includes", "Includes", Kind::List, &FileVersionRecord(), Kind::Record},
                              {"Domains", "Domains", Kind::List, &DomainRecord(), Kind::Record},
                              {"Reloads", "Reloads", Kind::Int},
                              {"Root", "Root", Kind::Flag},
                              {"Deployed", "Deployed", Kind::Flag},
                              {"QCLGroupID", "QCLGroupID", Kind::Int},
                              {"QCLGroupName", "QCLGroupName", Kind::Text},
                              {"Error", "Error", Kind::Text},
                              {"Status", "Status", Kind::Text},
                              {"CompileTimeout", "CompileTimeout", Kind::Int},
                              {"UID", "UID", Kind::Text},
                              {"Signature", "Signature", Kind::Text},
                              {"SHA", "SHA", Kind::Text}}};
  return t;
}

// ---- canonical bytes ----------------------------------------------------

std::string CanonicalFloat(double v) {
  // NaN and the infinities have no digits or exponent for the steps below to take apart, so they
  // must be handled first.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Both zeros compare equal to 0; the sign bit keeps "-0" apart from "0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest round-trip digits come out of to_chars in scientific form
  // ("d.ddde+XX"); they are then placed in fixed-point notation.
  char buf[64];
  // The longest result, such as -1.7976931348623157e+308, has 24 characters, so the buffer is
  // large enough and r.ec is not checked.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  // The sign is written and removed first, so that the length of digits can be compared with the
  // position of the point.
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so "+03" has to become "03" to be read as
  // 3.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // 1234.5 arrives as "1.2345e+03": digits 12345, point 4, result "1234.5". 0.00125 has digits 125
  // and point -2, so two zeros go after "0.". 1500000 has digits 15 and point 7, so five zeros are
  // appended. No exponent is ever written, however large the number.
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

namespace {

// Folds ASCII letters only; other bytes, those of UTF-8 sequences included, have to match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member of obj for key: the exact spelling first, else one that
// differs in letter case only. nullptr when absent.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // nlohmann's default object iterates in sorted key order, so with several near matches the
  // choice does not depend on their order in the text: for "name", "NAME" is found before "Name".
  // The result points into obj and is valid only while obj is unchanged.
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

// Collects the bytes of one record in out_, with no separators between names and values.
// WriteRecord and WriteValue call each other for nested data and append to the same string. After
// an error out_ holds a partial record, and Take empties it, so a Writer serves for one record.
class Writer {
 public:
  Error WriteRecord(const RecordTable& rec, const json* obj, bool top) {
    // A missing or null object is allowed and writes each field in its null form; other JSON types
    // are refused.
    if (obj && !obj->is_null() && !obj->is_object()) return Errorf("%s is not an object", rec.name);
    for (const Field& f : rec.fields) {
      // The name is written before the value is looked at, so even an absent field leaves its
      // mark. Members of the object that the table does not list are ignored.
      out_ += f.id;
      const json* v = obj && obj->is_object() ? Member(*obj, f.key) : nullptr;
      // Only the outermost record is treated this way; a Signature field in a nested record would
      // be written with its value.
      if (top && std::string_view(f.id) == "Signature") continue;  // signed while empty
      // Each level adds its place in front, for example "Heartbeat.LoadedQCLs: [0]:
      // LoadedQCL.Busy: not a number: ...".
      if (Error e = WriteValue(f, f.kind, v, obj)) return Errorf("%s.%s: %w", rec.name, f.id, e);
    }
    return Error();
  }

  std::string Take() { return std::move(out_); }

 private:
  // kind is passed apart from f because list elements are written with f.elem under the same
  // field. parent is the object that holds the field, needed only by Details, and is null for list
  // elements.
  Error WriteValue(const Field& f, Kind kind, const json* v, const json* parent) {
    const bool null = v == nullptr || v->is_null();
    switch (kind) {
      case Kind::Int:
        // The parser stores non-negative integers as unsigned and negative ones as signed, so both
        // forms are handled. 9223372036854775808 is one too large and fails, and 3.0 fails because
        // it is stored as a float.
        if (null) {
          out_ += '0';
        } else if (v->is_number_integer() && !v->is_number_unsigned()) {
          out_ += std::to_string(v->get<int64_t>());
        } else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
          out_ += std::to_string(v->get<uint64_t>());
        } else {
          return Errorf("not a signed 64-bit integer: %s", v->dump());
        }
        return Error();
      case Kind::Uint:
        // A negative number fails here instead of wrapping round to a large unsigned one.
        if (null) {
          out_ += '0';
        } else if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
          out_ += std::to_string(v->get<uint64_t>());
        } else {
          return Errorf("not an unsigned 64-bit integer: %s", v->dump());
        }
        return Error();
      case Kind::Float:
        // JSON integers are accepted too and go through double, so 5 and 5.0 give the same "5".
        if (null) {
          out_ += '0';
        } else if (v->is_number()) {
          out_ += CanonicalFloat(v->get<double>());
        } else {
          return Errorf("not a number: %s", v->dump());
        }
        return Error();
      case Kind::Text:
        // Null adds nothing and thus gives the same bytes as an empty text.
        if (!null) {
          if (!v->is_string()) return Errorf("not a text: %s", v->dump());
          out_ += v->get_ref<const std::string&>();
        }
        return Error();
      case Kind::Flag:
        // Null counts as false, but the numbers 0 and 1 are refused.
        if (null) {
          out_ += "false";
        } else if (v->is_boolean()) {
          out_ += v->get<bool>() ? "true" : "false";
        } else {
          return Errorf("not a flag: %s", v->dump());
        }
        return Error();
      case Kind::Time:
      case Kind::TimeRef:
        // A time has no public fields: its name is all it contributes.
        if (!null && !v->is_string()) return Errorf("not a time: %s", v->dump());
        return Error();
      case Kind::List:
        // A null list gives the same bytes as an empty one: the field name alone.
        if (null) return Error();
        if (!v->is_array()) return Errorf("not a list: %s", v->dump());
        // Elements follow one another without count, index or comma: ["a","b"] adds "ab". The
        // index is used only in error messages.
        for (size_t i = 0; i < v->size(); ++i) {
          const json& el = (*v)[i];
          // A null element in a list of records is written as a record of zero values, not
          // skipped.
          Error e = f.rec ? WriteRecord(*f.rec, &el, false) : WriteValue(f, f.elem, &el, nullptr);
          if (e) return Errorf("[%d]: %w", static_cast<int>(i), e);
        }
        return Error();
      case Kind::Record:
        // Null still writes the nested names with zero values; this is where Record differs from
        // Ref below.
        return WriteRecord(*f.rec, null ? nullptr : v, false);
      case Kind::Ref:
        if (null) return Error();
        return WriteRecord(*f.rec, v, false);
      case Kind::Details: {
        // {"details": {...}}: one field Details, whose record the location
        // type chooses; present (also as null) only for types 1 to 3.
        out_ += "Details";
        // Absent and null differ here, unlike in the other kinds: an absent value stops after
        // "Details", while null goes on to the type's table. For type 1 null gives
        // "DetailsCertificatePrivateKeySeparatePrivateKeyfalse".
        if (v == nullptr) return Error();
        if (!v->is_null() && !v->is_object()) return Errorf("not an object: %s", v->dump());
        const json* lt = parent ? Member(*parent, "locationType") : nullptr;
        // A missing type or one that is not an integer counts as 0, which has no table.
        const int64_t type = lt && lt->is_number_integer() ? lt->get<int64_t>() : 0;
        const RecordTable* shape = LocationDetailsRecord(type);
        if (!shape) return Error();
        // Missing or null inner details are written as zero values, just as if the whole value
        // were null.
        const json* d = v->is_object() ? Member(*v, "details") : nullptr;
        return WriteRecord(*shape, d && !d->is_null() ? d : nullptr, false);
      }
      case Kind::Empty:
        // An empty array passes, but an empty object or an empty text is refused.
        if (null || (v->is_array() && v->empty())) return Error();
        return Errorf("expected to be empty from an agent: %s", v->dump());
    }
    return Error();
  }

  std::string out_;
};

}  // namespace

Result<std::string> CanonicalBytes(const RecordTable& rec, std::string_view text) {
  // The false turns parser exceptions off; bad text comes back as a discarded value, which has to
  // be tested before any other use.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(Error::New("not valid JSON"));
  if (!doc.is_object()) return Fail(Errorf("%s is not a JSON object", rec.name));
  Writer w;
  if (Error e = w.WriteRecord(rec, &doc, true)) return Fail(e);
  return w.Take();
}

// An empty Error means that the signature matches. The checks on the signature's form come first,
// so that a malformed signature or a wrong token id gets its own message and not a plain mismatch.
Error VerifySigned(const RecordTable& rec, std::string_view text, const Token& token) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error::New("not a JSON object");
  // The lookup also accepts other letter case, so "signature" is found if "Signature" is absent.
  const json* sig = Member(doc, "Signature");
  if (!sig || !sig->is_string() || sig->get_ref<const std::string&>().empty()) {
    return Error::New("no signature in the record");
  }
  auto s = DecodeSignature(sig->get_ref<const std::string&>());
  if (!s) return Errorf("bad signature text: %w", s.error());
  if (s->type != 3) return Errorf("signature of type %d, expected 3 (private)", static_cast<int>(s->type));
  // A signature made for another token would fail below anyway; comparing the ids first tells the
  // caller which token was meant.
  if (s->id != token.id) {
    return Errorf("signature for token id %d, expected %d", static_cast<int64_t>(s->id), static_cast<int64_t>(token.id));
  }
  // This parses text a second time, so it must be the same text the signature was read from. The
  // signature's value is not among the bytes, which lets a record carry its own signature.
  auto bytes = CanonicalBytes(rec, text);
  if (!bytes) return bytes.error();
  // The bytes must equal the signer's one for one, so a single different name, order or number
  // spelling ends here.
  if (!Ed25519Verify(token.pub, *bytes, s->sig)) return Error::New("Ed25519 signature does not match the canonical bytes");
  return Error();
}

}  // namespace quorel::corehub
