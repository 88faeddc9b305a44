/*
 * Table-driven checks of the validators, with rows placed on both sides of each rule, and a check
 * of the words for geolocation types. Each table is an array of cases run by one loop, which
 * prints the input of a failing row, so a new case needs only a new row. One test calls the
 * host-and-port parser from several threads at once.
 */
#include "helpers/validate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/format.h"
#include "helpers/geolocation.h"

namespace quorel::helpers {
namespace {

TEST(ValidateHostPort, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"cache:6081", true, "cache", 6081},
      {"10.0.0.1", true, "10.0.0.1", 0},
      {"[::1]:8080", true, "[::1]", 8080},
      {"shop.test:80", true, "shop.test", 80},
      {"shop.:80", true, "shop.", 80},
      {"999.1.1.1:1", true, "999.1.1.1", 1},  // quads are not range-checked
      {"host:65535", true, "host", 65535},
      {"host:0080", true, "host", 80},
      {"a.shop.test:80", false, "", 0},  // two dots
      {"host:70000", false, "", 0},
      {"host:99999999999999999999999", false, "", 0},
      {"host:", false, "", 0},
      {"", false, "", 0},
      {"::1", false, "", 0},
      {"ho st", false, "", 0},
      {"host:80\n", false, "", 0},
  };
  for (const auto& c : cases) {
    HostPort r = ValidateHostPort(c.in);
    EXPECT_EQ(r.ok, c.ok) << c.in;
    // For refused texts only ok is compared; the host and port in those rows are fillers.
    if (c.ok) {
      EXPECT_EQ(r.host, c.host) << c.in;
      EXPECT_EQ(r.port, c.port) << c.in;
    }
  }
}

// Eight threads call the parser together, so they share its one static expression. The result is
// counted in an atomic and checked after all have joined.
TEST(ValidateHostPort, FirstUseFromManyThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // Binds by position: the names must follow the order of the fields in HostPort.
      auto [ok, host, port] = ValidateHostPort("cache:6081");
      if (ok && host == "cache" && port == 6081) ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 8);
}

TEST(Validators, PortAndFilePath) {
  // The last refused and first accepted value at each end of the range.
  EXPECT_FALSE(ValidPort(-1));
  EXPECT_TRUE(ValidPort(0));
  EXPECT_TRUE(ValidPort(65535));
  EXPECT_FALSE(ValidPort(65536));
  EXPECT_TRUE(ValidFilePath("/etc/quorel/secret"));
  EXPECT_TRUE(ValidFilePath("/var/lib/agent/"));
  EXPECT_FALSE(ValidFilePath("etc/secret"));
  EXPECT_FALSE(ValidFilePath("/etc/my secret"));
  EXPECT_FALSE(ValidFilePath(""));
}

// The rows cover the early exits (empty or equal texts), differing label counts, names that are
// not valid hosts, and the final comparison of labels.
TEST(ValidFQDNMatch, Table) {
  struct Case {
    std::string pattern, host;
    bool want;
  } cases[] = {
      {"*.b.c", "A.B.c", true},      // labels compare without case
      {"a.*.c", "a.b.c", false},     // only the first label may be "*"
      {"*.b.c", "b.c", false},       // "*" is exactly one label
      {"*.b.c", "x.a.b.c", false},
      {"A.b.C", "a.B.c", true},
      {"foo_bar", "foo_bar", true},  // equal texts match without further checks
      {"*.b.c", "*.b.c", true},
      {"a.b.c", "*.b.c", false},     // the host must be a host name
      {"*.b.c", "-a.b.c", false},
      {"*x.b.c", "ax.b.c", false},
      {"*.*.c", "a.b.c", false},
      {"", "a", false},
      {"a", "", false},
      {"a.b", "a.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidFQDNMatch(c.pattern, c.host), c.want) << c.pattern << " " << c.host;
}

// "*.c" and "*.b" fail for want of a second label, "*.*.b.c" and "*.b.c*" for a further star, and
// "*.-b.c" for its leading hyphen.
TEST(IsWildcardFQDN, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"*.c", false}, {"*.b.c", true},   {"*.*.b.c", false}, {"*.b", false},
      {"a.b.c", false}, {"*.-b.c", false}, {"*", false},     {"*.b.c*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWildcardFQDN(c.name), c.want) << c.name;
}

TEST(IsSafeSNI, Table) {
  std::string l63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253, the longest
  // name accepted. One more "b" leaves every label within 63, so that row fails on the total
  // length alone.
  std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  ASSERT_EQ(n253.size(), 253u);
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"b.c.", true},  {"*.c", false},     {"a..b", false},      {n253, true},
      {n253 + "b", false},                 {n253 + ".", true},   {"*.b.c", true},
      {"_acme.b", true}, {"a-.b", false},  {"-a.b", false},      {"b.c..", false},
      {".", false},    {"", false},        {"a.*.c", false},     {l63 + "a.b", false},
      {"localhost", true},
  };
  // The name with a final dot has 254 characters and still passes, as that dot is not counted.
  for (const auto& c : cases) EXPECT_EQ(IsSafeSNI(c.name), c.want) << c.name;
}

TEST(WildcardCandidateForFQDN, Table) {
  EXPECT_EQ(WildcardCandidateForFQDN("a.b.c"), "*.b.c");
  EXPECT_EQ(WildcardCandidateForFQDN("a.b.c.d"), "*.b.c.d");
  // One dot is too few: the result would be "*.b".
  EXPECT_EQ(WildcardCandidateForFQDN("a.b"), std::nullopt);
  EXPECT_EQ(WildcardCandidateForFQDN("abc"), std::nullopt);
}

TEST(GeolocationType, Words) {
  EXPECT_EQ(GeolocationType{0}.String(), "Unknown");
  EXPECT_EQ(GeolocationType::City.String(), "City");
  EXPECT_EQ(GeolocationType::Subdivision.String(), "Subdivision");
  EXPECT_EQ(GeolocationType::Country.String(), "Country");
  EXPECT_EQ(GeolocationType::Continent.String(), "Continent");
  // Like 0, a number outside the four named types gives "Unknown" rather than an error.
  EXPECT_EQ(GeolocationType{5}.String(), "Unknown");
  // Formatting with %v must give the same word as String.
  EXPECT_EQ(Sprintf("%v", GeolocationType::Country), "Country");
}

}  // namespace
}  // namespace quorel::helpers
