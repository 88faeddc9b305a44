// The option list of the API gateway ("api-gw").
#include <chrono>

#include "args/lists.h"
#include "args/names.h"
#include "args/registry.h"

namespace quorel::args {

using namespace std::chrono_literals;
using namespace lists;

// Makes the gateway's records and appends them to its list. It has to run before BuildCorehub,
// which picks the record of kCompileTimeout out of this list instead of making its own.
void Registry::BuildAPIGW() {
  auto& l = lists_["api-gw"];
  // The order here becomes the order in the list. The body limit 10 << 20 works out to 10485760
  // bytes, that is 10 MiB.
  const std::vector<Arg*> own = {
      New(flag::kHttpHost, S("0.0.0.0"), "Host to listen on for HTTP requests."),
      New(flag::kHttpPort, I(8081), "Port to listen on for HTTP requests."),
      New(flag::kExternalHost, S(""), "Host name under which clients reach the API gateway (defaults to http-host)."),
      New(flag::kExternalPort, I(0), "Port under which clients reach the API gateway (defaults to http-port)."),
      New(flag::kBasicInvalidationSyncInterval, D(1min), "Time between synchronizations of basic invalidations."),
      New(flag::kMaxBodySize, I64(10 << 20), "Max size of a request body in bytes."),
      New(flag::kTrustedProxyCidrs, S(""), "Comma separated list of CIDRs of trusted proxies."),
      New(flag::kTls, B(false), "Use TLS for the HTTP listener."),
      New(flag::kCompileTimeout, D(30s), "Timeout for QCL compilation requests."),
  };
  // Appends behind whatever the list already holds.
  l.insert(l.end(), own.begin(), own.end());
}

}  // namespace quorel::args
