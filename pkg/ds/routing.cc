/*
 * Describes the routing records to the codec and gives the geolocation level its own integer
 * encoding. A table function builds one static RecordDesc on its first call, and each entry ties a
 * member to an identifier and to a JSON key, or to a marker where no key applies. The descriptions
 * nest through the member types: RoutingRules holds ExternalRoute records, which embed
 * HealthCheck. A new struct member stays unknown to its description until it gets an entry here.
 */
#include "ds/routing.h"

#include <cstdint>
#include <limits>
#include <string>

namespace quorel::ds {

// Writes the number as it stands, without checking that it is a known level.
Error CustomCodec<helpers::GeolocationType>::Write(const helpers::GeolocationType& g, JsonWriter& w) {
  w.Int(g.value);
  return {};
}

// Peeks at the next token first, so null, a wrong kind and a number each take their own path.
// g.value is assigned only just before a successful return, so an error leaves the caller's
// earlier value.
Error CustomCodec<helpers::GeolocationType>::Read(helpers::GeolocationType& g, JsonReader& r, const ReadCtx& ctx) {
  const JsonReader::Token t = r.Peek();
  if (t == JsonReader::Token::Null) {  // a plain field keeps its value
    // The null has to be consumed even though nothing is stored, or the reader would still stand
    // on it for whatever is read next.
    if (!r.ReadNull()) return r.error();
    return {};
  }
  if (t != JsonReader::Token::Number) return KindError(r, Name(), ctx);
  JsonNumber n;
  if (!r.ReadNumber(n)) return r.error();
  // Bounds of the int that g.value is narrowed to, held as int64_t for comparison with the wide
  // parsed number.
  constexpr int64_t lo = std::numeric_limits<int>::min();
  constexpr int64_t hi = std::numeric_limits<int>::max();
  if (n.type == JsonNumber::Type::Int && n.int_value >= lo) {
    g.value = static_cast<int>(n.int_value);
    return {};
  }
  // hi is cast so that both sides are unsigned. With a 32-bit int, 2147483647 passes, while
  // 2147483648 falls through to the error instead of wrapping to a negative level.
  if (n.type == JsonNumber::Type::Uint && n.uint_value <= static_cast<uint64_t>(hi)) {
    g.value = static_cast<int>(n.uint_value);
    return {};
  }
  // Reached by an integer that neither branch took and by a number that is not Int or Uint. The
  // number is already consumed, so the error is built from n and not from the reader.
  return KindError(n, Name(), ctx);
}

// Appends the decimal text, so a value of 12 adds the two characters 12. What out already holds
// stays, and no separator is added.
void CustomCodec<helpers::GeolocationType>::Bytes(const helpers::GeolocationType& g, std::string& out) {
  out += std::to_string(g.value);
}

// ExternalRoute and RoutingRules embed this record. The healthCheck prefix keeps its keys distinct
// from the id and name keys of those tables.
QUOREL_DS_TABLE(HealthCheck) {
  using R = HealthCheck;
  static const RecordDesc d("HealthCheck", {
      Field<&R::HealthCheckMethod>("HealthCheckMethod", "healthCheckMethod"),
      Field<&R::HealthCheckPath>("HealthCheckPath", "healthCheckPath"),
      Field<&R::HealthCheckStatus>("HealthCheckStatus", "healthCheckStatus"),
      Field<&R::HealthCheckWindowSize>("HealthCheckWindowSize", "healthCheckWindowSize"),
      Field<&R::HealthCheckThreshold>("HealthCheckThreshold", "healthCheckThreshold"),
      Field<&R::HealthCheckStartHealthy>("HealthCheckStartHealthy", "healthCheckStartHealthy"),
      Field<&R::HealthCheckInterval>("HealthCheckInterval", "healthCheckInterval"),
      Field<&R::HealthCheckVerifyTLS>("HealthCheckVerifyTLS", "healthCheckVerifyTLS"),
      Field<&R::HealthCheckTimeout>("HealthCheckTimeout", "healthCheckTimeout"),
      Field<&R::HealthCheckHeaders>("HealthCheckHeaders", "healthCheckHeaders"),
  });
  return d;
}

QUOREL_DS_TABLE(ExternalRoute) {
  using R = ExternalRoute;
  // HealthCheck takes kEmbedded where the other entries have a key, so the settings have no JSON
  // key of their own.
  static const RecordDesc d("ExternalRoute", {
      Field<&R::HealthCheck>("HealthCheck", kEmbedded),
      Field<&R::ID>("ID", "id"),
      Field<&R::Weight>("Weight", "weight"),
      Field<&R::Name>("Name", "name"),
      Field<&R::BaseURL>("BaseURL", "baseURL"),
      Field<&R::Template>("Template", "template"),
      Field<&R::IPv4>("IPv4", "ipv4"),
      Field<&R::IPv6>("IPv6", "ipv6"),
      Field<&R::CNAME>("CNAME", "cname"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

// No single rule derives the JSON key from the identifier: DecisionID becomes decisionID here,
// while TagID becomes tagId in the tag tables. Changing a key to match the others would stop
// existing documents from filling the field.
QUOREL_DS_TABLE(RejectRoute) {
  using R = RejectRoute;
  static const RecordDesc d("RejectRoute", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::DecisionID>("DecisionID", "decisionID"),
      Field<&R::DecisionType>("DecisionType", "decisionType"),
      Field<&R::HTTPRejectAll>("HTTPRejectAll", "httpRejectAll"),
      Field<&R::HTTPRespURL>("HTTPRespURL", "httpRespURL"),
      Field<&R::HTTPRespCode>("HTTPRespCode", "httpRespCode"),
      Field<&R::HTTPRespBody>("HTTPRespBody", "httpRespBody"),
      Field<&R::HTTPRespHeaders>("HTTPRespHeaders", "httpRespHeaders"),
      Field<&R::DNSRejectAll>("DNSRejectAll", "dnsRejectAll"),
      Field<&R::DNSRespIPv4s>("DNSRespIPv4s", "dnsRespIPv4s"),
      Field<&R::DNSRespIPv6s>("DNSRespIPv6s", "dnsRespIPv6s"),
      Field<&R::DNSRespCNAME>("DNSRespCNAME", "dnsRespCNAME"),
      Field<&R::PluginResp>("PluginResp", "pluginResp"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

// Unlike the ASN, CIDR, regular expression and geolocation routes, this one has neither a Reject
// flag nor a list of tag records.
QUOREL_DS_TABLE(TagRoute) {
  using R = TagRoute;
  static const RecordDesc d("TagRoute", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Subdecision>("Subdecision", "subdecision"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

// An element of ASNRoute's ASNToTags. TagID and the whole Tag are separate entries, and the table
// does nothing to keep them in agreement.
QUOREL_DS_TABLE(ASNTag) {
  using R = ASNTag;
  static const RecordDesc d("ASNTag", {
      Field<&R::ASNRouteID>("ASNRouteID", "asnRouteId"),
      Field<&R::ASN>("ASN", "asn"),
      Field<&R::TagID>("TagID", "tagId"),
      Field<&R::Weight>("Weight", "weight"),
      Field<&R::Tag>("Tag", "tag"),
  });
  return d;
}

QUOREL_DS_TABLE(ASNRoute) {
  using R = ASNRoute;
  // The list's key is asnTags although the member is ASNToTags. The CIDR, regular expression and
  // geolocation routes shorten theirs the same way.
  static const RecordDesc d("ASNRoute", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Reject>("Reject", "reject"),
      Field<&R::Subdecision>("Subdecision", "subdecision"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::ASNToTags>("ASNToTags", "asnTags"),
  });
  return d;
}

QUOREL_DS_TABLE(CIDRTag) {
  using R = CIDRTag;
  static const RecordDesc d("CIDRTag", {
      Field<&R::CIDRRouteID>("CIDRRouteID", "cidrRouteId"),
      Field<&R::CIDR>("CIDR", "cidr"),
      Field<&R::TagID>("TagID", "tagId"),
      Field<&R::Weight>("Weight", "weight"),
      Field<&R::Tag>("Tag", "tag"),
  });
  return d;
}

// Ties a name to a CIDR text and carries the same cidrRouteId key as CIDRTag. Both kinds of record
// sit in lists of one CIDRRoute.
QUOREL_DS_TABLE(DomainMap) {
  using R = DomainMap;
  static const RecordDesc d("DomainMap", {
      Field<&R::CIDRRouteID>("CIDRRouteID", "cidrRouteId"),
      Field<&R::FQDN>("FQDN", "fqdn"),
      Field<&R::CIDR>("CIDR", "cidr"),
  });
  return d;
}

QUOREL_DS_TABLE(CIDRRoute) {
  using R = CIDRRoute;
  static const RecordDesc d("CIDRRoute", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Reject>("Reject", "reject"),
      Field<&R::Subdecision>("Subdecision", "subdecision"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::CIDRToTags>("CIDRToTags", "cidrTags"),
      Field<&R::DomainMaps>("DomainMaps", "domainMaps"),
  });
  return d;
}

QUOREL_DS_TABLE(RegExpTag) {
  using R = RegExpTag;
  // RegExp is carried as its source text, so this table neither compiles nor checks the pattern.
  static const RecordDesc d("RegExpTag", {
      Field<&R::RegExpRouteID>("RegExpRouteID", "regExpRouteId"),
      Field<&R::RegExp>("RegExp", "regExp"),
      Field<&R::Header>("Header", "header"),
      Field<&R::TagID>("TagID", "tagId"),
      Field<&R::Weight>("Weight", "weight"),
      Field<&R::Tag>("Tag", "tag"),
  });
  return d;
}

QUOREL_DS_TABLE(RegExpRoute) {
  using R = RegExpRoute;
  static const RecordDesc d("RegExpRoute", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Reject>("Reject", "reject"),
      Field<&R::Subdecision>("Subdecision", "subdecision"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::RegExpToTags>("RegExpToTags", "regExpTags"),
  });
  return d;
}

QUOREL_DS_TABLE(GeolocationTag) {
  using R = GeolocationTag;
  // LocationType is the entry that uses the integer codec above, so a string under locationType
  // ends in that codec's kind error.
  static const RecordDesc d("GeolocationTag", {
      Field<&R::GeolocationRouteID>("GeolocationRouteID", "geolocationRouteId"),
      Field<&R::LocationName>("LocationName", "locationName"),
      Field<&R::LocationType>("LocationType", "locationType"),
      Field<&R::GeonameID>("GeonameID", "geonameId"),
      Field<&R::TagID>("TagID", "tagId"),
      Field<&R::Weight>("Weight", "weight"),
      Field<&R::Tag>("Tag", "tag"),
  });
  return d;
}

QUOREL_DS_TABLE(GeolocationRoute) {
  using R = GeolocationRoute;
  static const RecordDesc d("GeolocationRoute", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Reject>("Reject", "reject"),
      Field<&R::Subdecision>("Subdecision", "subdecision"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::GeolocationToTags>("GeolocationToTags", "geolocationTags"),
  });
  return d;
}

// Health holds PluginGRPCHealth records. A heartbeat's GRPCHealth uses the same record type, so a
// change to it affects both.
QUOREL_DS_TABLE(PluginGRPC) {
  using R = PluginGRPC;
  static const RecordDesc d("PluginGRPC", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::URI>("URI", "uri"),
      Field<&R::MaxURILength>("MaxURILength", "maxURILength"),
      Field<&R::VerifyTLS>("VerifyTLS", "verifyTLS"),
      Field<&R::AllowedHeaders>("AllowedHeaders", "allowedHeaders"),
      Field<&R::ConnectTimeout>("ConnectTimeout", "connectTimeout"),
      Field<&R::RequestTimeout>("RequestTimeout", "requestTimeout"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::Health>("Health", "health"),
  });
  return d;
}

QUOREL_DS_TABLE(RoutingPlugin) {
  using R = RoutingPlugin;
  // Plugin keeps the plug-in's JSON raw, while the typed PluginGRPC next to it is marked kNoJSON.
  // Reading a document therefore leaves PluginGRPC untouched, and code that wants the typed form
  // has to fill it separately.
  static const RecordDesc d("RoutingPlugin", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::PluginID>("PluginID", "pluginId"),
      Field<&R::PluginType>("PluginType", "pluginType"),
      Field<&R::Reject>("Reject", "reject"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::Plugin>("Plugin", "plugin"),
      Field<&R::PluginGRPC>("PluginGRPC", kNoJSON),
  });
  return d;
}

QUOREL_DS_TABLE(RoutingRules) {
  using R = RoutingRules;
  // After a document is read into a fresh RoutingRules, the eight kNoJSON entries at the end still
  // hold their defaults, such as ID 0, and writing the rules as JSON loses whatever they held.
  // GeoLocationRoute has a capital L here, unlike its type GeolocationRoute.
  static const RecordDesc d("RoutingRules", {
      Field<&R::HealthCheck>("HealthCheck", kEmbedded),
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::DNS>("DNS", "dns"),
      Field<&R::HTTP>("HTTP", "http"),
      Field<&R::RetryAfterHeader>("RetryAfterHeader", "retryAfterHeader"),
      Field<&R::DebugHeaders>("DebugHeaders", "debugHeaders"),
      Field<&R::DebugHeader>("DebugHeader", "debugHeader"),
      Field<&R::HistoryTTL>("HistoryTTL", "historyTTL"),
      Field<&R::HistorySkipUtil>("HistorySkipUtil", "historySkipUtil"),
      Field<&R::Headers>("Headers", "headers"),
      Field<&R::LookupOrder>("LookupOrder", "lookupOrder"),
      Field<&R::DNSRecordTTL>("DNSRecordTTL", "dnsRecordTTL"),
      Field<&R::DNSNoOfReplies>("DNSNoOfReplies", "dnsNoOfReplies"),
      Field<&R::IPv4MinMask>("IPv4MinMask", "ipv4MinMask"),
      Field<&R::IPv6MinMask>("IPv6MinMask", "ipv6MinMask"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::ExcludeDomains>("ExcludeDomains", "excludeDomains"),
      Field<&R::ExternalRoutes>("ExternalRoutes", "externalRoutes"),
      Field<&R::TagRoute>("TagRoute", kNoJSON),
      Field<&R::ASNRoute>("ASNRoute", kNoJSON),
      Field<&R::CIDRRoute>("CIDRRoute", kNoJSON),
      Field<&R::GeoLocationRoute>("GeoLocationRoute", kNoJSON),
      Field<&R::RegExpRoute>("RegExpRoute", kNoJSON),
      Field<&R::RejectRoute>("RejectRoute", kNoJSON),
      Field<&R::RoutingPlugin>("RoutingPlugin", kNoJSON),
      Field<&R::PluginGRPC>("PluginGRPC", kNoJSON),
  });
  return d;
}

}  // namespace quorel::ds
