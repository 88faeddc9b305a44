/*
 * Counts the bytes a decode reserves against its own limit and, for texts up to kSharedTextLimit,
 * against one process-wide atomic counter. The destructor gives back what is still reserved.
 */
#include "ds/budget.h"

#include <atomic>
#include <limits>

#include "core/format.h"

namespace quorel::ds {

namespace {

std::atomic<size_t> g_inUse{0};

}  // namespace

size_t DecodeBudget::LimitFor(size_t textSize) {
  if (textSize > kSharedTextLimit) {
    const size_t most = std::numeric_limits<size_t>::max();
    // Dividing first keeps the product from overflowing.
    return textSize > (most - kDecodeFloor) / kDecodeFactor ? most : kDecodeFloor + kDecodeFactor * textSize;
  }
  // The cap starts at (256 - 16) / 8 = 30 MiB of text; 1 MiB gets 16 + 8 = 24 MiB.
  if (textSize > (kDecodeBudget - kDecodeFloor) / kDecodeFactor) return kDecodeBudget;
  return kDecodeFloor + kDecodeFactor * textSize;
}

size_t DecodeBudget::InUse() { return g_inUse.load(std::memory_order_relaxed); }

DecodeBudget::DecodeBudget(size_t textSize)
    : limit_(LimitFor(textSize)), text_(textSize), shared_(textSize <= kSharedTextLimit) {}

DecodeBudget::~DecodeBudget() { Release(reserved_); }

bool DecodeBudget::Reserve(size_t n, std::string_view what) {
  // The first refusal sticks: later calls fail too.
  if (error_) return false;
  // Subtracting cannot wrap, as reserved_ never exceeds limit_.
  if (n > limit_ - reserved_) {
    error_ = Errorf("json: cannot decode %s: it takes more than %d bytes of memory, the limit for a text of %d bytes",
                    what, limit_, text_);
    return false;
  }
  if (!shared_) {
    reserved_ += n;
    return true;
  }
  size_t used = g_inUse.load(std::memory_order_relaxed);
  // A failed exchange reloads used, so the check runs again on the current total.
  do {
    if (n > kDecodeBudget - used) {
      error_ = Errorf("json: cannot decode %s: decoding would take more than the %d bytes of memory it may "
                      "use in all (%d in use)",
                      what, kDecodeBudget, used);
      return false;
    }
  } while (!g_inUse.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  reserved_ += n;
  return true;
}

void DecodeBudget::Release(size_t n) {
  if (n > reserved_) n = reserved_;
  if (n == 0) return;
  reserved_ -= n;
  if (shared_) g_inUse.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace quorel::ds
