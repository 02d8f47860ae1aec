#pragma once

// k-nearest-neighbour search over a vector index whose data lives in a
// multi-segment search LSM: an optional vector v5 base and vector v6
// deltas. Each segment is searched on its own; hits are reduced to one
// winner per node through the deltas' version tables, and rounds with
// growing budgets repeat until the answer is complete.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/search/workspace_pool.h"
#include "storage/search_lsm/native_filters.h"

namespace velk {
class Snapshot;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::search_lsm {

struct SearchLsmVectorOutcome {
  enum class Kind {
    Hits,
    // A legacy index object or a lone base: the caller resolves the single
    // object itself.
    NotSearchLsm,
    // The state exists but must not answer this query.
    Unusable,
    // A filter value or property that some segment cannot apply natively.
    FiltersNotNative,
  };
  Kind kind = Kind::Unusable;
  // Best first in the metric's orientation, ties by NodeId.
  std::vector<std::pair<NodeId, float>> hits;
  // Rounds run (diagnostics).
  uint64_t rounds = 0;

  static SearchLsmVectorOutcome of(Kind kind) { return SearchLsmVectorOutcome{kind, {}, 0}; }
};

struct VectorSearchOptions {
  // The process-wide pool when null.
  const search::SearchWorkspacePool* pool = nullptr;
  const runtime::QueryContext* ctx = nullptr;
};

StorageResult<SearchLsmVectorOutcome> search_lsm_vector_search(const Snapshot& snapshot, std::string_view index_name,
                                                               std::span<const float> query,
                                                               std::span<const SearchFilter> filter, uint64_t k,
                                                               uint64_t ef, const VectorSearchOptions& options = {});

// The index's live count from the segments' vector statistics (absolute on
// the base, signed changes on deltas); none when they do not add up.
std::optional<uint64_t> sum_search_delta_counts(std::span<const SearchSegmentRef> segments);

}  // namespace velk::search_lsm
