// One reading of the statistics tool's output: the counters are filed as
// they are read (a record each, with views of their names) and sorted into
// the result at the end, by their keys.
//
//   reading r(output, false);
//   for each counter object: r.sortCounter(name, payload);
//   Reading result = r.finish();
//
// Internal to the statistics reader. The output text must outlive the
// reading; the reading costs memory proportional to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorelstat/cells.h"
#include "quorelstat/internal.h"
#include "quorelstat/quorelstat.h"

namespace quorel::quorelstat::detail {

// One counter object of the tool's output. The texts are views of the
// output or of a buffer of the reader's; sortCounter keeps what it needs.
struct counterPayload {
  std::string_view description;
  std::string_view flag;
  std::string_view format;
  double value = 0;
};

// Bytes kept for the life of a reading, at addresses that do not move.
class Arena {
 public:
  std::string_view Keep(std::string_view s);

 private:
  static constexpr size_t kBlock = size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t left_ = 0;
};

// A sequence of records in blocks of fixed size: it grows without moving
// what it holds, and no block is large.
template <class T>
class Blocks {
 public:
  void push_back(const T& v) {
    if (size_ % kPer == 0) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kPer));
    blocks_.back()[size_ % kPer] = v;
    ++size_;
  }
  T& operator[](size_t i) { return blocks_[i / kPer][i % kPer]; }
  const T& operator[](size_t i) const { return blocks_[i / kPer][i % kPer]; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kPer = 512;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// An open-addressing index of the entries of a vector kept by its owner:
// each cell holds an entry's number and hash, probed linearly.
class Index {
 public:
  // The number of the entry with hash h for which same(number) holds; when
  // there is none, add() appends one and gives its number.
  template <class Same, class Add>
  uint32_t Find(uint64_t h, Same same, Add add) {
    if ((count_ + 1) * 2 > cells_.size()) Grow();
    const auto h32 = static_cast<uint32_t>(h ^ (h >> 32));
    const size_t mask = cells_.size() - 1;
    for (size_t i = h32 & mask;; i = (i + 1) & mask) {
      Cell& c = cells_[i];
      if (c.entry == 0) {
        const uint32_t n = add();
        c = Cell{h32, n + 1};
        ++count_;
        return n;
      }
      if (c.hash == h32 && same(c.entry - 1)) return c.entry - 1;
    }
  }

 private:
  using Cell = HashCell;
  void Grow() { GrowCells(cells_); }
  std::vector<Cell> cells_;
  size_t count_ = 0;
};

// The eight bytes of a name from depth on as one big-endian integer (0
// past its end), and how many bytes it has from there, at most 9: names
// sort as their keys at depth 0, 8, 16, ... do.
struct nameKey {
  uint64_t key = 0;
  uint32_t rest = 0;
  static nameKey At(std::string_view s, size_t depth);
};

class reading {
 public:
  reading(std::string_view text, bool globalOnly);

  // Files one counter of the output: skipped, described, dropped by the
  // filter or kept for its box and stored name.
  void sortCounter(std::string_view rawName, const counterPayload& c);
  // The result, in key order; the reading is spent.
  Reading finish();

 private:
  // Where values go: the global counters, one program's, or one domain's
  // of one group.
  struct box {
    enum class Kind : uint8_t { global, program, account } kind;
    std::string_view program;
    int64_t group = 0;
    int64_t domain = 0;
  };
  // One value let through, in the order read. Values of one box and name
  // are merged in that order. Box, name and cat stand for the aggregation
  // key without making its text: "global.%s" (name), "qbe.%s.%s" (program,
  // rest), "acc.%d.%d.%s" (group, domain, stored name) are cat 0 and
  // "qg.%s.%s" (program, reduced name) is cat 1, since a program's counter
  // of a "QBE" name and one of a reduced name may share a name.
  struct stored {
    const char* name;
    size_t size;
    double value;
    nameKey key0;
    uint32_t box;
    uint8_t cat;
    char merge;  // 'c', 'g', 'q'; 0: the value as it is
  };
  // The description of one counter, in the order read.
  struct described {
    std::string_view shortName, text, flag, format;
    nameKey key0;
  };

  uint32_t programBox(std::string_view program);
  uint32_t accountBox(int64_t group, int64_t domain);
  void store(uint32_t box, std::string_view name, uint8_t cat, const counterPayload& c);
  bool collect(std::string_view name);
  // v, or a copy of it that lives as long as the reading when v is not a
  // view of the output.
  std::string_view own(std::string_view v);

  void sortQBE(std::string_view name, const counterPayload& c);
  void sortACCG(std::string_view name, const counterPayload& c);
  void sortOther(std::string_view name, const counterPayload& c);

  std::string_view text_;
  bool globalOnly_;
  Arena arena_;
  std::vector<box> boxes_{box{box::Kind::global}};
  Index boxIndex_;
  Blocks<stored> stored_;
  Blocks<described> described_;
  // The short names described last, by a hash of their sort keys: a name
  // seen again needs no record, the first one wins anyway. Each keeps its
  // first and last eight bytes, so a different name is told apart without
  // reading it from wherever it lies in the output.
  struct recentName {
    std::string_view name;
    uint64_t first = 0, last = 0;
  };
  static constexpr size_t kRecent = 1024;
  std::unique_ptr<recentName[]> recent_ = std::make_unique<recentName[]>(kRecent);
  // Reused for the names made from one counter's name.
  std::string cleaned_, reduced_, program_, name_, lower_;
  CounterFilter::Batch filter_;  // the filter's lock and its new decisions
};

}  // namespace quorel::quorelstat::detail
