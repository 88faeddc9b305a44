/*
 * Describes the agent and router records to the JSON codec and gives ExtendedRef its ownership and
 * JSON form. A table function pairs a record's members with their C++ names and JSON keys, and
 * generic codec code walks that table instead of code written per record. ExtendedRef owns an
 * optional ExtendedInformation through a pointer, which lets certificates, agents and that record
 * refer to one another without endless nesting. Its codec writes an empty holder as null and
 * otherwise hands the held record to the generic code.
 */
#include "ds/nodes.h"

#include <memory>

namespace quorel::ds {

// The first string is the member's C++ name and the second its JSON key. They are separate
// strings, so renaming a member here need not change the key that stored or sent JSON uses.
QUOREL_DS_TABLE(Tag) {
  using R = Tag;
  // Built on the first call and reused afterwards; C++ makes this initialisation run once even
  // when several threads arrive together. The record name given first is also what kind names are
  // derived from, in lower case.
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

// The key is not always the member name with a small first letter: LastHb is "lastHB" and
// PrivateTokenID is "privateTokenId". Config and Certificate are records nested under their own
// keys.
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

// Shares many keys with Agent, yet the two tables are independent, so a key changed in one must be
// changed in the other by hand if they are to stay alike.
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

QUOREL_DS_TABLE(RouterState) {
  using R = RouterState;
  static const RecordDesc d("RouterState", {
      Field<&R::QCLGroupID>("QCLGroupID", "qclGroupId"),
      Field<&R::RouterID>("RouterID", "routerId"),
      Field<&R::DeployedAt>("DeployedAt", "deployedAt"),
  });
  return d;
}

// Key spelling is mixed within this one record: RouterID is "routerID" while AgentID is "agentId".
// Readers of the JSON depend on the exact spelling.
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

// The lists hold whole Agent and Router records, which carry a certificate themselves, so the
// record is recursive by type and ends where an ExtendedRef is empty.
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

// The special members are defined here, where ExtendedInformation is a complete type; a unique_ptr
// needs that to destroy its object.
ExtendedRef::ExtendedRef() = default;
ExtendedRef::ExtendedRef(const ExtendedInformation& v) : p_(std::make_unique<ExtendedInformation>(v)) {}
// A deep copy: the two holders never share a record, and copying an empty holder gives an empty
// one.
ExtendedRef::ExtendedRef(const ExtendedRef& o)
    : p_(o.p_ ? std::make_unique<ExtendedInformation>(*o.p_) : nullptr) {}
ExtendedRef::ExtendedRef(ExtendedRef&& o) noexcept = default;
ExtendedRef& ExtendedRef::operator=(const ExtendedRef& o) {
  // The copy is made before the old record is released, so if the allocation throws, this holder
  // still has its former value.
  if (this != &o) p_ = o.p_ ? std::make_unique<ExtendedInformation>(*o.p_) : nullptr;
  return *this;
}
ExtendedRef& ExtendedRef::operator=(ExtendedRef&& o) noexcept = default;
ExtendedRef::~ExtendedRef() = default;

// Keeps a record that is already there, unlike std::optional::emplace, and creates one just when
// the holder is empty. The reference dies with reset() or the next assignment.
ExtendedInformation& ExtendedRef::emplace() {
  if (!p_) p_ = std::make_unique<ExtendedInformation>();
  return *p_;
}
void ExtendedRef::reset() { p_.reset(); }

Error CustomCodec<ExtendedRef>::Write(const ExtendedRef& r, JsonWriter& w) {
  if (!r) {
    w.Null();
    return {};
  }
  return w.Value(*r);
}

// null empties the holder. Anything else is decoded into the record that emplace() returns, and
// that record stays in place even if DecodeValue reports an error.
Error CustomCodec<ExtendedRef>::Read(ExtendedRef& out, JsonReader& r, const ReadCtx& ctx) {
  if (r.Peek() == JsonReader::Token::Null) {
    if (!r.ReadNull()) return r.error();
    out.reset();
    return {};
  }
  return DecodeValue(CodecFor<ExtendedInformation>(), &out.emplace(), r, ctx);
}

// An empty holder appends nothing to out.
void CustomCodec<ExtendedRef>::Bytes(const ExtendedRef& r, std::string& out) {
  if (r) traverse(CodecFor<ExtendedInformation>(), r.get(), out);
}

// The ds:: is needed because the member function hides the free function of the same name. The
// argument is the string field QuorelState, which hides the type inside the class.
QuorelState Agent::ConvertQuorelState() const { return ds::ConvertQuorelState(QuorelState); }

}  // namespace quorel::ds
