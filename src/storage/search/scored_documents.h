#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace velk::search {

// Orders (score, document ordinal) pairs best first: score descending by the
// IEEE total order (so -0.0 ranks below +0.0 and NaNs have a fixed place),
// equal scores by ascending ordinal; returns them as (ordinal, score).
std::vector<std::pair<uint32_t, double>> rank_scored_documents(std::vector<std::pair<double, uint32_t>> pairs);

// The key under which doubles compare by the IEEE total order.
int64_t total_order_key(double v);

}  // namespace velk::search
