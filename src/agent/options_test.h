// Setting an agent option in the tests, as the command line would.
//
//   testing::SetOpt("root-qcl", args::Value(path));
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "args/registry.h"
#include "args/value.h"
#include "core/error.h"

namespace quorel::agent::testing {

// Sets the agent option name to v from the command line; a refusal fails
// the test with the option's name and the error.
inline void SetOpt(std::string_view name, const args::Value& v) {
  Error e = args::SetValForFlag(name, v, args::kFromArgument, "agent", 0);
  ASSERT_FALSE(e) << name << ": " << e.Text();
}

}  // namespace quorel::agent::testing
