/*
 * Turns the controller's records into JSON and database forms and back. Table functions list the
 * members of a record with their JSON keys; the generic codec, the composite decoder, the log key
 * helper and the resource kind maps work from those lists. Column values arrive as a variant: Scan
 * overloads turn them into maps, tag lists, durations or certificate location details, and Value
 * overloads produce JSON text for storing. Location details take the longest path: PostgreSQL's
 * binary composite form is read field by field into a JSON object, which is then decoded like
 * other JSON. The remaining helpers answer small questions about single records.
 */
#include "ds/others.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/textform.h"
#include "ds/request.h"

namespace quorel::ds {

// ---- GeolocationType -------------------------------------------------------

Error CustomCodec<helpers::GeolocationType>::Write(const helpers::GeolocationType& g, JsonWriter& w) {
  // Written as a bare JSON number, so a value of 3 appears as 3 and not as a name.
  w.Int(g.value);
  return {};
}

// Accepts null or an integer that fits in int. On any error g keeps its earlier value, since it is
// assigned just after a range test has passed.
Error CustomCodec<helpers::GeolocationType>::Read(helpers::GeolocationType& g, JsonReader& r, const ReadCtx& ctx) {
  const JsonReader::Token t = r.Peek();
  if (t == JsonReader::Token::Null) {  // a plain field keeps its value
    if (!r.ReadNull()) return r.error();
    return {};
  }
  // The number has not been consumed yet, so the error is built from the reader; further down it
  // is built from the parsed number instead.
  if (t != JsonReader::Token::Number) return KindError(r, Name(), ctx);
  JsonNumber n;
  if (!r.ReadNumber(n)) return r.error();
  // The limits of int are held in 64 bits, so the comparisons happen before anything is narrowed.
  // With a 32-bit int they are -2147483648 and 2147483647.
  constexpr int64_t lo = std::numeric_limits<int>::min();
  constexpr int64_t hi = std::numeric_limits<int>::max();
  // An Int is tested against the lower limit and a Uint against the upper one, matching the split
  // JsonInt uses further down, where negative values are Int and the rest Uint. So -5 is stored
  // here, while -2147483649 falls through to the error.
  if (n.type == JsonNumber::Type::Int && n.int_value >= lo) {
    g.value = static_cast<int>(n.int_value);
    return {};
  }
  // The limit is cast to unsigned so that both sides have the same type. 2147483647 is stored and
  // 2147483648 is refused.
  if (n.type == JsonNumber::Type::Uint && n.uint_value <= static_cast<uint64_t>(hi)) {
    g.value = static_cast<int>(n.uint_value);
    return {};
  }
  // Reached by integers outside the range of int and by numbers that are neither Int nor Uint.
  return KindError(n, Name(), ctx);
}

// Appends the decimal digits, with no separator before or after them.
void CustomCodec<helpers::GeolocationType>::Bytes(const helpers::GeolocationType& g, std::string& out) {
  out += std::to_string(g.value);
}

// ---- records ---------------------------------------------------------------------

QUOREL_DS_TABLE(Tag) {
  using R = Tag;
  // A function-local static, built on the first call and then reused, so using a table does not
  // depend on the order in which source files initialise their globals. The other tables work the
  // same way.
  static const RecordDesc d("Tag", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Static>("Static", "static"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

// The name passed to RecordDesc matters beyond messages: KindName and LogEntry::SetKeyOf
// lower-case it, so "Agent" becomes the kind and log key type "agent". Renaming it changes both.
QUOREL_DS_TABLE(Agent) {
  using R = Agent;
  static const RecordDesc d("Agent", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::UptimeSeconds>("UptimeSeconds", "uptimeSeconds"),
      Field<&R::PrivateTokenID>("PrivateTokenID", "privateTokenId"),
      Field<&R::QuorelVersion>("QuorelVersion", "quorelVersion"),
      Field<&R::QuorelState>("QuorelState", "quorelState"),
      Field<&R::AgentVersion>("AgentVersion", "agentVersion"),
      Field<&R::State>("State", "state"),
      Field<&R::StopRouting>("StopRouting", "stopRouting"),
      Field<&R::Mbps>("Mbps", "mbps"),
      Field<&R::LastStateChange>("LastStateChange", "lastStateChange"),
      Field<&R::LastHb>("LastHb", "lastHB"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::SHA>("SHA", "sha"),
      Field<&R::ConfigSHA>("ConfigSHA", "configSHA"),
      Field<&R::Tags>("Tags", "tags"),
      Field<&R::StaticTags>("StaticTags", "staticTags"),
      Field<&R::LoadedQCLs>("LoadedQCLs", "loadedQCLs"),
      Field<&R::Certificate>("Certificate", "certificate"),
      Field<&R::Config>("Config", "config"),
      Field<&R::AccessLevel>("AccessLevel", "accessLevel"),
  });
  return d;
}

// The Agent member is a whole record under "agent", while AgentID stands beside it under
// "agentId". Nothing in this table ties the two together.
QUOREL_DS_TABLE(AgentInvalidation) {
  using R = AgentInvalidation;
  static const RecordDesc d("AgentInvalidation", {
      Field<&R::InvalidationID>("InvalidationID", "invalidationId"),
      Field<&R::AgentID>("AgentID", "agentId"),
      Field<&R::SequenceNumber>("SequenceNumber", "sequenceNumber"),
      Field<&R::Agent>("Agent", "agent"),
  });
  return d;
}

// A RouterConfig also appears inside a Router, under the key "config", so a change to these keys
// changes the JSON of routers too.
QUOREL_DS_TABLE(RouterConfig) {
  using R = RouterConfig;
  static const RecordDesc d("RouterConfig", {
      Field<&R::RouterID>("RouterID", "routerId"),
      Field<&R::Latitude>("Latitude", "latitude"),
      Field<&R::Longitude>("Longitude", "longitude"),
      Field<&R::DNSRouting>("DNSRouting", "dnsRouting"),
      Field<&R::HTTPRouting>("HTTPRouting", "httpRouting"),
      Field<&R::HTTPSRouting>("HTTPSRouting", "httpsRouting"),
      Field<&R::MgmtEnabled>("MgmtEnabled", "mgmtEnabled"),
      Field<&R::MgmtPort>("MgmtPort", "mgmtPort"),
      Field<&R::MgmtHost>("MgmtHost", "mgmtHost"),
      Field<&R::HTTPPort>("HTTPPort", "httpPort"),
      Field<&R::HTTPHost>("HTTPHost", "httpHost"),
      Field<&R::HTTPSPort>("HTTPSPort", "httpsPort"),
      Field<&R::HTTPSHost>("HTTPSHost", "httpsHost"),
      Field<&R::DNSPort>("DNSPort", "dnsPort"),
      Field<&R::DNSHost>("DNSHost", "dnsHost"),
      Field<&R::RequestLog>("RequestLog", "requestLog"),
      Field<&R::ProxyHeaders>("ProxyHeaders", "proxyHeaders"),
      Field<&R::HistoryReaperInterval>("HistoryReaperInterval", "historyReaperInterval"),
      Field<&R::IPv4>("IPv4", "ipv4"),
      Field<&R::IPv6>("IPv6", "ipv6"),
      Field<&R::EndpointGrace>("EndpointGrace", "endpointGrace"),
      Field<&R::SOATTL>("SOATTL", "soaTTL"),
      Field<&R::NS>("NS", "ns"),
      Field<&R::SOAMasterNS>("SOAMasterNS", "soaMasterNS"),
      Field<&R::SOAContact>("SOAContact", "soaContact"),
      Field<&R::SOARefresh>("SOARefresh", "soaRefresh"),
      Field<&R::SOARetry>("SOARetry", "soaRetry"),
      Field<&R::SOAMinimum>("SOAMinimum", "soaMinimum"),
      Field<&R::SOAExpire>("SOAExpire", "soaExpire"),
      Field<&R::SecureCreateFSPerms>("SecureCreateFSPerms", "secureCreateFSPerms"),
  });
  return d;
}

QUOREL_DS_TABLE(Router) {
  using R = Router;
  static const RecordDesc d("Router", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::UptimeSeconds>("UptimeSeconds", "uptimeSeconds"),
      Field<&R::PrivateTokenID>("PrivateTokenID", "privateTokenId"),
      Field<&R::AccessLevel>("AccessLevel", "accessLevel"),
      Field<&R::SHA>("SHA", "sha"),
      Field<&R::ConfigSHA>("ConfigSHA", "configSHA"),
      Field<&R::RouterVersion>("RouterVersion", "routerVersion"),
      Field<&R::State>("State", "state"),
      Field<&R::LastStateChange>("LastStateChange", "lastStateChange"),
      Field<&R::LastHb>("LastHb", "lastHB"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::Config>("Config", "config"),
      Field<&R::Tags>("Tags", "tags"),
      Field<&R::StaticTags>("StaticTags", "staticTags"),
      Field<&R::Certificate>("Certificate", "certificate"),
      Field<&R::RoutingHealth>("RoutingHealth", "routingHealth"),
  });
  return d;
}

// The group id is spelled "qclGroupId" here and in QGState, but "qclGroupID" in GitConfig, Deploy,
// DeployState, DeployLog and the rolling upgrade records. Copy the key from the right table when
// adding a field.
QUOREL_DS_TABLE(RouterState) {
  using R = RouterState;
  static const RecordDesc d("RouterState", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupId"),
      Field<&R::RouterID>("RouterID", "routerId"),
      Field<&R::DeployedAt>("DeployedAt", "deployedAt"),
  });
  return d;
}

// TraceID has the key "traceID" here and "traceId" in LogEntry, so the two records cannot share
// code that looks the field up by its JSON key.
QUOREL_DS_TABLE(RouterTrace) {
  using R = RouterTrace;
  static const RecordDesc d("RouterTrace", {
      Field<&R::ClientIP>("ClientIP", "clientIP"),
      Field<&R::DomainName>("DomainName", "domainName"),
      Field<&R::Path>("Path", "path"),
      Field<&R::TraceID>("TraceID", "traceID"),
      Field<&R::RouterName>("RouterName", "routerName"),
      Field<&R::RouterID>("RouterID", "routerID"),
      Field<&R::AgentName>("AgentName", "agentName"),
      Field<&R::AgentID>("AgentID", "agentId"),
      Field<&R::Trace>("Trace", "trace"),
      Field<&R::RouteType>("RouteType", "routeType"),
      Field<&R::RedirectURL>("RedirectURL", "redirectURL"),
      Field<&R::Location>("Location", "location"),
      Field<&R::RedirectIPv4>("RedirectIPv4", "redirectIPv4"),
      Field<&R::RedirectIPv6>("RedirectIPv6", "redirectIPv6"),
      Field<&R::Error>("Error", "error"),
      Field<&R::Subdecision>("Subdecision", "subdecision"),
      Field<&R::RouteMatch>("RouteMatch", "routeMatch"),
      Field<&R::ClientGeoCity>("ClientGeoCity", "clientGeoCity"),
      Field<&R::ClientGeoLat>("ClientGeoLat", "clientGeoLat"),
      Field<&R::ClientGeoLon>("ClientGeoLon", "clientGeoLon"),
      Field<&R::AgentGeoLat>("AgentGeoLat", "agentGeoLat"),
      Field<&R::AgentGeoLon>("AgentGeoLon", "agentGeoLon"),
      Field<&R::LookupTime>("LookupTime", "lookupTime"),
      Field<&R::HistoryTime>("HistoryTime", "historyTime"),
  });
  return d;
}

// PossibleFQDNs is a list of plain strings; the other lists hold full records and can make the
// JSON large.
QUOREL_DS_TABLE(ExtendedInformation) {
  using R = ExtendedInformation;
  static const RecordDesc d("ExtendedInformation", {
      Field<&R::LinkedAgents>("LinkedAgents", "linkedAgents"),
      Field<&R::PossibleAgents>("PossibleAgents", "possibleAgents"),
      Field<&R::LinkedRouters>("LinkedRouters", "linkedRouters"),
      Field<&R::PossibleRouters>("PossibleRouters", "possibleRouters"),
      Field<&R::LinkedDomains>("LinkedDomains", "linkedDomains"),
      Field<&R::PossibleDomains>("PossibleDomains", "possibleDomains"),
      Field<&R::PossibleFQDNs>("PossibleFQDNs", "possibleFQDNs"),
  });
  return d;
}

// These fields carry the long healthCheck prefix in their keys. ExternalRoute and RoutingRules
// embed this record, where short keys such as "path" or "headers" could collide with their own;
// RoutingRules has a "headers" key already.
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

// HealthCheck is marked kEmbedded and gets no key of its own. DecodeComposite passes over such a
// field, so neither it nor its inner fields take a position in a composite.
QUOREL_DS_TABLE(ExternalRoute) {
  using R = ExternalRoute;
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

// The Tag member is a full record under "tag", next to its id under "tagId". The CIDR, RegExp and
// Geolocation tag tables follow the same pattern.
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

// The key of ASNToTags is "asnTags", not a spelling of the member name. The CIDR, RegExp and
// Geolocation routes drop the "To" from their list keys in the same way.
QUOREL_DS_TABLE(ASNRoute) {
  using R = ASNRoute;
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

// Refers to its CIDR route by CIDRRouteID, and CIDRRoute lists these records under "domainMaps".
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

// Both Plugin and PluginGRPC are members, but PluginGRPC is flagged kNoJSON: it is part of the
// table for code that walks members, not for the JSON form.
QUOREL_DS_TABLE(RoutingPlugin) {
  using R = RoutingPlugin;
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

// The concrete route members at the end are flagged kNoJSON, so they have no key. A new route type
// needs that flag here as well if it is to stay out of the JSON.
QUOREL_DS_TABLE(RoutingRules) {
  using R = RoutingRules;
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

// Dir, Branch and GitRepoID reappear in File with the same keys, but the group id is present just
// here.
QUOREL_DS_TABLE(GitConfig) {
  using R = GitConfig;
  static const RecordDesc d("GitConfig", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::GitRepoID>("GitRepoID", "gitRepoId"),
      Field<&R::Dir>("Dir", "dir"),
      Field<&R::Branch>("Branch", "branch"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Exclude>("Exclude", "exclude"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(QGState) {
  using R = QGState;
  static const RecordDesc d("QGState", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupId"),
      Field<&R::AgentID>("AgentID", "agentId"),
      Field<&R::Deployed>("Deployed", "deployed"),
      Field<&R::Error>("Error", "error"),
      Field<&R::Retries>("Retries", "retries"),
      Field<&R::SHA>("SHA", "sha"),
      Field<&R::RollingUpgrade>("RollingUpgrade", "rollingUpgrade"),
      Field<&R::LastFailed>("LastFailed", "lastFailed"),
      Field<&R::LastRetry>("LastRetry", "lastRetry"),
      Field<&R::DeployedAt>("DeployedAt", "deployedAt"),
  });
  return d;
}

// CompileTimeout passes a flag where the other fields pass a key, so no separate JSON key is given
// for it. Keep that in mind before adding one: readers of existing JSON would then see a different
// name.
QUOREL_DS_TABLE(QCLGroup) {
  using R = QCLGroup;
  static const RecordDesc d("QCLGroup", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Root>("Root", "root"),
      Field<&R::TrackLatest>("TrackLatest", "trackLatest"),
      Field<&R::Deployed>("Deployed", "deployed"),
      Field<&R::RoutingRulesID>("RoutingRulesID", "routingRulesId"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::RoutingRules>("RoutingRules", "routingRules"),
      Field<&R::GitConfig>("GitConfig", "gitConfig"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Includes>("Includes", "includes"),
      Field<&R::AgentStates>("AgentStates", "agentStates"),
      Field<&R::RouterStates>("RouterStates", "routerStates"),
      Field<&R::Domains>("Domains", "domains"),
      Field<&R::TagSets>("TagSets", "tagSets"),
      Field<&R::CompileTimeout>("CompileTimeout", kOmitEmpty),
  });
  return d;
}

QUOREL_DS_TABLE(DeployState) {
  using R = DeployState;
  static const RecordDesc d("DeployState", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::AgentID>("AgentID", "agentID"),
      Field<&R::Status>("Status", "status"),
      Field<&R::Error>("Error", "error"),
      Field<&R::CompileTime>("CompileTime", "compileTime"),
  });
  return d;
}

// FilterTags is the one field here flagged kOmitEmpty; it needs three arguments because the flag
// follows an explicit key.
QUOREL_DS_TABLE(Deploy) {
  using R = Deploy;
  static const RecordDesc d("Deploy", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::GitSHA>("GitSHA", "gitSHA"),
      Field<&R::DeployMethod>("DeployMethod", "deployMethod"),
      Field<&R::Detached>("Detached", "detached"),
      Field<&R::Root>("Root", "root"),
      Field<&R::Status>("Status", "status"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::Agents>("Agents", "agents"),
      Field<&R::DeployStates>("DeployStates", "deployStates"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Includes>("Includes", "includes"),
      Field<&R::ExpireAt>("ExpireAt", "expireAt"),
      Field<&R::FilterTags>("FilterTags", "filterTags", kOmitEmpty),
  });
  return d;
}

QUOREL_DS_TABLE(DeployLog) {
  using R = DeployLog;
  static const RecordDesc d("DeployLog", {
      Field<&R::ID>("ID", "id"),
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Includes>("Includes", "includes"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
  });
  return d;
}

// Describes one agent's place in a rolling upgrade. Position is stored explicitly in the record,
// so it does not depend on the agent's index in RollingUpgrade's list.
QUOREL_DS_TABLE(RollingUpgradeAgent) {
  using R = RollingUpgradeAgent;
  static const RecordDesc d("RollingUpgradeAgent", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::AgentID>("AgentID", "agentID"),
      Field<&R::Position>("Position", "position"),
      Field<&R::Status>("Status", "status"),
      Field<&R::Error>("Error", "error"),
      Field<&R::StartedAt>("StartedAt", "startedAt"),
      Field<&R::CompletedAt>("CompletedAt", "completedAt"),
  });
  return d;
}

// PausedAt sits beside AutoApply and Interval, so the whole progress setting travels in this one
// record while the state of single agents is in Agents.
QUOREL_DS_TABLE(RollingUpgrade) {
  using R = RollingUpgrade;
  static const RecordDesc d("RollingUpgrade", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupID"),
      Field<&R::GitSHA>("GitSHA", "gitSHA"),
      Field<&R::MainQCL>("MainQCL", "mainQCL"),
      Field<&R::Includes>("Includes", "includes"),
      Field<&R::Agents>("Agents", "agents"),
      Field<&R::Interval>("Interval", "interval"),
      Field<&R::AutoApply>("AutoApply", "autoApply"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::PausedAt>("PausedAt", "pausedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(File) {
  using R = File;
  static const RecordDesc d("File", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Dir>("Dir", "dir"),
      Field<&R::Branch>("Branch", "branch"),
      Field<&R::Label>("Label", "label"),
      Field<&R::GitRepoID>("GitRepoID", "gitRepoId"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

// The member Token is called "authToken" in JSON, unlike the Token of PrivateToken and
// SharedToken, which keeps the key "token".
QUOREL_DS_TABLE(GitRepo) {
  using R = GitRepo;
  static const RecordDesc d("GitRepo", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::URL>("URL", "url"),
      Field<&R::Token>("Token", "authToken"),
      Field<&R::Username>("Username", "username"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

// No JSON keys are passed, in contrast to nearly every other table here; CustomSession does the
// same. Adding lower-case keys would change the JSON form of both records.
QUOREL_DS_TABLE(UniqID) {
  using R = UniqID;
  static const RecordDesc d("UniqID", {
      Field<&R::FileID>("FileID"),
      Field<&R::Version>("Version"),
  });
  return d;
}

// The last three fields are flagged kOmitEmpty, while ConfigSetID, Flag and Value are not, so an
// empty Value is still part of the JSON.
QUOREL_DS_TABLE(ConfigValue) {
  using R = ConfigValue;
  static const RecordDesc d("ConfigValue", {
      Field<&R::ConfigSetID>("ConfigSetID", "configSetID"),
      Field<&R::Flag>("Flag", "flag"),
      Field<&R::Value>("Value", "value"),
      Field<&R::Overridable>("Overridable", "overridable", kOmitEmpty),
      Field<&R::DataType>("DataType", "dataType", kOmitEmpty),
      Field<&R::Description>("Description", "description", kOmitEmpty),
  });
  return d;
}

QUOREL_DS_TABLE(ConfigSet) {
  using R = ConfigSet;
  static const RecordDesc d("ConfigSet", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Type>("Type", "type"),
      Field<&R::Weight>("Weight", "weight"),
      Field<&R::Components>("Components", "components"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
      Field<&R::Configs>("Configs", "configs"),
      Field<&R::Tags>("Tags", "tags"),
  });
  return d;
}

QUOREL_DS_TABLE(AccessRight) {
  using R = AccessRight;
  static const RecordDesc d("AccessRight", {
      Field<&R::ResourceType>("ResourceType", "resourceType"),
      Field<&R::Read>("Read", "read"),
      Field<&R::Write>("Write", "write"),
  });
  return d;
}

QUOREL_DS_TABLE(Role) {
  using R = Role;
  static const RecordDesc d("Role", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::Description>("Description", "description"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
      Field<&R::AccessRights>("AccessRights", "accessRights"),
  });
  return d;
}

// Role is nested as a record under "role", and Org nests accounts in turn, so a change to Role's
// table shows up in the JSON of accounts and organisations.
QUOREL_DS_TABLE(Account) {
  using R = Account;
  static const RecordDesc d("Account", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::AccountType>("AccountType", "accountType"),
      Field<&R::Email>("Email", "email"),
      Field<&R::UID>("UID", "uid"),
      Field<&R::Password>("Password", "password"),
      Field<&R::Salt>("Salt", "salt"),
      Field<&R::Locked>("Locked", "locked"),
      Field<&R::MFAEnabled>("MFAEnabled", "mfaEnabled"),
      Field<&R::Attributes>("Attributes", "attributes"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::Role>("Role", "role"),
  });
  return d;
}

// A pair linking an outside UID to a role id; IDP holds a list of these under "uidToRoles".
QUOREL_DS_TABLE(UIDToRole) {
  using R = UIDToRole;
  static const RecordDesc d("UIDToRole", {
      Field<&R::UID>("UID", "uid"),
      Field<&R::RoleID>("RoleID", "roleID"),
  });
  return d;
}

QUOREL_DS_TABLE(IDP) {
  using R = IDP;
  static const RecordDesc d("IDP", {
      Field<&R::ID>("ID", "id"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::ClientID>("ClientID", "clientId"),
      Field<&R::ClientSecret>("ClientSecret", "clientSecret"),
      Field<&R::BaseURL>("BaseURL", "baseURL"),
      Field<&R::Scopes>("Scopes", "scopes"),
      Field<&R::Identifier>("Identifier", "identifier"),
      Field<&R::RoleRequired>("RoleRequired", "roleRequired"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::UIDToRoles>("UIDToRoles", "uidToRoles"),
  });
  return d;
}

QUOREL_DS_TABLE(Org) {
  using R = Org;
  static const RecordDesc d("Org", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Locked>("Locked", "locked"),
      Field<&R::AccessTTL>("AccessTTL", "accessTTL"),
      Field<&R::RefreshTTL>("RefreshTTL", "refreshTTL"),
      Field<&R::RequireMFA>("RequireMFA", "requireMFA"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::Accounts>("Accounts", "accounts"),
      Field<&R::IDP>("IDP", "idp"),
  });
  return d;
}

// ID is flagged kOmitEmpty here, which is unusual among these tables, where the id normally has a
// key and no flag.
QUOREL_DS_TABLE(Perm) {
  using R = Perm;
  static const RecordDesc d("Perm", {
      Field<&R::ID>("ID", "id", kOmitEmpty),
      Field<&R::ResourceType>("ResourceType", "resourceType"),
      Field<&R::AccountID>("AccountID", "accountId"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::Read>("Read", "read"),
      Field<&R::Write>("Write", "write"),
      Field<&R::RevokeTokens>("RevokeTokens", "revokeTokens"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
      Field<&R::Account>("Account", "account"),
      Field<&R::Org>("Org", "org"),
  });
  return d;
}

// RoleBound is flagged kNoJSON, so a session that has gone through JSON does not carry it. Code
// that needs the value after such a trip must set it again.
QUOREL_DS_TABLE(Session) {
  using R = Session;
  static const RecordDesc d("Session", {
      Field<&R::ID>("ID", "id"),
      Field<&R::UID>("UID", "uid"),
      Field<&R::AccountID>("AccountID", "accountId"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::Label>("Label", "label"),
      Field<&R::StateToken>("StateToken", "stateToken"),
      Field<&R::IDPRefreshToken>("IDPRefreshToken", "idpRefreshToken"),
      Field<&R::Kid>("Kid", "kid"),
      Field<&R::Kind>("Kind", "kind"),
      Field<&R::Expire>("Expire", "expire"),
      Field<&R::Org>("Org", "org"),
      Field<&R::Account>("Account", "account"),
      Field<&R::Role>("Role", "role"),
      Field<&R::RoleBound>("RoleBound", kNoJSON),
      Field<&R::HomeOrgID>("HomeOrgID", "homeOrgId"),
      Field<&R::Impersonate>("Impersonate", "impersonate"),
  });
  return d;
}

QUOREL_DS_TABLE(CustomSession) {
  using R = CustomSession;
  static const RecordDesc d("CustomSession", {
      Field<&R::Expire>("Expire"),
      Field<&R::Label>("Label"),
      Field<&R::RoleID>("RoleID"),
  });
  return d;
}

QUOREL_DS_TABLE(PrivateToken) {
  using R = PrivateToken;
  static const RecordDesc d("PrivateToken", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Token>("Token", "token"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
  });
  return d;
}

QUOREL_DS_TABLE(SharedToken) {
  using R = SharedToken;
  static const RecordDesc d("SharedToken", {
      Field<&R::ID>("ID", "id"),
      Field<&R::Name>("Name", "name"),
      Field<&R::Token>("Token", "token"),
      Field<&R::PrivateTokenID>("PrivateTokenID", "privateTokenId"),
      Field<&R::OwnerOrgID>("OwnerOrgID", "ownerOrgId"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt"),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt"),
      Field<&R::PrivateToken>("PrivateToken", "privateToken"),
      Field<&R::OwnerOrg>("OwnerOrg", "ownerOrg"),
      Field<&R::SharedOrgs>("SharedOrgs", "sharedOrgs"),
  });
  return d;
}

// KeyType and KeyID name the record an entry is about; SetKeyOf below fills them from that
// record's own table.
QUOREL_DS_TABLE(LogEntry) {
  using R = LogEntry;
  static const RecordDesc d("LogEntry", {
      Field<&R::ID>("ID", "id"),
      Field<&R::TraceID>("TraceID", "traceId"),
      Field<&R::KeyType>("KeyType", "keyType"),
      Field<&R::KeyID>("KeyID", "keyId"),
      Field<&R::Msg>("Msg", "msg"),
      Field<&R::AccountID>("AccountID", "accountId"),
      Field<&R::OrgID>("OrgID", "orgId"),
      Field<&R::ClientIP>("ClientIP", "clientIP"),
      Field<&R::Severity>("Severity", "severity"),
      Field<&R::SessionID>("SessionID", "sessionId"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::Account>("Account", "account"),
      Field<&R::Org>("Org", "org"),
  });
  return d;
}

// ID and KID are different fields with the keys "id" and "kid". SetKeyOf looks for the name "ID"
// exactly, so KID cannot be mistaken for it.
QUOREL_DS_TABLE(ACMEAccount) {
  using R = ACMEAccount;
  static const RecordDesc d("ACMEAccount", {
      Field<&R::ID>("ID", "id"),
      Field<&R::AgentID>("AgentID", "agentId"),
      Field<&R::Name>("Name", "name"),
      Field<&R::DirUrl>("DirUrl", "dirUrl"),
      Field<&R::Contact>("Contact", "contact"),
      Field<&R::TOSurl>("TOSurl", "tosUrl"),
      Field<&R::EABRequired>("EABRequired", "eabRequired"),
      Field<&R::EABKey>("EABKey", "eabKey"),
      Field<&R::EABHmac>("EABHmac", "eabHmac", kOmitEmpty),
      Field<&R::CAStatus>("CAStatus", "caStatus"),
      Field<&R::CAACheck>("CAACheck", "caaCheck"),
      Field<&R::CAAIdent>("CAAIdent", "caaIdent"),
      Field<&R::KID>("KID", "kid"),
      Field<&R::KeyPair>("KeyPair", "keyPair"),
      Field<&R::CreatedAt>("CreatedAt", "createdAt", kOmitEmpty),
      Field<&R::UpdatedAt>("UpdatedAt", "updatedAt", kOmitEmpty),
  });
  return d;
}

// Has no id among its fields, so SetKeyOf would set a key type for this record but no key id.
QUOREL_DS_TABLE(BasicInvalidationRequest) {
  using R = BasicInvalidationRequest;
  static const RecordDesc d("BasicInvalidationRequest", {
      Field<&R::Domain>("Domain", "domain"),
      Field<&R::Retries>("Retries", "retries"),
      Field<&R::AttemptTTL>("AttemptTTL", "attemptTTL"),
      Field<&R::Headers>("Headers", "headers"),
      Field<&R::Method>("Method", "method"),
      Field<&R::Path>("Path", "path"),
      Field<&R::Broadcast>("Broadcast", "broadcast"),
  });
  return d;
}

// ---- ExtendedRef ----------------------------------------------------------------

ExtendedRef::ExtendedRef() = default;
// Takes a copy of v, so the caller's record can change or go away afterwards.
ExtendedRef::ExtendedRef(const ExtendedInformation& v) : p_(std::make_unique<ExtendedInformation>(v)) {}
// Tests for an empty source first, because dereferencing a null pointer would be undefined. The
// result owns its own copy of the record.
ExtendedRef::ExtendedRef(const ExtendedRef& o)
    : p_(o.p_ ? std::make_unique<ExtendedInformation>(*o.p_) : nullptr) {}
// Moves the pointer rather than the record, which leaves o empty and cannot throw.
ExtendedRef::ExtendedRef(ExtendedRef&& o) noexcept = default;
// Assigning from an empty holder empties this one and frees what it held.
ExtendedRef& ExtendedRef::operator=(const ExtendedRef& o) {
  // The self test saves a pointless copy. In the other case the right side is finished before p_
  // changes, so a throw during copying leaves the old record in place.
  if (this != &o) p_ = o.p_ ? std::make_unique<ExtendedInformation>(*o.p_) : nullptr;
  return *this;
}
// Frees the record held before and takes over o's pointer.
ExtendedRef& ExtendedRef::operator=(ExtendedRef&& o) noexcept = default;
ExtendedRef::~ExtendedRef() = default;

// Makes sure there is a record to write into and returns it. A record that is already held is
// returned with its contents, not cleared.
ExtendedInformation& ExtendedRef::emplace() {
  if (!p_) p_ = std::make_unique<ExtendedInformation>();
  return *p_;
}
void ExtendedRef::reset() { p_.reset(); }

// An empty holder becomes an explicit null, so the key that contains it still has a value.
// Otherwise the result of writing the record is passed on, including its error.
Error CustomCodec<ExtendedRef>::Write(const ExtendedRef& r, JsonWriter& w) {
  if (!r) {
    w.Null();
    return {};
  }
  return w.Value(*r);
}

// Counterpart of Write: null empties the holder and any other token is left to the decoder of
// ExtendedInformation, which reports tokens of the wrong kind.
Error CustomCodec<ExtendedRef>::Read(ExtendedRef& out, JsonReader& r, const ReadCtx& ctx) {
  if (r.Peek() == JsonReader::Token::Null) {
    // The null has to be consumed, as Peek just looks at it; the reader must stand after the value
    // when this returns. The holder is emptied after that has succeeded.
    if (!r.ReadNull()) return r.error();
    out.reset();
    return {};
  }
  // Decoding starts from whatever record is already held, because emplace() does not clear it.
  return DecodeValue(CodecFor<ExtendedInformation>(), &out.emplace(), r, ctx);
}

// Passes the same out string on, so the record's text is appended to what is there. An empty
// holder leaves out as it was.
void CustomCodec<ExtendedRef>::Bytes(const ExtendedRef& r, std::string& out) {
  if (r) traverse(CodecFor<ExtendedInformation>(), r.get(), out);
}

// ---- helpers of the records ---------------------------------------------------------

QuorelState Agent::ConvertQuorelState() const { return ds::ConvertQuorelState(QuorelState); }

// Tells whether this log entry was made from the given main file and includes, comparing file id
// and version. The order of the includes does not matter: logged (3,1),(4,2) matches a request for
// (4,2),(3,1), while (3,1),(4,3) fails because version 3 of file 4 is not found.
bool DeployLog::MatchesFiles(const FileVersion& main, const std::vector<FileVersion>& includes) const {
  if (MainQCL.FileID != main.FileID || MainQCL.Version != main.Version) return false;
  // An absent list counts as empty. Together with the size test this also guards the loop: with
  // Includes absent, the loop is reached just when includes is empty, so Includes is never
  // dereferenced there.
  const size_t have = Includes ? Includes->size() : 0;
  if (have != includes.size()) return false;
  for (const FileVersion& want : includes) {
    // A linear search for each wanted file, so the work grows with the square of the list length.
    const bool found = std::any_of(Includes->begin(), Includes->end(), [&](const FileVersion& f) {
      return f.FileID == want.FileID && f.Version == want.Version;
    });
    if (!found) return false;
  }
  return true;
}

// Looks in the Accounts loaded into this record and asks no database. An organisation whose list
// is absent therefore reports no members.
bool Org::IsMember(int64_t account_id) const {
  if (!Accounts) return false;
  return std::any_of(Accounts->begin(), Accounts->end(), [&](const Account& a) { return a.ID == account_id; });
}

// A repository id of zero or below counts as no repository, so a GitConfig may be present while
// this is false. The presence test comes first because it guards the dereference.
bool QCLGroup::HasGitRepo() const { return GitConfig && GitConfig->GitRepoID > 0; }
// Returns 0 for a missing configuration, so callers can use 0 as the mark for no repository
// without checking GitConfig themselves.
int64_t QCLGroup::GitRepoID() const { return HasGitRepo() ? GitConfig->GitRepoID : 0; }

// An absent time becomes a default Time, as in the two getters below. Callers that must tell a
// missing time from a default one have to look at the optional field itself.
Time QGState::GetLastFailed() const { return LastFailed.value_or(Time()); }
Time QGState::GetLastRetry() const { return LastRetry.value_or(Time()); }
Time QGState::GetDeployedAt() const { return DeployedAt.value_or(Time()); }

// Fills KeyType and KeyID from a record of a type known at run time. rec must point to an object
// of the type d describes, since the id is found through the field's address in it. For an Agent
// with ID 7 the result is "agent" and 7.
void LogEntry::SetKeyOf(const RecordDesc& d, const void* rec) {
  KeyType = text::ToLowerASCII(d.name);
  for (const FieldDesc& f : d.fields) {
    // Matches the C++ name, not the JSON key "id", and accepts just an integer field with a
    // getter. If no field qualifies, KeyType has already been set and KeyID keeps its earlier
    // value.
    if (f.name == "ID" && f.codec->kind == Kind::Int && f.codec->get_int) {
      KeyID = f.codec->get_int(f.Addr(rec));
      return;
    }
  }
}

// Gives a stable identifier for a loaded configuration: the lower seven values are joined and
// hashed with SHA-256. Changing their order, adding one or formatting Busy differently changes
// every code, so codes saved earlier would no longer compare equal.
std::string HashCode(const LoadedQCL& l) {
  std::string data = l.Name;
  data += l.Label ? "true" : "false";
  data += l.QCLName;
  data += l.Temp;
  data += l.Status;
  data += l.State;
  data += text::FormatFloatV(l.Busy);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The length is passed explicitly, so zero bytes inside the strings are hashed too. SHA-256
  // yields 32 bytes, and n receives that count.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  // n bounds the view because md is sized for the largest digest OpenSSL supports, not for this
  // one. 32 bytes give 64 hex digits.
  return text::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// ---- database tables ------------------------------------------------------------

std::string_view Table(const Account&) { return "accounts"; }
// The argument serves to pick the overload; its contents are not read. The names must match the
// database schema, and as literals they stay valid for the whole run, so keeping the returned view
// is fine.
std::string_view Table(const ACMEAccount&) { return "acme"; }
std::string_view Table(const Agent&) { return "agents"; }
std::string_view Table(const AgentInvalidation&) { return "agent_invalidation"; }
std::string_view Table(const ASNRoute&) { return "asn_routes"; }
std::string_view Table(const ASNTag&) { return "asn_tags"; }
// The certificate table is named by its kind of content, and the three location detail types use
// their own tables that begin with "certificates_location_".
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
// Named after the CIDR route it belongs to, so the table cannot be derived from the type name
// DomainMap.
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
// Another name that does not follow from the type: the "Internal" part is absent from the table
// name.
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
// Forwards to the overload above, so the name is kept in one place.
std::string_view TableName(const DomainMap& m) { return Table(m); }

// ---- database column forms ------------------------------------------------------

std::string ColumnText(const ColumnValue& col) {
  // One overload per alternative of ColumnValue. A new alternative needs its own overload here, or
  // the visit fails to compile or picks an overload through an implicit conversion.
  struct V {
    // A database null has its own text, which tells it apart from an empty string in error
    // messages.
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return text::FormatFloatV(d); }
    std::string operator()(const std::string& s) const { return s; }
    // Bytes are shown as numbers in brackets, not as characters: the bytes 0x01 and 0xff give "[1
    // 255]", and an empty list gives "[]".
    std::string operator()(const std::vector<uint8_t>& b) const {
      std::string out = "[";
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ' ';
        // std::to_string has no overload for uint8_t; the byte is promoted to an integer, which is
        // why a number is printed.
        out += std::to_string(b[i]);
      }
      return out + "]";
    }
    std::string operator()(const Time& t) const { return t.String(); }
  };
  // Dispatches on the alternative the variant holds at the moment.
  return std::visit(V{}, col);
}

namespace {

// Has three outcomes: an error, a success without text for an absent value, and a success with
// JSON text. Callers must check the Result first and the optional second.
template <class T>
Result<std::optional<std::string>> ColumnJSON(const T& v) {
  // Tested before ToJSON runs. This matters for TagInvalidation, whose absent value the codec
  // would write as []; here it gives no text at all.
  if (!v) return std::optional<std::string>();
  auto json = ToJSON(v);
  if (!json) return Fail(json.error());
  return std::optional<std::string>(std::move(*json));
}

// The text of a text or byte-list column; nullptr for any other value.
const std::string* ColumnString(const ColumnValue& col, std::string& buf) {
  // Points into col itself, so nothing is copied for a text column. The result is valid as long as
  // col, and in the byte case buf, stays alive and unchanged.
  if (const auto* s = std::get_if<std::string>(&col)) return s;
  if (const auto* b = std::get_if<std::vector<uint8_t>>(&col)) {
    // The bytes are taken as characters unchanged; no encoding is checked or converted.
    buf.assign(b->begin(), b->end());
    return &buf;
  }
  return nullptr;
}

// Reads a JSON column into v and replaces the old value as a whole. null_is_empty decides how a
// database null is treated: either v becomes present and empty, or the null is refused like other
// columns without text.
template <class T>
Error ScanJSON(T& v, const ColumnValue& col, bool null_is_empty) {
  if (null_is_empty && std::holds_alternative<std::monostate>(col)) {
    v.emplace();
    return {};
  }
  std::string buf;
  const std::string* text = ColumnString(col, buf);
  // Numbers, booleans and times end here, and so does null when null_is_empty is false; the
  // message then ends in "<nil>".
  if (!text) return Errorf("Failed to unmarshal JSONB value:%s", ColumnText(col));
  // Decoding goes into a new value, so entries of the old v are not merged with the new ones, and
  // a failure part way leaves v as it was.
  T fresh;
  if (Error e = FromJSON(*text, fresh)) return e;
  v = std::move(fresh);
  return {};
}

}  // namespace

// The four overloads share ColumnJSON, so they treat absent values and errors alike.
Result<std::optional<std::string>> Value(const MapStringString& v) { return ColumnJSON(v); }
Result<std::optional<std::string>> Value(const MapIntString& v) { return ColumnJSON(v); }
Result<std::optional<std::string>> Value(const DomainInvalidation& v) { return ColumnJSON(v); }
Result<std::optional<std::string>> Value(const TagInvalidation& v) { return ColumnJSON(v); }

// This map is the one type here for which null becomes an empty value; the other three report an
// error for it.
Error Scan(MapStringString& v, const ColumnValue& col) { return ScanJSON(v, col, true); }
Error Scan(MapIntString& v, const ColumnValue& col) { return ScanJSON(v, col, false); }
Error Scan(DomainInvalidation& v, const ColumnValue& col) { return ScanJSON(v, col, false); }
Error Scan(TagInvalidation& v, const ColumnValue& col) { return ScanJSON(v, col, false); }

// Takes an integer, a float or a text. v is assigned just on success, so a failed scan leaves the
// earlier duration.
Error Scan(Duration& v, const ColumnValue& col) {
  // The integer is used as the tick count of quorel::Duration without scaling.
  if (const auto* i = std::get_if<int64_t>(&col)) {
    v = Duration(quorel::Duration(*i));
    return {};
  }
  // The fraction is cut off toward zero, so 1.9 becomes 1 and -1.9 becomes -1. The bounds are plus
  // and minus 2 to the power 63; the largest int64_t has no exact double, hence the strict test
  // against the next value up. NaN, infinities and values outside fall through to the error at the
  // end.
  if (const auto* d = std::get_if<double>(&col)) {
    // Values beyond the 64-bit range have no duration.
    if (std::isfinite(*d) && *d > -9223372036854775808.0 && *d < 9223372036854775808.0) {
      // Within the bounds tested above this cast is defined; a double outside the range of int64_t
      // would make it undefined behaviour.
      v = Duration(quorel::Duration(static_cast<int64_t>(*d)));
      return {};
    }
  }
  // Text columns and byte columns go through the same parser, and its error is returned unchanged.
  std::string buf;
  if (const std::string* text = ColumnString(col, buf)) {
    auto parsed = text::ParseDuration(*text);
    if (!parsed) return parsed.error();
    v = Duration(*parsed);
    return {};
  }
  // Reached for null, booleans, times and floats without a usable value.
  return Errorf("invalid duration %v", ColumnText(col));
}

// ---- certificate location details from a composite ------------------------------

namespace {

// PostgreSQL type ids of the binary field values read here.
enum : uint32_t {
  // The values belong to PostgreSQL and arrive inside the data, so they are not free to choose.
  // Supporting another type takes an entry here and a case in FieldValue.
  kOidBool = 16,
  kOidBytea = 17,
  kOidName = 19,
  kOidInt8 = 20,
  kOidInt2 = 21,
  kOidInt4 = 23,
  kOidText = 25,
  kOidFloat4 = 700,
  kOidFloat8 = 701,
  // Array types have ids of their own, separate from the id of their elements; the element id is
  // read from the array's header.
  kOidTextArray = 1009,
  // bpchar is PostgreSQL's internal name for char(n).
  kOidBpchar = 1042,
  kOidVarchar = 1043,
  kOidVarcharArray = 1015,
  kOidTimestamp = 1114,
  kOidTimestamptz = 1184,
};

// Reads big-endian integers from a byte text, refusing reads past its end.
struct Reader {
  // A view, not a copy: the buffer behind it must outlive the reader and the views that Bytes
  // returns.
  std::string_view data;
  // Never exceeds data.size(), since it moves just after a length test. That keeps the subtraction
  // in those tests from wrapping around.
  size_t pos = 0;
  // Once false it stays false, and later reads yield zero or an empty view. Callers can therefore
  // do several reads in a row and test ok once, but must test it before trusting the values.
  bool ok = true;

  // Joins n bytes with the most significant first: 00 00 01 02 gives 1 * 256 + 2 = 258. n may be
  // at most 8, or the first bytes are shifted out of the result.
  uint64_t Take(size_t n) {
    // Compares n with what is left instead of computing pos + n, which could overflow for a huge
    // n.
    if (!ok || data.size() - pos < n) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // The cast to unsigned char is needed where char is signed: a byte of 0xff would otherwise
    // widen to a negative number and set all the higher bits.
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos + i]);
    pos += n;
    return v;
  }
  // Goes through uint32_t so that the sign bit is taken from bit 31: FF FF FF FF becomes
  // 4294967295 and then -1, the length PostgreSQL uses for null.
  int32_t I32() { return static_cast<int32_t>(static_cast<uint32_t>(Take(4))); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  // Returns a part of data without copying. An empty view can be a real empty value or a failure,
  // so ok decides which it is.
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

// Also used for negative counts and for values whose size does not fit their type, not just for
// data that ends early.
Error Truncated() { return Errorf("composite value is truncated"); }

// Splits by sign: negative values go to int_value and the rest to uint_value. So -2 is an Int and
// 0 a Uint, which is the split the integer decoders test for.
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

// Copies the text, so the JSON value does not depend on the column buffer.
JsonValue JsonText(std::string_view s) {
  JsonValue j;
  j.type = JsonValue::Type::String;
  j.text = std::string(s);
  return j;
}

// One field value in binary form as JSON (as the value would be written).
Result<JsonValue> FieldValue(uint32_t oid, std::string_view raw);

// Reads PostgreSQL's binary array: dimension count, null flag and element type, then length and
// lower bound, then a byte length and bytes per element. For the text array {a,NULL} it reads 1,
// 1, 25, then 2 and 1, then length 1 with "a" and length -1, and returns ["a", null].
Result<JsonValue> ArrayValue(std::string_view raw) {
  Reader r{raw};
  const int32_t ndim = r.I32();
  // Read to move past it; nulls are recognised by their element length instead.
  r.I32();  // has-null flag
  const uint32_t elem = r.U32();
  if (!r.ok) return Fail(Truncated());
  JsonValue out;
  out.type = JsonValue::Type::Array;
  // PostgreSQL sends an empty array with zero dimensions and no length or lower bound after the
  // header, so returning here is required before those are read.
  if (ndim == 0) return out;
  if (ndim != 1) return Fail(Errorf("composite array of %d dimensions is not supported", ndim));
  const int32_t n = r.I32();
  // Arrays may start at an index other than 1, but a JSON array has no such notion, so the bound
  // is skipped.
  r.I32();  // lower bound
  if (!r.ok || n < 0) return Fail(Truncated());
  // Nothing is reserved for n in advance. A count larger than the data can supply ends with the
  // truncation error at the first read that fails.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t len = r.I32();
    if (!r.ok) return Fail(Truncated());
    // A negative length marks a null element. No bytes follow it, and a default JsonValue keeps
    // its place so that later elements do not move up.
    if (len < 0) {
      out.items.emplace_back();
      continue;
    }
    std::string_view b = r.Bytes(static_cast<size_t>(len));
    if (!r.ok) return Fail(Truncated());
    // Elements use the same conversion as single fields, so an array can hold the element types
    // FieldValue knows. An error in one element fails the whole array.
    auto v = FieldValue(elem, b);
    if (!v) return Fail(v.error());
    out.items.push_back(std::move(*v));
  }
  return out;
}

// Converts the bytes of one field according to its type id. Types of fixed width are checked for
// their exact size first, so the reads that follow cannot fail and r.ok needs no test here.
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
      // The cast to int16_t restores the sign: FF FE is read as 65534 and becomes -2.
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
      // Size and type are tested as a pair, so a float4 with 8 bytes is an error rather than being
      // read as a float8.
      if (oid == kOidFloat4 && raw.size() == 4) {
        const uint32_t bits = r.U32();
        float f;
        // Copies the bit pattern into the float without breaking aliasing rules. Take has already
        // put the bytes in order, so 3F C0 00 00 gives 1.5 on hosts of either byte order.
        std::memcpy(&f, &bits, sizeof f);
        d = f;
      } else if (oid == kOidFloat8 && raw.size() == 8) {
        const uint64_t bits = r.Take(8);
        std::memcpy(&d, &bits, sizeof d);
      } else {
        return Fail(Truncated());
      }
      // JSON has no notation for NaN or the infinities, which PostgreSQL can store, so they are
      // reported instead of written.
      if (!std::isfinite(d)) return Fail(Errorf("json: unsupported value: %v", d));
      j.type = JsonValue::Type::Float;
      j.float_value = d;
      // The text form is kept beside the number. A float4 has been widened to double by now, so
      // its text shows the widened value.
      j.text = text::FormatFloatJSON(d);
      return j;
    }
    // These types all carry plain bytes in binary form, bytea included, so one conversion covers
    // them and no length is checked. An empty field gives an empty string.
    case kOidText:
    case kOidName:
    case kOidBpchar:
    case kOidVarchar:
    case kOidBytea:
      return JsonText(raw);
    // Both timestamp types have the same 8-byte form. A timestamp without a zone is therefore
    // treated as UTC.
    case kOidTimestamp:
    case kOidTimestamptz: {
      if (raw.size() != 8) return Fail(Truncated());
      const int64_t us = static_cast<int64_t>(r.Take(8));
      // PostgreSQL stores infinity and -infinity as the two extreme values; taken as ordinary
      // numbers they would give meaningless dates.
      if (us == std::numeric_limits<int64_t>::max() || us == std::numeric_limits<int64_t>::min()) {
        return Fail(Errorf("infinite timestamp cannot be read as a time"));
      }
      // microseconds since 2000-01-01 00:00:00 UTC
      constexpr int64_t kEpoch2000 = 946684800;
      // Division in C++ rounds toward zero, so a time before 2000 leaves a negative remainder. The
      // correction below borrows one second: for us = -1 the pair 0 and -1 becomes -1 second and
      // 999999 microseconds, which is 1999-12-31 23:59:59.999999.
      int64_t sec = us / 1000000;
      int64_t frac = us % 1000000;
      if (frac < 0) {
        frac += 1000000;
        --sec;
      }
      // The seconds are moved to the Unix epoch and the microseconds become nanoseconds: us =
      // 1500000 gives 946684801 seconds and 500000000 nanoseconds. Formatting can fail, and that
      // error is passed on.
      auto t = text::FormatRFC3339(Time::FromUnix(kEpoch2000 + sec, frac * 1000));
      if (!t) return Fail(t.error());
      return JsonText(*t);
    }
    case kOidTextArray:
    case kOidVarcharArray:
      // ArrayValue reads the element type from its own header, so both array ids can share one
      // path.
      return ArrayValue(raw);
    default:
      // An unknown type stops the decoding, since its binary layout cannot be interpreted by size
      // alone.
      return Fail(Errorf("composite field of type oid %d is not supported", oid));
  }
}

}  // namespace

// Decodes a PostgreSQL composite in binary form into the record at out. The data has no field
// names, so values are matched by position: first skip unnamed ones, then the record's JSON fields
// in table order. With skip 1 and the keys a and b, the second value becomes a and the third b.
// The order of the table must therefore follow the order of the database type.
Error DecodeComposite(std::string_view data, int skip, const TypeCodec& target, void* out) {
  // Kinds are checked before record() is called, which is meaningful for records alone. out must
  // point to an object of the type that target describes.
  if (target.kind == Kind::Optional) return Errorf("target should not be a pointer");
  if (target.kind != Kind::Record) return Errorf("target has to be a struct");
  const RecordDesc& d = target.record();

  // The layout: the skipped leading fields, then one per JSON field.
  std::vector<std::string> names;
  // Placeholders that hold the position of fields the target does not have. Their names are not
  // meant to match a key.
  for (int i = 0; i < skip; ++i) names.push_back(Sprintf("Skip-%d", i));
  for (const FieldDesc& f : d.fields) {
    // Fields without a JSON key must not take a position, or every value after them would land in
    // the wrong member.
    if (f.flags & (kNoJSON | kEmbedded)) continue;
    names.emplace_back(f.key);
  }

  Reader r{data};
  const int32_t count = r.I32();
  // The field count leads the data. A negative count is treated as broken data, not as an empty
  // composite.
  if (!r.ok || count < 0) return Truncated();
  JsonValue obj;
  obj.type = JsonValue::Type::Object;
  // Stops at the shorter of the two lists. Values beyond the known names are not read, and names
  // without a value are simply missing from the object.
  for (int32_t i = 0; i < count && static_cast<size_t>(i) < names.size(); ++i) {
    const uint32_t oid = r.U32();
    const int32_t len = r.I32();
    if (!r.ok) return Truncated();
    JsonValue v;
    // A negative length means null and has no bytes; v then keeps its default state and is still
    // added below.
    if (len >= 0) {
      std::string_view raw = r.Bytes(static_cast<size_t>(len));
      if (!r.ok) return Truncated();
      // Skipped fields are converted as well, so an unsupported type in a skipped position is an
      // error too.
      auto fv = FieldValue(oid, raw);
      if (!fv) return fv.error();
      v = std::move(*fv);
    }
    // keys and items are parallel lists, so both are extended in each round, null values included.
    obj.keys.push_back(names[static_cast<size_t>(i)]);
    obj.items.push_back(std::move(v));
  }
  ReadCtx ctx;
  // The last step is the normal JSON decoding of the record, so its type checks and custom codecs
  // apply to database values too.
  return DecodeValue(target, out, obj, ctx);
}

namespace {

// Decodes the composite as a T and stores it as the active details. The skip of 1 passes over the
// leading CertType, which Scan has read already. The record is stored before the error is
// returned, so after a failure v holds what had been decoded.
template <class T>
Error ScanDetails(std::string_view data, CertificateLocationDetails& v) {
  T rec;
  Error e = DecodeComposite(data, 1, CodecFor<T>(), &rec);
  v.Details = std::move(rec);
  return e;
}

}  // namespace

// Works in two passes over the same bytes: the first reads CertType alone, the second decodes the
// whole composite as the record type it selects. A database null is accepted and leaves v
// unchanged.
Error Scan(CertificateLocationDetails& v, const ColumnValue& col) {
  if (std::holds_alternative<std::monostate>(col)) return {};
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&col);
  // The composite reader needs the binary layout with type ids and lengths, which a text result
  // does not have.
  if (!bytes) return Errorf("cannot scan plain text query result, binary query result required");
  // Views the bytes held by col, which is enough because the decoded records copy what they keep.
  const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());

  // A record with one member, so DecodeComposite has one name to match and stops after the first
  // field, whatever follows it.
  struct CertTypeOnly {
    int64_t CertType = 0;
  } head;
  // Written out by hand for the local type: name, key, flags, the codec of the member and a
  // function that finds the member's address in the struct. Being static, it stays valid for the
  // function pointer that returns it.
  static const RecordDesc head_desc("CertTypeOnly", {
      FieldDesc{"CertType", "CertType", 0, false, &kCodec<int64_t>,
                [](void* p) -> void* { return &static_cast<CertTypeOnly*>(p)->CertType; }},
  });
  TypeCodec head_codec;
  head_codec.kind = Kind::Record;
  // The plus sign turns the lambda into a plain function pointer. That works because it captures
  // nothing: head_desc is static and can be named without a capture.
  head_codec.record = +[]() -> const RecordDesc& { return head_desc; };
  // An error in the first field is returned before v is touched.
  if (Error e = DecodeComposite(data, 0, head_codec, &head)) return e;

  // A new location type needs a case here and a record whose JSON fields follow the composite's
  // order after CertType.
  switch (head.CertType) {
    // Zero is also the initial value of head, so a composite without fields ends here.
    case 0: return Errorf("no certificate location type found");
    case 1: return ScanDetails<DatabaseDetails>(data, v);
    case 2: return ScanDetails<DiskDetails>(data, v);
    case 3: return ScanDetails<DatabaseACMEDetails>(data, v);
    default: return Errorf("unknown certificate location type");
  }
}

// ---- resource kinds -------------------------------------------------------------

std::string KindName(const TypeCodec& c) {
  switch (c.kind) {
    // Wrappers are peeled off by recursion, so an optional list of Agent has the kind name
    // "agent", the same as Agent itself.
    case Kind::Optional:
    case Kind::List: return KindName(*c.elem);
    case Kind::Record: return text::ToLowerASCII(c.record().name);
    // Types that are not records may lack a type_name function; the result is then an empty string
    // instead of a call through a null pointer.
    default: return text::ToLowerASCII(c.type_name ? c.type_name() : std::string_view());
  }
}

namespace {

// Runs one assignment per type through a fold over the comma operator. Two types with the same
// kind name would share a key, and the later one in the list would win, so names must be distinct.
template <class... T>
std::map<std::string, const TypeCodec*> KindMap() {
  std::map<std::string, const TypeCodec*> m;
  ((m[KindName<T>()] = &CodecFor<T>()), ...);
  // The map holds pointers to codecs it does not own.
  return m;
}

}  // namespace

// Maps a kind name to the codec of its type, so a resource can be handled when its type is known
// just by name. The keys are lower case, such as "qclgroup" or "routingrules", so a name must be
// lower-cased before the lookup. A record type missing from the list cannot be found, even if it
// has a table above.
const std::map<std::string, const TypeCodec*>& ResourceKinds() {
  static const auto m =
      KindMap<QCLGroup, Org, IDP, Account, File, FileVersion, Agent, Perm, Domain, Tag, Session, Invalidation,
              LogEntry, Router, RoutingRules, ExternalRoute, RouterTrace, PluginGRPC, RoutingPlugin, PrivateToken,
              SharedToken, ASNRoute, CIDRRoute, RegExpRoute, RejectRoute, GeolocationRoute, ASNTag, CIDRTag,
              RegExpTag, GeolocationTag, Command, ConfigSet, Config, CertificateTLS, TagRoute, Role, CustomSession,
              Deploy, DeployLog, GitRepo, GitConfig, ACMEAccount, BasicInvalidationRequest, RollingUpgrade>();
  // The map is built on the first call and not changed afterwards, so the reference and the
  // pointers in it can be kept by callers.
  return m;
}

// A separate, much smaller map with the same key rules. GitConfig is in both maps, so adding a
// type to one does not add it to the other.
const std::map<std::string, const TypeCodec*>& CheckedKinds() {
  static const auto m = KindMap<GitConfig, TagSet>();
  return m;
}

}  // namespace quorel::ds
