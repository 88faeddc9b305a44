// Overwrites secret bytes before their memory is given back.
#pragma once

#include <cstddef>
#include <string>

namespace quorel::tokens {

// Zeroes n bytes at p in a way the compiler does not drop.
void WipeBytes(void* p, size_t n);

// Zeroes the whole buffer of s (its capacity) and empties it.
inline void Wipe(std::string& s) {
  s.resize(s.capacity());
  WipeBytes(s.data(), s.size());
  s.clear();
}

}  // namespace quorel::tokens
