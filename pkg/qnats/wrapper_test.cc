// The facade's subject check, byte by byte and at every position.
#include "qnats/wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qnats/bustest_test.h"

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

using testing::BusTest;
using testing::Collector;

// Subjects of every length around the steps of the check and the stack
// copy arrive as they were sent, bodies unchanged.
TEST_F(BusTest, SubjectsOfEveryLengthArriveIntact) {
  Collector<Msg> got;
  auto sub = nc_->Subscribe("len.>", [&](const Msg& m) { got.Add(m); });
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_FALSE(nc_->Flush());
  std::vector<std::string> sent;
  for (size_t len : {5, 8, 15, 16, 17, 31, 32, 33, 47, 126, 127, 128, 129, 300}) {
    std::string subject = "len.";
    while (subject.size() < len) subject += static_cast<char>('a' + subject.size() % 26);
    sent.push_back(subject);
    ASSERT_FALSE(nc_->Publish(subject, subject)) << subject;
  }
  ASSERT_FALSE(nc_->Flush());
  const auto msgs = got.Wait(sent.size());
  ASSERT_EQ(msgs.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(msgs[i].Subject, sent[i]);
    EXPECT_EQ(msgs[i].Data, sent[i]);
  }
}

}  // namespace
}  // namespace quorel::qnats
