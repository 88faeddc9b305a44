/*
 * Converts durations, raw JSON and the enums of the data model to and from their text, JSON and
 * signing forms. The codecs read through the shared tokenizer helpers and assign their target only
 * after a value has been accepted, so a failed read leaves it as it was. The enum functions map
 * fixed names, with a fallback name for values outside their list. Routing names have a second
 * use: the validity checks at the end compare against the same spellings.
 */
#include "ds/values.h"

#include <cmath>
#include <limits>

#include "core/textform.h"

namespace quorel::ds {

std::string ToText(const Duration& d) { return text::FormatDuration(d); }

Error CustomCodec<Duration>::Write(const Duration& d, JsonWriter& w) {
  w.String(text::FormatDuration(d));
  return {};
}

// Takes a number as a plain count and a string as duration text; other kinds are refused, null
// included, rather than read as zero. A count of 1.9 becomes 1 and -1.9 becomes -1.
Error CustomCodec<Duration>::Read(Duration& d, JsonReader& r, const ReadCtx&) {
  switch (r.Peek()) {
    case JsonReader::Token::Number: {
      JsonNumber n;
      if (!r.ReadNumber(n)) return r.error();
      // numbers are taken as 64-bit floats and cut towards zero
      const double f = std::trunc(n.AsDouble());
      // 2^63 itself is out of range; -2^63 is in range
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
        // Converting a float outside the int64 range is undefined, so the check comes before the
        // cast. It is written as a negated range so that NaN, which fails every comparison, ends
        // up here too. The message shows the number before truncation.
        return Errorf("invalid duration %v", text::FormatFloatV(n.AsDouble()));
      }
      d = Duration(quorel::Duration(static_cast<int64_t>(f)));
      return {};
    }
    case JsonReader::Token::String: {
      std::string_view s;
      if (!r.ReadString(s)) return r.error();
      auto v = text::ParseDuration(s);
      // Parse errors of up to 256 bytes pass unchanged; longer ones are shortened, so a huge input
      // string cannot fill the message.
      if (!v) return v.error().Text().size() > 256 ? Error::New(CutForError(v.error().Text())) : v.error();
      d = Duration(*v);
      return {};
    }
    case JsonReader::Token::Bad: return r.error();
    default: {
      const std::string shown = EchoValue(r);
      // EchoValue also returns an empty text when reading fails, so the reader is asked first and
      // its syntax error takes precedence over the duration error.
      if (r.failed()) return r.error();
      return Errorf("invalid duration %v", shown);
    }
  }
}

// Appends the bare count in decimal, unlike the JSON form, which holds the formatted duration
// text.
void CustomCodec<Duration>::Bytes(const Duration& d, std::string& out) { out += std::to_string(d.count()); }

// Empty raw JSON is written as null. Other content is parsed first and written from the tree, so
// text that does not parse returns an error before anything reaches the writer.
Error CustomCodec<RawJSON>::Write(const RawJSON& r, JsonWriter& w) {
  if (r.json.empty()) {
    w.Null();
    return {};
  }
  auto v = ParseJSON(r.json);
  if (!v) return Errorf("json: error calling MarshalJSON for type RawJSON: %w", v.error());
  w.Raw(WriteJSONValue(*v));
  return {};
}

// Stores the compact form of the value. It is built in a local string because CompactValue can
// fail, and a JSON null is kept as the four characters null, not as empty content.
Error CustomCodec<RawJSON>::Read(RawJSON& out, JsonReader& r, const ReadCtx&) {
  std::string json;
  if (!CompactValue(r, json)) return r.error();
  out.json = std::move(json);
  return {};
}

// Appends the decimal value of each byte with no separator: {} has the bytes 123 and 125 and gives
// "123125". The cast keeps bytes above 127 from printing as negative numbers where char is signed.
void CustomCodec<RawJSON>::Bytes(const RawJSON& r, std::string& out) {
  for (char c : r.json) out += std::to_string(static_cast<unsigned char>(c));
}

uint64_t TruncateToUint(double v) {
  if (!(v > 0)) return 0;  // negative, zero and NaN
  // The limit is 2^64, which a double holds exactly, while the largest uint64 does not fit one.
  // From there on the cast would be undefined, so the result saturates: 1e20 gives the maximum,
  // 3.9 gives 3.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

std::string ToText(QuorelState s) {
  switch (s) {
    case QuorelState::Running: return "Running";
    case QuorelState::Stopped: return "Stopped";
    case QuorelState::Starting: return "Starting";
    case QuorelState::Stopping: return "Stopping";
    case QuorelState::DiedRestarting: return "Died, restarting";
    default: return "Unknown";
  }
}

// Not the inverse of ToText: the match is exact and lower case, so "Running" yields Unknown, and
// the restarting state is expected with parentheses.
QuorelState ConvertQuorelState(std::string_view r) {
  if (r == "running") return QuorelState::Running;
  if (r == "stopped") return QuorelState::Stopped;
  if (r == "starting") return QuorelState::Starting;
  if (r == "stopping") return QuorelState::Stopping;
  if (r == "died, (restarting)") return QuorelState::DiedRestarting;
  return QuorelState::Unknown;
}

std::string ToText(CertificateLocation l) {
  switch (l) {
    case CertificateLocation::Database: return "Database";
    case CertificateLocation::Disk: return "Disk";
    case CertificateLocation::AcmeDB: return "ACME-DB";
    default: return "Unknown";
  }
}

std::string ToText(AcmeState s) {
  switch (s) {
    case AcmeState::PrepareCheck: return "Prepare check";
    case AcmeState::Obtaining: return "Obtaining";
    case AcmeState::Obtained: return "Obtained";
    case AcmeState::Failed: return "Failed";
    case AcmeState::Revoked: return "Revoked";
    case AcmeState::Expired: return "Expired";
    default: return "Unknown";
  }
}

std::string ToText(DeployMethod m) {
  switch (m) {
    case DeployMethod::Random: return "random";
    case DeployMethod::All: return "all";
    case DeployMethod::Agents: return "agents";
    case DeployMethod::Tag: return "tag";
    case DeployMethod::TagAll: return "tag-all";
    default: return "unknown";
  }
}

std::string ToText(DeployStatus s) {
  switch (s) {
    case DeployStatus::Running: return "running";
    case DeployStatus::Success: return "success";
    case DeployStatus::Fail: return "fail";
    default: return "unknown";
  }
}

std::string ToText(RollingUpgradeStatus s) {
  switch (s) {
    case RollingUpgradeStatus::Pending: return "pending";
    case RollingUpgradeStatus::Running: return "running";
    case RollingUpgradeStatus::Success: return "success";
    case RollingUpgradeStatus::Failed: return "failed";
    case RollingUpgradeStatus::Aborted: return "aborted";
    default: return "unknown";
  }
}

std::string ToText(QGRollingUpgradeStatus s) {
  switch (s) {
    case QGRollingUpgradeStatus::None: return "none";
    case QGRollingUpgradeStatus::Pending: return "pending";
    case QGRollingUpgradeStatus::Ongoing: return "ongoing";
    case QGRollingUpgradeStatus::Applied: return "applied";
    default: return "unknown";
  }
}

// The spelling "Leastutilized" differs from the routing type's "LeastUtilized", so the two texts
// are equal only when case is ignored.
std::string ToText(Subdecision s) {
  switch (s) {
    case Subdecision::Healthy: return "Healthy";
    case Subdecision::LeastUtilized: return "Leastutilized";
    case Subdecision::Random: return "Random";
    case Subdecision::Weight: return "Weight";
    case Subdecision::NA: return "N/A";
    case Subdecision::Score: return "Score";
    default: return "Unknown";
  }
}

std::string ToText(SessionKind k) {
  switch (k) {
    case SessionKind::UserLogin: return "User Login";
    case SessionKind::APIToken: return "API Token";
    case SessionKind::IntermediateLogin: return "Intermediate Login";
    default: return "Unknown";
  }
}

// Except for the fallback, these names also stand in the lists of RoutingType::Valid; a name
// changed here has to change there as well.
std::string ToText(RoutingTypeIdentifier r) {
  switch (r) {
    case RoutingTypeIdentifier::History: return "History";
    case RoutingTypeIdentifier::Tags: return "Tags";
    case RoutingTypeIdentifier::GeoIP: return "GeoIP";
    case RoutingTypeIdentifier::LeastUtilized: return "LeastUtilized";
    case RoutingTypeIdentifier::Random: return "Random";
    case RoutingTypeIdentifier::External: return "External";
    case RoutingTypeIdentifier::Plugin: return "Plugin";
    case RoutingTypeIdentifier::ASN: return "ASN";
    case RoutingTypeIdentifier::CIDR: return "CIDR";
    case RoutingTypeIdentifier::Geolocation: return "Geolocation";
    case RoutingTypeIdentifier::Reject: return "Reject";
    case RoutingTypeIdentifier::RegExp: return "RegExp";
    case RoutingTypeIdentifier::Score: return "Score";
    default: return "unknown";
  }
}

// An identifier outside the list becomes "unknown", which Valid refuses both with and without
// routes.
RoutingType Type(RoutingTypeIdentifier r) { return RoutingType(ToText(r)); }

bool RoutingPluginType::Valid() const { return text::ToLowerASCII(value) == "grpc"; }

// Case is ignored, and the two modes accept separate sets: "random" passes only without routes,
// "asn" only with them.
bool RoutingType::Valid(bool routes) const {
  const std::string v = text::ToLowerASCII(value);
  if (!routes) {
    for (std::string_view k : {"History", "GeoIP", "Random", "External", "LeastUtilized", "Score"})
      if (v == text::ToLowerASCII(k)) return true;
    return false;
  }
  for (std::string_view k : {"RegExp", "ASN", "Tags", "CIDR", "Plugin", "Reject", "Geolocation"})
    if (v == text::ToLowerASCII(k)) return true;
  // Routes also accept a type followed by a colon and an argument, such as "ASN:1234". Only the
  // prefix is compared; the argument is not examined here.
  for (std::string_view k : {"Plugin:", "ASN:", "Tags:", "CIDR:", "RegExp:", "Reject:", "Geolocation:"})
    if (v.starts_with(text::ToLowerASCII(k))) return true;
  return false;
}

}  // namespace quorel::ds
