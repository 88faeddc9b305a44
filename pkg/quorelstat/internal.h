// Pieces of the statistics reader shared by its files and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync.h"
#include "helpers/regexp.h"
#include "quorelstat/cells.h"

namespace quorel::quorelstat::detail {

// Decisions by lower-case counter name: entries in the order first asked,
// their names in one text in that order, and an open-addressing table of
// eight-byte cells over them. A reading asks for its names in much the
// order of the reading before, so it tries the entry after the one it was
// given last before it looks the name up.
class DecisionCache {
 public:
  // The decision for name (of hash h); empty when there is none. *at is
  // moved to the place after the entry's when that is further on.
  std::optional<bool> Find(std::string_view name, uint32_t h, size_t* at) const;
  // The decision of the entry at *at when that entry is for name, and *at
  // moved past it; else empty.
  std::optional<bool> Next(std::string_view name, size_t* at) const;
  // Enters name unless it is there; with overwrite, sets its decision.
  // Names longer than a gigabyte are not kept.
  void Put(std::string_view name, uint32_t h, bool decision, bool overwrite);
  void Clear();
  size_t Size() const { return entries_.size(); }
  size_t Bytes() const { return names_.size(); }
  static uint32_t Hash(std::string_view name);

 private:
  struct Entry {
    uint32_t offset = 0;
    uint32_t size = 0;
    bool decision = false;
  };
  using Cell = HashCell;
  static constexpr size_t kMaxName = (size_t{1} << 30) - 1;
  std::string_view NameOf(const Entry& e) const { return std::string_view(names_).substr(e.offset, e.size); }
  size_t Slot(std::string_view name, uint32_t h) const;
  void Grow() { GrowCells(cells_); }
  std::vector<Cell> cells_;
  std::vector<Entry> entries_;
  std::string names_;
};

// The counter filter: exact names, wildcard patterns and the decisions
// already made, all under one writer-preferring read/write lock.
class CounterFilter {
 public:
  void Init();
  void AddFilters(bool domainStats, const std::vector<std::string>& filters);
  bool FiltersChanged(bool domainStats, const std::vector<std::string>& filters);
  // The decision for a lower-case counter name; made once and cached.
  // A reading passes a cursor of its own (0 at its start): the place after
  // the decision it was given last, which speeds up asking in the order of
  // the reading before.
  bool collectCounter(std::string_view lowerName, size_t* cursor = nullptr);

  // The questions of one reading: the read lock is taken at the first one
  // and held until enter(), which files the decisions made anew under one
  // write lock, so a reading takes each lock once instead of once per name.
  // A batch dropped without enter() releases the lock and files nothing.
  class Batch {
   private:
    friend class CounterFilter;
    struct made {
      uint32_t at, size, hash;
      bool decision;
    };
    std::shared_lock<RWMutex> lock_;
    uint64_t generation_ = 0;
    size_t cursor_ = 0;
    size_t hits_ = 0;  // names the cache decided
    std::vector<made> made_;
    std::string names_;
  };
  bool collectCounter(std::string_view lowerName, Batch& batch);
  void enter(Batch& batch);

  // Cached decisions beyond this many, or names beyond this many bytes, are
  // dropped (the exact filters stay), so names that come and go with the
  // loaded programs cannot grow the cache without end.
  static constexpr size_t kMaxCached = size_t{1} << 20;
  static constexpr size_t kMaxCachedBytes = size_t{64} << 20;
  // Within those bounds, the cache keeps to the size of the readings: every
  // program loaded brings counters of its own name, and its names are
  // never asked again once it is discarded, so under deploys and reloads
  // the cache would fill with names of programs long gone until it reached
  // the bounds above (a few hundred bytes a group operation, up to about
  // 100 MB). A reading that files its decisions into a cache holding more
  // than twice its own names and kMinCached more drops the others: the
  // cache is emptied (the exact filters stay) and takes that reading's new
  // decisions, and the next reading decides its names again once. Each
  // such reading follows at least as many new names as the cache held, so
  // deciding again costs at most as much as deciding the new names did.
  static constexpr size_t kMinCached = 4096;
  // Decisions in the cache (exact filters included).
  size_t CachedDecisions();

 private:
  // Under the write lock.
  void addFilter(std::string_view filter);
  void combine();
  void remember(std::string_view lowerName, uint32_t hash, bool decision);
  // Under the read lock: the decision for the name, and whether it was
  // cached; hash is filled in when the name had to be hashed.
  bool decide(std::string_view lowerName, size_t* cursor, std::optional<uint32_t>& hash, bool& cached);

  RWMutex mu_;
  // Exact filters (true) and cached decisions (true or false).
  DecisionCache Counters;
  bool HasDomainFilters = false;
  std::vector<helpers::Regexp> FilterExpressions;
  // The wildcard patterns as one ("(?i)^(?:a|b|...)$"), which decides a
  // name in one pass; empty while there are none, or when it is too large to
  // compile and the patterns are tried one by one.
  helpers::Regexp anyExpression_;
  bool haveAny_ = false;
  std::vector<std::string> bodies_;  // each pattern without "(?i)^" and "$"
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

// s3.A.(B).C -> s3.A.C; mixkit.D.(x).y -> mixkit.D.y; others unchanged.
std::string cleanCounterName(const std::string& name);
// The same without a copy for a name that stays: the cleaned name is name
// itself or the text put into buf.
std::string_view cleanCounterName(std::string_view name, std::string& buf);

// A per-backend counter of the dynamic-backend module
// (".hopkit.[a-zA-Z0-9]*.\(").
bool dynamicBackendCounter(std::string_view name);
// Every program name "qg<n>_<x>_<m>" of name cut to "qg<n>", into out;
// false (out untouched) when name holds none.
bool reduceProgramNames(std::string_view name, std::string& out);
// The last program name "qg<n>_<x>_<m>" of name, into out; name itself
// when it holds none.
void lastProgramName(std::string_view name, std::string& out);

// The same through the name patterns themselves: the reference of the
// functions above, and their way for names with a line feed.
namespace regexp {
bool dynamicBackendCounter(std::string_view name);
std::string cleanCounterName(std::string_view name);
std::string reduceProgramNames(std::string_view name);
std::string lastProgramName(std::string_view name);
}  // namespace regexp

// The parts of a counter name, as views of the name parsed.
struct AccountingKey {
  int64_t group = 0;
  std::string_view key;
  std::string_view counter;
};
// ACCG.qg_12.dom_5.client_req_count -> {12, "dom_5", "client_req_count"};
// empty when the name does not have that form.
std::optional<AccountingKey> parseAccountingKey(std::string_view name);

struct QCLGroupKey {
  std::string_view program;
  std::string_view rest;
};
// QBE.<program>.<rest>; empty with fewer than two dots.
std::optional<QCLGroupKey> parseQCLGroupKey(std::string_view name);

// A decimal integer as text::ParseDecimal reads it; empty when it does not.
std::optional<int64_t> parseDecimal(std::string_view s);

// The raw bytes of a JSON value as a number: white space trimmed, empty 0,
// a string unquoted and read as a decimal float, anything that does not
// read, and NaN or infinity, 0.
double parseJSONFloat(std::string_view raw);

}  // namespace quorel::quorelstat::detail
