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
//   r->Data.Global().Find("MAIN.cache_hit");
//   r->Data.FindAccounting(12, 0)->Find("client_req_count");   // group 12 total
//
// The filter is shared by every thread (one read/write lock). A reading
// holds the read lock while it sorts its counters, so a change of the
// filters waits for the readings under way. Besides the filter, readings
// share only the size of the last output, which sizes the next one's
// buffer. Nothing throws.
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

// One counter of a reading.
struct Counter {
  std::string_view Name;
  double Value = 0;
  bool operator==(const Counter&) const = default;
};

// The counters of one place of a reading (the global ones, one program's,
// one domain's), in name order (as std::string orders them), one per name.
// A view of its StatData: valid while that lives unchanged, and after it
// is moved.
class Counters {
  // The name, in the StatData's text, and the value.
  struct entry {
    uint32_t at, size;
    double value;
  };

 public:
  Counters() = default;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Counter operator[](size_t i) const { return counter(at_[i]); }
  // The value of this name, or nullopt.
  std::optional<double> Find(std::string_view name) const;

  class iterator {
   public:
    using value_type = Counter;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Counter operator*() const { return Counter{{text_ + e_->at, e_->size}, e_->value}; }
    iterator& operator++() { ++e_; return *this; }
    iterator operator++(int) { iterator t = *this; ++e_; return t; }
    bool operator==(const iterator& o) const { return e_ == o.e_; }

   private:
    friend class Counters;
    iterator(const entry* e, const char* text) : e_(e), text_(text) {}
    const entry* e_ = nullptr;
    const char* text_ = nullptr;
  };
  iterator begin() const { return {at_, text_}; }
  iterator end() const { return {at_ + size_, text_}; }

  // The same names with the same values.
  bool operator==(const Counters& o) const;

 private:
  friend class StatData;
  Counters(const entry* at, size_t size, const char* text) : at_(at), size_(size), text_(text) {}
  Counter counter(const entry& e) const { return Counter{{text_ + e.at, e.size}, e.value}; }
  const entry* at_ = nullptr;
  size_t size_ = 0;
  const char* text_ = nullptr;
};

// The counters of one loaded program.
struct ProgramCounters {
  std::string_view Name;
  quorelstat::Counters Counters;
};

// The counters of one domain of one accounting group; domain 0 holds the
// group's totals and its other accounting keys.
struct DomainCounters {
  int64_t Group = 0, Domain = 0;
  quorelstat::Counters Counters;
};

// One statistics reading: every counter kept, each place's in one sorted
// list of offset records into one text buffer, so a reading costs a few
// allocations however many counters it holds. The views it hands out live
// until it is changed or destroyed; moving it keeps them valid.
class StatData {
 public:
  // Counter name -> value.
  quorelstat::Counters Global() const { return view(0, globalEnd_); }

  // The loaded programs in name order.
  size_t ProgramCount() const { return programs_.size(); }
  ProgramCounters Program(size_t i) const;
  // The counters of this program, or nullopt.
  std::optional<quorelstat::Counters> FindProgram(std::string_view name) const;

  // The accounting domains in (group, domain) order.
  size_t AccountingCount() const { return domains_.size(); }
  DomainCounters Accounting(size_t i) const;
  // The counters of this domain of this group, or nullopt.
  std::optional<quorelstat::Counters> FindAccounting(int64_t group, int64_t domain) const;

  bool operator==(const StatData& o) const;

  // Building, in order: the global counters, then each program's (in name
  // order), then each domain's (in group and domain order), each place's
  // counters in name order and one per name.
  void Reserve(size_t counters, size_t bytes);
  void AppendCounter(std::string_view name, double value);
  // Begins the counters of the next program or domain; the ones appended
  // before belong to the place begun before (the global ones, at first).
  void BeginProgram(std::string_view name);
  void BeginAccounting(int64_t group, int64_t domain);

 private:
  struct program {
    uint32_t at, size;  // the name, in text_
    uint32_t from, to;  // of counters_
  };
  struct domain {
    int64_t group, domain;
    uint32_t from, to;
  };
  uint32_t keep(std::string_view s);
  quorelstat::Counters view(uint32_t from, uint32_t to) const {
    return quorelstat::Counters(counters_.data() + from, to - from, text_.data());
  }
  std::vector<Counters::entry> counters_;
  std::vector<program> programs_;
  std::vector<domain> domains_;
  std::vector<char> text_;
  uint32_t globalEnd_ = 0;
  enum class place : uint8_t { global, program, domain } place_ = place::global;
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
  // The tool's environment; empty: the agent's own without the agent's
  // variables (proc::HelperEnviron).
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
