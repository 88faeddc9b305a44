// The run-time part of the debug record against a real nats-server.
#include "qdebug/qdebug.h"

#include <gtest/gtest.h>

#include "ds/debug.h"
#include "log/log.h"
#include "qnats/testserver_test.h"
#include "qnats/wrapper.h"

namespace quorel::qdebug {
namespace {

class Quiet : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

TEST(ProcessDebug, FillsRunTimeAndBusFigures) {
  log::InitNewLogger(std::make_shared<Quiet>(), log::kDebug);
  log::SetHistoryBuffer(10, 100, log::kDebug);
  log::ErrorSync("a line for the history");
  qnats::testing::NatsServer bus;
  if (Error e = bus.Start()) GTEST_SKIP() << e.Text();
  auto nc = qnats::Connect(bus.URL(), {});
  ASSERT_TRUE(nc) << nc.error().Text();
  auto sub = (*nc)->Subscribe("x.y", [](const qnats::Msg&) {});
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*nc)->Publish("x.z", std::string("hello")));
  ASSERT_FALSE((*nc)->Flush());

  ds::AgentDebug rec;
  rec.Debug.Memory.PauseNs = std::vector<uint64_t>{1};
  ProcessDebug(rec, **nc);
  const ds::Debug& d = rec.Debug;
#ifndef QUOREL_SANITIZED  // the sanitizer's allocator leaves the C library's figures at 0
  EXPECT_GT(d.Memory.MemStats.Alloc, 0u);
#endif
  EXPECT_GE(d.Memory.MemStats.HeapSys, d.Memory.MemStats.HeapInuse);
  EXPECT_GT(d.Memory.MemStats.Sys, 0u);
  EXPECT_FALSE(d.Memory.PauseNs || d.Memory.PauseEnd || d.Memory.BySize);
  ASSERT_TRUE(d.GCPauseQuantiles);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *d.GCPauseQuantiles) {
    keys.push_back(k);
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "0.25", "0.5", "0.75", "1"}));
  EXPECT_EQ(d.GCNumRuns, 0);
  EXPECT_GE(d.CPUs, 1);
  EXPECT_GE(d.CPUThreads, 2);  // this thread and the bus client's
  EXPECT_GE(d.NumTasks, 2);
  EXPECT_NE(d.RuntimeVersion.find("glibc"), std::string::npos);
  ASSERT_TRUE(d.LogOutputs.Errors);
  EXPECT_NE(d.LogOutputs.Errors->back().Text.find("a line for the history"), std::string::npos);
  EXPECT_TRUE(d.NatsConnected);
  EXPECT_GT(d.NatsMaxPayload, 0);
  ASSERT_TRUE(d.NatsServers);
  EXPECT_FALSE(d.NatsServers->empty());
  EXPECT_GE(d.NatsNumSubscriptions, 1);
  EXPECT_GE(d.NatsStatsOutMsgs, 1u);
  EXPECT_GE(d.NatsStatsOutBytes, 5u);
}

}  // namespace
}  // namespace quorel::qdebug
