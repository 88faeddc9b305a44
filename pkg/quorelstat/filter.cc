/*
 * Decides by name whether a counter is collected, from exact names and "*" patterns, and caches
 * the decisions. AddFilters stores exact names as ready positive cache entries and compiles the
 * patterns; decide asks the cache first and then the patterns. A new decision is filed straight
 * away by one form of collectCounter, or gathered in a Batch and filed by enter. Lookups share mu_
 * and changes hold it alone, while generation_ rises with each change of filters so that a
 * decision made under older ones is not filed. Names have to be asked in lower case.
 */
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/textform.h"
#include "log/log.h"
#include "quorelstat/internal.h"
#include "quorelstat/quorelstat.h"

namespace quorel::quorelstat {

namespace detail {

namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return text::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string wildCardToRegexp(std::string_view filter) {
  // addFilter cuts these five bytes and the closing "$" off by position, so a change to either
  // must be made there too. For "a*b" the result is "(?i)^a.*b$".
  std::string re = "(?i)^";
  size_t start = 0;
  for (;;) {
    size_t star = filter.find('*', start);
    re += text::QuoteMeta(filter.substr(start, star == std::string_view::npos ? star : star - start));
    if (star == std::string_view::npos) break;
    re += ".*";
    start = star + 1;
  }
  re += "$";
  return re;
}

uint32_t DecisionCache::Hash(std::string_view name) {
  const uint64_t h = std::hash<std::string_view>()(name);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

size_t DecisionCache::Slot(std::string_view name, uint32_t h) const {
  // The mask works for a power-of-two number of cells, and there must be at least one. The search
  // stops at a match or an empty cell; Put grows the table before it is more than half full, so an
  // empty one exists.
  const size_t mask = cells_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Cell& c = cells_[i];
    // entry is the index plus one, which leaves 0 to mean an empty cell.
    if (c.entry == 0) return i;
    if (c.hash == h && NameOf(entries_[c.entry - 1]) == name) return i;
  }
}

std::optional<bool> DecisionCache::Find(std::string_view name, uint32_t h, size_t* at) const {
  if (cells_.empty()) return std::nullopt;
  const Cell& c = cells_[Slot(name, h)];
  if (c.entry == 0) return std::nullopt;
  // Forward only: a name asked again is behind, and the names after it
  // follow on from where the cursor stands.
  if (at != nullptr && c.entry > *at) *at = c.entry;
  return entries_[c.entry - 1].decision;
}

// Entries lie in the order they were added, so a reading that repeats the names of the last one
// finds each at the cursor without hashing. The range check also covers a cursor left over from
// before a Clear.
std::optional<bool> DecisionCache::Next(std::string_view name, size_t* at) const {
  const size_t i = *at;
  if (i >= entries_.size() || NameOf(entries_[i]) != name) return std::nullopt;
  *at = i + 1;
  return entries_[i].decision;
}

void DecisionCache::Put(std::string_view name, uint32_t h, bool decision, bool overwrite) {
  // Positions and sizes are kept in 32 bits. A name that does not fit is silently not stored, and
  // is decided afresh whenever it is asked.
  if (name.size() > kMaxName || names_.size() + name.size() > UINT32_MAX) return;
  // Growing comes before Slot, as c refers into cells_ and a slot found earlier could be wrong in
  // the larger table.
  if ((entries_.size() + 1) * 2 > cells_.size()) Grow();
  Cell& c = cells_[Slot(name, h)];
  if (c.entry != 0) {
    if (overwrite) entries_[c.entry - 1].decision = decision;
  } else {
    entries_.push_back(Entry{static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()), decision});
    names_.append(name);
    c = Cell{h, static_cast<uint32_t>(entries_.size())};
  }
}

void DecisionCache::Clear() {
  cells_.clear();
  entries_.clear();
  names_.clear();
}

void CounterFilter::Init() {
  std::unique_lock lock(mu_);
  Counters.Clear();
  HasDomainFilters = false;
  FilterExpressions.clear();
  AllowAll = false;
  recorded_.clear();
  derived_.clear();
  exact_.clear();
  bodies_.clear();
  anyExpression_ = helpers::Regexp();
  haveAny_ = false;
  // Raised and never reset, so a reader that decided before this call sees a different number and
  // drops its decision.
  ++generation_;
}

void CounterFilter::combine() {
  haveAny_ = false;
  if (bodies_.empty()) return;
  // The group makes "^" and "$" hold for each alternative: "MAIN.*" and "X.*" give
  // "(?i)^(?:MAIN\..*|X\..*)$". If the whole does not compile, haveAny_ stays false and decide
  // tries the patterns singly.
  std::string all = "(?i)^(?:";
  for (size_t i = 0; i < bodies_.size(); ++i) {
    if (i) all += '|';
    all += bodies_[i];
  }
  all += ")$";
  auto re = helpers::Regexp::Compile(all);
  if (!re) return;
  anyExpression_ = std::move(*re);
  haveAny_ = true;
}

void CounterFilter::addFilter(std::string_view filter) {
  std::string_view f = text::TrimSpace(filter);
  if (f == "*") {
    AllowAll = true;
    return;
  }
  if (f.find('*') == std::string_view::npos) {
    std::string name = text::ToLowerASCII(f);
    Counters.Put(name, DecisionCache::Hash(name), true, true);
    // An exact filter takes effect through its cache entry alone, so the name is kept here to be
    // put back when the cache is cleared.
    exact_.push_back(std::move(name));
    return;
  }
  const std::string pattern = wildCardToRegexp(f);
  auto re = helpers::Regexp::Compile(pattern);
  if (!re) {
    log::Error("error whilst compiling statistics regex for filter %s %v", f, re.error());
    return;
  }
  FilterExpressions.push_back(std::move(*re));
  // "(?i)^" body "$"; the body is quoted text and ".*" only.
  bodies_.push_back(pattern.substr(5, pattern.size() - 6));
}

void CounterFilter::AddFilters(bool domainStats, const std::vector<std::string>& filters) {
  std::unique_lock lock(mu_);
  ++generation_;
  for (const auto& f : filters) {
    recorded_.push_back(f);
    addFilter(f);
  }
  HasDomainFilters = domainStats;
  if (!domainStats) {
    combine();
    return;
  }
  // The filters recorded so far, earlier calls included; the ones derived
  // now are not derived from again in this call.
  const size_t n = recorded_.size();
  for (size_t i = 0; i < n; ++i) {
    // Derived from the trimmed text, as installed, so that blanks around a
    // filter do not cost it its per-domain counterpart.
    std::string_view f = text::TrimSpace(recorded_[i]);
    if (!HasPrefixFold(f, "ACCG.")) continue;
    size_t at = f.find(".total.");
    if (at == std::string_view::npos) continue;
    // A copy, because f points into recorded_ and the push_back below may move its strings.
    // "ACCG.*.total.n" becomes "ACCG.*.dom_*.n"; 7 is the length of ".total.".
    std::string d(f.substr(0, at));
    d += ".dom_*.";
    d += f.substr(at + 7);
    recorded_.push_back(d);
    derived_.push_back(d);
    addFilter(d);
  }
  combine();
}

bool CounterFilter::FiltersChanged(bool domainStats, const std::vector<std::string>& filters) {
  std::shared_lock lock(mu_);
  // Derived filters were not handed in by the caller and are taken off: two filters with one
  // derived give 3 - 1 = 2.
  if (filters.size() != recorded_.size() - derived_.size()) return true;
  if (domainStats != HasDomainFilters) return true;
  for (const auto& f : filters) {
    if (std::find(recorded_.begin(), recorded_.end(), f) == recorded_.end()) return true;
  }
  return false;
}

bool CounterFilter::decide(std::string_view lowerName, size_t* cursor, std::optional<uint32_t>& hash,
                           bool& cached) {
  // Hashed only when the entry at the cursor is not the one.
  auto h = [&] {
    if (!hash) hash = DecisionCache::Hash(lowerName);
    return *hash;
  };
  std::optional<bool> found;
  if (cursor != nullptr) found = Counters.Next(lowerName, cursor);
  if (!found) found = Counters.Find(lowerName, h(), cursor);
  // Under AllowAll a name counts as cached, which spares the callers filing it. The caller must
  // hold mu_, shared or alone.
  cached = found || AllowAll;
  if (found) return *found;
  if (AllowAll) return true;
  if (haveAny_) return anyExpression_.MatchString(lowerName);
  for (const auto& re : FilterExpressions) {
    if (re.MatchString(lowerName)) return true;
  }
  return false;
}

// Needs mu_ held alone. At a bound the whole cache is dropped, not single entries, and the exact
// names go back in first.
void CounterFilter::remember(std::string_view lowerName, uint32_t hash, bool decision) {
  if (Counters.Size() >= kMaxCached || Counters.Bytes() >= kMaxCachedBytes) {
    Counters.Clear();
    for (const auto& name : exact_) Counters.Put(name, DecisionCache::Hash(name), true, true);
  }
  Counters.Put(lowerName, hash, decision, false);
}

bool CounterFilter::collectCounter(std::string_view lowerName, size_t* cursor) {
  std::optional<uint32_t> hash;
  bool decision = false, cached = false;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    generation = generation_;
    decision = decide(lowerName, cursor, hash, cached);
    if (cached) return decision;
  }
  // A shared lock cannot be turned into an exclusive one, so it is released and taken anew; the
  // filters may change in between.
  std::unique_lock lock(mu_);
  // A decision made under filters that were replaced meanwhile is not kept.
  if (generation != generation_) return decision;
  remember(lowerName, hash ? *hash : DecisionCache::Hash(lowerName), decision);
  return decision;
}

bool CounterFilter::collectCounter(std::string_view lowerName, Batch& batch) {
  // Taken at the first name and held until enter, so the filters stay the same for the whole
  // batch. A thread with an open batch must not change filters itself, as it would wait for its
  // own lock.
  if (!batch.lock_.owns_lock()) {
    batch.lock_ = std::shared_lock(mu_);
    batch.generation_ = generation_;
  }
  std::optional<uint32_t> hash;
  bool cached = false;
  const bool decision = decide(lowerName, &batch.cursor_, hash, cached);
  batch.hits_ += cached;
  // Names past the cache's bounds are decided again next time.
  if (cached || lowerName.size() > kMaxCachedBytes || batch.names_.size() > kMaxCachedBytes) return decision;
  // Stored as offsets, since names_ may move while it grows.
  batch.made_.push_back({static_cast<uint32_t>(batch.names_.size()), static_cast<uint32_t>(lowerName.size()),
                         hash ? *hash : DecisionCache::Hash(lowerName), decision});
  batch.names_.append(lowerName);
  return decision;
}

void CounterFilter::enter(Batch& batch) {
  // Must come before the exclusive lock below, which would otherwise wait for this batch's own
  // shared one.
  if (batch.lock_.owns_lock()) batch.lock_.unlock();
  const size_t hits = std::exchange(batch.hits_, 0);
  if (batch.made_.empty()) return;
  std::unique_lock lock(mu_);
  // Decisions made under filters that were replaced meanwhile are not kept.
  if (batch.generation_ != generation_) return;
  // The names of programs no longer loaded go (see kMinCached).
  const size_t asked = hits + batch.made_.size();
  // A batch that asked 52 names clears the cache once it would exceed 104 + kMinCached entries.
  if (Counters.Size() + batch.made_.size() > 2 * asked + kMinCached) {
    Counters.Clear();
    for (const auto& name : exact_) Counters.Put(name, DecisionCache::Hash(name), true, true);
  }
  const std::string_view names = batch.names_;
  for (const auto& m : batch.made_) remember(names.substr(m.at, m.size), m.hash, m.decision);
  batch.made_.clear();
  batch.names_.clear();
}

size_t CounterFilter::CachedDecisions() {
  std::shared_lock lock(mu_);
  return Counters.Size();
}

CounterFilter& Filter() {
  static CounterFilter* f = new CounterFilter();  // lives for the process
  return *f;
}

}  // namespace detail

void Init() { detail::Filter().Init(); }

void AddFilters(bool domainStats, const std::vector<std::string>& filters) {
  detail::Filter().AddFilters(domainStats, filters);
}

bool FiltersChanged(bool domainStats, const std::vector<std::string>& filters) {
  return detail::Filter().FiltersChanged(domainStats, filters);
}

}  // namespace quorel::quorelstat
