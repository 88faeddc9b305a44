// The bus facade against nats.c used directly, on one local nats-server:
// publish throughput (a text body and a record as JSON) and request
// round trips. Compare each Facade line with its Raw neighbour.
//
//   ninja -C build qnats_bench && build/bench/qnats_bench
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <time.h>

#include <memory>
#include <string>

#include "ds/codec.h"
#include "qnats/qnats.h"
#include "qnats/testserver_test.h"

namespace quorel::qnats::bench {

struct Rec {
  std::string Name;
  int64_t Count = 0;
  std::vector<std::string> Tags;
};

}  // namespace quorel::qnats::bench

namespace quorel::ds {
QUOREL_DS_RECORD(qnats::bench::Rec);
QUOREL_DS_TABLE(qnats::bench::Rec) {
  static const RecordDesc d("Rec", {
                                       Field<&qnats::bench::Rec::Name>("Name", "name"),
                                       Field<&qnats::bench::Rec::Count>("Count", "count"),
                                       Field<&qnats::bench::Rec::Tags>("Tags", "tags"),
                                   });
  return d;
}
}  // namespace quorel::ds

namespace quorel::qnats::bench {
namespace {

using namespace std::chrono_literals;

void Echo(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  if (const char* reply = natsMsg_GetReply(m)) {
    natsConnection_Publish(nc, reply, natsMsg_GetData(m), natsMsg_GetDataLength(m));
  }
  natsMsg_Destroy(m);
}

natsConnection* RawConnect(const std::string& url, bool asap = false) {
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  if (asap) natsOptions_SetSendAsap(o, true);
  natsConnection* nc = nullptr;
  if (natsConnection_Connect(&nc, o) != NATS_OK) nc = nullptr;
  natsOptions_Destroy(o);
  return nc;
}

// One server, the facade's connection, a raw connection and a responder
// that echoes every request on "bench.req". The responder sends at once
// (as the controller's client does) rather than through nats.c's flusher,
// which would add up to a millisecond to every round trip and hide the
// difference being measured.
struct Env {
  Env() {
    if ((err = srv.Start())) return;
    auto o = ClientOpts(2s, 1s, 2min, "", "", "", "", "qnats-bench", false, 2);
    auto c = Connect(srv.URL(), o.Opts);
    if (!c) {
      err = c.error();
      return;
    }
    facade = *c;
    raw = RawConnect(srv.URL());
    responder = RawConnect(srv.URL(), true);
    if (!raw || !responder) {
      err = Error::New("raw connect failed");
      return;
    }
    natsConnection_Subscribe(&echo, responder, "bench.req", Echo, nullptr);
    natsConnection_Flush(responder);
  }
  ~Env() {
    if (echo) natsSubscription_Destroy(echo);
    if (responder) natsConnection_Destroy(responder);
    if (raw) natsConnection_Destroy(raw);
    facade.reset();
    srv.Stop();
  }
  testing::NatsServer srv;
  Error err;
  std::shared_ptr<NatsWrapper> facade;
  natsConnection* raw = nullptr;
  natsConnection* responder = nullptr;
  natsSubscription* echo = nullptr;
};

Env* Get(benchmark::State& state) {
  // destroyed at exit: the server is stopped and its directory removed
  static Env env;
  if (env.err) {
    state.SkipWithError(env.err.Text().c_str());
    return nullptr;
  }
  return &env;
}

const std::string kBody(128, 'x');

Rec MakeRec() { return Rec{"edge1", 42, {"eu-west", "tier-1", "cache"}}; }

void BM_Publish_Facade(benchmark::State& state) {
  Env* e = Get(state);
  if (!e) return;
  int n = 0;
  for (auto _ : state) {
    if (Error err = e->facade->Publish("bench.pub", kBody)) state.SkipWithError(err.Text().c_str());
    if (++n % 1000 == 0) (void)e->facade->Flush();
  }
  (void)e->facade->Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish_Facade);

void BM_Publish_Raw(benchmark::State& state) {
  Env* e = Get(state);
  if (!e) return;
  int n = 0;
  for (auto _ : state) {
    if (natsConnection_Publish(e->raw, "bench.pub", kBody.data(), static_cast<int>(kBody.size())) != NATS_OK) {
      state.SkipWithError("publish failed");
    }
    if (++n % 1000 == 0) natsConnection_FlushTimeout(e->raw, 10000);
  }
  natsConnection_FlushTimeout(e->raw, 10000);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish_Raw);

// The calling thread's CPU time in nanoseconds: what a publish costs the
// publisher, without the client's flusher thread and the server.
int64_t ThreadNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Facade and raw client in turns of 1000 publishes each, on the same
// subject (held in a std::string, as the agent's subject builders give
// it) and the same body, so that both see the same server and machine
// load. Counters: CPU nanoseconds per publish of each, and their ratio.
// Argument 0: the raw client on a connection of its own; 1: on the
// facade's connection (the facade's own cost alone).
void BM_Publish_Turns(benchmark::State& state) {
  Env* e = Get(state);
  if (!e) return;
  natsConnection* raw_conn = state.range(0) == 1 ? e->facade->Conn() : e->raw;
  const std::string subject = "v1.agent.0-edge1.heartbeat.update";
  constexpr int kTurn = 1000;
  int64_t facade = 0, raw = 0, n = 0;
  auto facade_turn = [&] {
    const int64_t t0 = ThreadNanos();
    for (int i = 0; i < kTurn; ++i) {
      if (Error err = e->facade->Publish(subject, kBody)) state.SkipWithError(err.Text().c_str());
    }
    facade += ThreadNanos() - t0;
    (void)e->facade->Flush();
  };
  auto raw_turn = [&] {
    const int64_t t0 = ThreadNanos();
    for (int i = 0; i < kTurn; ++i) {
      if (natsConnection_Publish(raw_conn, subject.c_str(), kBody.data(), static_cast<int>(kBody.size())) !=
          NATS_OK) {
        state.SkipWithError("publish failed");
      }
    }
    raw += ThreadNanos() - t0;
    natsConnection_FlushTimeout(raw_conn, 10000);
  };
  // the order changes every round, so neither side always follows the other
  bool facade_first = true;
  for (auto _ : state) {
    if (facade_first) {
      facade_turn();
      raw_turn();
    } else {
      raw_turn();
      facade_turn();
    }
    facade_first = !facade_first;
    n += kTurn;
  }
  if (n == 0) return;
  state.counters["facade_ns"] = static_cast<double>(facade) / n;
  state.counters["raw_ns"] = static_cast<double>(raw) / n;
  state.counters["ratio"] = raw > 0 ? static_cast<double>(facade) / raw : 0;
  state.SetItemsProcessed(2 * n);
}
BENCHMARK(BM_Publish_Turns)->Arg(0)->Arg(1);

void BM_PublishJSON_Facade(benchmark::State& state) {
  Env* e = Get(state);
  if (!e) return;
  const Rec r = MakeRec();
  int n = 0;
  for (auto _ : state) {
    if (Error err = e->facade->Publish("bench.pub", r)) state.SkipWithError(err.Text().c_str());
    if (++n % 1000 == 0) (void)e->facade->Flush();
  }
  (void)e->facade->Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishJSON_Facade);

void BM_PublishJSON_Raw(benchmark::State& state) {
  Env* e = Get(state);
  if (!e) return;
  const Rec r = MakeRec();
  int n = 0;
  for (auto _ : state) {
    auto body = ds::ToJSON(r);
    natsConnection_Publish(e->raw, "bench.pub", body->data(), static_cast<int>(body->size()));
    if (++n % 1000 == 0) natsConnection_FlushTimeout(e->raw, 10000);
  }
  natsConnection_FlushTimeout(e->raw, 10000);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishJSON_Raw);

void BM_Request_Facade(benchmark::State& state) {
  Env* e = Get(state);
  if (!e) return;
  const Rec r = MakeRec();
  for (auto _ : state) {
    Rec out;
    Error err = e->facade->Request("bench.req", r, &out, ReplyAddress{"agent"}.Generate(""), 2s);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Request_Facade)->UseRealTime();

// nats.c doing the protocol steps that Request must do: a reply
// subscription of the caller's subject per call, auto-unsubscribe, publish,
// flush, wait, unsubscribe.
void BM_Request_RawSameSteps(benchmark::State& state) {
  Env* e = Get(state);
  if (!e) return;
  const Rec r = MakeRec();
  for (auto _ : state) {
    const std::string inbox = ReplyAddress{"agent"}.Generate("");
    natsSubscription* sub = nullptr;
    natsConnection_SubscribeSync(&sub, e->raw, inbox.c_str());
    natsSubscription_AutoUnsubscribe(sub, 1);
    auto body = ds::ToJSON(r);
    natsConnection_PublishRequest(e->raw, "bench.req", inbox.c_str(), body->data(), static_cast<int>(body->size()));
    natsConnection_FlushTimeout(e->raw, 2000);
    natsMsg* m = nullptr;
    natsStatus s = natsSubscription_NextMsg(&m, sub, 2000);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    if (s != NATS_OK) {
      state.SkipWithError("no reply");
      break;
    }
    Rec out;
    (void)ds::FromJSON(std::string_view(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))), out);
    natsMsg_Destroy(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Request_RawSameSteps)->UseRealTime();

// nats.c's own request (one shared reply subscription for all calls).
void BM_Request_RawClient(benchmark::State& state) {
  Env* e = Get(state);
  if (!e) return;
  const Rec r = MakeRec();
  for (auto _ : state) {
    auto body = ds::ToJSON(r);
    natsMsg* m = nullptr;
    if (natsConnection_Request(&m, e->raw, "bench.req", body->data(), static_cast<int>(body->size()), 2000) !=
        NATS_OK) {
      state.SkipWithError("request failed");
      break;
    }
    Rec out;
    (void)ds::FromJSON(std::string_view(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))), out);
    natsMsg_Destroy(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Request_RawClient)->UseRealTime();

}  // namespace
}  // namespace quorel::qnats::bench
