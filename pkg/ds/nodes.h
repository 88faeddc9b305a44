// The controller's records of agents and routers: the labels (Tag) it puts
// on them, its record of an agent (not the agent process's own state) and of
// the agents an invalidation monitors, a traffic router with its settings,
// deployed groups and request traces, and the agents, routers and domains a
// certificate is or could be linked to (ExtendedInformation). The agent
// never fills them; an Invalidation carries monitored agents and a
// certificate its ExtendedInformation, both kept as read.
//
//   ds::Agent a;
//   ds::FromJSON(text, a);
//   ds::QuorelState s = a.ConvertQuorelState();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ds/certificate.h"
#include "ds/codec.h"
#include "ds/debug.h"
#include "ds/deploy.h"
#include "ds/status.h"
#include "ds/values.h"

namespace quorel::ds {

// Records are declared so that each one follows the records it holds.
// Member types are written with ds:: where a field shares its type's name.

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

}  // namespace quorel::ds
