// The heartbeat tick: canonical bytes, Ed25519 signature and JSON of a
// heartbeat that carries 1000 loaded programs, through the record codec and
// the token package, against a peer written by hand for this one record
// (a walk of the fields, OpenSSL with a key made once, rapidjson's writer).
// Each Ours line has its Peer neighbour; the Tick lines are the whole tick,
// and Tick_Turns runs both ticks in turns and gives their ratio.
//
//   ninja -C build sign_bench && build/bench/sign_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <time.h>

#include <charconv>
#include <memory>
#include <string>

#include "ds/ds.h"
#include "fixtures.h"
#include "tokens/base32.h"
#include "tokens/sign_record.h"
#include "tokens/tokens.h"

namespace {

using quorel::ds::Heartbeat;
using quorel::ds::LoadedQCL;

const std::string kSeed(32, '\x01');
constexpr uint64_t kTokenID = 7;

using quorel::bench::BigHeartbeat;

// ---- the peer ---------------------------------------------------------------

void PutNum(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void PutFloat(std::string& out, double v) {
  char buf[64];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
}
void Put(std::string& out, std::string_view name, std::string_view text) {
  out += name;
  out += text;
}

// The canonical bytes of this heartbeat, field by field.
std::string PeerBytes(const Heartbeat& hb) {
  std::string out;
  out.reserve(160 * 1024);
  out += "State";
  PutNum(out, static_cast<int64_t>(hb.State));
  out += "Mbps";
  PutFloat(out, hb.Mbps);
  out += "Score";
  PutFloat(out, hb.Score);
  Put(out, "UID", hb.UID);
  Put(out, "Version", hb.Version);
  Put(out, "Signature", hb.Signature);
  out += "UptimeSeconds";
  PutNum(out, hb.UptimeSeconds);
  out += "Time";
  Put(out, "SHA", hb.SHA);
  Put(out, "ConfigSHA", hb.ConfigSHA);
  Put(out, "QuorelState", hb.QuorelState);
  Put(out, "QuorelVersion", hb.QuorelVersion);
  out += "StaticTags";
  if (hb.StaticTags)
    for (const auto& t : *hb.StaticTags) out += t;
  out += "LoadedQCLs";
  if (hb.LoadedQCLs) {
    for (const LoadedQCL& q : *hb.LoadedQCLs) {
      out += "AgentID";
      PutNum(out, q.AgentID);
      Put(out, "Name", q.Name);
      Put(out, "Label", q.Label ? "true" : "false");
      Put(out, "QCLName", q.QCLName);
      Put(out, "Temp", q.Temp);
      Put(out, "Status", q.Status);
      Put(out, "State", q.State);
      out += "Busy";
      PutFloat(out, q.Busy);
    }
  }
  Put(out, "BaseURLCertificateSHA", hb.BaseURLCertificateSHA);
  out += "GRPCHealth";
  out += "RoutingHealth";
  Put(out, "HealthFull", hb.HealthFull ? "true" : "false");
  Put(out, "HealthSHA", hb.HealthSHA);
  return out;
}

// An Ed25519 key made once, used for every signature.
struct PeerKey {
  PeerKey()
      : key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(kSeed.data()), kSeed.size())) {}
  ~PeerKey() { EVP_PKEY_free(key); }
  std::string Sign(std::string_view msg) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return quorel::tokens::Base32Encode(
        quorel::tokens::embedTokenID(sig, kTokenID, quorel::tokens::TokenType::Private));
  }
  EVP_PKEY* key;
};

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Str(Writer& w, const char* key, const std::string& v) {
  w.Key(key);
  w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}

// The heartbeat's JSON with the same members as the codec writes, in a
// buffer sized as the last one was (as the codec sizes its own), handed
// over as it is (the bus client can send straight from it).
std::unique_ptr<rapidjson::StringBuffer> PeerJSON(const Heartbeat& hb) {
  static size_t last = 0;
  auto out = std::make_unique<rapidjson::StringBuffer>();
  rapidjson::StringBuffer& buf = *out;
  buf.Reserve(last + last / 8);
  Writer w(buf);
  w.StartObject();
  w.Key("State");
  w.Int64(static_cast<int64_t>(hb.State));
  w.Key("Mbps");
  w.Double(hb.Mbps);
  w.Key("Score");
  w.Double(hb.Score);
  Str(w, "UID", hb.UID);
  Str(w, "Version", hb.Version);
  Str(w, "Signature", hb.Signature);
  w.Key("UptimeSeconds");
  w.Int64(hb.UptimeSeconds);
  w.Key("Time");
  w.Null();
  Str(w, "SHA", hb.SHA);
  Str(w, "ConfigSHA", hb.ConfigSHA);
  if (!hb.QuorelState.empty()) Str(w, "QuorelState", hb.QuorelState);
  if (!hb.QuorelVersion.empty()) Str(w, "QuorelVersion", hb.QuorelVersion);
  if (hb.StaticTags && !hb.StaticTags->empty()) {
    w.Key("StaticTags");
    w.StartArray();
    for (const auto& t : *hb.StaticTags) w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
    w.EndArray();
  }
  if (hb.LoadedQCLs && !hb.LoadedQCLs->empty()) {
    w.Key("LoadedQCLs");
    w.StartArray();
    for (const LoadedQCL& q : *hb.LoadedQCLs) {
      w.StartObject();
      w.Key("agentId");
      w.Int64(q.AgentID);
      Str(w, "name", q.Name);
      w.Key("label");
      w.Bool(q.Label);
      Str(w, "qclName", q.QCLName);
      Str(w, "temp", q.Temp);
      Str(w, "status", q.Status);
      Str(w, "state", q.State);
      w.Key("busy");
      w.Double(q.Busy);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!hb.BaseURLCertificateSHA.empty()) Str(w, "BaseURLCertificateSHA", hb.BaseURLCertificateSHA);
  if (hb.HealthFull) {
    w.Key("HealthFull");
    w.Bool(true);
  }
  if (!hb.HealthSHA.empty()) Str(w, "HealthSHA", hb.HealthSHA);
  w.EndObject();
  last = buf.GetSize();
  return out;
}

// Both sides must sign the same bytes with the same key, or the figures
// compare different work.
bool SameWork(benchmark::State& state) {
  Heartbeat hb = BigHeartbeat();
  if (PeerBytes(hb) != quorel::ds::ToBytes(hb)) {
    state.SkipWithError("the peer's canonical bytes differ from the codec's");
    return false;
  }
  auto key = quorel::tokens::PrivateKey::FromSeed(kSeed);
  const std::string bytes = PeerBytes(hb);
  if (PeerKey().Sign(bytes) != quorel::tokens::SignMessage(*key, kTokenID, bytes)) {
    state.SkipWithError("the peer's signature differs");
    return false;
  }
  return true;
}

// ---- the tick -----------------------------------------------------------------

void BM_Tick_Ours(benchmark::State& state) {
  if (!SameWork(state)) return;
  Heartbeat hb = BigHeartbeat();
  auto uid = quorel::tokens::DecodeUID(quorel::tokens::Base32Encode(
      quorel::tokens::embedTokenID(kSeed, kTokenID, quorel::tokens::TokenType::System)));
  for (auto _ : state) {
    quorel::tokens::SignRecord(uid->PrivateKey, uid->ID, hb);
    auto json = quorel::ds::ToJSON(hb);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_Tick_Ours);

void BM_Tick_Peer(benchmark::State& state) {
  if (!SameWork(state)) return;
  Heartbeat hb = BigHeartbeat();
  const PeerKey key;
  for (auto _ : state) {
    hb.Signature.clear();
    hb.Signature = key.Sign(PeerBytes(hb));
    auto json = PeerJSON(hb);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_Tick_Peer);

// The calling thread's CPU time in nanoseconds.
int64_t ThreadNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Both ticks in turns, the order changing every round, so that both see the
// same machine load; counters: CPU microseconds per tick of each and their
// ratio (ours / peer).
void BM_Tick_Turns(benchmark::State& state) {
  if (!SameWork(state)) return;
  Heartbeat ours_hb = BigHeartbeat();
  Heartbeat peer_hb = BigHeartbeat();
  auto uid = quorel::tokens::DecodeUID(quorel::tokens::Base32Encode(
      quorel::tokens::embedTokenID(kSeed, kTokenID, quorel::tokens::TokenType::System)));
  const PeerKey key;
  int64_t ours = 0, peer = 0, n = 0;
  auto ours_tick = [&] {
    const int64_t t0 = ThreadNanos();
    quorel::tokens::SignRecord(uid->PrivateKey, uid->ID, ours_hb);
    auto json = quorel::ds::ToJSON(ours_hb);
    benchmark::DoNotOptimize(json);
    ours += ThreadNanos() - t0;
  };
  auto peer_tick = [&] {
    const int64_t t0 = ThreadNanos();
    peer_hb.Signature.clear();
    peer_hb.Signature = key.Sign(PeerBytes(peer_hb));
    auto json = PeerJSON(peer_hb);
    benchmark::DoNotOptimize(json);
    peer += ThreadNanos() - t0;
  };
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      ours_tick();
      peer_tick();
    } else {
      peer_tick();
      ours_tick();
    }
    ours_first = !ours_first;
    ++n;
  }
  if (n == 0) return;
  state.counters["ours_us"] = static_cast<double>(ours) / n / 1000;
  state.counters["peer_us"] = static_cast<double>(peer) / n / 1000;
  state.counters["ratio"] = peer > 0 ? static_cast<double>(ours) / peer : 0;
}
BENCHMARK(BM_Tick_Turns);

// ---- the steps ------------------------------------------------------------------

void BM_Bytes_Ours(benchmark::State& state) {
  const Heartbeat hb = BigHeartbeat();
  for (auto _ : state) benchmark::DoNotOptimize(quorel::ds::ToBytes(hb));
}
BENCHMARK(BM_Bytes_Ours);

void BM_Bytes_Peer(benchmark::State& state) {
  const Heartbeat hb = BigHeartbeat();
  for (auto _ : state) benchmark::DoNotOptimize(PeerBytes(hb));
}
BENCHMARK(BM_Bytes_Peer);

void BM_Sign_Ours(benchmark::State& state) {
  const std::string bytes = quorel::ds::ToBytes(BigHeartbeat());
  auto key = quorel::tokens::PrivateKey::FromSeed(kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(quorel::tokens::SignMessage(*key, kTokenID, bytes));
}
BENCHMARK(BM_Sign_Ours);

void BM_Sign_Peer(benchmark::State& state) {
  const std::string bytes = quorel::ds::ToBytes(BigHeartbeat());
  const PeerKey key;
  for (auto _ : state) benchmark::DoNotOptimize(key.Sign(bytes));
}
BENCHMARK(BM_Sign_Peer);

// The key object made once or for each signature, on a short message
// where the difference shows.
void BM_SignShort_KeptKey(benchmark::State& state) {
  const std::string msg(100, 'm');
  auto key = quorel::tokens::PrivateKey::FromSeed(kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(key->Sign(msg));
}
BENCHMARK(BM_SignShort_KeptKey);

void BM_SignShort_KeyEachTime(benchmark::State& state) {
  const std::string msg(100, 'm');
  for (auto _ : state) benchmark::DoNotOptimize(PeerKey().Sign(msg));
}
BENCHMARK(BM_SignShort_KeyEachTime);

void BM_JSON_Ours(benchmark::State& state) {
  const Heartbeat hb = BigHeartbeat();
  for (auto _ : state) benchmark::DoNotOptimize(quorel::ds::ToJSON(hb));
}
BENCHMARK(BM_JSON_Ours);

void BM_JSON_Peer(benchmark::State& state) {
  const Heartbeat hb = BigHeartbeat();
  for (auto _ : state) benchmark::DoNotOptimize(PeerJSON(hb));
}
BENCHMARK(BM_JSON_Peer);

}  // namespace
