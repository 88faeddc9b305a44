// The management endpoint: "GET /healthy" answers whether the named parts
// of the agent are healthy, and the profiling routes can be added.
//
//   monitoring::Management m;
//   m.Pprof = args::GetPprof();
//   m.Checks["nats"] = [&](const auto&) { return nc && nc->IsConnected(); };
//   Error e = m.Serve("myhost:8092", tls ? &*tls : nullptr);   // returns only on failure
//
// "GET /healthy?check=nats,quorel" runs each named check (unknown names are
// logged and left out) and answers a JSON object of name to result, sorted
// by name: 200 when every check passed, else 503.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "qdebug/http.h"

namespace quorel::monitoring {

using Request = qdebug::HTTPRequest;
using Response = qdebug::HTTPResponse;
// A check: true when the part it looks at is healthy.
using Check = std::function<bool(const Request&)>;

// The endpoint's certificate (with any chain after it) and key, PEM.
struct TLSConfig {
  std::string certPEM;
  std::string keyPEM;
};

// Checks that the PEM texts hold a certificate and the key that belongs to
// it ("tls: ..." errors otherwise), and returns them as a configuration.
Result<TLSConfig> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

class Management {
 public:
  bool Pprof = false;                 // also serve the profiling routes
  std::map<std::string, Check> Checks;  // by check name
  // Further routes: "METHOD /path" (or "/path" for GET) to handler.
  std::map<std::string, qdebug::HTTPHandler> Endpoints;

  // Serves the routes on "host:port", HTTPS with tls when given; returns
  // only when listening or serving fails, with the error. Called once.
  Error Serve(std::string_view address, const TLSConfig* tls);
  // The port Serve listens on once it does; 0 when it failed (tests).
  int WaitListening();
  // Ends Serve (tests).
  void Stop();

  // The "GET /healthy" handler.
  void defaultHandler(const Request& r, Response& w) const;

 private:
  // Adds the routes to a server.
  void getMux(qdebug::HTTPServer& s) const;
  std::shared_ptr<qdebug::HTTPServer> server_ = std::make_shared<qdebug::HTTPServer>();
};

}  // namespace quorel::monitoring
