#include "storage/search/scored_documents.h"

#include <algorithm>
#include <bit>

namespace velk::search {

int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<int64_t>(v);
  // Negative values order by their magnitude reversed.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

std::vector<std::pair<uint32_t, double>> rank_scored_documents(std::vector<std::pair<double, uint32_t>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    const int64_t ka = total_order_key(a.first);
    const int64_t kb = total_order_key(b.first);
    if (ka != kb) return ka > kb;
    return a.second < b.second;
  });
  std::vector<std::pair<uint32_t, double>> out;
  out.reserve(pairs.size());
  for (const auto& [score, ordinal] : pairs) out.emplace_back(ordinal, score);
  return out;
}

}  // namespace velk::search
