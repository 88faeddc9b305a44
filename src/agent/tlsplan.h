// The plan of one certificate pass: what the certificate transaction sends
// to the cache server, and what the compile-test scripts load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorel::agent {

// One certificate load: the argument text of "tls.cert.load" and the id it
// loads the certificate under.
struct TLSLoadCommand {
  int64_t QCLGroupID = 0;  // 0 for the base-URL certificate
  std::string HashID;
  std::string Command;
};

// One certificate pass, in field order.
struct TLS {
  bool Active = false;                 // at least one certificate is to be loaded
  std::vector<TLSLoadCommand> Loads;   // sent in list order
  std::vector<std::string> Discards;   // certificate ids to discard
  bool Rollback = false;               // throw away staged changes first
  bool Commit = false;                 // there is anything to load or discard
};

}  // namespace quorel::agent
