/*
 * Connects records to the database: it names each record's table, converts JSON-backed values and
 * durations to or from column values, and reads certificate locations from PostgreSQL's binary
 * composite form. A composite is decoded twice, first for its leading type number alone and then
 * into the record which that number selects. Both passes turn the columns into a JSON object and
 * hand it to the ordinary record reader, so the field rules stay in one place. Columns are matched
 * by position, so their order must agree with the order of the record's JSON fields.
 */
#include "ds/database.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/textform.h"
#include "ds/request.h"

namespace quorel::ds {

// ---- database tables ------------------------------------------------------------

std::string_view Table(const Account&) { return "accounts"; }
// The argument only selects the overload; its contents are not looked at, so a default record
// serves as well as a filled one.
std::string_view Table(const ACMEAccount&) { return "acme"; }
std::string_view Table(const Agent&) { return "agents"; }
std::string_view Table(const AgentInvalidation&) { return "agent_invalidation"; }
std::string_view Table(const ASNRoute&) { return "asn_routes"; }
std::string_view Table(const ASNTag&) { return "asn_tags"; }
std::string_view Table(const CertificateTLS&) { return "certificates_tls"; }
std::string_view Table(const CIDRRoute&) { return "cidr_routes"; }
std::string_view Table(const CIDRTag&) { return "cidr_tags"; }
std::string_view Table(const Config&) { return "configs"; }
std::string_view Table(const ConfigSet&) { return "config_sets"; }
std::string_view Table(const ConfigValue&) { return "config_values"; }
std::string_view Table(const DatabaseACMEDetails&) { return "certificates_location_db_acme"; }
std::string_view Table(const DatabaseDetails&) { return "certificates_location_db"; }
std::string_view Table(const Deploy&) { return "deploys"; }
std::string_view Table(const DeployLog&) { return "deploy_logs"; }
std::string_view Table(const DeployState&) { return "deploy_states"; }
std::string_view Table(const DiskDetails&) { return "certificates_location_disk"; }
std::string_view Table(const Domain&) { return "domains"; }
// Table names do not follow from the type names by a rule, so a new record needs an entry of its
// own.
std::string_view Table(const DomainMap&) { return "cidr_domain_maps"; }
std::string_view Table(const ExternalRoute&) { return "external_routes"; }
std::string_view Table(const File&) { return "files"; }
std::string_view Table(const FileVersion&) { return "file_versions"; }
std::string_view Table(const GeolocationRoute&) { return "geolocation_routes"; }
std::string_view Table(const GeolocationTag&) { return "geolocation_tags"; }
std::string_view Table(const GitConfig&) { return "git_configs"; }
std::string_view Table(const GitRepo&) { return "git_repos"; }
std::string_view Table(const IDP&) { return "idps"; }
std::string_view Table(const Invalidation&) { return "invalidations"; }
std::string_view Table(const InvalidationError&) { return "invalidation_errors"; }
std::string_view Table(const LoadedQCL&) { return "loaded_qcls"; }
std::string_view Table(const LogEntry&) { return "log_entries"; }
std::string_view Table(const Org&) { return "orgs"; }
std::string_view Table(const Perm&) { return "perms"; }
std::string_view Table(const PluginGRPC&) { return "plugin_grpcs"; }
std::string_view Table(const PrivateToken&) { return "private_tokens"; }
std::string_view Table(const QCLGroup&) { return "qcl_groups"; }
std::string_view Table(const QGState&) { return "qg_states"; }
std::string_view Table(const QuorelStatInternal&) { return "quorel_stat"; }
std::string_view Table(const RegExpRoute&) { return "regexp_routes"; }
std::string_view Table(const RegExpTag&) { return "regexp_tags"; }
std::string_view Table(const RejectRoute&) { return "reject_routes"; }
std::string_view Table(const Role&) { return "roles"; }
std::string_view Table(const RollingUpgrade&) { return "rolling_upgrades"; }
std::string_view Table(const RollingUpgradeAgent&) { return "rolling_upgrade_agents"; }
std::string_view Table(const Router&) { return "routers"; }
std::string_view Table(const RouterState&) { return "router_states"; }
std::string_view Table(const RoutingPlugin&) { return "routing_plugins"; }
std::string_view Table(const RoutingRules&) { return "routing_rules"; }
std::string_view Table(const Session&) { return "sessions"; }
std::string_view Table(const SharedToken&) { return "shared_tokens"; }
std::string_view Table(const StatDescr&) { return "quorel_stat_descr"; }
std::string_view Table(const Tag&) { return "tags"; }
std::string_view Table(const TagRoute&) { return "tag_routes"; }
// Forwards to Table so that the name is spelled in one place.
std::string_view TableName(const DomainMap& m) { return Table(m); }

// ---- database column forms ------------------------------------------------------

std::string ColumnText(const ColumnValue& col) {
  // One overload for each kind of column value; the resulting text goes into the error messages of
  // the Scan functions below.
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return text::FormatFloatV(d); }
    std::string operator()(const std::string& s) const { return s; }
    // Bytes are shown as decimal numbers, so the bytes 1 and 2 give "[1 2]" and an empty list
    // gives "[]".
    std::string operator()(const std::vector<uint8_t>& b) const {
      std::string out = "[";
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(b[i]);
      }
      return out + "]";
    }
    std::string operator()(const Time& t) const { return t.String(); }
  };
  return std::visit(V{}, col);
}

namespace {

// The result has three outcomes: an error, an empty optional for an absent value, or the JSON
// text.
template <class T>
Result<std::optional<std::string>> ColumnJSON(const T& v) {
  // Tested before encoding, so that an absent value is passed on as no value and not as JSON text.
  if (!v) return std::optional<std::string>();
  auto json = ToJSON(v);
  if (!json) return Fail(json.error());
  return std::optional<std::string>(std::move(*json));
}

// The text of a text or byte-list column; nullptr for any other value.
const std::string* ColumnString(const ColumnValue& col, std::string& buf) {
  // Text is returned in place, while bytes are copied into buf. The pointer is therefore valid
  // only as long as both col and buf live unchanged.
  if (const auto* s = std::get_if<std::string>(&col)) return s;
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&col)) {
    buf.assign(b->begin(), b->end());
    return &buf;
  }
  return nullptr;
}

// Shared by the JSON-backed Scan functions. The flag decides whether a null column gives a present
// but empty value or an error.
template <class T>
Error ScanJSON(T& v, const ColumnValue& col, bool null_is_empty) {
  if (null_is_empty && std::holds_alternative<std::monostate>(col)) {
    v.emplace();
    return {};
  }
  std::string buf;
  const std::string* text = ColumnString(col, buf);
  // A null that was not accepted above ends up here as well, with "<nil>" as the shown value.
  if (!text) return Errorf("Failed to unmarshal JSONB value:%s", ColumnText(col));
  // Reading goes into a separate value that is moved over only on success, so v keeps its old
  // contents when the JSON is bad.
  T fresh;
  if (Error e = FromJSON(*text, fresh)) return e;
  v = std::move(fresh);
  return {};
}

}  // namespace

Result<std::optional<std::string>> Value(const MapStringString& v) { return ColumnJSON(v); }
Result<std::optional<std::string>> Value(const MapIntString& v) { return ColumnJSON(v); }
Result<std::optional<std::string>> Value(const DomainInvalidation& v) { return ColumnJSON(v); }
Result<std::optional<std::string>> Value(const TagInvalidation& v) { return ColumnJSON(v); }

// This is the one type here for which a null column is accepted; the three below report it as an
// error.
Error Scan(MapStringString& v, const ColumnValue& col) { return ScanJSON(v, col, true); }
Error Scan(MapIntString& v, const ColumnValue& col) { return ScanJSON(v, col, false); }
Error Scan(DomainInvalidation& v, const ColumnValue& col) { return ScanJSON(v, col, false); }
Error Scan(TagInvalidation& v, const ColumnValue& col) { return ScanJSON(v, col, false); }

// Accepts an integer count, a floating-point count or duration text, tried in that order.
Error Scan(Duration& v, const ColumnValue& col) {
  if (const auto* i = std::get_if<int64_t>(&col)) {
    v = Duration(quorel::Duration(*i));
    return {};
  }
  if (const auto* d = std::get_if<double>(&col)) {
    // Values beyond the 64-bit range have no duration.
    if (std::isfinite(*d) && *d > -9223372036854775808.0 && *d < 9223372036854775808.0) {
      // Both bounds are strict because converting a double outside the integer's range is
      // undefined. The fraction is cut, so 1.9 becomes 1. A refused number falls through to the
      // last error, as ColumnString finds no text in it.
      v = Duration(quorel::Duration(static_cast<int64_t>(*d)));
      return {};
    }
  }
  std::string buf;
  if (const std::string* text = ColumnString(col, buf)) {
    auto parsed = text::ParseDuration(*text);
    if (!parsed) return parsed.error();
    v = Duration(*parsed);
    return {};
  }
  // Null arrives here too and reads "invalid duration <nil>".
  return Errorf("invalid duration %v", ColumnText(col));
}

// ---- certificate location details from a composite ------------------------------

namespace {

// PostgreSQL type ids of the binary field values read here.
enum : uint32_t {
  // The numbers are fixed by PostgreSQL and arrive in the data, so they cannot be renumbered. An
  // id also needs a case in FieldValue, which refuses the ones it does not know.
  kOidBool = 16,
  kOidBytea = 17,
  kOidName = 19,
  kOidInt8 = 20,
  kOidInt2 = 21,
  kOidInt4 = 23,
  kOidText = 25,
  kOidFloat4 = 700,
  kOidFloat8 = 701,
  kOidTextArray = 1009,
  kOidBpchar = 1042,
  kOidVarchar = 1043,
  kOidVarcharArray = 1015,
  kOidTimestamp = 1114,
  kOidTimestamptz = 1184,
};

// Reads big-endian integers from a byte text, refusing reads past its end.
struct Reader {
  // Only a view: the bytes must outlive the reader and whatever Bytes returns.
  std::string_view data;
  size_t pos = 0;
  // Once false it stays false, and later reads give zero or an empty view. Callers can thus make
  // several reads in a row and check once, before using the results.
  bool ok = true;

  uint64_t Take(size_t n) {
    // pos never passes the end, so the subtraction cannot wrap, whereas adding a large n to pos
    // could.
    if (!ok || data.size() - pos < n) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // The first byte is the most significant: 00 00 01 02 gives 258. Without the unsigned cast,
    // bytes from 0x80 up could be sign-extended and spoil the higher bits.
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
    pos += n;
    return v;
  }
  // Keeps the sign of the four bytes, so FF FF FF FF becomes -1, the length that marks a null
  // value.
  int32_t I32() { return static_cast<int32_t>(static_cast<uint32_t>(Take(4))); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  std::string_view Bytes(size_t n) {
    if (!ok || data.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string_view v = data.substr(pos, n);
    pos += n;
    return v;
  }
};

Error Truncated() { return Errorf("composite value is truncated"); }

// The sign picks the JSON number type: zero and above are stored as unsigned, negative values as
// signed.
JsonValue JsonInt(int64_t v) {
  JsonValue j;
  if (v < 0) {
    j.type = JsonValue::Type::Int;
    j.int_value = v;
  } else {
    j.type = JsonValue::Type::Uint;
    j.uint_value = static_cast<uint64_t>(v);
  }
  return j;
}

JsonValue JsonText(std::string_view s) {
  JsonValue j;
  j.type = JsonValue::Type::String;
  // Copies the bytes, so the JSON value does not depend on the column's buffer.
  j.text = std::string(s);
  return j;
}

// One field value in binary form as JSON (as the value would be written).
Result<JsonValue> FieldValue(uint32_t oid, std::string_view raw);

// Reads the array header (dimensions, null flag, element type), then the element count and lower
// bound, then each element as a length followed by its bytes. Elements go back through FieldValue
// with the type from the header.
Result<JsonValue> ArrayValue(std::string_view raw) {
  Reader r{raw};
  const int32_t ndim = r.I32();
  // The value is not needed, but reading it moves on to the element type.
  r.I32();  // has-null flag
  const uint32_t elem = r.U32();
  if (!r.ok) return Fail(Truncated());
  JsonValue out;
  out.type = JsonValue::Type::Array;
  // An empty array has no dimensions and ends after the header, so there is no count to read.
  if (ndim == 0) return out;
  if (ndim != 1) return Fail(Errorf("composite array of %d dimensions is not supported", ndim));
  const int32_t n = r.I32();
  r.I32();  // lower bound
  // The count is not used to reserve memory; one larger than the data holds fails at the first
  // element that cannot be read.
  if (!r.ok || n < 0) return Fail(Truncated());
  for (int32_t i = 0; i < n; ++i) {
    const int32_t len = r.I32();
    if (!r.ok) return Fail(Truncated());
    if (len < 0) {
      // A null element takes up a place, so the elements after it keep their positions.
      out.items.emplace_back();
      continue;
    }
    std::string_view b = r.Bytes(static_cast<size_t>(len));
    if (!r.ok) return Fail(Truncated());
    auto v = FieldValue(elem, b);
    if (!v) return Fail(v.error());
    out.items.push_back(std::move(*v));
  }
  return out;
}

// Fixed-width types are checked for their exact size before reading, so a value that is too long
// is refused just like one that is too short.
Result<JsonValue> FieldValue(uint32_t oid, std::string_view raw) {
  Reader r{raw};
  JsonValue j;
  switch (oid) {
    case kOidBool:
      if (raw.size() != 1) return Fail(Truncated());
      j.type = JsonValue::Type::Bool;
      j.boolean = raw[0] != 0;
      return j;
    case kOidInt2:
      if (raw.size() != 2) return Fail(Truncated());
      // Narrowing to 16 bits first restores the sign: FF FE is read as 65534 and becomes -2.
      return JsonInt(static_cast<int16_t>(r.Take(2)));
    case kOidInt4:
      if (raw.size() != 4) return Fail(Truncated());
      return JsonInt(r.I32());
    case kOidInt8:
      if (raw.size() != 8) return Fail(Truncated());
      return JsonInt(static_cast<int64_t>(r.Take(8)));
    case kOidFloat4:
    case kOidFloat8: {
      double d = 0;
      if (oid == kOidFloat4 && raw.size() == 4) {
        const uint32_t bits = r.U32();
        float f;
        // Copying the bits reads them as a floating-point number without breaking the aliasing
        // rules.
        std::memcpy(&f, &bits, sizeof f);
        // Widening shows the stored precision: 0.1 held in four bytes carries on as
        // 0.10000000149011612.
        d = f;
      } else if (oid == kOidFloat8 && raw.size() == 8) {
        const uint64_t bits = r.Take(8);
        std::memcpy(&d, &bits, sizeof d);
      } else {
        return Fail(Truncated());
      }
      // A PostgreSQL float may hold NaN or infinity, for which JSON has no number.
      if (!std::isfinite(d)) return Fail(Errorf("json: unsupported value: %v", d));
      j.type = JsonValue::Type::Float;
      j.float_value = d;
      j.text = text::FormatFloatJSON(d);
      return j;
    }
    case kOidText:
    case kOidName:
    case kOidBpchar:
    case kOidVarchar:
    case kOidBytea:
      return JsonText(raw);
    case kOidTimestamp:
    case kOidTimestamptz: {
      if (raw.size() != 8) return Fail(Truncated());
      const int64_t us = static_cast<int64_t>(r.Take(8));
      // PostgreSQL sends infinity and -infinity as the largest and smallest 64-bit values, which
      // are not real microsecond counts.
      if (us == std::numeric_limits<int64_t>::max() || us == std::numeric_limits<int64_t>::min()) {
        return Fail(Errorf("infinite timestamp cannot be read as a time"));
      }
      // microseconds since 2000-01-01 00:00:00 UTC
      constexpr int64_t kEpoch2000 = 946684800;
      int64_t sec = us / 1000000;
      int64_t frac = us % 1000000;
      // Division rounds towards zero, so times before 2000 leave a negative rest. For -1
      // microsecond, the second goes from 0 to -1 and the rest from -1 to 999999, giving
      // 1999-12-31 23:59:59.999999.
      if (frac < 0) {
        frac += 1000000;
        --sec;
      }
      auto t = text::FormatRFC3339(Time::FromUnix(kEpoch2000 + sec, frac * 1000));
      if (!t) return Fail(t.error());
      return JsonText(*t);
    }
    case kOidTextArray:
    case kOidVarcharArray:
      return ArrayValue(raw);
    default:
      // A column of an unlisted type fails the whole value, so no field is dropped silently.
      return Fail(Errorf("composite field of type oid %d is not supported", oid));
  }
}

}  // namespace

// The data holds a column count, then a type id, length and bytes for each column. Skip says how
// many leading columns belong to no field of the target, and out must point to an object of the
// type that target describes.
Error DecodeComposite(std::string_view data, int skip, const TypeCodec& target, void* out) {
  if (target.kind == Kind::Optional) return Errorf("target should not be a pointer");
  if (target.kind != Kind::Record) return Errorf("target has to be a struct");
  const RecordDesc& d = target.record();

  // The layout: the skipped leading fields, then one per JSON field.
  std::vector<std::string> names;
  // Placeholder names keep the positions aligned. With a skip of 1, column 0 becomes "Skip-0" and
  // column 1 gets the key of the first JSON field.
  for (int i = 0; i < skip; ++i) names.push_back(Sprintf("Skip-%d", i));
  for (const FieldDesc& f : d.fields) {
    // Fields that are not in JSON, and embedded records, get no name here, so the composite must
    // not have a column for them.
    if (f.flags & (kNoJSON | kEmbedded)) continue;
    names.emplace_back(f.key);
  }

  Reader r{data};
  const int32_t count = r.I32();
  if (!r.ok || count < 0) return Truncated();
  JsonValue obj;
  obj.type = JsonValue::Type::Object;
  // Stops at the shorter of the two: surplus columns are not read, and fields without a column are
  // missing from the object.
  for (int32_t i = 0; i < count && static_cast<size_t>(i) < names.size(); ++i) {
    const uint32_t oid = r.U32();
    const int32_t len = r.I32();
    if (!r.ok) return Truncated();
    JsonValue v;
    // A negative length means null and has no bytes after it; the default value is then entered
    // under the column's key.
    if (len >= 0) {
      std::string_view raw = r.Bytes(static_cast<size_t>(len));
      if (!r.ok) return Truncated();
      auto fv = FieldValue(oid, raw);
      if (!fv) return fv.error();
      v = std::move(*fv);
    }
    obj.keys.push_back(names[static_cast<size_t>(i)]);
    obj.items.push_back(std::move(v));
  }
  ReadCtx ctx;
  return DecodeValue(target, out, obj, ctx);
}

namespace {

// The leading column is skipped because it holds the type number that Scan has already used.
// Details is assigned even when decoding fails, so check the error before using it.
template <class T>
Error ScanDetails(std::string_view data, CertificateLocationDetails& v) {
  T rec;
  Error e = DecodeComposite(data, 1, CodecFor<T>(), &rec);
  v.Details = std::move(rec);
  return e;
}

}  // namespace

Error Scan(CertificateLocationDetails& v, const ColumnValue& col) {
  // A null column succeeds and leaves v as it was.
  if (std::holds_alternative<std::monostate>(col)) return {};
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&col);
  if (!bytes) return Errorf("cannot scan plain text query result, binary query result required");
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());

  // Stands for the first column alone, so the type can be learned before the full record is known.
  struct CertTypeOnly {
    int64_t CertType = 0;
  } head;
  static const RecordDesc head_desc("CertTypeOnly", {
      FieldDesc{"CertType", "CertType", 0, false, &kCodec<int64_t>,
                [](void* p) -> void* { return &static_cast<CertTypeOnly*>(p)->CertType; }},
  });
  TypeCodec head_codec;
  head_codec.kind = Kind::Record;
  // The description is static, so the lambda needs no capture and can become the plain function
  // pointer stored in the codec.
  head_codec.record = +[]() -> const RecordDesc& { return head_desc; };
  // With one field and nothing skipped, only the first column is read, whatever the types of those
  // that follow.
  if (Error e = DecodeComposite(data, 0, head_codec, &head)) return e;

  switch (head.CertType) {
    // A composite without columns also ends here, since CertType then keeps its initial 0.
    case 0: return Errorf("no certificate location type found");
    case 1: return ScanDetails<DatabaseDetails>(data, v);
    case 2: return ScanDetails<DiskDetails>(data, v);
    case 3: return ScanDetails<DatabaseACMEDetails>(data, v);
    default: return Errorf("unknown certificate location type");
  }
}

}  // namespace quorel::ds
