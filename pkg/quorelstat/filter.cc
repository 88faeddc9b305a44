#include <algorithm>
#include <mutex>
#include <shared_mutex>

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

void CounterFilter::Init() {
  std::unique_lock lock(mu_);
  Counters.clear();
  HasDomainFilters = false;
  FilterExpressions.clear();
  AllowAll = false;
  recorded_.clear();
  derived_.clear();
  exact_.clear();
  ++generation_;
}

void CounterFilter::addFilter(std::string_view filter) {
  std::string_view f = text::TrimSpace(filter);
  if (f == "*") {
    AllowAll = true;
    return;
  }
  if (f.find('*') == std::string_view::npos) {
    std::string name = text::ToLowerASCII(f);
    Counters[name] = true;
    exact_.push_back(std::move(name));
    return;
  }
  auto re = helpers::Regexp::Compile(wildCardToRegexp(f));
  if (!re) {
    log::Error("error whilst compiling statistics regex for filter %s %v", f, re.error());
    return;
  }
  FilterExpressions.push_back(std::move(*re));
}

void CounterFilter::AddFilters(bool domainStats, const std::vector<std::string>& filters) {
  std::unique_lock lock(mu_);
  ++generation_;
  for (const auto& f : filters) {
    recorded_.push_back(f);
    addFilter(f);
  }
  HasDomainFilters = domainStats;
  if (!domainStats) return;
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
    std::string d(f.substr(0, at));
    d += ".dom_*.";
    d += f.substr(at + 7);
    recorded_.push_back(d);
    derived_.push_back(d);
    addFilter(d);
  }
}

bool CounterFilter::FiltersChanged(bool domainStats, const std::vector<std::string>& filters) {
  std::shared_lock lock(mu_);
  if (filters.size() != recorded_.size() - derived_.size()) return true;
  if (domainStats != HasDomainFilters) return true;
  for (const auto& f : filters) {
    if (std::find(recorded_.begin(), recorded_.end(), f) == recorded_.end()) return true;
  }
  return false;
}

bool CounterFilter::collectCounter(std::string_view lowerName) {
  bool decision = false;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    generation = generation_;
    auto it = Counters.find(lowerName);
    if (it != Counters.end() && !it->second) return false;
    if (AllowAll || it != Counters.end()) return true;
    for (const auto& re : FilterExpressions) {
      if (re.MatchString(lowerName)) {
        decision = true;
        break;
      }
    }
  }
  std::unique_lock lock(mu_);
  // A decision made under filters that were replaced meanwhile is not kept.
  if (generation != generation_) return decision;
  if (Counters.size() >= kMaxCached) {
    Counters.clear();
    for (const auto& name : exact_) Counters[name] = true;
  }
  Counters.emplace(lowerName, decision);
  return decision;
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
