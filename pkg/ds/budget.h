// The memory that decoding may take.
//
// A body of a few tens of kilobytes on the bus can inflate to tens of
// megabytes of "[{},{},...]", and every "{}" becomes a whole record: left
// alone, one message would cost gigabytes, and every subject decodes on its
// own thread. So each decode reserves what the value it builds takes, as its
// lists, maps and texts grow, and is refused once that passes either
//   - its own limit: kDecodeFloor plus kDecodeFactor times the size of its
//     text (every record the controller sends is far below: a record takes a
//     few times the bytes of its JSON, and a small message never comes near
//     the floor whatever its shape), or
//   - what is left of the process-wide kDecodeBudget, shared by all the
//     decodes running at that moment.
// A text longer than kSharedTextLimit cannot have come from the bus (it
// takes no body that inflates to more): it is one of the agent's own files,
// such as the deployment manifest of thousands of groups, read at start.
// Such a decode is held to its own limit only, so that the agent's own
// state is never refused for its size.
// The reservation ends with the decode: the value read then belongs to its
// caller. A refused decode leaves no value behind, so nothing acts on it.
//
//   DecodeBudget budget(text.size());
//   JsonReader r(text);
//   r.SetBudget(&budget);
//   ... DecodeValue(...) reserves through r.Budget() ...
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace quorel::ds {

inline constexpr size_t kDecodeBudget = size_t{256} << 20;
inline constexpr size_t kDecodeFloor = size_t{16} << 20;
inline constexpr size_t kDecodeFactor = 8;
inline constexpr size_t kSharedTextLimit = size_t{64} << 20;

class DecodeBudget {
 public:
  // The limit of a decode of a text of this many bytes.
  static size_t LimitFor(size_t textSize);
  // Bytes reserved by all decodes running now.
  static size_t InUse();

  explicit DecodeBudget(size_t textSize);
  ~DecodeBudget();
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Reserves n more bytes; false (and error() set, what names the value)
  // when that passes this decode's limit or what is left of the process's
  // budget. Nothing is reserved then.
  bool Reserve(size_t n, std::string_view what);
  // Gives back bytes reserved before (a buffer that was replaced).
  void Release(size_t n);

  size_t reserved() const { return reserved_; }
  size_t limit() const { return limit_; }
  Error error() const { return error_; }

 private:
  size_t limit_;
  size_t text_;
  bool shared_;  // draws on the process-wide budget
  size_t reserved_ = 0;
  Error error_;
};

}  // namespace quorel::ds
