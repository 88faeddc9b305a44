// The cells of the package's open-addressing tables: each holds an entry's
// hash and number, probed linearly; the table's size is a power of two.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorel::quorelstat::detail {

struct HashCell {
  uint32_t hash = 0;
  uint32_t entry = 0;  // number + 1; 0 is a free cell
};

// Doubles the table (64 cells at the least) and enters its used cells again.
inline void GrowCells(std::vector<HashCell>& cells) {
  std::vector<HashCell> old = std::move(cells);
  cells.assign(std::max<size_t>(64, old.size() * 2), HashCell{});
  const size_t mask = cells.size() - 1;
  for (const HashCell& c : old) {
    if (c.entry == 0) continue;
    size_t i = c.hash & mask;
    while (cells[i].entry != 0) i = (i + 1) & mask;
    cells[i] = c;
  }
}

}  // namespace quorel::quorelstat::detail
