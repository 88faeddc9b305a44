// The option list of the UI server ("ui-server"); it shares records with the
// common options and the API gateway.
#include <chrono>

#include "args/lists.h"
#include "args/registry.h"

namespace quorel::args {

using namespace std::chrono_literals;
using namespace lists;

void Registry::BuildUIServer() {
  const auto& gw = lists_["api-gw"];
  auto common = [&](std::string_view name) { return In(common_, name); };
  lists_["ui-server"] = {
      New("http-host", S(""), "Host to listen on for the UI."),
      // The component's own default (8080) replaces this one.
      New("http-port", I(80), "Port to listen on for the UI."),
      In(gw, "tls"),
      common("cert"),
      common("key"),
      In(gw, "trusted-proxy-cidrs"),
      New("trusted-origins", S(""), "Comma separated list of trusted origins for cross-origin requests."),
      New("hsts", B(false), "Send the Strict-Transport-Security header."),
      New("csp", S("default-src 'self'"), "Content-Security-Policy header value (empty to disable the header).",
          kAllowEmpty),
      New("x-frame-options", S("deny"), "X-Frame-Options header value: deny, sameorigin or empty to disable the header.",
          kAllowEmpty),
      New("read-timeout", D(30s), "Timeout for reading a request."),
      New("write-timeout", D(30s), "Timeout for writing a response."),
      New("request-log", B(false), "Log every request."),
      New("static-path", S("/usr/share/quorel-controller/ui"), "Path to the static files of the UI."),
      New("index-file", S("index.html"), "Index file of the UI."),
      New("compress", B(true), "Compress responses."),
      New("cache", B(true), "Let browsers cache static files."),
      New("api-hosts", S(""), "Comma separated list of API gateway hosts."),
      New("api-tls-allow-insecure", B(false), "Accept any TLS certificate of the API gateways (Not for production)."),
      New("secure-cookies", B(true), "Send cookies only over TLS."),
      New("cookie-domain", S(""), "Domain of the cookies."),
      New("browser-security-exclusions", S(""), "Comma separated list of paths without browser security headers."),
      New("sso-org-hosts", S(""), "Comma separated host=organization pairs for single sign-on."),
      New("enable-nats", B(false), "Connect to NATS."),
      New("https-port", I(8443), "HTTPS port to listen on for the UI."),
      New("base-dir", S("/var/lib/quorel-controller/quorel-controller-ui-server/"),
          "Absolute path to base dir for generated files of the UI server."),
      New("certificates", S(""), "Comma separated list of ids of the certificates to serve."),
      common("nats-server"),
      common("nats-token"),
      common("nats-ca"),
      common("nats-client-cert"),
      common("nats-client-key"),
      common("nats-insecure-tls"),
      common("nats-timeout"),
      common("nats-reconnect-time"),
      common("nats-ping-interval"),
      common("nats-ping-outs"),
      In(gw, "compile-timeout"),
      common("user"),
      common("group"),
      common("log"),
      common("log-timestamp"),
      common("version"),
      common("config"),
      common("generate-config"),
  };
}

}  // namespace quorel::args
