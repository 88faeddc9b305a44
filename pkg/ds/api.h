// The API gateway's invalidation request, before the controller turns it
// into an Invalidation for the agents.
//
//   ds::BasicInvalidationRequest r;
//   ds::FromJSON(text, r);
#pragma once

#include <cstdint>
#include <string>

#include "ds/codec.h"
#include "ds/values.h"

namespace quorel::ds {

struct BasicInvalidationRequest {
  std::string Domain;
  int64_t Retries = 0;
  ds::Duration AttemptTTL;
  ds::MapStringString Headers;
  std::string Method;
  std::string Path;
  bool Broadcast = false;
};
QUOREL_DS_RECORD(BasicInvalidationRequest);

}  // namespace quorel::ds
