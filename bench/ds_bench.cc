// Record codec speed: writing a heartbeat that carries 1000 loaded-program
// entries, and reading a deployment record with 200 files, beside two peers
// that fill the same record: rapidjson's DOM with a field copy, and
// simdjson's on-demand reader.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <cstring>
#include <string>

#include "ds/ds.h"
#include "fixtures.h"
#include "tokens/sign_record.h"
#include "tokens/tokens.h"

namespace {

using quorel::ds::FileVersion;
using quorel::ds::Heartbeat;
using quorel::ds::LoadedQCL;
using quorel::ds::QCLDeploy;

using quorel::bench::BigHeartbeat;

// The record is built once before the loop, so only the encoding is timed. The throughput takes
// the size of the last output times the iterations, which works because each round encodes the
// same record.
void BM_EncodeHeartbeat1000(benchmark::State& state) {
  const Heartbeat hb = BigHeartbeat();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = quorel::ds::ToJSON(hb);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_EncodeHeartbeat1000);

// Times the canonical form alone, the input to signing, so its share of the sign-and-encode figure
// below can be told apart.
void BM_CanonicalHeartbeat1000(benchmark::State& state) {
  const Heartbeat hb = BigHeartbeat();
  for (auto _ : state) benchmark::DoNotOptimize(quorel::ds::ToBytes(hb));
}
BENCHMARK(BM_CanonicalHeartbeat1000);

// What every heartbeat tick costs: sign over the canonical bytes, then encode.
void BM_SignAndEncodeHeartbeat1000(benchmark::State& state) {
  Heartbeat hb = BigHeartbeat();
  // A fixed 32-byte seed gives the same key on each run, and making it here keeps key setup out of
  // the timed loop.
  auto key = quorel::tokens::PrivateKey::FromSeed(std::string(32, '\x01'));
  for (auto _ : state) {
    // Signing comes before encoding, so anything it writes to the record is in the JSON of the
    // same round.
    quorel::tokens::SignRecord(*key, 7, hb);
    auto json = quorel::ds::ToJSON(hb);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_SignAndEncodeHeartbeat1000);

// Builds the text that all three deploy decoders read, so their figures compare the same bytes.
// The sources alone are 2048 + 199 * 1024 = 205824 bytes.
std::string DeployJSON() {
  QCLDeploy d;
  d.TraceID = "trace-0001";
  d.QCLGroupID = 42;
  d.QCLGroupName = "shop";
  d.SHA = "c0ffee";
  d.MainQCL.Name = "main.qcl";
  d.MainQCL.Source = std::string(2048, 'A');
  d.MainQCL.SHA = std::string(64, 'a');
  std::vector<FileVersion> inc;
  // 199 includes and the main file make the 200 files in the benchmark names.
  for (int i = 0; i < 199; ++i) {
    FileVersion f;
    f.FileID = i + 1;
    f.Name = "include_" + std::to_string(i) + ".qcl";
    f.Description = "generated include";
    f.Version = 3;
    f.Source = std::string(1024, 'B');
    f.SHA = std::string(64, 'b');
    // Spreads the includes over ten directories: file 0 goes to /lib/part0/, file 198 to
    // /lib/part8/, so part9 holds 19 files and the others 20.
    f.Dir = "/lib/part" + std::to_string(i % 10) + "/";
    f.GitSHA = std::string(40, 'c');
    f.CreatedAt = quorel::ds::Time::FromUnix(1700000000 + i, 123000000);
    inc.push_back(std::move(f));
  }
  d.Includes = std::move(inc);
  return *quorel::ds::ToJSON(d);
}

// A fresh record each round means no string or vector capacity carries over, so the allocations
// are part of the time, as they are for both peers.
void BM_DecodeDeploy200Files(benchmark::State& state) {
  const std::string json = DeployJSON();
  for (auto _ : state) {
    QCLDeploy d;
    auto err = quorel::ds::FromJSON(json, d);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size()) * state.iterations());
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_DecodeDeploy200Files);

// A hostile deploy body: 64 MiB of [0,0,0,...] where the record is expected
// (what a 65 KB gzip body inflates to). Refused at its first token, then the
// rest of the text is checked for syntax.
void BM_RefuseWideBody64MiB(benchmark::State& state) {
  std::string wide = "[0";
  wide.reserve(64u << 20);
  while (wide.size() < (64u << 20)) wide += ",0";
  // The text starts at 2 bytes and grows by 2, so the loop stops at exactly 67108864 bytes, and
  // this bracket makes it 67108865.
  wide += "]";
  for (auto _ : state) {
    QCLDeploy d;
    auto err = quorel::ds::FromJSON(wide, d);
    // Refusal is the expected outcome here; a decode without an error marks the run as failed.
    if (!err) state.SkipWithError("the wide body was read");
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(wide.size()) * state.iterations());
}
BENCHMARK(BM_RefuseWideBody64MiB)->Unit(benchmark::kMillisecond);

// ---- peers: the same record filled by hand, exact keys only -----------------

std::optional<quorel::ds::Time> PeerTime(std::string_view s) {
  // Both peers parse times through this one function, so they differ only in their JSON work. Text
  // that does not parse leaves the time unset.
  auto t = quorel::text::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

// Fills one file record from a DOM object, for the main file and for each include. Unknown keys
// are passed over. The integer getters require a number of that type, which the text from
// DeployJSON supplies.
template <class V>
void RapidFile(const V& o, FileVersion& f) {
  for (auto m = o.MemberBegin(); m != o.MemberEnd(); ++m) {
    const std::string_view k(m->name.GetString(), m->name.GetStringLength());
    const auto& v = m->value;
    // Copies by length, so a zero byte inside the text does not cut it short. A value that is not
    // a string, such as null, leaves the field as it was.
    auto str = [&](std::string& out) {
      if (v.IsString()) out.assign(v.GetString(), v.GetStringLength());
    };
    if (k == "fileId") {
      f.FileID = v.GetInt64();
    } else if (k == "name") {
      str(f.Name);
    } else if (k == "description") {
      str(f.Description);
    } else if (k == "label") {
      str(f.Label);
    } else if (k == "version") {
      f.Version = v.GetInt64();
    } else if (k == "source") {
      str(f.Source);
    } else if (k == "sha") {
      str(f.SHA);
    } else if (k == "dir") {
      str(f.Dir);
    } else if (k == "gitSHA") {
      str(f.GitSHA);
    } else if (k == "createdAt") {
      if (v.IsString()) f.CreatedAt = PeerTime(std::string_view(v.GetString(), v.GetStringLength()));
    }
  }
}

void BM_DecodeDeploy200Files_RapidjsonDOM(benchmark::State& state) {
  const std::string json = DeployJSON();
  for (auto _ : state) {
    rapidjson::Document doc;
    // This form of Parse leaves its input untouched, so one text serves all rounds. Strings are
    // copied into the document first and into the record afterwards.
    doc.Parse(json.data(), json.size());
    QCLDeploy d;
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
      const std::string_view k(m->name.GetString(), m->name.GetStringLength());
      const auto& v = m->value;
      if (k == "TraceID") {
        d.TraceID.assign(v.GetString(), v.GetStringLength());
      } else if (k == "MainQCL") {
        RapidFile(v, d.MainQCL);
      } else if (k == "Includes") {
        if (v.IsArray()) {
          // Sets the optional list before filling it, so an empty array gives an empty list, while
          // a missing key or null leaves it unset.
          d.Includes.emplace();
          for (const auto& e : v.GetArray()) RapidFile(e, d.Includes->emplace_back());
        }
      } else if (k == "QCLGroupID") {
        d.QCLGroupID = v.GetInt64();
      } else if (k == "QCLGroupName") {
        d.QCLGroupName.assign(v.GetString(), v.GetStringLength());
      } else if (k == "SHA") {
        d.SHA.assign(v.GetString(), v.GetStringLength());
      } else if (k == "Reloads") {
        d.Reloads = v.GetInt64();
      } else if (k == "Root") {
        d.Root = v.GetBool();
      }
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size()) * state.iterations());
}
BENCHMARK(BM_DecodeDeploy200Files_RapidjsonDOM);

// Reads one file object in a single forward pass. An unreadable key ends it with that error, and
// the fields already filled stay filled.
simdjson::error_code SimdFile(simdjson::ondemand::object o, FileVersion& f) {
  for (auto field : o) {
    std::string_view k;
    // The key has to be read before its value, since the on-demand reader only moves forward
    // through the text.
    if (auto e = field.unescaped_key().get(k)) return e;
    auto v = field.value();
    auto str = [&](std::string& out) {
      std::string_view s;
      // A zero error code means success. The view points into the parser's own buffer, which the
      // next document reuses, so the text must be copied out.
      if (!v.get_string().get(s)) out.assign(s);
    };
    if (k == "fileId") {
      f.FileID = v.get_int64().value_unsafe();
    } else if (k == "name") {
      str(f.Name);
    } else if (k == "description") {
      str(f.Description);
    } else if (k == "label") {
      str(f.Label);
    } else if (k == "version") {
      f.Version = v.get_int64().value_unsafe();
    } else if (k == "source") {
      str(f.Source);
    } else if (k == "sha") {
      str(f.SHA);
    } else if (k == "dir") {
      str(f.Dir);
    } else if (k == "gitSHA") {
      str(f.GitSHA);
    } else if (k == "createdAt") {
      std::string_view s;
      if (!v.get_string().get(s)) f.CreatedAt = PeerTime(s);
    }
  }
  return simdjson::SUCCESS;
}

// The text is padded once, outside the loop: the peer's best case.
void BM_DecodeDeploy200Files_SimdjsonOnDemand(benchmark::State& state) {
  const simdjson::padded_string json(DeployJSON());
  // One parser serves all rounds, so its buffers are allocated for the first document and reused
  // afterwards, unlike the rapidjson document, which is built anew each round.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    QCLDeploy d;
    auto doc = parser.iterate(json);
    for (auto field : doc.get_object()) {
      std::string_view k = field.unescaped_key().value_unsafe();
      auto v = field.value();
      if (k == "TraceID") {
        d.TraceID.assign(v.get_string().value_unsafe());
      } else if (k == "MainQCL") {
        SimdFile(v.get_object().value_unsafe(), d.MainQCL);
      } else if (k == "Includes") {
        d.Includes.emplace();
        // Each file is read to its end before the loop moves on, because the nested objects share
        // one position in the text with the outer loops.
        for (auto e : v.get_array()) SimdFile(e.get_object().value_unsafe(), d.Includes->emplace_back());
      } else if (k == "QCLGroupID") {
        d.QCLGroupID = v.get_int64().value_unsafe();
      } else if (k == "QCLGroupName") {
        d.QCLGroupName.assign(v.get_string().value_unsafe());
      } else if (k == "SHA") {
        d.SHA.assign(v.get_string().value_unsafe());
      } else if (k == "Reloads") {
        d.Reloads = v.get_int64().value_unsafe();
      } else if (k == "Root") {
        d.Root = v.get_bool().value_unsafe();
      }
    }
    // Keeps the compiler from dropping the field copies, as nothing else reads the record.
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size()) * state.iterations());
}
BENCHMARK(BM_DecodeDeploy200Files_SimdjsonOnDemand);

}  // namespace
