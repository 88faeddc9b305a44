// The option list of the UI server ("ui-server"); it shares records with the
// common options and the API gateway.
#include <chrono>

#include "args/lists.h"
#include "args/names.h"
#include "args/registry.h"

namespace quorel::args {

using namespace std::chrono_literals;
using namespace lists;

// Builds the whole UI server list in one assignment, mixing new records with single ones taken
// from the common options and the API gateway. Unlike the other components it does not start from
// all common options, so each one it supports is named here. The borrowed records are shared,
// value and source included, which is why BuildCommon and BuildAPIGW must have run before.
void Registry::BuildUIServer() {
  // If the API gateway's list were not built yet, [] would create an empty one here, with nothing
  // to take records from.
  const auto& gw = lists_["api-gw"];
  // Searches common_ itself, so the result does not depend on what another component added to its
  // copy.
  auto common = [&](std::string_view name) { return In(common_, name); };
  // An assignment is enough because BuildCommon leaves this list unset. A common option not named
  // here, such as kEnableMgmt, does not exist for "ui-server", and getArgForName returns null for
  // it. kCsp and kXFrameOptions carry kAllowEmpty because their defaults are not empty, and an
  // empty text, which turns the header off, would otherwise be refused when values are published.
  lists_["ui-server"] = {
      New(flag::kHttpHost, S(""), "Host to listen on for the UI."),
      // The component's own default (8080) replaces this one.
      New(flag::kHttpPort, I(80), "Port to listen on for the UI."),
      In(gw, flag::kTls),
      common(flag::kCert),
      common(flag::kKey),
      In(gw, flag::kTrustedProxyCidrs),
      New(flag::kTrustedOrigins, S(""), "Comma separated list of trusted origins for cross-origin requests."),
      New(flag::kHsts, B(false), "Send the Strict-Transport-Security header."),
      New(flag::kCsp, S("default-src 'self'"), "Content-Security-Policy header value (empty to disable the header).",
          kAllowEmpty),
      New(flag::kXFrameOptions, S("deny"), "X-Frame-Options header value: deny, sameorigin or empty to disable the header.",
          kAllowEmpty),
      New(flag::kReadTimeout, D(30s), "Timeout for reading a request."),
      New(flag::kWriteTimeout, D(30s), "Timeout for writing a response."),
      New(flag::kRequestLog, B(false), "Log every request."),
      New(flag::kStaticPath, S("/usr/share/quorel-controller/ui"), "Path to the static files of the UI."),
      New(flag::kIndexFile, S("index.html"), "Index file of the UI."),
      New(flag::kCompress, B(true), "Compress responses."),
      New(flag::kCache, B(true), "Let browsers cache static files."),
      New(flag::kApiHosts, S(""), "Comma separated list of API gateway hosts."),
      New(flag::kApiTlsAllowInsecure, B(false), "Accept any TLS certificate of the API gateways (Not for production)."),
      New(flag::kSecureCookies, B(true), "Send cookies only over TLS."),
      New(flag::kCookieDomain, S(""), "Domain of the cookies."),
      New(flag::kBrowserSecurityExclusions, S(""), "Comma separated list of paths without browser security headers."),
      New(flag::kSsoOrgHosts, S(""), "Comma separated host=organization pairs for single sign-on."),
      New(flag::kEnableNats, B(false), "Connect to NATS."),
      New(flag::kHttpsPort, I(8443), "HTTPS port to listen on for the UI."),
      New(flag::kBaseDir, S("/var/lib/quorel-controller/quorel-controller-ui-server/"),
          "Absolute path to base dir for generated files of the UI server."),
      New(flag::kCertificates, S(""), "Comma separated list of ids of the certificates to serve."),
      common(flag::kNatsServer),
      common(flag::kNatsToken),
      common(flag::kNatsCa),
      common(flag::kNatsClientCert),
      common(flag::kNatsClientKey),
      common(flag::kNatsInsecureTls),
      common(flag::kNatsTimeout),
      common(flag::kNatsReconnectTime),
      common(flag::kNatsPingInterval),
      common(flag::kNatsPingOuts),
      In(gw, flag::kCompileTimeout),
      common(flag::kUser),
      common(flag::kGroup),
      common(flag::kLog),
      common(flag::kLogTimestamp),
      common(flag::kVersion),
      common(flag::kConfig),
      common(flag::kGenerateConfig),
  };
}

}  // namespace quorel::args
