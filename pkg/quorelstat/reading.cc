#include "quorelstat/reading.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>

#include "quorelstat/internal.h"

namespace quorel::quorelstat::detail {

namespace {

constexpr size_t npos = std::string_view::npos;

// A value that cannot be written as JSON (NaN, infinity) counts as 0.
double Finite(double v) { return std::isfinite(v) ? v : 0; }

uint64_t HashText(std::string_view s) { return std::hash<std::string_view>()(s); }

// The text after the last "."; the whole name without one.
std::string_view shortName(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == npos ? name : name.substr(dot + 1);
}

}  // namespace

nameKey nameKey::At(std::string_view s, size_t depth) {
  const size_t left = depth < s.size() ? s.size() - depth : 0;
  uint64_t key = 0;
  if (left >= 8) {
    std::memcpy(&key, s.data() + depth, 8);
    if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
    return nameKey{key, static_cast<uint32_t>(std::min<size_t>(left, 9))};
  }
  // A short tail byte by byte: a copy of a length not known here would be
  // a call of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + depth);
  for (size_t k = 0; k < left; ++k) key |= uint64_t{p[k]} << (56 - 8 * k);
  return nameKey{key, static_cast<uint32_t>(left)};
}

namespace {

struct item {
  uint64_t key;   // the eight bytes from the depth, big-endian, 0 past the end
  uint32_t rest;  // bytes from the depth on, at most 9: the shorter first
  uint32_t entry;
};

// Sorts items[from, to), which are in entry order, by key, rest and entry:
// a stable radix sort a byte at a time, least significant first, that
// passes over the bytes all items share.
void sortItems(std::vector<item>& items, std::vector<item>& tmp, size_t from, size_t to) {
  const size_t n = to - from;
  if (n < 2) return;
  auto first = items.begin() + static_cast<ptrdiff_t>(from);
  if (n < 64) {
    std::sort(first, first + static_cast<ptrdiff_t>(n), [](const item& a, const item& b) {
      if (a.key != b.key) return a.key < b.key;
      if (a.rest != b.rest) return a.rest < b.rest;
      return a.entry < b.entry;
    });
    return;
  }
  tmp.resize(std::max(tmp.size(), n));
  item* src = &items[from];
  item* dst = tmp.data();
  // Digit 0 is rest, digits 1 to 8 the bytes of key from the lowest; all
  // their counts are taken in one pass.
  auto digit = [](const item& it, int d) -> uint32_t {
    return d == 0 ? it.rest : static_cast<uint32_t>(it.key >> (8 * (d - 1))) & 0xFF;
  };
  std::vector<uint32_t> counts(9 * 256, 0);
  for (size_t i = 0; i < n; ++i) {
    counts[src[i].rest]++;
    uint64_t k = src[i].key;
    for (int d = 1; d <= 8; ++d, k >>= 8) counts[256 * static_cast<size_t>(d) + (k & 0xFF)]++;
  }
  for (int d = 0; d <= 8; ++d) {
    uint32_t* count = &counts[256 * static_cast<size_t>(d)];
    if (count[digit(src[0], d)] == n) continue;  // one value: nothing moves
    uint32_t at = 0;
    for (int b = 0; b < 256; ++b) {
      const uint32_t k = count[b];
      count[b] = at;
      at += k;
    }
    for (size_t i = 0; i < n; ++i) dst[count[digit(src[i], d)]++] = src[i];
    std::swap(src, dst);
  }
  if (src == &items[from]) return;
  if (from == 0 && n == items.size()) {
    tmp.resize(n);
    items.swap(tmp);  // the whole run: the sorted copy becomes the items
    return;
  }
  std::copy(src, src + n, &items[from]);
}

// Sorts entries by the names that name(entry) gives, as std::string orders
// them, and entries of equal names by number; same[i] is set when the name
// of entries[i] equals the one before it. Names are compared eight bytes at
// a time as one integer, and a run of names equal so far is sorted again by
// their next eight bytes, so the long prefixes that counter names share cost
// one pass each instead of one comparison each. first(entry) gives the key
// of a name's first eight bytes, which the caller may have kept.
template <class Name, class First>
void sortByName(std::vector<uint32_t>& entries, std::vector<uint8_t>& same, Name name, First first) {
  auto keyAt = [&](uint32_t entry, size_t depth) {
    const nameKey k = nameKey::At(name(entry), depth);
    return item{k.key, k.rest, entry};
  };
  std::vector<item> items(entries.size()), tmp;
  for (size_t i = 0; i < items.size(); ++i) {
    const nameKey k = first(entries[i]);
    items[i] = item{k.key, k.rest, entries[i]};
  }
  same.assign(entries.size(), 0);
  struct run {
    size_t from, to, depth;
  };
  std::vector<run> todo{{0, items.size(), 0}};
  while (!todo.empty()) {
    const run r = todo.back();
    todo.pop_back();
    if (r.depth > 0) {
      for (size_t i = r.from; i < r.to; ++i) items[i] = keyAt(items[i].entry, r.depth);
    }
    sortItems(items, tmp, r.from, r.to);
    for (size_t i = r.from; i < r.to;) {
      size_t j = i + 1;
      while (j < r.to && items[j].key == items[i].key && items[j].rest == items[i].rest) ++j;
      if (j - i > 1) {
        if (items[i].rest == 9) {
          todo.push_back({i, j, r.depth + 8});  // equal so far, longer than this
        } else {
          for (size_t k = i + 1; k < j; ++k) same[k] = 1;  // equal names
        }
      }
      i = j;
    }
  }
  for (size_t i = 0; i < items.size(); ++i) entries[i] = items[i].entry;
}

// The running total of one aggregation key.
struct occurrence {
  double sum = 0;
  int64_t occurrences = 0;
};

}  // namespace

std::string_view Arena::Keep(std::string_view s) {
  if (s.size() > left_) {
    const size_t n = std::max(kBlock, s.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    at_ = blocks_.back().get();
    left_ = n;
  }
  if (!s.empty()) std::memcpy(at_, s.data(), s.size());
  std::string_view kept(at_, s.size());
  at_ += s.size();
  left_ -= s.size();
  return kept;
}

reading::reading(std::string_view text, bool globalOnly) : text_(text), globalOnly_(globalOnly) {}

std::string_view reading::own(std::string_view v) {
  const std::less<const char*> before;
  if (v.empty()) return {};
  if (!before(v.data(), text_.data()) && !before(text_.data() + text_.size(), v.data() + v.size())) {
    return v;
  }
  return arena_.Keep(v);
}

uint32_t reading::programBox(std::string_view program) {
  return boxIndex_.Find(
      HashText(program),
      [&](uint32_t i) { return boxes_[i].kind == box::Kind::program && boxes_[i].program == program; },
      [&] {
        boxes_.push_back(box{box::Kind::program, own(program)});
        return static_cast<uint32_t>(boxes_.size() - 1);
      });
}

uint32_t reading::accountBox(int64_t group, int64_t domain) {
  const uint64_t h = (static_cast<uint64_t>(group) * 0x9E3779B97F4A7C15ULL) ^
                     ((static_cast<uint64_t>(domain) + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL);
  return boxIndex_.Find(
      h,
      [&](uint32_t i) {
        return boxes_[i].kind == box::Kind::account && boxes_[i].group == group && boxes_[i].domain == domain;
      },
      [&] {
        boxes_.push_back(box{box::Kind::account, {}, group, domain});
        return static_cast<uint32_t>(boxes_.size() - 1);
      });
}

void reading::store(uint32_t b, std::string_view name, uint8_t cat, const counterPayload& c) {
  const std::string_view kept = own(name);
  const char merge = c.flag.size() == 1 && (c.flag[0] == 'c' || c.flag[0] == 'g' || c.flag[0] == 'q')
                         ? c.flag[0]
                         : 0;
  stored_.push_back(stored{kept.data(), kept.size(), c.value, nameKey::At(kept, 0), b, cat, merge});
}

bool reading::collect(std::string_view name) {
  lower_.assign(name);
  // Eight bytes at a time: each byte of 'A' to 'Z' gets the bit 0x20.
  char* p = lower_.data();
  const size_t n = lower_.size();
  size_t i = 0;
  constexpr uint64_t ones = 0x0101010101010101ULL, high = ones * 0x80;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t low7 = w & ~high;
    // The high bit of each byte: its low seven bits are 'A' or above, and
    // they are not above 'Z', and the byte is ASCII.
    const uint64_t upper = (low7 + ones * (0x80 - 'A')) & ~(low7 + ones * (0x80 - 'Z' - 1)) & ~w & high;
    if (upper == 0) continue;
    w |= upper >> 2;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
  }
  return Filter().collectCounter(lower_, filter_);
}

void reading::sortQBE(std::string_view name, const counterPayload& c) {
  auto k = parseQCLGroupKey(name);
  if (!k) return;
  const uint32_t b = programBox(k->program);
  if (!collect(name)) return;
  store(b, k->rest, 0, c);
}

void reading::sortACCG(std::string_view name, const counterPayload& c) {
  auto k = parseAccountingKey(name);
  if (!k) return;
  const uint32_t groupBox = accountBox(k->group, 0);
  int64_t domain = 0;
  const bool isDomain = k->key.size() > 4 && k->key.starts_with("dom_");
  if (isDomain) domain = parseDecimal(k->key.substr(4)).value_or(0);
  const uint32_t b = domain == 0 ? groupBox : accountBox(k->group, domain);
  if (!collect(name)) return;
  if (k->key == "total" || (isDomain && domain != 0)) {
    store(b, k->counter, 0, c);
    return;
  }
  name_.assign(k->key);
  name_ += '.';
  name_.append(k->counter);
  store(b, name_, 0, c);
}

void reading::sortOther(std::string_view name, const counterPayload& c) {
  // Program names need the letters "qg", which most names lack.
  if (name.find("qg") != npos && reduceProgramNames(name, reduced_)) {
    if (!collect(reduced_)) return;
    lastProgramName(name, program_);
    store(programBox(program_), reduced_, 1, c);
    return;
  }
  if (!collect(name)) return;
  store(0, name, 0, c);
}

void reading::sortCounter(std::string_view rawName, const counterPayload& c) {
  if (rawName.empty()) return;
  // Both name patterns below need a "(", which most names lack.
  const bool paren = rawName.find('(') != npos;
  if (paren && dynamicBackendCounter(rawName)) return;  // per-backend counters
  const std::string_view name = paren ? cleanCounterName(rawName, cleaned_) : rawName;
  if (globalOnly_) {
    counterPayload plain = c;
    plain.flag = {};  // stored as it is: the last one wins
    store(0, name, 0, plain);
    return;
  }
  const std::string_view sn = shortName(name);
  const nameKey first = nameKey::At(sn, 0);
  const nameKey last = nameKey::At(sn, sn.size() > 8 ? sn.size() - 8 : 0);
  const uint64_t h = (first.key ^ (last.key * 0x9E3779B97F4A7C15ULL) ^ sn.size()) * 0xFF51AFD7ED558CCDULL;
  recentName& recent = recent_[h >> 54];
  static_assert(kRecent == 1024);
  // The two keys cover a name of up to 16 bytes whole.
  const bool seen = recent.name.data() != nullptr && recent.name.size() == sn.size() && recent.first == first.key &&
                    recent.last == last.key && (sn.size() <= 16 || recent.name == sn);
  if (!seen) {
    const std::string_view kept = own(sn);
    recent = recentName{kept, first.key, last.key};
    described_.push_back(described{kept, own(c.description), own(c.flag), own(c.format), first});
  }
  if (c.flag == "b") return;  // bitmaps
  const std::string_view section = name.substr(0, name.find('.'));
  if (section == "QBE") {
    sortQBE(name, c);
  } else if (section == "ACCG") {
    sortACCG(name, c);
  } else {
    sortOther(name, c);
  }
}

Reading reading::finish() {
  // Every name is decided: the filter is free for others from here on.
  Filter().enter(filter_);
  Reading out;
  std::vector<uint32_t> order;
  std::vector<uint8_t> same;

  // The first counter of a short name gives its description.
  order.resize(described_.size());
  std::iota(order.begin(), order.end(), 0);
  sortByName(
      order, same, [&](uint32_t i) { return described_[i].shortName; },
      [&](uint32_t i) { return described_[i].key0; });
  // The texts are copied in key order, from all over the output: the ones
  // a few entries ahead are fetched meanwhile.
  constexpr size_t kAhead = 8;
  {
    size_t entries = 0, bytes = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (same[i]) continue;
      const described& d = described_[order[i]];
      ++entries;
      bytes += d.shortName.size() + d.text.size() + d.flag.size() + d.format.size();
    }
    out.Descr.Reserve(entries, bytes);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) {
      const described& next = described_[order[i + kAhead]];
      __builtin_prefetch(next.shortName.data());
      __builtin_prefetch(next.text.data());
    }
    if (same[i]) continue;
    const described& d = described_[order[i]];
    out.Descr.Append(Description{d.shortName, d.text, d.flag, d.format});
  }

  // The places of the result in its order: the global counters, the
  // programs by name, the domains by group and domain.
  std::vector<uint32_t> programs, accounts;
  for (uint32_t i = 1; i < boxes_.size(); ++i) {
    (boxes_[i].kind == box::Kind::program ? programs : accounts).push_back(i);
  }
  auto programOf = [&](uint32_t i) { return boxes_[i].program; };
  sortByName(programs, same, programOf, [&](uint32_t i) { return nameKey::At(programOf(i), 0); });
  std::sort(accounts.begin(), accounts.end(), [&](uint32_t a, uint32_t b) {
    return std::pair(boxes_[a].group, boxes_[a].domain) < std::pair(boxes_[b].group, boxes_[b].domain);
  });
  {
    size_t bytes = 0;
    for (uint32_t i : programs) bytes += boxes_[i].program.size();
    for (size_t i = 0; i < stored_.size(); ++i) bytes += stored_[i].size;
    out.Data.Reserve(stored_.size(), bytes);
  }

  // The stored values by box, each box's in name order; equal names merge
  // in the order read.
  std::vector<uint32_t> start(boxes_.size() + 1, 0);
  for (size_t i = 0; i < stored_.size(); ++i) start[stored_[i].box + 1]++;
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<uint32_t> byBox(stored_.size());
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (uint32_t i = 0; i < stored_.size(); ++i) byBox[fill[stored_[i].box]++] = i;
  }
  auto nameOf = [&](uint32_t i) { return std::string_view(stored_[i].name, stored_[i].size); };
  auto fill = [&](uint32_t b) {
    if (start[b] == start[b + 1]) return;
    order.assign(byBox.begin() + start[b], byBox.begin() + start[b + 1]);
    sortByName(order, same, nameOf, [&](uint32_t i) { return stored_[i].key0; });
    for (size_t i = 0; i < order.size();) {
      if (i + kAhead < order.size()) __builtin_prefetch(stored_[order[i + kAhead]].name);
      occurrence occ[2];
      double value = 0;
      size_t j = i;
      do {
        const stored& s = stored_[order[j]];
        occurrence& o = occ[s.cat];
        o.sum += s.value;
        o.occurrences++;
        switch (s.merge) {
          case 'c': value = Finite(o.sum); break;
          case 'g': value = Finite(o.sum / static_cast<double>(o.occurrences)); break;
          case 'q': value = o.sum != 0 ? 1 : 0; break;
          default: value = s.value; break;
        }
        ++j;
      } while (j < order.size() && same[j]);
      out.Data.AppendCounter(nameOf(order[i]), value);
      i = j;
    }
  };
  fill(0);
  for (uint32_t i : programs) {
    out.Data.BeginProgram(boxes_[i].program);
    fill(i);
  }
  for (uint32_t i : accounts) {
    out.Data.BeginAccounting(boxes_[i].group, boxes_[i].domain);
    fill(i);
  }
  return out;
}

}  // namespace quorel::quorelstat::detail

namespace quorel::quorelstat {

std::optional<double> Counters::Find(std::string_view name) const {
  const entry* e = std::lower_bound(at_, at_ + size_, name, [&](const entry& x, std::string_view n) {
    return std::string_view(text_ + x.at, x.size) < n;
  });
  if (e == at_ + size_ || std::string_view(text_ + e->at, e->size) != name) return std::nullopt;
  return e->value;
}

bool Counters::operator==(const Counters& o) const {
  if (size_ != o.size_) return false;
  for (size_t i = 0; i < size_; ++i) {
    if ((*this)[i] != o[i]) return false;
  }
  return true;
}

ProgramCounters StatData::Program(size_t i) const {
  const program& p = programs_[i];
  return ProgramCounters{std::string_view(text_.data() + p.at, p.size), view(p.from, p.to)};
}

std::optional<Counters> StatData::FindProgram(std::string_view name) const {
  auto nameOf = [&](const program& p) { return std::string_view(text_.data() + p.at, p.size); };
  auto it = std::lower_bound(programs_.begin(), programs_.end(), name,
                             [&](const program& p, std::string_view n) { return nameOf(p) < n; });
  if (it == programs_.end() || nameOf(*it) != name) return std::nullopt;
  return view(it->from, it->to);
}

DomainCounters StatData::Accounting(size_t i) const {
  const domain& d = domains_[i];
  return DomainCounters{d.group, d.domain, view(d.from, d.to)};
}

std::optional<Counters> StatData::FindAccounting(int64_t group, int64_t domainID) const {
  auto it = std::lower_bound(domains_.begin(), domains_.end(), std::pair(group, domainID),
                             [](const domain& d, std::pair<int64_t, int64_t> k) {
                               return std::pair(d.group, d.domain) < k;
                             });
  if (it == domains_.end() || it->group != group || it->domain != domainID) return std::nullopt;
  return view(it->from, it->to);
}

bool StatData::operator==(const StatData& o) const {
  if (Global() != o.Global() || ProgramCount() != o.ProgramCount() || AccountingCount() != o.AccountingCount()) {
    return false;
  }
  for (size_t i = 0; i < ProgramCount(); ++i) {
    const ProgramCounters a = Program(i), b = o.Program(i);
    if (a.Name != b.Name || a.Counters != b.Counters) return false;
  }
  for (size_t i = 0; i < AccountingCount(); ++i) {
    const DomainCounters a = Accounting(i), b = o.Accounting(i);
    if (a.Group != b.Group || a.Domain != b.Domain || a.Counters != b.Counters) return false;
  }
  return true;
}

void StatData::Reserve(size_t counters, size_t bytes) {
  counters_.reserve(counters);
  text_.reserve(bytes);
}

uint32_t StatData::keep(std::string_view s) {
  const auto at = static_cast<uint32_t>(text_.size());
  text_.insert(text_.end(), s.begin(), s.end());
  return at;
}

void StatData::AppendCounter(std::string_view name, double value) {
  counters_.push_back(Counters::entry{keep(name), static_cast<uint32_t>(name.size()), value});
  const auto end = static_cast<uint32_t>(counters_.size());
  switch (place_) {
    case place::global: globalEnd_ = end; break;
    case place::program: programs_.back().to = end; break;
    case place::domain: domains_.back().to = end; break;
  }
}

void StatData::BeginProgram(std::string_view name) {
  const auto end = static_cast<uint32_t>(counters_.size());
  programs_.push_back(program{keep(name), static_cast<uint32_t>(name.size()), end, end});
  place_ = place::program;
}

void StatData::BeginAccounting(int64_t group, int64_t domainID) {
  const auto end = static_cast<uint32_t>(counters_.size());
  domains_.push_back(domain{group, domainID, end, end});
  place_ = place::domain;
}

Descriptions::Descriptions(std::initializer_list<Description> entries) {
  std::vector<Description> sorted(entries);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Description& a, const Description& b) { return a.Name < b.Name; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].Name == sorted[i - 1].Name) continue;
    Append(sorted[i]);
  }
}

void Descriptions::Reserve(size_t entries, size_t bytes) {
  entries_.reserve(entries);
  text_.reserve(bytes);
}

void Descriptions::Append(const Description& d) {
  entry e;
  const std::string_view texts[4] = {d.Name, d.Text, d.Flag, d.Format};
  for (int k = 0; k < 4; ++k) {
    e.at[k] = static_cast<uint32_t>(text_.size());
    e.size[k] = static_cast<uint32_t>(texts[k].size());
    text_.insert(text_.end(), texts[k].begin(), texts[k].end());
  }
  entries_.push_back(e);
}

Description Descriptions::operator[](size_t i) const {
  const entry& e = entries_[i];
  return Description{view(e.at[0], e.size[0]), view(e.at[1], e.size[1]), view(e.at[2], e.size[2]),
                     view(e.at[3], e.size[3])};
}

std::optional<Description> Descriptions::Find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [&](const entry& e, std::string_view n) { return view(e.at[0], e.size[0]) < n; });
  if (it == entries_.end() || view(it->at[0], it->size[0]) != name) return std::nullopt;
  return (*this)[static_cast<size_t>(it - entries_.begin())];
}

bool Descriptions::operator==(const Descriptions& o) const {
  if (size() != o.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != o[i]) return false;
  }
  return true;
}

}  // namespace quorel::quorelstat
