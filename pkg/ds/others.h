// Records of the other control-plane components: the controller's records
// of agents and routers, groups, deployments and sources, routing rules,
// configuration sets, organisations, accounts, access and audit, and the API's
// invalidation request. The agent never fills them; a few arrive nested in
// what it receives (a QCLGroup and monitored agents in an Invalidation,
// ExtendedInformation in a certificate) and are carried as read.
//
// Also here: the database table name of each stored record (Table), the
// database column forms of the value types (Value, Scan), the certificate
// location details from a binary composite column (Scan, DecodeComposite), the
// registries of resource kinds, and the small helpers of these records.
//
//   ds::QCLGroup g;
//   ds::FromJSON(text, g);
//   if (g.HasGitRepo()) repo = g.GitRepoID();
//   std::string_view t = ds::Table(g);   // "qcl_groups"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/traits.h"
#include "ds/certificate.h"
#include "ds/codec.h"
#include "ds/debug.h"
#include "ds/deploy.h"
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

// ---- agents and routers ----------------------------------------------------

// A label of agents and routers, set by the controller or static.
struct Tag {
  int64_t ID = 0;
  std::string Name;
  bool Static = false;
  int64_t OrgID = 0;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(Tag);

// Lists of lists of Tag (an invalidation's tag selection, a group's tag
// sets); an absent value is written as [].
using TagInvalidation = EmptyWhenAbsent<std::vector<std::vector<Tag>>>;
using TagSet = EmptyWhenAbsent<std::vector<std::vector<Tag>>>;

// The controller's record of an agent (not the agent process's own state).
struct Agent {
  int64_t ID = 0;
  std::string Name;
  int64_t UptimeSeconds = 0;
  int64_t PrivateTokenID = 0;
  std::string QuorelVersion;
  std::string QuorelState;
  std::string AgentVersion;
  ds::NodeState State{};
  bool StopRouting = false;
  double Mbps = 0;
  std::optional<ds::Time> LastStateChange;
  std::optional<ds::Time> LastHb;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  std::string SHA;
  std::string ConfigSHA;
  List<ds::Tag> Tags;
  List<ds::Tag> StaticTags;
  List<ds::LoadedQCL> LoadedQCLs;
  ds::CertificateTLS Certificate;
  ds::AgentConfig Config;
  uint8_t AccessLevel = 0;  // a tokens::TokenType by its 8-bit value (tokens builds on ds)
  // The number for the reported cache-server state QuorelState.
  ds::QuorelState ConvertQuorelState() const;
};
QUOREL_DS_RECORD(Agent);

// One agent monitored by an invalidation.
struct AgentInvalidation {
  int64_t InvalidationID = 0;
  int64_t AgentID = 0;
  int64_t SequenceNumber = 0;
  ds::Agent Agent;
};
QUOREL_DS_RECORD(AgentInvalidation);

struct RouterConfig {
  int64_t RouterID = 0;
  double Latitude = 0;
  double Longitude = 0;
  bool DNSRouting = false;
  bool HTTPRouting = false;
  bool HTTPSRouting = false;
  bool MgmtEnabled = false;
  int64_t MgmtPort = 0;
  std::string MgmtHost;
  int64_t HTTPPort = 0;
  std::string HTTPHost;
  int64_t HTTPSPort = 0;
  std::string HTTPSHost;
  int64_t DNSPort = 0;
  std::string DNSHost;
  bool RequestLog = false;
  bool ProxyHeaders = false;
  ds::Duration HistoryReaperInterval;
  std::string IPv4;
  std::string IPv6;
  bool EndpointGrace = false;
  ds::Duration SOATTL;
  std::string NS;
  std::string SOAMasterNS;
  std::string SOAContact;
  ds::Duration SOARefresh;
  ds::Duration SOARetry;
  ds::Duration SOAMinimum;
  ds::Duration SOAExpire;
  bool SecureCreateFSPerms = false;
};
QUOREL_DS_RECORD(RouterConfig);

// The controller's record of a traffic router.
struct Router {
  int64_t ID = 0;
  std::string Name;
  int64_t UptimeSeconds = 0;
  int64_t PrivateTokenID = 0;
  uint8_t AccessLevel = 0;  // a tokens::TokenType by its 8-bit value (tokens builds on ds)
  std::string SHA;
  std::string ConfigSHA;
  std::string RouterVersion;
  ds::NodeState State{};
  std::optional<ds::Time> LastStateChange;
  std::optional<ds::Time> LastHb;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  ds::RouterConfig Config;
  List<ds::Tag> Tags;
  List<ds::Tag> StaticTags;
  ds::CertificateTLS Certificate;
  List<ds::RoutingHealth> RoutingHealth;
};
QUOREL_DS_RECORD(Router);

struct RouterState {
  int64_t QCLGroupID = 0;
  int64_t RouterID = 0;
  ds::Time DeployedAt;
};
QUOREL_DS_RECORD(RouterState);

struct RouterTrace {
  std::string ClientIP;
  std::string DomainName;
  std::string Path;
  std::string TraceID;
  std::string RouterName;
  int64_t RouterID = 0;
  std::string AgentName;
  int64_t AgentID = 0;
  List<std::string> Trace;
  std::string RouteType;
  std::string RedirectURL;
  std::string Location;
  std::string RedirectIPv4;
  std::string RedirectIPv6;
  std::string Error;
  std::string Subdecision;
  std::string RouteMatch;
  std::string ClientGeoCity;
  double ClientGeoLat = 0;
  double ClientGeoLon = 0;
  double AgentGeoLat = 0;
  double AgentGeoLon = 0;
  ds::Duration LookupTime;
  ds::Duration HistoryTime;
};
QUOREL_DS_RECORD(RouterTrace);

// The agents, routers and domains a certificate is or could be linked to.
struct ExtendedInformation {
  List<ds::Agent> LinkedAgents;
  List<ds::Agent> PossibleAgents;
  List<ds::Router> LinkedRouters;
  List<ds::Router> PossibleRouters;
  List<ds::Domain> LinkedDomains;
  List<ds::Domain> PossibleDomains;
  List<std::string> PossibleFQDNs;
};
QUOREL_DS_RECORD(ExtendedInformation);

// ---- routing rules ------------------------------------------------------------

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

// ---- groups, deployments and sources --------------------------------------------

struct GitConfig {
  int64_t QCLGroupID = 0;
  int64_t GitRepoID = 0;
  std::string Dir;
  std::string Branch;
  std::string MainQCL;
  std::string Exclude;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(GitConfig);

struct QGState {
  int64_t QCLGroupID = 0;
  int64_t AgentID = 0;
  bool Deployed = false;
  std::string Error;
  int64_t Retries = 0;
  std::string SHA;
  ds::QGRollingUpgradeStatus RollingUpgrade{};
  std::optional<ds::Time> LastFailed;
  std::optional<ds::Time> LastRetry;
  std::optional<ds::Time> DeployedAt;
  // The referenced time, or the zero time when absent.
  ds::Time GetLastFailed() const;
  ds::Time GetLastRetry() const;
  ds::Time GetDeployedAt() const;
};
QUOREL_DS_RECORD(QGState);

struct QCLGroup {
  int64_t ID = 0;
  std::string Name;
  bool Root = false;
  bool TrackLatest = false;
  bool Deployed = false;
  int64_t RoutingRulesID = 0;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  std::optional<ds::RoutingRules> RoutingRules;
  std::optional<ds::GitConfig> GitConfig;
  ds::FileVersion MainQCL;
  List<ds::FileVersion> Includes;
  List<ds::QGState> AgentStates;
  List<ds::RouterState> RouterStates;
  List<ds::Domain> Domains;
  ds::TagSet TagSets;
  quorel::Duration CompileTimeout{};
  // GitConfig is present and its GitRepoID is above 0.
  bool HasGitRepo() const;
  // GitConfig's GitRepoID when HasGitRepo, else 0.
  int64_t GitRepoID() const;
};
QUOREL_DS_RECORD(QCLGroup);

struct DeployState {
  int64_t QCLGroupID = 0;
  int64_t AgentID = 0;
  ds::DeployStatus Status{};
  std::string Error;
  ds::Duration CompileTime;
};
QUOREL_DS_RECORD(DeployState);

struct Deploy {
  int64_t QCLGroupID = 0;
  std::string GitSHA;
  ds::DeployMethod DeployMethod{};
  bool Detached = false;
  bool Root = false;
  ds::DeployStatus Status{};
  std::optional<ds::Time> CreatedAt;
  List<ds::Agent> Agents;
  List<ds::DeployState> DeployStates;
  ds::FileVersion MainQCL;
  List<ds::FileVersion> Includes;
  std::optional<ds::Time> ExpireAt;
  List<std::string> FilterTags;
};
QUOREL_DS_RECORD(Deploy);

struct DeployLog {
  int64_t ID = 0;
  int64_t QCLGroupID = 0;
  ds::FileVersion MainQCL;
  List<ds::FileVersion> Includes;
  std::optional<ds::Time> CreatedAt;
  // MainQCL has main's FileID and Version, and the includes are the given
  // ones (same count, every given FileID/Version pair present; any order).
  bool MatchesFiles(const ds::FileVersion& main, const std::vector<ds::FileVersion>& includes) const;
};
QUOREL_DS_RECORD(DeployLog);

struct RollingUpgradeAgent {
  int64_t QCLGroupID = 0;
  int64_t AgentID = 0;
  int64_t Position = 0;
  ds::RollingUpgradeStatus Status{};
  std::string Error;
  std::optional<ds::Time> StartedAt;
  std::optional<ds::Time> CompletedAt;
};
QUOREL_DS_RECORD(RollingUpgradeAgent);

struct RollingUpgrade {
  int64_t QCLGroupID = 0;
  std::string GitSHA;
  ds::FileVersion MainQCL;
  List<ds::FileVersion> Includes;
  List<ds::RollingUpgradeAgent> Agents;
  quorel::Duration Interval{};
  bool AutoApply = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  std::optional<ds::Time> PausedAt;
};
QUOREL_DS_RECORD(RollingUpgrade);

struct File {
  int64_t ID = 0;
  std::string Name;
  std::string Dir;
  std::string Branch;
  std::string Label;
  int64_t GitRepoID = 0;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(File);

struct GitRepo {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string Token;
  std::string Username;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(GitRepo);

struct UniqID {
  int64_t FileID = 0;
  int64_t Version = 0;
};
QUOREL_DS_RECORD(UniqID);

// ---- configuration sets -----------------------------------------------------------

struct ConfigValue {
  int64_t ConfigSetID = 0;
  std::string Flag;
  std::string Value;
  bool Overridable = false;
  std::string DataType;
  std::string Description;
};
QUOREL_DS_RECORD(ConfigValue);

struct ConfigSet {
  int64_t ID = 0;
  std::string Name;
  ds::ComponentType Type;
  int64_t Weight = 0;
  List<ds::RawJSON> Components;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::ConfigValue> Configs;
  List<ds::Tag> Tags;
};
QUOREL_DS_RECORD(ConfigSet);

// ---- organisations, accounts, access and audit --------------------------------------

struct AccessRight {
  std::string ResourceType;
  bool Read = false;
  bool Write = false;
};
QUOREL_DS_RECORD(AccessRight);

struct Role {
  int64_t ID = 0;
  std::string Name;
  int64_t OrgID = 0;
  std::string Description;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::AccessRight> AccessRights;
};
QUOREL_DS_RECORD(Role);

struct Account {
  int64_t ID = 0;
  std::string Name;
  ds::AccountType AccountType{};
  std::string Email;
  std::string UID;
  std::string Password;
  std::string Salt;
  bool Locked = false;
  bool MFAEnabled = false;
  ds::RawJSON Attributes;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  ds::Role Role;
};
QUOREL_DS_RECORD(Account);

struct UIDToRole {
  std::string UID;
  int64_t RoleID = 0;
};
QUOREL_DS_RECORD(UIDToRole);

struct IDP {
  int64_t ID = 0;
  int64_t OrgID = 0;
  std::string ClientID;
  std::string ClientSecret;
  std::string BaseURL;
  std::string Scopes;
  std::string Identifier;
  bool RoleRequired = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::UIDToRole> UIDToRoles;
};
QUOREL_DS_RECORD(IDP);

struct Org {
  int64_t ID = 0;
  std::string Name;
  bool Locked = false;
  ds::Duration AccessTTL;
  ds::Duration RefreshTTL;
  bool RequireMFA = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  List<ds::Account> Accounts;
  ds::IDP IDP;
  // Some entry of Accounts has this ID.
  bool IsMember(int64_t account_id) const;
};
QUOREL_DS_RECORD(Org);

struct Perm {
  int64_t ID = 0;
  std::string ResourceType;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  bool Read = false;
  bool Write = false;
  bool RevokeTokens = false;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  ds::Account Account;
  ds::Org Org;
};
QUOREL_DS_RECORD(Perm);

struct Session {
  int64_t ID = 0;
  std::string UID;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string Label;
  std::string StateToken;
  std::string IDPRefreshToken;
  int64_t Kid = 0;
  ds::SessionKind Kind{};
  ds::Time Expire;
  ds::Org Org;
  ds::Account Account;
  ds::Role Role;
  bool RoleBound = false;
  int64_t HomeOrgID = 0;
  bool Impersonate = false;
};
QUOREL_DS_RECORD(Session);

struct CustomSession {
  std::string Expire;
  std::string Label;
  int64_t RoleID = 0;
};
QUOREL_DS_RECORD(CustomSession);

struct PrivateToken {
  int64_t ID = 0;
  std::string Name;
  std::string Token;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(PrivateToken);

struct SharedToken {
  int64_t ID = 0;
  std::string Name;
  std::string Token;
  int64_t PrivateTokenID = 0;
  int64_t OwnerOrgID = 0;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
  ds::PrivateToken PrivateToken;
  ds::Org OwnerOrg;
  List<ds::Org> SharedOrgs;
};
QUOREL_DS_RECORD(SharedToken);

// An audit log entry; SetKey names the record it is about.
struct LogEntry {
  int64_t ID = 0;
  std::string TraceID;
  std::string KeyType;
  int64_t KeyID = 0;
  std::string Msg;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string ClientIP;
  ds::SeverityLevel Severity{};
  int64_t SessionID = 0;
  std::optional<ds::Time> CreatedAt;
  ds::Account Account;
  ds::Org Org;
  // KeyType: the value's record name in lower case; KeyID: its "ID" field
  // when it has a signed integer one. Nothing for a null pointer.
  template <class T>
  void SetKey(const T& v) {
    if constexpr (traits::IsOptional<T>::value || traits::IsUnique<T>::value || traits::IsShared<T>::value) {
      if (v) SetKey(*v);
    } else if constexpr (std::is_pointer_v<T>) {
      if (v) SetKey(*v);
    } else {
      SetKeyOf(RecordOf<T>::Desc(), &v);
    }
  }
  void SetKeyOf(const RecordDesc& d, const void* rec);
};
QUOREL_DS_RECORD(LogEntry);

struct ACMEAccount {
  int64_t ID = 0;
  int64_t AgentID = 0;
  std::string Name;
  std::string DirUrl;
  std::string Contact;
  std::string TOSurl;
  bool EABRequired = false;
  std::string EABKey;
  std::string EABHmac;
  std::string CAStatus;
  bool CAACheck = false;
  std::string CAAIdent;
  std::string KID;
  std::string KeyPair;
  std::optional<ds::Time> CreatedAt;
  std::optional<ds::Time> UpdatedAt;
};
QUOREL_DS_RECORD(ACMEAccount);

// ---- invalidation requests of the API ------------------------------------------------

struct BasicInvalidationRequest {
  std::string Domain;
  int64_t Retries = 0;
  ds::Duration AttemptTTL;
  ds::MapStringString Headers;
  std::string Method;
  std::string Path;
  bool Broadcast = false;
};
QUOREL_DS_RECORD(BasicInvalidationRequest);

// ---- database tables --------------------------------------------------------

struct Config;
struct Invalidation;
struct InvalidationError;

// The database table of each stored record.
std::string_view Table(const Account&);
std::string_view Table(const ACMEAccount&);
std::string_view Table(const Agent&);
std::string_view Table(const AgentInvalidation&);
std::string_view Table(const ASNRoute&);
std::string_view Table(const ASNTag&);
std::string_view Table(const CertificateTLS&);
std::string_view Table(const CIDRRoute&);
std::string_view Table(const CIDRTag&);
std::string_view Table(const Config&);
std::string_view Table(const ConfigSet&);
std::string_view Table(const ConfigValue&);
std::string_view Table(const DatabaseACMEDetails&);
std::string_view Table(const DatabaseDetails&);
std::string_view Table(const Deploy&);
std::string_view Table(const DeployLog&);
std::string_view Table(const DeployState&);
std::string_view Table(const DiskDetails&);
std::string_view Table(const Domain&);
std::string_view Table(const DomainMap&);
std::string_view Table(const ExternalRoute&);
std::string_view Table(const File&);
std::string_view Table(const FileVersion&);
std::string_view Table(const GeolocationRoute&);
std::string_view Table(const GeolocationTag&);
std::string_view Table(const GitConfig&);
std::string_view Table(const GitRepo&);
std::string_view Table(const IDP&);
std::string_view Table(const Invalidation&);
std::string_view Table(const InvalidationError&);
std::string_view Table(const LoadedQCL&);
std::string_view Table(const LogEntry&);
std::string_view Table(const Org&);
std::string_view Table(const Perm&);
std::string_view Table(const PluginGRPC&);
std::string_view Table(const PrivateToken&);
std::string_view Table(const QCLGroup&);
std::string_view Table(const QGState&);
std::string_view Table(const QuorelStatInternal&);
std::string_view Table(const RegExpRoute&);
std::string_view Table(const RegExpTag&);
std::string_view Table(const RejectRoute&);
std::string_view Table(const Role&);
std::string_view Table(const RollingUpgrade&);
std::string_view Table(const RollingUpgradeAgent&);
std::string_view Table(const Router&);
std::string_view Table(const RouterState&);
std::string_view Table(const RoutingPlugin&);
std::string_view Table(const RoutingRules&);
std::string_view Table(const Session&);
std::string_view Table(const SharedToken&);
std::string_view Table(const StatDescr&);
std::string_view Table(const Tag&);
std::string_view Table(const TagRoute&);
std::string_view TableName(const DomainMap&);  // same as Table

// ---- database column forms ----------------------------------------------------

// A column value as the database driver hands it over: NULL, a flag, an
// integer, a float, a text, a byte list or a time.
using ColumnValue = std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>, Time>;

// The value to store in a JSON column: nothing (SQL NULL) for an absent
// value, else the text of its JSON form.
Result<std::optional<std::string>> Value(const MapStringString& v);
Result<std::optional<std::string>> Value(const MapIntString& v);
Result<std::optional<std::string>> Value(const DomainInvalidation& v);
Result<std::optional<std::string>> Value(const TagInvalidation& v);  // also TagSet

// Reads a JSON column: a byte list or a text is decoded as JSON into a fresh
// value; anything else fails with "Failed to unmarshal JSONB value:" and the
// value's text. NULL fails the same way, except that a MapStringString reads
// it as an empty map.
Error Scan(MapStringString& v, const ColumnValue& col);
Error Scan(MapIntString& v, const ColumnValue& col);
Error Scan(DomainInvalidation& v, const ColumnValue& col);
Error Scan(TagInvalidation& v, const ColumnValue& col);  // also TagSet
// A Duration column: an integer is nanoseconds, a float is cut to whole
// nanoseconds, a byte list or text is read in duration notation; anything
// else, NULL included, fails with "invalid duration %v".
Error Scan(Duration& v, const ColumnValue& col);

// The text of a column value as error messages show it ("<nil>" for NULL).
std::string ColumnText(const ColumnValue& col);

// ---- certificate location details from the database ---------------------------

// Reads a certificate's location details from a PostgreSQL composite value
// in binary form: its first field is the location type (1 DatabaseDetails,
// 2 DiskDetails, 3 DatabaseACMEDetails), the following fields are the detail
// record's fields in declaration order. NULL leaves the details unchanged.
// Errors: "cannot scan plain text query result, binary query result
// required" for a value that is not a byte list, "no certificate location
// type found" for type 0, "unknown certificate location type" past 3; a
// detail decoding error is returned after the details are stored.
Error Scan(CertificateLocationDetails& v, const ColumnValue& col);
// Decodes a binary composite into the record of codec target: skip leading
// fields named "Skip-0"..., then one per JSON field of the record named by
// its key; fields beyond that are ignored; the named values are read into
// the record as a JSON object would be. A target that is a reference fails
// with "target should not be a pointer", one that is no record with "target
// has to be a struct".
Error DecodeComposite(std::string_view data, int skip, const TypeCodec& target, void* out);

// ---- resource kinds -------------------------------------------------------------

// The kind name of a type: its record name in lower case, that of the
// element type for a reference or a list.
std::string KindName(const TypeCodec& c);
template <class T>
std::string KindName() {
  return KindName(CodecFor<T>());
}
// The resource kinds of the access rights ("qclgroup", "org", "idp", ...),
// each with the codec of an empty record of that kind.
const std::map<std::string, const TypeCodec*>& ResourceKinds();
// The kinds with checks of their own: GitConfig and TagSet.
const std::map<std::string, const TypeCodec*>& CheckedKinds();

// ---- helpers --------------------------------------------------------------------

// SHA-256 in lower-case hex of Name, Label ("true"/"false"), QCLName, Temp,
// Status, State and Busy (shortest general form: 1e+06, 0.25), run
// together; AgentID takes no part.
std::string HashCode(const LoadedQCL& l);

}  // namespace quorel::ds
