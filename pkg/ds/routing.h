// The traffic router's routing rules: a group's RoutingRules with the
// health-check settings the router applies to agents (HealthCheck, not the
// agent's health-check file), its external routes and the routes by tag,
// ASN, CIDR block, regular expression, geolocation, rejection and plug-in.
// Only the router uses them; the agent carries them inside a QCLGroup.
//
//   ds::RoutingRules r;
//   ds::FromJSON(text, r);
//   std::optional<ds::HealthCheck> hc = r.HealthCheckConf();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ds/codec.h"
#include "ds/deploy.h"
#include "ds/nodes.h"
#include "ds/status.h"
#include "ds/values.h"
#include "helpers/geolocation.h"

namespace quorel::ds {

// A geolocation level travels as its integer.
template <>
struct CustomCodec<helpers::GeolocationType> {
  static std::string_view Name() { return "GeolocationType"; }
  static Error Write(const helpers::GeolocationType& g, JsonWriter& w);
  static Error Read(helpers::GeolocationType& g, JsonReader& r, const ReadCtx& ctx);
  static void Bytes(const helpers::GeolocationType& g, std::string& out);
  static bool Empty(const helpers::GeolocationType& g) { return g.value == 0; }
};

// Records are declared so that each one follows the records it holds.
// Member types are written with ds:: where a field shares its type's name.

// A router's health-check settings for agents (not the agent's health-check
// file); embedded in RoutingRules and ExternalRoute.
struct HealthCheck {
  std::string HealthCheckMethod;
  std::string HealthCheckPath;
  int64_t HealthCheckStatus = 0;
  int64_t HealthCheckWindowSize = 0;
  int64_t HealthCheckThreshold = 0;
  bool HealthCheckStartHealthy = false;
  ds::Duration HealthCheckInterval;
  bool HealthCheckVerifyTLS = false;
  ds::Duration HealthCheckTimeout;
  ds::MapStringString HealthCheckHeaders;
};
QUOREL_DS_RECORD(HealthCheck);

struct ExternalRoute {
  ds::HealthCheck HealthCheck;
  int64_t ID = 0;
  int64_t Weight = 0;
  std::string Name;
  std::string BaseURL;
  std::string Template;
  std::string IPv4;
  std::string IPv6;
  std::string CNAME;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  // A copy of the embedded health-check settings.
  std::optional<ds::HealthCheck> HealthCheckConf() const { return HealthCheck; }
};
QUOREL_DS_RECORD(ExternalRoute);

struct RejectRoute {
  int64_t ID = 0;
  std::string Name;
  int64_t DecisionID = 0;
  ds::RoutingTypeIdentifier DecisionType{};
  bool HTTPRejectAll = false;
  std::string HTTPRespURL;
  int64_t HTTPRespCode = 0;
  std::string HTTPRespBody;
  ds::MapStringString HTTPRespHeaders;
  bool DNSRejectAll = false;
  List<std::string> DNSRespIPv4s;
  List<std::string> DNSRespIPv6s;
  std::string DNSRespCNAME;
  bool PluginResp = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(RejectRoute);

struct TagRoute {
  int64_t ID = 0;
  std::string Name;
  ds::Subdecision Subdecision{};
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(TagRoute);

struct ASNTag {
  int64_t ASNRouteID = 0;
  int64_t ASN = 0;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;
};
QUOREL_DS_RECORD(ASNTag);

struct ASNRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::ASNTag> ASNToTags;
};
QUOREL_DS_RECORD(ASNRoute);

struct CIDRTag {
  int64_t CIDRRouteID = 0;
  std::string CIDR;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;
};
QUOREL_DS_RECORD(CIDRTag);

struct DomainMap {
  int64_t CIDRRouteID = 0;
  std::string FQDN;
  std::string CIDR;
};
QUOREL_DS_RECORD(DomainMap);

struct CIDRRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::CIDRTag> CIDRToTags;
  List<ds::DomainMap> DomainMaps;
};
QUOREL_DS_RECORD(CIDRRoute);

// The compiled expression of RegExp lives with the router, not here.
struct RegExpTag {
  int64_t RegExpRouteID = 0;
  std::string RegExp;
  std::string Header;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;
};
QUOREL_DS_RECORD(RegExpTag);

struct RegExpRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::RegExpTag> RegExpToTags;
};
QUOREL_DS_RECORD(RegExpRoute);

struct GeolocationTag {
  int64_t GeolocationRouteID = 0;
  std::string LocationName;
  helpers::GeolocationType LocationType;
  int64_t GeonameID = 0;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;
};
QUOREL_DS_RECORD(GeolocationTag);

struct GeolocationRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::GeolocationTag> GeolocationToTags;
};
QUOREL_DS_RECORD(GeolocationRoute);

struct PluginGRPC {
  int64_t ID = 0;
  std::string Name;
  std::string URI;
  int64_t MaxURILength = 0;
  bool VerifyTLS = false;
  List<std::string> AllowedHeaders;
  ds::Duration ConnectTimeout;
  ds::Duration RequestTimeout;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::PluginGRPCHealth> Health;
};
QUOREL_DS_RECORD(PluginGRPC);

struct RoutingPlugin {
  int64_t ID = 0;
  std::string Name;
  int64_t PluginID = 0;
  ds::RoutingPluginType PluginType;
  bool Reject = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  ds::RawJSON Plugin;
  ds::PluginGRPC PluginGRPC;
};
QUOREL_DS_RECORD(RoutingPlugin);

// The routes (TagRoute ... PluginGRPC) are in memory only: not in the JSON.
struct RoutingRules {
  ds::HealthCheck HealthCheck;
  int64_t ID = 0;
  std::string Name;
  bool DNS = false;
  bool HTTP = false;
  ds::Duration RetryAfterHeader;
  bool DebugHeaders = false;
  std::string DebugHeader;
  ds::Duration HistoryTTL;
  bool HistorySkipUtil = false;
  ds::MapStringString Headers;
  List<std::string> LookupOrder;
  ds::Duration DNSRecordTTL;
  int64_t DNSNoOfReplies = 0;
  int64_t IPv4MinMask = 0;
  int64_t IPv6MinMask = 0;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::Domain> ExcludeDomains;
  List<ds::ExternalRoute> ExternalRoutes;
  ds::TagRoute TagRoute;
  ds::ASNRoute ASNRoute;
  ds::CIDRRoute CIDRRoute;
  ds::GeolocationRoute GeoLocationRoute;
  ds::RegExpRoute RegExpRoute;
  ds::RejectRoute RejectRoute;
  ds::RoutingPlugin RoutingPlugin;
  ds::PluginGRPC PluginGRPC;
  // A copy of the embedded health-check settings.
  std::optional<ds::HealthCheck> HealthCheckConf() const { return HealthCheck; }
};
QUOREL_DS_RECORD(RoutingRules);

}  // namespace quorel::ds
