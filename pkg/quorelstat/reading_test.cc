// The reading's filing and sorting: names kept past the reader's buffers,
// key order as std::map has it, and merging in the order read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/textform.h"
#include "quorelstat/quorelstat.h"

// Heap use of this test program, to see what a reading costs: every form
// of operator new and delete is replaced, so that each pair matches.
namespace {
std::atomic<size_t> liveBytes{0}, peakBytes{0};
constexpr size_t kHeader = 16;  // keeps the alignment of malloc

void* Allocate(size_t n) noexcept {
  auto* p = static_cast<char*>(std::malloc(n + kHeader));
  if (p == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(p) = n;
  const size_t live = liveBytes.fetch_add(n) + n;
  size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return p + kHeader;
}

// The block came from malloc in Allocate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void Release(void* q) noexcept {
  if (q == nullptr) return;
  void* p = static_cast<char*>(q) - kHeader;
  liveBytes.fetch_sub(*static_cast<size_t*>(p));
  std::free(p);
}
#pragma GCC diagnostic pop
}  // namespace

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* q) noexcept { Release(q); }
void operator delete[](void* q) noexcept { Release(q); }
void operator delete(void* q, size_t) noexcept { Release(q); }
void operator delete[](void* q, size_t) noexcept { Release(q); }
void operator delete(void* q, const std::nothrow_t&) noexcept { Release(q); }
void operator delete[](void* q, const std::nothrow_t&) noexcept { Release(q); }

namespace quorel::quorelstat {
namespace {

// The most heap in use while f runs, and what f still holds when it
// calls kept(), beyond what was in use before.
struct Use {
  size_t peak = 0, kept = 0;
};
template <class F>
Use UseOf(F f) {
  const size_t before = liveBytes.load();
  peakBytes.store(before);
  Use u;
  f([&] { u.kept = liveBytes.load() - before; });
  u.peak = peakBytes.load() - before;
  return u;
}

std::string Counter(const std::string& name, const std::string& flag, const std::string& value,
                    const std::string& descr = "d") {
  return text::QuoteJSON(name) + ":{\"description\":" + text::QuoteJSON(descr) + ",\"flag\":\"" + flag +
         "\",\"format\":\"i\",\"value\":" + value + "}";
}

// The counters of one place in their order.
std::vector<std::pair<std::string, double>> Items(const Counters& c) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto x : c) out.emplace_back(std::string(x.Name), x.Value);
  return out;
}
std::vector<std::pair<std::string, double>> Items(const std::map<std::string, double>& m) {
  return {m.begin(), m.end()};
}

class ReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    AddFilters(false, {"*"});
  }
  void TearDown() override { Init(); }
};

// Many global names with long shared prefixes, prefixes of one another,
// NUL bytes and multi-byte characters, each one to three times: the
// result is what plain map insertion in the order read gives.
TEST_F(ReadingTest, SortsAndMergesLikePlainMaps) {
  const std::vector<std::string> pieces = {"MAIN.", "counter_", "a", "b", "Z", std::string(1, '\0'),
                                           "\xc3\xa9", "0", "9", "_x", "long_common_prefix_"};
  std::mt19937 rng(7);
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string n = "M";
    const int k = static_cast<int>(rng() % 7);
    for (int j = 0; j < k; ++j) n += pieces[rng() % pieces.size()];
    names.push_back(n);
  }
  std::string json = "{";
  std::map<std::string, double> sums;
  std::map<std::string, std::string> firstDescr;
  for (int i = 0; i < 6000; ++i) {
    const std::string& n = names[rng() % names.size()];
    const int v = static_cast<int>(rng() % 1000);
    if (i) json += ",";
    const std::string descr = "d" + std::to_string(i);
    json += Counter(n, "c", std::to_string(v), descr);
    sums[n] += v;
    const size_t dot = n.rfind('.');
    firstDescr.emplace(dot == std::string::npos ? n : n.substr(dot + 1), descr);
  }
  json += "}";
  auto r = ParseStat(json, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Items(r->Data.Global()), Items(sums));
  // Every name drawn is found with its value, every other one is not.
  for (const std::string& n : names) {
    auto it = sums.find(n);
    EXPECT_EQ(r->Data.Global().Find(n), it == sums.end() ? std::nullopt : std::optional<double>(it->second)) << n;
  }
  std::map<std::string, std::string> gotDescr;
  for (const Description d : r->Descr) gotDescr.emplace(d.Name, d.Text);
  EXPECT_EQ(gotDescr, firstDescr);
}

// Merging depends on the order read: a gauge averages every value of its
// key so far, any other flag takes its own value.
TEST_F(ReadingTest, MergesInTheOrderRead) {
  std::string json = "{";
  std::map<std::string, double> want;
  for (int i = 0; i < 200; ++i) {
    // Cleaning makes the three names of each triple equal.
    const std::string base = "s3.store_with_a_long_name.";
    const std::string tail = ".requests_" + std::to_string(i);
    if (i) json += ",";
    json += Counter(base + "(a)" + tail, "c", "1") + "," + Counter(base + "(b)" + tail, "x", "5") + "," +
            Counter(base + "(c)" + tail, "g", "3");
    want["s3.store_with_a_long_name.requests_" + std::to_string(i)] = 3;  // (1 + 5 + 3) / 3
  }
  json += "}";
  auto r = ParseStat(json, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Items(r->Data.Global()), Items(want));
}

TEST_F(ReadingTest, ProgramCountersOfQBEAndReducedNamesKeepTheirOwnTotals) {
  // Both land on QCLGroups["qg4_aa_1"]["VBE.qg4.n"], with keys "qbe..." and
  // "qg...": the running sums stay apart, the last value stored wins.
  const std::string json = "{" + Counter("QBE.qg4_aa_1.VBE.qg4.n", "c", "1") + "," +
                           Counter("VBE.qg4_aa_1.n", "c", "2") + "," +
                           Counter("QBE.qg4_aa_1.VBE.qg4.n", "c", "4") + "}";
  auto r = ParseStat(json, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data.FindProgram("qg4_aa_1")->Find("VBE.qg4.n"), 5);
}

TEST_F(ReadingTest, EscapedTextsOutliveTheReader) {
  // Escaped names and texts are decoded into buffers that the next counter
  // reuses; what was stored must not change with them.
  std::string json = R"({"MAIN.\u0061":{"description":"x\"y","flag":"\u0063","value":1},)"
                     R"("MAIN.a":{"description":"other","flag":"c","value":2},)"
                     R"("QBE.p\u0031.n":{"description":"\u00e9","flag":"c","format":"\u0069","value":3},)"
                     R"("ACCG.qg_\u0037.web.hits":{"flag":"c","value":4},)"
                     R"("VBE.qg2_\u0062_3.n":{"flag":"c","value":5},)"
                     R"("MAIN.b":{"description":"tail","flag":"c","value":6}})";
  auto r = ParseStat(json, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Items(r->Data.Global()), Items(std::map<std::string, double>{{"MAIN.a", 3}, {"MAIN.b", 6}}));
  EXPECT_EQ(r->Data.FindProgram("p1")->Find("n"), 3);
  EXPECT_EQ(r->Data.FindAccounting(7, 0)->Find("web.hits"), 4);
  EXPECT_EQ(r->Data.FindProgram("qg2_b_3")->Find("VBE.qg2.n"), 5);
  const Descriptions want = {
      {"a", "x\"y", "c", ""}, {"n", "\xc3\xa9", "c", "i"}, {"hits", "", "c", ""}, {"b", "tail", "c", ""}};
  EXPECT_EQ(r->Descr, want);
}

TEST_F(ReadingTest, MemoryFollowsWhatIsKept) {
  // A wide value in a member that is skipped costs nothing to hold.
  std::string wide = R"({"MAIN.a":{"flag":"c","value":1,"extra":[0)";
  wide.reserve(size_t{32} << 20);
  while (wide.size() < (size_t{32} << 20)) wide += ",0";
  wide += "]}}";
  Use u = UseOf([&](auto kept) {
    auto r = ParseStat(wide, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Data.Global().Find("MAIN.a"), 1);
    kept();
  });
  EXPECT_LT(u.peak, size_t{1} << 20);

  // Many counters: beyond the result, a small multiple of the output.
  std::string many = "{";
  for (int i = 0; i < 20000; ++i) {
    if (i) many += ",";
    many += Counter("MAIN.counter_" + std::to_string(i), "c", std::to_string(i), "Counter of the cache server");
  }
  many += "}";
  u = UseOf([&](auto kept) {
    auto r = ParseStat(many, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Data.Global().size(), 20000u);
    kept();
  });
  EXPECT_LT(u.peak - u.kept, 3 * many.size());
}

}  // namespace
}  // namespace quorel::quorelstat
