#pragma once

// Searching one segment of a vector search LSM within one round: the base
// approximately through its centroid tree, a delta exactly by scoring every
// row that passes the filter.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/search/vector/vector_v5_search.h"
#include "storage/search/vector/vector_v6_reader.h"
#include "storage/search/version_reader.h"
#include "storage/search/workspace_pool.h"

namespace velk::search_lsm {

// The decoded pages of a delta whose handle the cache set keeps, filled as
// searches first read them, so that later searches neither fetch nor
// decompress them again. Charged to the cache in full when the handle is.
struct DecodedVectorPages {
  explicit DecodedVectorPages(size_t pages) : rows(pages), lanes(pages) {}
  std::mutex mu;
  std::vector<std::shared_ptr<const std::vector<vector_v6::VectorRow>>> rows;
  // Each page's vectors in the layout the scoring kernel reads.
  std::vector<std::shared_ptr<const std::vector<float>>> lanes;
};

// One opened segment: a base object, or a delta with its footer and
// version table. Shared read-only by the rounds of one search.
struct VectorSegmentHandle {
  bool is_base = false;
  SearchSegmentRef segment;
  std::shared_ptr<const VectorV5Reader> base;
  std::shared_ptr<RangeSource> source;
  vector_v6::OpenedSegment delta;
  search_delta::SearchVersionTable versions;
  // Only for a delta held by the cache set.
  std::shared_ptr<DecodedVectorPages> decoded;
};

// "1": a Euclidean delta scan scores every row, also those whose cheap
// lower bound already lies behind the k-th best it holds.
inline constexpr const char* kDeltaScoreEveryRowVar = "VELKDB_VECTOR_DELTA_SCORE_EVERY_ROW";
// "1": a kept Euclidean delta scan bounds and scores page by page in row
// order, instead of bounding every row first and scoring the least bounds
// first.
inline constexpr const char* kDeltaScanInRowOrderVar = "VELKDB_VECTOR_DELTA_SCAN_IN_ROW_ORDER";

struct VectorCandidate {
  bool from_base = false;
  uint64_t lsn = 0;  // 0 for base hits
  size_t segment = 0;
  NodeId node_id;
  float score = 0.0f;
};

struct SegmentVectorOutput {
  std::vector<VectorCandidate> hits;
  // Rows or points that passed the filter.
  uint64_t candidates = 0;
  // The segment has no candidate beyond those it examined.
  bool exhausted = false;
};

// Whether `a` ranks before `b` under the metric: higher scores first for
// cosine and dot product, lower for Euclidean distance, in IEEE total order;
// equal scores by the smaller NodeId.
bool vector_hit_before(uint32_t metric, float a_score, const NodeId& a_id, float b_score, const NodeId& b_id);

// The base's best `k` for the query, probing max(4, ceil(ef / 64)) of its
// leaves (at most all), reranking with factor 8.
StorageResult<SegmentVectorOutput> search_vector_base(const VectorSegmentHandle& handle, size_t position,
                                                      std::span<const float> query,
                                                      const std::vector<VectorV5FilterClause>& filters, uint64_t k,
                                                      uint64_t ef, const search::SearchWorkspacePool& pool,
                                                      const runtime::CancellationToken* cancel);

// The delta's best `k` rows passing every native filter clause, by exact
// scores; always exhausted.
StorageResult<SegmentVectorOutput> search_vector_delta(const VectorSegmentHandle& handle, size_t position,
                                                       std::span<const float> query,
                                                       std::span<const vector_v6::FilterClause> filters, uint64_t k,
                                                       const search::SearchWorkspacePool& pool,
                                                       const runtime::CancellationToken* cancel);

}  // namespace velk::search_lsm
