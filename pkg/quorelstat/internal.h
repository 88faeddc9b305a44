// Pieces of the statistics reader shared by its files and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sync.h"
#include "helpers/regexp.h"

namespace quorel::quorelstat::detail {

// The counter filter: exact names, wildcard patterns and the decisions
// already made, all under one writer-preferring read/write lock.
class CounterFilter {
 public:
  void Init();
  void AddFilters(bool domainStats, const std::vector<std::string>& filters);
  bool FiltersChanged(bool domainStats, const std::vector<std::string>& filters);
  // The decision for a lower-case counter name; made once and cached.
  bool collectCounter(const std::string& lowerName);

  // Cached decisions beyond this many are dropped (the exact filters stay),
  // so names that come and go with the loaded programs cannot grow the
  // cache without end.
  static constexpr size_t kMaxCached = size_t{1} << 20;

 private:
  // Under the write lock.
  void addFilter(std::string_view filter);

  RWMutex mu_;
  // Exact filters (true) and cached decisions (true or false).
  std::unordered_map<std::string, bool> Counters;
  bool HasDomainFilters = false;
  std::vector<helpers::Regexp> FilterExpressions;
  bool AllowAll = false;
  // Every filter installed, given and derived, in order.
  std::vector<std::string> recorded_;
  // The per-domain filters made from accounting filters.
  std::vector<std::string> derived_;
  // The lower-case exact filters, to restore them when the cache is dropped.
  std::vector<std::string> exact_;
  // Counts the changes of the filters, to drop decisions made under old ones.
  uint64_t generation_ = 0;
};

// The package-wide filter.
CounterFilter& Filter();

// (?i)^ + the pieces between "*" quoted + joined by ".*" + $.
std::string wildCardToRegexp(std::string_view filter);

// s3.A.(B).C -> s3.A.C; mixkit.D.(x).y -> mixkit.D; others unchanged.
std::string cleanCounterName(const std::string& name);

struct AccountingKey {
  int64_t group = 0;
  std::string key;
  std::string counter;
};
// ACCG.qg_12.dom_5.client_req_count -> {12, "dom_5", "client_req_count"};
// empty when the name does not have that form.
std::optional<AccountingKey> parseAccountingKey(std::string_view name);

struct QCLGroupKey {
  std::string program;
  std::string rest;
};
// QBE.<program>.<rest>; empty with fewer than two dots.
std::optional<QCLGroupKey> parseQCLGroupKey(std::string_view name);

// The raw bytes of a JSON value as a number: white space trimmed, empty 0,
// a string unquoted and read as a decimal float, anything that does not
// read, and NaN or infinity, 0.
double parseJSONFloat(std::string_view raw);

}  // namespace quorel::quorelstat::detail
