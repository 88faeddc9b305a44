// The option list of the router ("router"); it shares records with the agent
// and the API gateway.
#include <chrono>

#include "args/lists.h"
#include "args/registry.h"

namespace quorel::args {

using namespace std::chrono_literals;
using namespace lists;

void Registry::BuildRouter() {
  const auto& agent = lists_["agent"];
  const auto& gw = lists_["api-gw"];
  auto& l = lists_["router"];
  const std::vector<Arg*> own = {
      New("ns", S(""), "Name server of the routing zone (default is hostname)."),
      New("soa-master-ns", S(""), "Master name server of the SOA record (defaults to ns)."),
      New("base-dir", S("/var/lib/quorel-controller/quorel-controller-router/"),
          "Absolute path to base dir for generated files of the router."),
      In(agent, "secure-create-fs-perms"),
      In(agent, "hb-rate"),
      In(agent, "status-rate"),
      In(agent, "private-token"),
      In(agent, "ipv4"),
      In(agent, "ipv6"),
      In(agent, "longitude"),
      In(agent, "latitude"),
      In(agent, "tags"),
      In(agent, "load-from-disk"),
      In(agent, "stats-interval"),
      New("router-name", S(""), "Name of the router, must be system wide unique (default is hostname)."),
      New("endpoint-grace", D(30s), "Time before an endpoint that stopped reporting is taken out of routing."),
      New("dns-tls", B(false), "Serve DNS over TLS."),
      New("http-port", I(80), "HTTP port to listen on."),
      New("http-host", S(""), "HTTP host to listen on."),
      New("https-port", I(443), "HTTPS port to listen on."),
      New("https-host", S(""), "HTTPS host to listen on."),
      New("dns-port", I(53), "DNS port to listen on."),
      New("dns-host", S(""), "DNS host to listen on."),
      New("request-log", B(false), "Log every routed request."),
      New("http-proxy-headers", B(false), "Take the client address from proxy headers of trusted proxies."),
      In(gw, "trusted-proxy-cidrs"),
      New("mmdb-file", S(""), "Path to the city geolocation database."),
      New("mmdb-asn-file", S(""), "Path to the ASN geolocation database."),
      New("mmdb-file-watcher", B(false), "Reload the geolocation databases when they change."),
      New("history-reap-interval", D(1min), "Time between clean-ups of the routing history."),
      New("history-max-entries", I(10000), "Max number of entries in the routing history."),
      New("dns-routing", B(true), "Enable DNS request routing."),
      New("http-routing", B(true), "Enable HTTP request routing."),
      New("https-routing", B(true), "Enable HTTPS request routing."),
      New("soa-ttl", I(3600), "TTL of the SOA record in seconds."),
      New("soa-contact", S("hostmaster"), "Contact mailbox of the SOA record."),
      New("soa-refresh", I(7200), "Refresh time of the SOA record in seconds."),
      New("soa-retry", I(3600), "Retry time of the SOA record in seconds."),
      New("soa-expire", I(1209600), "Expire time of the SOA record in seconds."),
      New("soa-minimum", I(300), "Minimum TTL of the SOA record in seconds."),
      New("concurrency", I(0), "Max number of requests handled at once (0 for no limit)."),
      New("maint-host-port", S(""), "host:port of the maintenance listener."),
      New("maint-file", S(""), "Path to the maintenance file."),
  };
  l.insert(l.end(), own.begin(), own.end());
}

}  // namespace quorel::args
