#pragma once

// Node ids compared as their 16 bytes compare (unsigned, in text order) but
// inline: the loops that sort, search and hash ids by the hundred thousand
// otherwise call memcmp for every compare.

#include <cstdint>
#include <cstring>

#include "core/byte_codec.h"
#include "core/node_id.h"

namespace velk::id_words {

inline bool equal(const NodeId& a, const NodeId& b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a.bytes().data(), 16);
  std::memcpy(y, b.bytes().data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

inline bool less(const NodeId& a, const NodeId& b) { return byte_codec::less16(a.bytes().data(), b.bytes().data()); }

struct Less {
  bool operator()(const NodeId& a, const NodeId& b) const { return less(a, b); }
};
struct Equal {
  bool operator()(const NodeId& a, const NodeId& b) const { return equal(a, b); }
};

}  // namespace velk::id_words
