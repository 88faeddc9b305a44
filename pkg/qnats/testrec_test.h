// A small record for the bus package's tests.
#pragma once

#include <cstdint>
#include <string>

#include "ds/codec.h"

namespace quorel::qnats {
struct TestRec {
  std::string Name;
  int64_t N = 0;
};
}  // namespace quorel::qnats

namespace quorel::ds {
QUOREL_DS_RECORD(qnats::TestRec);
}  // namespace quorel::ds
