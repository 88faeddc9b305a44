// The statistics reader: runs the cache server's statistics tool
// `quorelstat -j -n <instance>`, reads its JSON output as a token stream and
// sorts the counters that the package-wide filter lets through into global
// counters, counters of loaded group programs and accounting counters by
// group and domain. Counters whose names become equal after cleaning are
// merged by their flag ("c" summed, "g" averaged, "q" or-ed).
//
//   quorelstat::Init();
//   quorelstat::AddFilters(domainStats, {"MAIN.cache_hit", "ACCG.*.total.client_req_count"});
//   auto r = quorelstat::FetchStat(instance, {}, false);
//   if (!r) ...;                       // tool failed or output malformed
//   r->Data.Global["MAIN.cache_hit"];
//   r->Data.Accounting[12][0]["client_req_count"];   // group 12 total
//
// The filter is shared by every thread (one read/write lock); a reading uses
// no other shared state. Nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorel::quorelstat {

// One statistics reading.
struct StatData {
  // Counter name -> value.
  std::map<std::string, double> Global;
  // Loaded program name -> counter name -> value.
  std::map<std::string, std::map<std::string, double>> QCLGroups;
  // Group id -> domain id -> counter name -> value; domain 0 holds the
  // group's totals and its other accounting keys.
  std::map<int64_t, std::map<int64_t, std::map<std::string, double>>> Accounting;
};

// The description of one short counter name (the text after the last "."
// of the cleaned name), from the first counter of that short name.
struct Description {
  std::string_view Name, Text, Flag, Format;
  bool operator==(const Description&) const = default;
};

// The descriptions of a reading, in name order (as std::string orders
// them), one per name. All texts live in one buffer of the set's own, so a
// set costs a few allocations however many names it holds. The views it
// hands out live until the set is changed or destroyed; moving it keeps
// them valid.
class Descriptions {
 public:
  Descriptions() = default;
  // Any order; the first entry of a name wins.
  Descriptions(std::initializer_list<Description> entries);

  // Adds an entry whose name sorts after every name held.
  void Append(const Description& d);
  void Reserve(size_t entries, size_t bytes);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Description operator[](size_t i) const;
  // The entry of this name, or nullopt.
  std::optional<Description> Find(std::string_view name) const;

  class iterator {
   public:
    using value_type = Description;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Descriptions* d, size_t i) : d_(d), i_(i) {}
    Description operator*() const { return (*d_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { iterator t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Descriptions* d_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, entries_.size()}; }

  bool operator==(const Descriptions& o) const;

 private:
  // Offsets into text_: name, description, flag, format, each with its size.
  struct entry {
    uint32_t at[4];
    uint32_t size[4];
  };
  std::string_view view(uint32_t at, uint32_t size) const { return {text_.data() + at, size}; }
  std::vector<entry> entries_;
  std::vector<char> text_;
};

struct Reading {
  StatData Data;
  Descriptions Descr;
};

// How the tool is run. The defaults are the production ones.
struct Tool {
  // A path, or a name looked up in the PATH of env.
  std::string program = "quorelstat";
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // The tool's environment; empty: a copy of the agent's own.
  std::vector<std::string> env;
  // Most bytes of output accepted; more fails the reading.
  size_t max_output = size_t{256} << 20;
};

// Empties the filter: no exact names, no patterns, nothing passes, the
// domain switch off, no recorded or derived filters, no cached decisions.
void Init();
// Installs the filters in order ("*" lets everything through, a filter
// without "*" is an exact name compared in lower case, any other is a
// case-insensitive wildcard). With domainStats on, every recorded filter
// "ACCG.<ns>.total.<counter>" also installs "ACCG.<ns>.dom_*.<counter>".
void AddFilters(bool domainStats, const std::vector<std::string>& filters);
// true when installing these filters with this switch would change anything.
bool FiltersChanged(bool domainStats, const std::vector<std::string>& filters);

// One reading: runs the tool with "-j", "-n" and the instance (when not
// empty) and the extra arguments. With globalOnly every counter goes into
// Global under its cleaned name, without filter, merging or descriptions.
// Errors: "quorelstat failed(quorel instance: %s), error: %s(%w))" when the
// tool cannot start, exits non-zero or runs past its time limit; the JSON
// reader's error when the output is malformed.
Result<Reading> FetchStat(std::string_view instance, const std::vector<std::string>& args,
                          bool globalOnly);
Result<Reading> FetchStat(const Tool& tool, std::string_view instance,
                          const std::vector<std::string>& args, bool globalOnly);

// Sorts the tool's output (the JSON text) as FetchStat does.
Result<Reading> ParseStat(std::string_view output, bool globalOnly);

}  // namespace quorel::quorelstat
