// Fuzz target: arbitrary bytes are the body of the cache server's answer to
// "tls.cert.list -j", read by the driver over a real loopback connection.
// The listing may fail but must not crash, hang or leak. It fails exactly
// when the body is not a certificate list, and otherwise gives the
// certificates of the default frontend of that list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/qadm/qadm.h"
#include "agent/qadm/tls.h"
#include "core/textform.h"
#include "ds/ds.h"
#include "fuzz/cli_peer.h"
#include "fuzz/driver_peer.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorel::fuzz::DriverPeer* s = new quorel::fuzz::DriverPeer();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  s->peer.Answer(quorel::fuzz::Authenticated(quorel::fuzz::OKAnswer(body)));
  auto got = s->q.TLSList("", false);

  quorel::agent::qadm::CertificateList list;
  const bool reads = !quorel::ds::FromJSON(std::string(body) + "\n", list);
  if (static_cast<bool>(got) != reads) std::abort();
  if (!got) return 0;
  std::vector<quorel::agent::qadm::FQDN> want;
  for (const auto& f : list.Frontends) {
    if (quorel::text::EqualFoldASCII(f.Name, "default")) {
      want = f.FQDNs;
      break;
    }
  }
  auto a = quorel::ds::ToJSON(*got);
  auto b = quorel::ds::ToJSON(want);
  if (!a || !b || *a != *b) std::abort();
  return 0;
}
