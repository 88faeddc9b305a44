// Fuzz target: arbitrary bytes are read as the records that arrive from the
// bus and from the manifests. Reading may fail but must not crash, hang or
// leak; a record that reads must write again, what it writes must read back,
// and from the second write on the JSON and the canonical bytes are stable.
// The parsed tree and the record reader accept the same texts.
// (The first write may differ: a certificate without "locationDetails" is
// written with an empty one, which reads back as empty details of its type.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ds/ds.h"
#include "ds/request.h"

namespace {

template <class T>
void RoundTrip(std::string_view in) {
  T first{};
  if (quorel::ds::FromJSON(in, first)) return;
  auto json1 = quorel::ds::ToJSON(first);
  if (!json1) std::abort();  // whatever reads can be written
  T second{};
  if (quorel::ds::FromJSON(*json1, second)) std::abort();
  auto json2 = quorel::ds::ToJSON(second);
  if (!json2) std::abort();
  T third{};
  if (quorel::ds::FromJSON(*json2, third)) std::abort();
  auto json3 = quorel::ds::ToJSON(third);
  if (!json3 || *json3 != *json2) std::abort();
  if (quorel::ds::ToBytes(second) != quorel::ds::ToBytes(third)) std::abort();
}

// The tree, the checking pass and the record reader agree on what is JSON.
void SameSyntax(std::string_view in) {
  const bool valid = !quorel::ds::JsonReader::Validate(in);
  auto tree = quorel::ds::ParseJSON(in);
  if (static_cast<bool>(tree) != valid) std::abort();
  quorel::ds::RawJSON raw;
  if (!quorel::ds::FromJSON(in, raw) != valid) std::abort();
  if (valid) {
    // what the tree writes reads as the same tree
    const std::string json = quorel::ds::WriteJSONValue(*tree);
    auto again = quorel::ds::ParseJSON(json);
    if (!again || quorel::ds::WriteJSONValue(*again) != json) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  SameSyntax(in);
  RoundTrip<quorel::ds::QCLDeploy>(in);
  RoundTrip<quorel::ds::QCLGroupTrace>(in);
  RoundTrip<quorel::ds::Heartbeat>(in);
  RoundTrip<quorel::ds::CertificateTLS>(in);
  RoundTrip<quorel::ds::AgentDebug>(in);
  RoundTrip<quorel::ds::HealthCheckResponse>(in);
  RoundTrip<quorel::ds::QuorelStatDescr>(in);
  RoundTrip<quorel::ds::Invalidation>(in);
  RoundTrip<quorel::ds::ErrorMsg>(in);
  RoundTrip<std::vector<int64_t>>(in);
  quorel::ds::Duration d;
  (void)quorel::ds::FromJSON(in, d);
  return 0;
}
