#include "storage/search_lsm/base_prefix_inputs.h"

#include <algorithm>

namespace velk {

void order_base_prefix_inputs(std::span<std::size_t> positions, std::span<const PlannedNodesSst> inputs) {
  // std::array compares as unsigned bytes, which is the key's two big-endian
  // halves, first half first. Ties go to the smaller position, so the order
  // is total and any sort gives the same result.
  std::sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
    if (inputs[a].min_key != inputs[b].min_key) return inputs[a].min_key < inputs[b].min_key;
    return a < b;
  });
}

}  // namespace velk
