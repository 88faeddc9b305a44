// Heap use of reading wide hostile bodies: the allocation functions of this
// test program count the bytes in use and the peak.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ds/budget.h"
#include "ds/deploy.h"
#include "ds/ds.h"
#include "ds/request.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Counted(void* p) {
  if (!p) throw std::bad_alloc();
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Release(void* p) {
  if (!p) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

// Bytes allocated at the peak of fn beyond what was in use before it.
template <class F>
int64_t PeakOf(F&& fn) {
  const int64_t before = g_live.load();
  g_peak.store(before);
  fn();
  return g_peak.load() - before;
}

}  // namespace

void* operator new(size_t n) { return Counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n) { return Counted(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace quorel::ds {
namespace {

TEST(ReaderMemory, WideHostileBodiesAreRefusedWithoutATree) {
  // 64 MiB of [0,0,0,...]
  std::string wide;
  wide.reserve((64u << 20) + 2);
  wide += "[0";
  while (wide.size() < (64u << 20)) wide += ",0";
  wide += "]";

  struct Case {
    const char* prefix;
    const char* suffix;
    bool refused;
  } cases[] = {
      {"", "", true},                      // a list where a record is expected
      {R"({"Includes":)", "}", true},      // numbers where records are expected
      {R"({"Unknown":)", R"(,"SHA":"s"})", false},  // a member no field reads
  };
  for (const auto& c : cases) {
    const std::string body = c.prefix + wide + c.suffix;
    QCLDeploy d;
    Error e;
    const int64_t used = PeakOf([&] { e = FromJSON(body, d); });
    EXPECT_EQ(static_cast<bool>(e), c.refused) << c.prefix << (e ? e.Text() : "");
    EXPECT_LT(used, 1 << 20) << c.prefix;
  }
  EXPECT_EQ(Decode<QCLDeploy>(wide).error().Text(), "json: cannot unmarshal array into value of type QCLDeploy");

  // where a duration is expected: the value shown in the error is cut short
  const std::string body = R"({"executeTTL":)" + wide + "}";
  Invalidation inv;
  Error e;
  const int64_t used = PeakOf([&] { e = FromJSON(body, inv); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("invalid duration [0 0 0")) << e.Text();
  EXPECT_LT(used, 1 << 20);
}

// A list of n copies of elem between prefix and suffix.
std::string Wide(std::string_view prefix, std::string_view elem, std::string_view suffix, size_t bytes) {
  std::string s;
  s.reserve(bytes + elem.size() + suffix.size() + 1);
  s += prefix;
  s += elem;
  while (s.size() + 1 + elem.size() + suffix.size() <= bytes) {
    s += ',';
    s += elem;
  }
  s += suffix;
  return s;
}

// The bodies of the subjects that take lists, as wide as a message may
// inflate to (a little under the bus's limit of 64 MiB), each made of the
// emptiest element its list holds: every one of them would become a whole
// value.
TEST(ReaderMemory, WideListsAreRefusedWithinTheDecodeBudget) {
  constexpr size_t kBody = size_t{60} << 20;
  struct Shape {
    const char* subject;
    const char* prefix;
    const char* elem;
    const char* suffix;
    std::function<Error(const std::string&)> decode;
  } shapes[] = {
      {"agent.cleanstaleqgs", "[", "0", "]",
       [](const std::string& t) {
         std::unique_ptr<std::vector<int64_t>> ids;
         return FromJSON(t, ids);
       }},
      {"agent.configure", "[", "{}", "]",
       [](const std::string& t) {
         std::vector<Config> c;
         return FromJSON(t, c);
       }},
      {"agent.deploy", R"({"Includes":[)", "{}", "]}",
       [](const std::string& t) {
         std::unique_ptr<QCLDeploy> d;
         return FromJSON(t, d);
       }},
      {"cache.invalidation", R"({"ID":1,"Paths":[)", R"("")", "]}",
       [](const std::string& t) {
         std::unique_ptr<Invalidation> inv;
         return FromJSON(t, inv);
       }},
  };
  for (const auto& s : shapes) {
    const std::string body = Wide(s.prefix, s.elem, s.suffix, kBody);
    Error e;
    const int64_t used = PeakOf([&] { e = s.decode(body); });
    std::printf("%-20s body %.1f MiB: peak %.1f MiB while decoding\n", s.subject, static_cast<double>(body.size()) / (1 << 20),
                static_cast<double>(used) / (1 << 20));
    ASSERT_TRUE(e) << s.subject;
    EXPECT_TRUE(e.Text().starts_with("json: cannot decode ")) << e.Text();
    EXPECT_LE(used, static_cast<int64_t>(kDecodeBudget + (size_t{1} << 20))) << s.subject;
    EXPECT_EQ(DecodeBudget::InUse(), 0u);
  }
}

// What the controller really sends fits with room to spare, and costs a
// small multiple of its text.
TEST(ReaderMemory, LargeRealMessagesDecode) {
  // an invalidation of 100,000 paths
  std::string paths;
  for (int i = 0; i < 100000; ++i) {
    if (i) paths += ',';
    paths += "\"/assets/images/catalogue/item-" + std::to_string(i) + ".png\"";
  }
  const std::string inv = R"({"ID":3,"Paths":[)" + paths + "]}";
  // a push of every option, twice over
  std::string configs = "[";
  for (int i = 0; i < 132; ++i) {
    if (i) configs += ',';
    configs += R"({"id":)" + std::to_string(i) +
               R"(,"flag":"hb-rate","hasOverride":true,"override":"5s","dataType":"time.duration","setFrom":"override"})";
  }
  configs += "]";
  // a deploy of 20,000 includes and a file of 32 MiB
  std::string includes;
  for (int i = 0; i < 20000; ++i) {
    if (i) includes += ',';
    includes += R"({"FileID":)" + std::to_string(i) + R"(,"Name":"inc)" + std::to_string(i) +
                R"(.qcl","Label":"l)" + std::to_string(i) + R"(","Version":1,"SHA":"0123456789abcdef"})";
  }
  const std::string deploy = R"({"QCLGroupID":9,"MainQCL":{"Name":"main.qcl","Source":")" +
                             std::string(size_t{32} << 20, 'A') + R"("},"Includes":[)" + includes + "]}";

  struct Case {
    const char* what;
    const std::string& body;
    std::function<Error(const std::string&)> decode;
  } cases[] = {
      {"invalidation", inv, [](const std::string& t) { return FromJSON(t, *std::make_unique<Invalidation>()); }},
      {"configure", configs,
       [](const std::string& t) {
         std::vector<Config> c;
         Error e = FromJSON(t, c);
         if (!e && c.size() != 132) e = Error::New("records lost");
         return e;
       }},
      {"deploy", deploy, [](const std::string& t) { return FromJSON(t, *std::make_unique<QCLDeploy>()); }},
  };
  for (const auto& c : cases) {
    Error e;
    const int64_t used = PeakOf([&] { e = c.decode(c.body); });
    EXPECT_FALSE(e) << c.what << ": " << e.Text();
    EXPECT_LT(used, static_cast<int64_t>(DecodeBudget::LimitFor(c.body.size()))) << c.what;
  }
}

// Decodes running at the same time share one budget: what one holds is not
// there for another, and comes back when it ends.
TEST(ReaderMemory, ConcurrentDecodesShareOneBudget) {
  const std::string ids = Wide("[", "7", "]", size_t{1} << 20);  // 512 Ki ids, 4 MiB as a list
  std::vector<int64_t> out;
  {
    DecodeBudget other(kSharedTextLimit);  // a body as large as the bus brings
    ASSERT_TRUE(other.Reserve(kDecodeBudget - (size_t{2} << 20), "another message"));
    Error e = FromJSON(ids, out);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Text().starts_with("json: cannot decode []int64: decoding would take more than")) << e.Text();
    EXPECT_FALSE(other.Reserve(size_t{4} << 20, "more")) << "the budget is shared, not per reservation";
  }
  EXPECT_EQ(DecodeBudget::InUse(), 0u);
  ASSERT_FALSE(FromJSON(ids, out));
  EXPECT_EQ(out.size(), (ids.size() - 1) / 2);
  EXPECT_EQ(DecodeBudget::InUse(), 0u);

  // A text longer than any body the bus brings is one of the agent's own
  // files (a manifest of many groups): it is held to its own limit only.
  DecodeBudget all(kSharedTextLimit);
  ASSERT_TRUE(all.Reserve(kDecodeBudget, "every message at once"));
  const std::string manifest = R"({"Name":"main.qcl","Source":")" + std::string(kSharedTextLimit, 'A') + R"("})";
  FileVersion f;
  EXPECT_FALSE(FromJSON(manifest, f));
  EXPECT_EQ(f.Source.size(), kSharedTextLimit);
}

}  // namespace
}  // namespace quorel::ds
