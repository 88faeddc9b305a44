// The supervisor's probe of the agent's management endpoint for the shapes
// step: "GET /healthy" from 127.0.0.1, over plain HTTP or TLS. The idle
// clients beside it are qdebug::testing::IdleFlood (qdebug/clients_test.h),
// the same that the endpoint's own tests use.
//
//   qdebug::testing::IdleFlood flood({"127.0.0.2"}, 8092, 300);   // its own thread
//   flood.WaitConnects(300, std::chrono::seconds(20));
//   std::string status = ProbeHealthy(8092, tls, std::chrono::seconds(2));
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

namespace quorel::corehub {

// A TLS client context that takes any certificate: the probe asks whether
// the endpoint answers, not who it is. Null when OpenSSL fails.
SSL_CTX* NewProbeContext();

// "GET /healthy" on a connection of its own from 127.0.0.1 to the port of
// 127.0.0.1, over TLS when a context is given, within the wait: the status line of the answer, or what
// went wrong ("no connection", "no answer within 2s", ...).
std::string ProbeHealthy(int port, SSL_CTX* tls, std::chrono::milliseconds wait);

}  // namespace quorel::corehub
