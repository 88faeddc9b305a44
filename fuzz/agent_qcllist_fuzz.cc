// Fuzz target: arbitrary bytes are the body of the cache server's answer to
// "qcl.list -j", read by the driver over a real loopback connection. The
// listing may fail but must not crash, hang or leak; every program it gives
// has a name and a word for each of its states, and the list it gives is
// written and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/qadm/qadm.h"
#include "ds/ds.h"
#include "fuzz/cli_peer.h"
#include "fuzz/driver_peer.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorel::fuzz::DriverPeer* s = new quorel::fuzz::DriverPeer();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  s->peer.Answer(quorel::fuzz::Authenticated(quorel::fuzz::OKAnswer(body)));
  quorel::agent::qadm::QCLListResult r = s->q.QCLList();
  for (const quorel::ds::LoadedQCL& p : r.QCLs) {
    if (p.Name.empty() || p.Temp.empty() || p.Status.empty() || p.State.empty()) std::abort();
  }
  auto json = quorel::ds::ToJSON(r.QCLs);
  if (!json) std::abort();
  std::vector<quorel::ds::LoadedQCL> back;
  if (quorel::ds::FromJSON(*json, back)) std::abort();
  auto again = quorel::ds::ToJSON(back);
  if (!again || *again != *json) std::abort();
  return 0;
}
