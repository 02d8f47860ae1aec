#pragma once

// k-nearest-neighbour search over a vector base object: leaves ranked by
// their int8 centroids, the int8 rows of the best pages scored (widening
// while native filters leave too few rows), the best candidates reranked
// with their exact vectors. The whole workspace is reserved up front.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/record/value.h"
#include "storage/search/vector/vector_v5_reader.h"
#include "storage/search/workspace_pool.h"

namespace velk {

// A row passes when its value of `property` is one of `values`.
struct VectorV5FilterClause {
  std::string property;
  std::vector<Value> values;
};

struct VectorV5SearchParams {
  std::vector<float> query;
  std::vector<VectorV5FilterClause> filters;
  uint64_t k = 0;
  uint64_t base_probes = 0;
  uint64_t max_probes = 0;
  uint64_t rerank_factor = 8;

  // The probes every caller derives from ef: base = min(P, max(4,
  // ceil(ef / 64))), max = min(P, 8 x base), P = max(pages, 1).
  static VectorV5SearchParams from_ef(std::vector<float> query, uint64_t k, uint64_t ef, uint64_t pages);
};

struct VectorV5SearchResult {
  std::vector<std::pair<NodeId, float>> hits;
  uint64_t applied_filters = 0;
  uint64_t eligible_rows = 0;
  uint64_t pages_probed = 0;
};

}  // namespace velk

namespace velk::vector_v5 {

struct ResolvedFilter {
  std::string property;
  std::vector<std::string> keys;
};

// The clauses the object can answer, in order; the rest are dropped.
std::vector<ResolvedFilter> resolve_filters(const Footer& footer, const std::vector<VectorV5FilterClause>& clauses);

// `cancel` is checked while waiting for workspace. Pages kept with the
// reader are scored many rows at a time and most rows are turned away by a
// threshold before a candidate is built; VELKDB_VECTOR_PLAIN_SEARCH=1 takes
// search_plain instead.
StorageResult<VectorV5SearchResult> search(const std::shared_ptr<const VectorV5Reader>& reader,
                                           const VectorV5SearchParams& params,
                                           const search::SearchWorkspacePool& pool,
                                           const runtime::CancellationToken* cancel = nullptr);

// The same search one row and one candidate at a time: the reference the
// faster road is held to (same hits, scores, order and counters).
StorageResult<VectorV5SearchResult> search_plain(const std::shared_ptr<const VectorV5Reader>& reader,
                                                 const VectorV5SearchParams& params,
                                                 const search::SearchWorkspacePool& pool,
                                                 const runtime::CancellationToken* cancel = nullptr);

// The bytes a search reserves and its navigation batch size.
struct WorkspacePlan {
  uint64_t total = 0;
  uint64_t batch = 0;
};
StorageResult<WorkspacePlan> plan_workspace(const Footer& footer, const VectorV5SearchParams& params, uint64_t r,
                                            uint64_t k, uint64_t capacity);
// The same from the footer's page extents, worked out once.
VectorV5PageExtents page_extents(const Footer& footer);
StorageResult<WorkspacePlan> plan_workspace(const VectorV5PageExtents& extents, const Footer& footer,
                                            const VectorV5SearchParams& params, uint64_t r, uint64_t k,
                                            uint64_t capacity);

}  // namespace velk::vector_v5
