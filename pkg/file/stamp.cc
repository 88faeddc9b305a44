// File stamps and the digest cache.
#include "file/stamp.h"

#include <sys/stat.h>

#include <cerrno>

#include "file/file.h"

namespace quorel::file {

namespace {

// Spares reading files again whose stamp has not moved. DigestCache::SHA takes a stamp, returns
// the kept digest on a match, and otherwise hashes between two stamps to notice a change during
// the read. The lock is held only around the map, not while hashing, so a slow file doesn't block
// other lookups, and two threads may hash the same path at once.
int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<Stamp> StampOf(std::string_view path) {
  const std::string p(path);
  struct stat st;
  int rc;
  do {
    rc = ::stat(p.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
               Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

Result<std::string> DigestCache::SHA(std::string_view path, std::chrono::system_clock::time_point now) {
  const std::optional<Stamp> before = StampOf(path);
  if (before) {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = entries_.find(path); it != entries_.end() && it->second.stamp == *before) {
      // A hit counts as a visit, so the next Prune keeps the entry.
      it->second.seen = generation_;
      return it->second.sha;
    }
  }
  auto sha = SHAFile(path);
  // Without a digest or a first stamp this stays empty, which makes keep false below.
  const std::optional<Stamp> after = sha && before ? StampOf(path) : std::nullopt;
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // With kSettle at 2 s and now at 10 s, a change at 8 s is still kept, one at 8.5 s is not.
  const int64_t settleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSettle).count();
  // Kept only when nothing changed during the read and the last change is
  // old enough that a later one cannot share its time stamps.
  const bool keep = after && *after == *before && after->ctimeNs <= nowNs - settleNs;
  std::lock_guard<std::mutex> l(mu_);
  if (!keep) {
    if (auto it = entries_.find(path); it != entries_.end()) entries_.erase(it);
    return sha;
  }
  // Searched anew because the lock was released during the hashing and other threads may have
  // altered the map.
  auto it = entries_.find(path);
  if (it == entries_.end()) it = entries_.emplace(std::string(path), Entry{}).first;
  it->second = Entry{*after, *sha, generation_};
  return sha;
}

void DigestCache::Forget(std::string_view path) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = entries_.find(path); it != entries_.end()) entries_.erase(it);
}

void DigestCache::Prune() {
  std::lock_guard<std::mutex> l(mu_);
  // An entry seen in generation 0 survives the first Prune, which then moves to 1; not looked up
  // again, it goes at the second. Raising the generation before erasing would drop every entry.
  std::erase_if(entries_, [this](const auto& e) { return e.second.seen != generation_; });
  ++generation_;
}

size_t DigestCache::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

}  // namespace quorel::file
