#pragma once

// Node ids compared as two 64-bit words, as their 16 bytes compare
// (unsigned, in text order) but inline: the loops that sort, search and
// hash ids by the hundred thousand otherwise call memcmp for every compare.

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/node_id.h"

namespace velk::id_words {

// Word 0 holds bytes 0..7, word 1 bytes 8..15, each read big-endian.
inline uint64_t word(const NodeId& id, int which) {
  uint64_t w;
  std::memcpy(&w, id.bytes().data() + 8 * which, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

inline bool equal(const NodeId& a, const NodeId& b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a.bytes().data(), 16);
  std::memcpy(y, b.bytes().data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

inline bool less(const NodeId& a, const NodeId& b) {
  const uint64_t a0 = word(a, 0), b0 = word(b, 0);
  return a0 != b0 ? a0 < b0 : word(a, 1) < word(b, 1);
}

struct Less {
  bool operator()(const NodeId& a, const NodeId& b) const { return less(a, b); }
};
struct Equal {
  bool operator()(const NodeId& a, const NodeId& b) const { return equal(a, b); }
};

}  // namespace velk::id_words
