// The facade against a real nats-server: publishing, typed subscriptions,
// requests, ordering.
#include <nats/nats.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "qnats/bustest_test.h"
#include "qnats/subject.h"
#include "qnats/testrec_test.h"
#include "qnats/typed.h"

namespace quorel::qnats {
namespace {

using namespace std::chrono_literals;
using testing::BusTest;
using testing::Collector;
using testing::LogCapture;

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// ---- payload kinds --------------------------------------------------------

std::string Describe(const std::vector<uint8_t>& v) { return "b:" + std::string(v.begin(), v.end()); }
std::string Describe(const std::string& v) { return "t:" + v; }
std::string Describe(const TestRec& r) { return "rec " + r.Name + " " + std::to_string(r.N); }
std::string Describe(const std::unique_ptr<TestRec>& r) {
  return r ? "ref " + r->Name + " " + std::to_string(r->N) : std::string("nil");
}
std::string Describe(const std::vector<TestRec>& l) {
  std::string s = "list[" + std::to_string(l.size()) + "]";
  for (const auto& r : l) s += " " + r.Name + " " + std::to_string(r.N);
  return s;
}

constexpr size_t kKinds = 5;  // bytes, text, record, reference, list

TEST_F(BusTest, PayloadKinds) {
  const std::string rec = R"({"Name":"a","N":1})";
  const std::string kNot = "-";  // the handler is not called
  struct Row {
    std::string name;
    std::string body;
    std::array<std::string, kKinds> want;
  };
  const std::vector<Row> rows = {
      {"null", "null", {"b:null", "t:null", "rec  0", "nil", "list[0]"}},
      {"empty", "", {"b:", "t:", kNot, kNot, kNot}},
      {"gzip", *gzipData(rec), {"b:" + rec, "t:" + rec, "rec a 1", "ref a 1", kNot}},
      {"invalid JSON", R"({"Name":)", {R"(b:{"Name":)", R"(t:{"Name":)", kNot, kNot, kNot}},
      {"raw text", "hello", {"b:hello", "t:hello", kNot, kNot, kNot}},
      {"JSON text", R"("quoted")", {R"(b:"quoted")", R"(t:"quoted")", kNot, kNot, kNot}},
      {"record", rec, {"b:" + rec, "t:" + rec, "rec a 1", "ref a 1", kNot}},
      {"list", "[" + rec + "]", {"b:[" + rec + "]", "t:[" + rec + "]", kNot, kNot, "list[1] a 1"}},
      {"bad gzip", "\x1f\x8bjunk", {kNot, kNot, kNot, kNot, kNot}},
      {"one 0x1f byte", "\x1f", {"b:\x1f", "t:\x1f", kNot, kNot, kNot}},
  };
  // After each body a sentinel that every kind decodes; per-subject order
  // makes its arrival the proof that the body before it was handled or not.
  const std::array<std::string, kKinds> sentinel_body = {"sentinel", "sentinel", R"({"Name":"sentinel"})",
                                                         R"({"Name":"sentinel"})", R"([{"Name":"sentinel"}])"};
  const std::array<std::string, kKinds> sentinel_seen = {"b:sentinel", "t:sentinel", "rec sentinel 0",
                                                         "ref sentinel 0", "list[1] sentinel 0"};
  const std::array<std::string, kKinds> subjects = {"kinds.bytes", "kinds.text", "kinds.rec", "kinds.ref",
                                                    "kinds.list"};
  std::array<Collector<std::string>, kKinds> seen;
  SubscriptionSet set{nc_.get()};
  auto add = [&]<class T>(size_t i) {
    AddPayload<T>(set, subjects[i], [&seen, i](const std::string& subj, const std::string& reply, T v) {
      EXPECT_EQ(reply, "");
      (void)subj;
      seen[i].Add(Describe(v));
    });
  };
  add.operator()<std::vector<uint8_t>>(0);
  add.operator()<std::string>(1);
  add.operator()<TestRec>(2);
  add.operator()<std::unique_ptr<TestRec>>(3);
  add.operator()<std::vector<TestRec>>(4);
  ASSERT_FALSE(set.err) << set.err.Text();
  ASSERT_EQ(set.subs.size(), kKinds);
  LogCapture::Get().Clear();

  for (const Row& row : rows) {
    for (size_t k = 0; k < kKinds; ++k) {
      ASSERT_FALSE(nc_->Publish(subjects[k], Bytes(row.body)));
      ASSERT_FALSE(nc_->Publish(subjects[k], Bytes(sentinel_body[k])));
    }
    for (size_t k = 0; k < kKinds; ++k) {
      const size_t n = row.want[k] == kNot ? 1 : 2;
      auto got = seen[k].Wait(n);
      ASSERT_EQ(got.size(), n) << row.name << " / " << subjects[k];
      EXPECT_EQ(got.back(), sentinel_seen[k]) << row.name << " / " << subjects[k];
      if (n == 2) {
        EXPECT_EQ(got[0], row.want[k]) << row.name << " / " << subjects[k];
      }
      seen[k].Take();
    }
  }
  // the dropped bodies were logged with the subject, the kind and the cause
  auto& logs = LogCapture::Get();
  EXPECT_NE(logs.WaitFor("could not unmarshal JSON for subject kinds.ref into type *qnats.TestRec: "), "");
  EXPECT_NE(logs.WaitFor("could not unmarshal JSON for subject kinds.list into type []qnats.TestRec: "), "");
  EXPECT_NE(logs.WaitFor("could not unmarshal JSON for subject kinds.bytes into type []uint8: gzip reader: "), "");
  EXPECT_NE(logs.WaitFor("subject kinds.text into type string: gzip reader: "), "");
  for (auto& s : set.subs) EXPECT_FALSE(s->Unsubscribe());
}

TEST_F(BusTest, PublishedBodies) {
  auto sub = nc_->SubSync("bodies");
  ASSERT_TRUE(sub) << sub.error().Text();
  const TestRec rec{"r", 2};
  ASSERT_FALSE(nc_->Publish("bodies", std::string()));
  ASSERT_FALSE(nc_->Publish("bodies", Payload()));
  ASSERT_FALSE(nc_->Publish("bodies", Bytes(std::string("\x00\x01", 2))));
  ASSERT_FALSE(nc_->Publish("bodies", std::string(R"({"a":1})")));
  ASSERT_FALSE(nc_->Publish("bodies", rec));
  ASSERT_FALSE(nc_->PublishRequest("bodies", "reply.here", "x"));
  ASSERT_FALSE(nc_->PublishGzip("bodies", "ab"));
  const std::vector<std::string> want = {"", "null", std::string("\x00\x01", 2), R"({"a":1})", R"({"Name":"r","N":2})",
                                         "x"};
  for (const auto& w : want) {
    auto m = (*sub)->NextMsg(2s);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Data, w);
    EXPECT_EQ(m->Subject, "bodies");
    EXPECT_EQ(m->Reply, w == "x" ? "reply.here" : "");
  }
  // even two bytes are compressed
  auto z = (*sub)->NextMsg(2s);
  ASSERT_TRUE(z);
  EXPECT_TRUE(HasGzipMagic(z->Data));
  EXPECT_EQ(*gunzipData(z->Data), "ab");
  auto none = (*sub)->NextMsg(50ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Timeout");

  // a typed text subscription sees the uncompressed bytes
  Collector<std::string> got;
  auto typed = SubscribePayload<std::string>(
      *nc_, "gz.text", [&](const std::string&, const std::string&, std::string v) { got.Add(v); });
  ASSERT_TRUE(typed);
  ASSERT_FALSE(nc_->PublishGzip("gz.text", "ab"));
  EXPECT_EQ(got.Wait(1), std::vector<std::string>{"ab"});
}

TEST_F(BusTest, FacadeOperations) {
  EXPECT_TRUE(nc_->IsConnected());
  EXPECT_EQ(nc_->MaxPayload(), 1048576);
  auto servers = nc_->Servers();
  EXPECT_NE(std::find(servers.begin(), servers.end(), server_->URL()), servers.end());
  const std::string inbox = nc_->NewRespInbox();
  EXPECT_TRUE(inbox.starts_with("_INBOX.")) << inbox;
  EXPECT_FALSE(inbox.starts_with(InboxPrefix)) << inbox;

  const auto before = nc_->Stats();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(nc_->Publish("stats.x", "abcd"));
  ASSERT_FALSE(nc_->Flush());
  const auto after = nc_->Stats();
  EXPECT_EQ(after.OutMsgs - before.OutMsgs, 3u);
  EXPECT_EQ(after.OutBytes - before.OutBytes, 12u);

  // the connection's own inboxes carry the inbox prefix
  Collector<std::string> replies;
  auto responder = nc_->Subscribe("svc.inbox", [&](const Msg& m) {
    replies.Add(m.Reply);
    (void)nc_->Publish(m.Reply, "ok");
  });
  ASSERT_TRUE(responder);
  natsMsg* reply = nullptr;
  ASSERT_EQ(natsConnection_RequestString(&reply, nc_->Conn(), "svc.inbox", "x", 2000), NATS_OK);
  natsMsg_Destroy(reply);
  auto r = replies.Wait(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].starts_with(std::string(InboxPrefix) + ".")) << r[0];

  // queue group: each message reaches one member
  std::atomic<int> count{0};
  auto q1 = nc_->QueueSubscribe("work", "workers", [&](const Msg&) { count++; });
  auto q2 = nc_->QueueSubscribe("work", "workers", [&](const Msg&) { count++; });
  ASSERT_TRUE(q1 && q2);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(nc_->Publish("work", "w"));
  ASSERT_FALSE(nc_->Flush());
  for (int i = 0; i < 200 && count < 10; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count.load(), 10);

  // a subject that would break the protocol line is refused, and the
  // connection stays up
  for (std::string bad : {std::string("a b"), std::string("a\r\nPUB c 1\r\nx"), std::string("a\0b", 3)}) {
    EXPECT_EQ(nc_->Publish(bad, "x").Text(), "Invalid Subject");
    EXPECT_EQ(nc_->PublishRequest("ok.subject", bad, "x").Text(), "Invalid Subject");
    auto s = nc_->Subscribe(bad, [](const Msg&) {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "Invalid Subject");
  }
  ASSERT_FALSE(nc_->Flush());
  EXPECT_TRUE(nc_->IsConnected());
  EXPECT_EQ(nc_->Stats().Reconnects, 0u);

  EXPECT_EQ(nc_->NumSubscriptions(), 3);
  ASSERT_FALSE((*q1)->Unsubscribe());
  EXPECT_EQ(nc_->NumSubscriptions(), 2);
  EXPECT_FALSE((*q1)->IsValid());

  nc_->Close();
  nc_->Close();
  EXPECT_FALSE(nc_->IsConnected());
  EXPECT_EQ(nc_->NumSubscriptions(), 0);
  EXPECT_EQ(nc_->Publish("after.close", "x").Text(), "Connection Closed");
  EXPECT_FALSE(nc_->Subscribe("after.close", [](const Msg&) {}));
}

TEST_F(BusTest, SubscriptionSetStopsAtFirstError) {
  // a set over a closed connection: the first addition fails (and logs its
  // subject first), later ones neither subscribe nor log
  nc_->Close();
  LogCapture::Get().Clear();
  SubscriptionSet set{nc_.get()};
  int calls = 0;
  AddPayload<std::string>(set, "set.first", [&](const std::string&, const std::string&, std::string) { calls++; });
  ASSERT_TRUE(set.err);
  const Error first = set.err;
  AddPayload<std::string>(set, "set.second", [&](const std::string&, const std::string&, std::string) { calls++; });
  AddNoPayload(set, "set.third", [&](const std::string&, const std::string&) { calls++; });
  EXPECT_EQ(set.err, first);
  EXPECT_TRUE(set.subs.empty());
  auto& logs = LogCapture::Get();
  EXPECT_NE(logs.WaitFor("subscribed to: set.first"), "");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logs.Matching("subscribed to: set.second").empty());
}

TEST_F(BusTest, NoPayloadHandlerGetsEveryBody) {
  SubscriptionSet set{nc_.get()};
  Collector<std::string> got;
  AddNoPayload(set, "nopayload", [&](const std::string& subj, const std::string& reply) { got.Add(subj + "|" + reply); });
  ASSERT_FALSE(set.err);
  ASSERT_FALSE(nc_->Publish("nopayload", std::string()));
  ASSERT_FALSE(nc_->PublishRequest("nopayload", "r.1", "\x1f\x8bjunk"));
  EXPECT_EQ(got.Wait(2), (std::vector<std::string>{"nopayload|", "nopayload|r.1"}));
}

// ---- request ----------------------------------------------------------------

class RequestTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string rec = R"({"Name":"a","N":1})";
    auto r = nc_->Subscribe("svc.echo", [this, rec](const Msg& m) {
      if (m.Data == "rec") (void)nc_->Publish(m.Reply, rec);
      if (m.Data == "empty") (void)nc_->Publish(m.Reply, std::string());
      if (m.Data == "gzip") (void)nc_->PublishGzip(m.Reply, rec);
      if (m.Data == "bad") (void)nc_->Publish(m.Reply, "not json");
      if (m.Data == "twice") {
        (void)nc_->Publish(m.Reply, rec);
        (void)nc_->Publish(m.Reply, R"({"Name":"second"})");
      }
    });
    ASSERT_TRUE(r);
    responder_ = *r;
    // a subscriber that never answers
    auto s = nc_->Subscribe("svc.silent", [](const Msg&) {});
    ASSERT_TRUE(s);
    silent_ = *s;
    ASSERT_FALSE(nc_->Flush());
  }
  static std::string Inbox() { return ReplyAddress{"agent"}.Generate(""); }

  SubscriptionPtr responder_, silent_;
};

TEST_F(RequestTest, Replies) {
  const int subs = nc_->NumSubscriptions();
  struct Case {
    std::string ask;
    std::string want;  // Describe(out) afterwards
  };
  for (const Case& c : std::vector<Case>{{"rec", "rec a 1"}, {"gzip", "rec a 1"}, {"empty", "rec keep 5"},
                                         {"twice", "rec a 1"}}) {
    TestRec out{"keep", 5};
    Error e = nc_->Request("svc.echo", c.ask, &out, Inbox(), 2s);
    EXPECT_FALSE(e) << c.ask << ": " << e.Text();
    EXPECT_EQ(Describe(out), c.want) << c.ask;
  }
  // the raw slot gets the reply as it arrived
  Msg raw;
  const std::string inbox = Inbox();
  ASSERT_FALSE(nc_->Request("svc.echo", "gzip", &raw, inbox, 2s));
  EXPECT_TRUE(HasGzipMagic(raw.Data));
  EXPECT_EQ(raw.Subject, inbox);
  // an undecodable reply: the decoder's error
  TestRec out;
  Error e = nc_->Request("svc.echo", "bad", &out, Inbox(), 2s);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.Text().empty());
  EXPECT_EQ(nc_->NumSubscriptions(), subs);
}

TEST_F(RequestTest, TimeoutLeavesNoSubscription) {
  ASSERT_FALSE(nc_->Flush());
  const int server_subs = server_->NumSubscriptions();
  const int subs = nc_->NumSubscriptions();
  TestRec out;
  const std::string inbox = Inbox();
  const auto t0 = std::chrono::steady_clock::now();
  Error e = nc_->Request("svc.silent", "x", &out, inbox, 150ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(e.Text(), "timeout waiting for reply on subject " + inbox);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(nc_->NumSubscriptions(), subs);
  ASSERT_FALSE(nc_->Flush());
  EXPECT_EQ(server_->NumSubscriptions(), server_subs);
}

TEST_F(RequestTest, NoRespondersIsAFailure) {
  // the server answers a request nobody listens to with a status and no
  // body: no answer, reported at once with its own text, out untouched,
  // whatever slot the caller gave
  const int subs = nc_->NumSubscriptions();
  TestRec out{"keep", 5};
  const auto t0 = std::chrono::steady_clock::now();
  Error e = nc_->Request("svc.nobody", "x", &out, Inbox(), 10s);
  EXPECT_EQ(e.Text(), "no responders for request on subject svc.nobody");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "not left to the time-out";
  EXPECT_EQ(Describe(out), "rec keep 5");
  Msg raw{"x", "x", "x"};
  e = nc_->Request("svc.nobody", "x", &raw, Inbox(), 10s);
  EXPECT_EQ(e.Text(), "no responders for request on subject svc.nobody");
  EXPECT_EQ(raw.Data, "x");
  EXPECT_EQ(nc_->NumSubscriptions(), subs);
}

TEST_F(RequestTest, Failures) {
  TestRec out;
  Error e = nc_->Request("svc.echo", "rec", &out, "bad subject", 1s);
  EXPECT_TRUE(e.Text().starts_with("error subscribing to reply subject bad subject: ")) << e.Text();
  // the connection closes while the call waits: the reply queue ends
  // without a message
  std::thread closer([this] {
    std::this_thread::sleep_for(100ms);
    nc_->Close();
  });
  const std::string inbox = Inbox();
  const auto t0 = std::chrono::steady_clock::now();
  e = nc_->Request("svc.silent", "x", &out, inbox, 3s);
  closer.join();
  EXPECT_EQ(e.Text(), "no message received on reply subject " + inbox);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  e = nc_->Request("svc.echo", "rec", &out, "r.1", 1s);
  EXPECT_TRUE(e.Text().starts_with("error subscribing to reply subject r.1: ")) << e.Text();
}

// ---- ordering and concurrency ----------------------------------------------

TEST_F(BusTest, OneSubjectInOrderSubjectsConcurrently) {
  std::atomic<int> in_flight{0}, max_in_flight{0};
  Collector<int> order;
  auto a = nc_->Subscribe("ord.a", [&](const Msg& m) {
    const int now = ++in_flight;
    int prev = max_in_flight.load();
    while (now > prev && !max_in_flight.compare_exchange_weak(prev, now)) {
    }
    std::this_thread::sleep_for(1ms);
    order.Add(std::stoi(m.Data));
    --in_flight;
  });
  ASSERT_TRUE(a);
  constexpr int kN = 40;
  for (int i = 0; i < kN; ++i) ASSERT_FALSE(nc_->Publish("ord.a", std::to_string(i)));
  auto got = order.Wait(kN);
  ASSERT_EQ(got.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  EXPECT_EQ(max_in_flight.load(), 1);

  // a handler blocked on one subject holds back only its own subject
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> b_entered, c_ran;
  auto b = nc_->Subscribe("ord.b", [&, released](const Msg&) {
    b_entered.set_value();
    released.wait();
  });
  auto c = nc_->Subscribe("ord.c", [&](const Msg&) { c_ran.set_value(); });
  ASSERT_TRUE(b && c);
  ASSERT_FALSE(nc_->Publish("ord.b", "x"));
  ASSERT_EQ(b_entered.get_future().wait_for(2s), std::future_status::ready);
  ASSERT_FALSE(nc_->Publish("ord.c", "x"));
  EXPECT_EQ(c_ran.get_future().wait_for(2s), std::future_status::ready);
  release.set_value();
}

TEST_F(BusTest, HandlerUnsubscribesItself) {
  // the handler drops the last handle of its own subscription; its context
  // must stay valid until the delivery thread is done with it
  auto slot = std::make_shared<SubscriptionPtr>();
  std::atomic<int> calls{0};
  std::promise<void> done;
  auto sub = nc_->Subscribe("self.unsub", [slot, &calls, &done](const Msg&) {
    if (++calls > 1) return;
    EXPECT_FALSE((*slot)->Unsubscribe());
    slot->reset();
    done.set_value();
  });
  ASSERT_TRUE(sub);
  *slot = *sub;
  sub->reset();
  const int subs = nc_->NumSubscriptions();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(nc_->Publish("self.unsub", "x"));
  ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(nc_->NumSubscriptions(), subs - 1);
}

TEST_F(BusTest, HandlerExceptionIsContained) {
  Collector<std::string> got;
  auto sub = nc_->Subscribe("throws", [&](const Msg& m) {
    if (m.Data == "boom") throw std::runtime_error("boom");
    got.Add(m.Data);
  });
  ASSERT_TRUE(sub);
  ASSERT_FALSE(nc_->Publish("throws", "boom"));
  ASSERT_FALSE(nc_->Publish("throws", "after"));
  EXPECT_EQ(got.Wait(1), std::vector<std::string>{"after"});
  EXPECT_NE(LogCapture::Get().WaitFor("handler of subject throws failed: boom"), "");
}

TEST_F(BusTest, SlowConsumerIsReported) {
  auto sub = nc_->SubSyncWithBuffer("buf.one", 1);
  ASSERT_TRUE(sub) << sub.error().Text();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(nc_->Publish("buf.one", std::to_string(i)));
  ASSERT_FALSE(nc_->Flush());
  EXPECT_NE(LogCapture::Get().WaitFor("NATS async error on subject buf.one Slow Consumer"), "");
  // the drop is reported once to the consumer too, then the kept message
  auto m = (*sub)->NextMsg(1s);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "Slow Consumer, messages dropped");
  m = (*sub)->NextMsg(1s);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Data, "0");
  EXPECT_FALSE(nc_->SubSyncWithBuffer("buf.zero", 0));
}

}  // namespace
}  // namespace quorel::qnats
