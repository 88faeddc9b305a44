// The option list of the router ("router"); it shares records with the agent
// and the API gateway.
#include <chrono>

#include "args/lists.h"
#include "args/names.h"
#include "args/registry.h"

namespace quorel::args {

using namespace std::chrono_literals;
using namespace lists;

// Appends the router's options to a list that already begins with the common ones. Options with
// their own default or text get a new record, while the others are taken from the finished agent
// and API gateway lists as the same Arg pointers. A shared record has one value and one source, so
// a change made through one component shows in the others that list it. BuildCommon, BuildAgent
// and BuildAPIGW must therefore have run first, in the order the constructor calls them.
void Registry::BuildRouter() {
  // The [] operator would quietly create an empty list if the agent's were not built yet. These
  // references stay valid when further components are added, because a std::map does not move its
  // elements.
  const auto& agent = lists_["agent"];
  const auto& gw = lists_["api-gw"];
  // Already holds a copy of common_ from BuildCommon, so the common options are not named again
  // below.
  auto& l = lists_["router"];
  // A name may occur in several components, since names_ is keyed by component first. kBaseDir,
  // for example, is a new record here because its path differs from the agent's, whereas kHbRate
  // is the agent's own record.
  const std::vector<Arg*> own = {
      New(flag::kNs, S(""), "Name server of the routing zone (default is hostname)."),
      New(flag::kSoaMasterNs, S(""), "Master name server of the SOA record (defaults to ns)."),
      New(flag::kBaseDir, S("/var/lib/quorel-controller/quorel-controller-router/"),
          "Absolute path to base dir for generated files of the router."),
      In(agent, flag::kSecureCreateFsPerms),
      In(agent, flag::kHbRate),
      In(agent, flag::kStatusRate),
      In(agent, flag::kPrivateToken),
      In(agent, flag::kIpv4),
      In(agent, flag::kIpv6),
      In(agent, flag::kLongitude),
      In(agent, flag::kLatitude),
      In(agent, flag::kTags),
      In(agent, flag::kLoadFromDisk),
      In(agent, flag::kStatsInterval),
      New(flag::kRouterName, S(""), "Name of the router, must be system wide unique (default is hostname)."),
      New(flag::kEndpointGrace, D(30s), "Time before an endpoint that stopped reporting is taken out of routing."),
      New(flag::kDnsTls, B(false), "Serve DNS over TLS."),
      New(flag::kHttpPort, I(80), "HTTP port to listen on."),
      New(flag::kHttpHost, S(""), "HTTP host to listen on."),
      New(flag::kHttpsPort, I(443), "HTTPS port to listen on."),
      New(flag::kHttpsHost, S(""), "HTTPS host to listen on."),
      New(flag::kDnsPort, I(53), "DNS port to listen on."),
      New(flag::kDnsHost, S(""), "DNS host to listen on."),
      New(flag::kRequestLog, B(false), "Log every routed request."),
      New(flag::kHttpProxyHeaders, B(false), "Take the client address from proxy headers of trusted proxies."),
      In(gw, flag::kTrustedProxyCidrs),
      New(flag::kMmdbFile, S(""), "Path to the city geolocation database."),
      New(flag::kMmdbAsnFile, S(""), "Path to the ASN geolocation database."),
      New(flag::kMmdbFileWatcher, B(false), "Reload the geolocation databases when they change."),
      New(flag::kHistoryReapInterval, D(1min), "Time between clean-ups of the routing history."),
      New(flag::kHistoryMaxEntries, I(10000), "Max number of entries in the routing history."),
      New(flag::kDnsRouting, B(true), "Enable DNS request routing."),
      New(flag::kHttpRouting, B(true), "Enable HTTP request routing."),
      New(flag::kHttpsRouting, B(true), "Enable HTTPS request routing."),
      New(flag::kSoaTtl, I(3600), "TTL of the SOA record in seconds."),
      New(flag::kSoaContact, S("hostmaster"), "Contact mailbox of the SOA record."),
      New(flag::kSoaRefresh, I(7200), "Refresh time of the SOA record in seconds."),
      New(flag::kSoaRetry, I(3600), "Retry time of the SOA record in seconds."),
      New(flag::kSoaExpire, I(1209600), "Expire time of the SOA record in seconds."),
      New(flag::kSoaMinimum, I(300), "Minimum TTL of the SOA record in seconds."),
      New(flag::kConcurrency, I(0), "Max number of requests handled at once (0 for no limit)."),
      New(flag::kMaintHostPort, S(""), "host:port of the maintenance listener."),
      New(flag::kMaintFile, S(""), "Path to the maintenance file."),
  };
  // Appending keeps the common options in front, and hooks run in list order.
  l.insert(l.end(), own.begin(), own.end());
}

}  // namespace quorel::args
