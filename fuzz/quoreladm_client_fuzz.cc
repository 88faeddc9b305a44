// Fuzz target: arbitrary bytes are what the cache server's admin port sends
// to the client, greeting, authentication answer and command answer in one
// stream, over a real loopback connection. The client may fail but must
// not crash, hang or keep more than the bytes it was sent. A command that
// succeeds hands back a body the peer really sent, with its status.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/cli_peer.h"
#include "log/log.h"
#include "quoreladm/quoreladm.h"

namespace {

struct Setup {
  quorel::fuzz::CLIPeer peer;
  quorel::quoreladm::Quoreladm adm;
  Setup() : adm("127.0.0.1", peer.Port(), "secret\n") {
    quorel::log::SetLogLevel(quorel::log::kQuiet);
    if (adm.Init()) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  s->peer.Answer(in);
  // Far below libFuzzer's own time-out: a wait that ignores it shows.
  auto [resp, err] = s->adm.Exec("ping", "", std::chrono::seconds(3));
  if (err) {
    if (!resp.Payload.empty()) std::abort();  // an error comes without a body
    return 0;
  }
  // The body and its newline were sent, after the answer's header.
  if (resp.Payload.empty() || resp.Payload.size() > size) std::abort();
  if (in.find(resp.Payload) == std::string_view::npos) std::abort();
  if (in.find(std::to_string(resp.StatusCode)) == std::string_view::npos) std::abort();
  return 0;
}
