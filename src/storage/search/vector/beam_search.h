#pragma once

// Greedy best-first search of a single-layer proximity graph from its entry
// row, keeping the ef' nearest rows seen. Works on row numbers and distances
// only; deterministic for one graph, query and parameters.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <queue>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "storage/search/vector/float_order.h"

namespace velk::ann {

struct RowDistance {
  float distance = 0.0f;
  uint32_t row = 0;
  bool operator==(const RowDistance&) const = default;
};

// Distance under the IEEE 754 total order, then the row: the heaps' order.
inline bool key_less(const RowDistance& a, const RowDistance& b) {
  const int32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
  return ka != kb ? ka < kb : a.row < b.row;
}

class VisitedSet {
 public:
  explicit VisitedSet(size_t capacity) { seen_.reserve(capacity); }
  // True when the row was not seen before.
  bool insert(uint32_t row) { return seen_.insert(row).second; }

 private:
  std::unordered_set<uint32_t> seen_;
};

// The nearest rows found, nearest first, at most min(rows, k). `distance`
// maps a row number to its f32 distance from the query.
template <class Distance>
std::vector<RowDistance> search(std::span<const std::vector<uint32_t>> adjacency, uint64_t rows, uint32_t entry,
                                uint64_t k, uint64_t ef, Distance&& distance) {
  if (rows == 0 || k == 0 || entry >= rows) return {};
  const uint64_t width = std::min(rows, std::max(ef, std::min(rows, k)));
  VisitedSet visited(static_cast<size_t>(std::min<uint64_t>(rows, std::min<uint64_t>(std::max(k, ef), 4096))));
  auto greater = [](const RowDistance& a, const RowDistance& b) { return key_less(b, a); };
  std::vector<RowDistance> cand_store, result_store;
  cand_store.reserve(width + 1);
  result_store.reserve(width + 1);
  std::priority_queue<RowDistance, std::vector<RowDistance>, decltype(greater)> candidates(greater, std::move(cand_store));
  std::priority_queue<RowDistance, std::vector<RowDistance>, decltype(&key_less)> result(&key_less,
                                                                                        std::move(result_store));
  visited.insert(entry);
  const RowDistance first{distance(entry), entry};
  candidates.push(first);
  result.push(first);
  while (!candidates.empty()) {
    const RowDistance c = candidates.top();
    candidates.pop();
    const float worst = result.empty() ? std::numeric_limits<float>::infinity() : result.top().distance;
    if (result.size() == width && c.distance > worst) break;
    VELK_ASSERT(c.row < adjacency.size(), "beam search row beyond the adjacency");
    for (uint32_t nb : adjacency[c.row]) {
      if (nb >= rows || !visited.insert(nb)) continue;
      const float d = distance(nb);
      if (!(result.size() < width || worst > d)) continue;
      candidates.push({d, nb});
      const bool full = result.size() >= width;
      result.push({d, nb});
      if (full) result.pop();
    }
  }
  std::vector<RowDistance> out;
  out.reserve(result.size());
  while (!result.empty()) {
    out.push_back(result.top());
    result.pop();
  }
  std::sort(out.begin(), out.end(), key_less);
  out.resize(std::min<uint64_t>(out.size(), std::min(rows, k)));
  return out;
}

}  // namespace velk::ann
