#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "quorelstat/internal.h"
#include "quorelstat/quorelstat.h"

namespace quorel::quorelstat {
namespace {

using detail::Filter;

TEST(Filter, WildCardToRegexp) {
  struct Case {
    std::string filter, want;
  };
  const std::vector<Case> cases = {
      {"ACCG.*.total.client_req_count", R"((?i)^ACCG\..*\.total\.client_req_count$)"},
      {"*", "(?i)^.*$"},
      {"MAIN.*", R"((?i)^MAIN\..*$)"},
      {"*.x*", R"((?i)^.*\.x.*$)"},
      {"a(b)+[c]*", R"((?i)^a\(b\)\+\[c\].*$)"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::wildCardToRegexp(c.filter), c.want) << c.filter;
}

TEST(Filter, Decisions) {
  struct Case {
    std::vector<std::string> filters;
    std::string name;  // lower case, as the reader asks
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, "main.cache_hit", false},
      {{"*"}, "anything.at.all", true},
      {{" * "}, "anything", true},
      {{"MAIN.cache_hit"}, "main.cache_hit", true},
      {{"  MAIN.cache_hit\t"}, "main.cache_hit", true},
      {{"MAIN.cache_hit"}, "main.cache_hit2", false},
      {{"MAIN.*"}, "main.anything", true},
      {{"MAIN.*"}, "xmain.a", false},
      {{"MAIN.*"}, "main", false},
      {{"*.hits"}, "qbe.p.hits", true},
      {{"*.hits"}, "qbe.p.hits.x", false},
      {{"ACCG.*.total.client_req_count"}, "accg.qg_3.total.client_req_count", true},
      {{"ACCG.*.total.client_req_count"}, "accg.qg_3.dom_7.client_req_count", false},
      {{"a.b", "c.*"}, "c.d", true},
  };
  for (const auto& c : cases) {
    Init();
    AddFilters(false, c.filters);
    EXPECT_EQ(Filter().collectCounter(c.name), c.want) << c.name;
    // The cached answer is the same.
    EXPECT_EQ(Filter().collectCounter(c.name), c.want) << c.name;
  }
  Init();
}

TEST(Filter, DerivedDomainFilters) {
  Init();
  AddFilters(true, {"ACCG.*.total.client_req_count", "accg.qg_1.total.x.total.y", "MAIN.a"});
  EXPECT_TRUE(Filter().collectCounter("accg.qg_3.dom_7.client_req_count"));
  EXPECT_TRUE(Filter().collectCounter("accg.qg_3.total.client_req_count"));
  // Only the first ".total." is replaced; the derived filter is a wildcard
  // even when its filter was exact.
  EXPECT_TRUE(Filter().collectCounter("accg.qg_1.dom_5.x.total.y"));
  EXPECT_FALSE(Filter().collectCounter("accg.qg_1.total.x.dom_5.y"));

  // The switch off: no per-domain filter.
  Init();
  AddFilters(false, {"ACCG.*.total.client_req_count"});
  EXPECT_FALSE(Filter().collectCounter("accg.qg_3.dom_7.client_req_count"));

  // ".total." is compared with its case; the "ACCG." prefix without.
  Init();
  AddFilters(true, {"ACCG.*.TOTAL.c"});
  EXPECT_FALSE(Filter().collectCounter("accg.qg_3.dom_7.c"));
  // Blanks around a filter do not cost it its derived filter.
  Init();
  AddFilters(true, {" ACCG.*.total.c "});
  EXPECT_TRUE(Filter().collectCounter("accg.qg_3.dom_7.c"));
  Init();
}

TEST(Filter, FiltersChanged) {
  Init();
  const std::vector<std::string> f = {"ACCG.*.total.client_req_count", "MAIN.*"};
  EXPECT_TRUE(FiltersChanged(false, f));
  AddFilters(true, f);
  EXPECT_FALSE(FiltersChanged(true, f));
  EXPECT_TRUE(FiltersChanged(false, f));                 // switch
  EXPECT_TRUE(FiltersChanged(true, {"MAIN.*"}));          // fewer
  EXPECT_TRUE(FiltersChanged(true, {"MAIN.*", "MAIN.x"}));  // another
  EXPECT_TRUE(FiltersChanged(true, {"MAIN.*", "main.*"}));  // exact comparison
  EXPECT_FALSE(FiltersChanged(true, {"MAIN.*", "ACCG.*.total.client_req_count"}));  // order free

  // Adding the same filters again: nothing changed and the cache stays.
  EXPECT_FALSE(Filter().collectCounter("other.name"));
  EXPECT_FALSE(FiltersChanged(true, f));
  EXPECT_TRUE(Filter().collectCounter("main.x"));
  Init();
  EXPECT_TRUE(FiltersChanged(true, f));
}

class Discard : public log::Writer {
 public:
  void Write(std::string_view) override {}
};

TEST(Filter, BadPatternIsLoggedAndDropped) {
  log::InitNewLogger(std::make_shared<Discard>(), log::kInfo);
  log::SetHistoryBuffer(10, 1000, log::kError);
  Init();
  AddFilters(false, {"MAIN.\xff*", "MAIN.ok"});
  EXPECT_TRUE(Filter().collectCounter("main.ok"));
  EXPECT_FALSE(Filter().collectCounter("main.\xff" "x"));
  auto h = log::GetHistory();
  ASSERT_TRUE(h.Errors.has_value());
  bool found = false;
  for (const auto& m : *h.Errors) {
    if (m.Text.find("error whilst compiling statistics regex for filter MAIN.") != std::string::npos &&
        m.Text.find("* error parsing regexp: invalid UTF-8") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  Init();
}

// Replaces the filters 200 times, ending with "MAIN.*", while readOnce(i)
// asks about main.n<i % 50> on another thread; then every cached answer
// must agree with the last set.
void ReplaceFiltersUnder(const std::function<void(int)>& readOnce) {
  Init();
  AddFilters(false, {"MAIN.*"});
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (int i = 0; !stop.load(); ++i) readOnce(i);
  });
  for (int round = 0; round < 200; ++round) {
    Init();
    AddFilters(false, round % 2 ? std::vector<std::string>{"MAIN.*"} : std::vector<std::string>{"X.*"});
  }
  stop = true;
  reader.join();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(Filter().collectCounter("main.n" + std::to_string(i)));
  Init();
}

// A decision made while the filters were being replaced is not cached under
// the new filters.
TEST(Filter, ReplacedFiltersUnderConcurrentReaders) {
  ReplaceFiltersUnder([](int i) { Filter().collectCounter("main.n" + std::to_string(i % 50)); });
}

// The wildcards are decided together in one pass; the decision is the one
// of trying each pattern on its own, for every filter set installed so far.
TEST(Filter, ManyWildcardsDecideAsEachOnItsOwn) {
  const std::vector<std::string> filters = {
      "MAIN.*", "QBE.*.req", "*.hits", "ACCG.*.total.*_count", "a*b*c", "x|y*", "(p)*", "*",
      "s3.*.(*)", "MAIN.\xff*", "**", "VBE.*.happy"};
  const std::vector<std::string> names = {
      "main.a", "qbe.p.req", "qbe.p.req.x", "x.hits", "accg.qg_1.total.client_req_count",
      "accg.qg_1.dom_2.client_req_count", "abc", "axbyc", "acb", "x|yz", "xy", "(p)q", "pq",
      "s3.a.(b)", "s3.a.b", "vbe.b.happy", "main", "", "main.\n", "vbe.\xff.happy", "other"};
  for (size_t n = 1; n <= filters.size(); ++n) {
    std::vector<std::string> set(filters.begin(), filters.begin() + static_cast<long>(n));
    set.erase(std::remove(set.begin(), set.end(), "*"), set.end());  // "*" passes everything
    std::vector<helpers::Regexp> each;
    for (const auto& f : set) {
      if (f.find('*') == std::string::npos) continue;
      if (auto re = helpers::Regexp::Compile(detail::wildCardToRegexp(f))) each.push_back(std::move(*re));
    }
    Init();
    AddFilters(false, set);
    for (const auto& name : names) {
      bool want = false;
      for (const auto& re : each) want = want || re.MatchString(name);
      EXPECT_EQ(Filter().collectCounter(name), want) << n << " filters, " << name;
    }
  }
  Init();
}

// A reading's cursor only speeds up asking: names asked again, in another
// order, new or gone since the last reading get the same answers.
TEST(Filter, CursorGivesTheSameDecisions) {
  Init();
  AddFilters(false, {"MAIN.*", "x.y"});
  auto want = [](const std::string& n) { return n.starts_with("main.") || n == "x.y"; };
  const std::vector<std::vector<std::string>> readings = {
      {"main.a", "q.b", "main.c", "x.y", "main.a", "q.d"},
      {"main.a", "q.b", "main.c", "x.y", "main.a", "q.d"},
      {"q.new", "main.a", "main.c", "q.b", "x.y", "main.new", "q.d", "q.d"},
      {"main.c", "q.d"},
      {"x.y", "main.a", "q.b", "main.c", "q.new", "main.new"},
  };
  for (const auto& names : readings) {
    size_t cursor = 0;
    for (const auto& n : names) EXPECT_EQ(Filter().collectCounter(n, &cursor), want(n)) << n;
  }
  // The same as the readings make them, in batches: a name asked twice in
  // one batch, before its decision is filed, and names filed by the batch
  // before get the same answers.
  Init();
  AddFilters(false, {"MAIN.*", "x.y"});
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& names : readings) {
      detail::CounterFilter::Batch batch;
      for (const auto& n : names) EXPECT_EQ(Filter().collectCounter(n, batch), want(n)) << n;
      Filter().enter(batch);
    }
  }
  Init();
}

// Decisions a reading made under filters replaced before it filed them are
// not kept; a reading dropped half-way files nothing and leaves the filter
// free.
TEST(Filter, BatchesUnderReplacedFilters) {
  ReplaceFiltersUnder([](int i) {
    detail::CounterFilter::Batch batch;
    for (int k = 0; k < 5; ++k) Filter().collectCounter("main.n" + std::to_string((i + k) % 50), batch);
    if (i % 3 != 0) Filter().enter(batch);
  });
}

// Under deploys and reloads every reading brings the counters of newly
// loaded programs, and the names of discarded ones are never asked again:
// the cache keeps to about twice a reading's names, and every name gets the
// same decision throughout.
TEST(Filter, CacheKeepsToTheNamesOfTheReadings) {
  Init();
  AddFilters(false, {"QBE.*.req", "MAIN.uptime"});
  const size_t bound = 2 * 60 + detail::CounterFilter::kMinCached;
  size_t most = 0;
  for (int reading = 0; reading < 3000; ++reading) {
    detail::CounterFilter::Batch batch;
    std::vector<std::string> names = {"main.uptime", "main.client_req"};
    // 50 programs loaded; a reading every group operation or two, each of
    // which loads one program anew.
    for (int g = 0; g < 50; ++g) {
      const int revision = reading / 2 + (g * 7919) % 1000 + (g < reading % 50 ? 1 : 0);
      names.push_back("qbe.qg" + std::to_string(g) + "_" + std::to_string(revision) + ".default.req");
    }
    for (const auto& n : names) {
      const bool want = n == "main.uptime" || n.ends_with(".req");
      EXPECT_EQ(Filter().collectCounter(n, batch), want) << "reading " << reading << ": " << n;
    }
    Filter().enter(batch);
    most = std::max(most, Filter().CachedDecisions());
  }
  EXPECT_LE(most, bound);
  Init();
}

}  // namespace
}  // namespace quorel::quorelstat
