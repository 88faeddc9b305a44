// The facade's subject check, byte by byte and at every position.
#include "qnats/wrapper.h"

#include <gtest/gtest.h>

#include <string>

namespace quorel::qnats {
namespace {

TEST(SubjectCheck, RefusesLineBreakingBytesAnywhere) {
  const std::string base = "v1.agent.0-edge1.heartbeat.update.with.a.longer.tail";
  EXPECT_FALSE(BreaksProtocolLine(base));
  EXPECT_FALSE(BreaksProtocolLine(""));
  const char refused[] = {' ', '\t', '\n', '\v', '\f', '\r', '\0'};
  // neighbours of the refused bytes, and the same with the high bit set
  const unsigned char kept[] = {0x01, 0x08, 0x0e, 0x1f, 0x21, 0x7f, 0x80, 0x89, 0x8d, 0xa0, 0xff};
  for (size_t len = 1; len <= base.size(); ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string s = base.substr(0, len);
      for (char c : refused) {
        s[at] = c;
        EXPECT_TRUE(BreaksProtocolLine(s)) << "byte " << int(c) << " at " << at << " of " << len;
      }
      for (unsigned char c : kept) {
        s[at] = static_cast<char>(c);
        EXPECT_FALSE(BreaksProtocolLine(s)) << "byte " << int(c) << " at " << at << " of " << len;
      }
    }
  }
}

}  // namespace
}  // namespace quorel::qnats
