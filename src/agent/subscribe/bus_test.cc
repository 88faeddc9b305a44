// The connect of the bus record against a real nats-server, and with its
// dial replaced.
#include "agent/subscribe/bus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/options_test.h"
#include "args/names.h"
#include "args/registry.h"
#include "qnats/helper.h"
#include "qnats/options.h"
#include "qnats/testoptions_test.h"
#include "qnats/testserver_test.h"

namespace quorel::agent::subscribe {
namespace {

// A dial that fails, noting the names of the options it was given.
class RefusingDialer final : public Dialer {
 public:
  Result<std::shared_ptr<qnats::NatsHelper>> Dial(const std::vector<qnats::Option>& opts) override {
    names.clear();
    for (const auto& o : opts) names.push_back(o.Name);
    return Fail(Error::New("dial refused"));
  }
  std::vector<std::string> names;
};

TEST(BusConnect, ReplacesTheConnectionAndAFailedDialClearsIt) {
  qnats::testing::NatsServer server;
  if (Error e = server.Start()) GTEST_SKIP() << e.Text();
  args::Registry::ResetForTest("testhost");
  testing::SetOpt(args::flag::kNatsServer, args::Value::OfString(server.URL()));

  Bus bus;
  EXPECT_FALSE(bus.IsConnected()) << "no connection before the first connect";
  auto opts = qnats::testing::TestClientOpts("bus-test");
  ASSERT_FALSE(opts.Err);
  std::vector<std::string> names;
  for (const auto& o : opts.Opts) names.push_back(o.Name);
  bus.SetOptions(std::move(opts.Opts));

  ASSERT_FALSE(bus.Connect());
  auto first = bus.Connection();
  ASSERT_TRUE(first);
  EXPECT_TRUE(bus.IsConnected());

  // A connect again closes the connection it replaces.
  ASSERT_FALSE(bus.Connect());
  auto second = bus.Connection();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->IsConnected());
  EXPECT_TRUE(bus.IsConnected());

  // A failed dial, given the options set, closes the previous connection
  // and leaves none.
  auto dialer = std::make_shared<RefusingDialer>();
  bus.SetDialer(dialer);
  Error e = bus.Connect();
  EXPECT_EQ(e.Text(), "dial refused");
  EXPECT_EQ(dialer->names, names);
  EXPECT_FALSE(bus.Connection());
  EXPECT_FALSE(second->IsConnected());
  EXPECT_FALSE(bus.IsConnected());
}

}  // namespace
}  // namespace quorel::agent::subscribe
