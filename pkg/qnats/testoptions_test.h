// The bus options of the tests and benchmarks: short waits, no TLS, the
// client name given. No GoogleTest in here, so benchmarks and helper
// programs can use it.
//
//   auto opts = qnats::testing::TestClientOpts("ops-test");
//   auto nc = qnats::Connect(srv.URL(), opts.Opts);
#pragma once

#include <chrono>
#include <string_view>

#include "qnats/options.h"

namespace quorel::qnats::testing {

// A 2s connect time-out, 50ms between reconnects, a ping every two minutes
// and two outstanding pings at most.
inline ClientOptsResult TestClientOpts(std::string_view client, std::string_view token = {}) {
  using namespace std::chrono_literals;
  return ClientOpts(2s, 50ms, 2min, "", "", "", token, client, false, 2);
}

}  // namespace quorel::qnats::testing
