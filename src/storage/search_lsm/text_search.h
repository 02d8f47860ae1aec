#pragma once

// BM25 top-k over a text index whose data lives in a search LSM: a text v4
// base and text v4 deltas, scored with the statistics of the whole corpus,
// one winner per node by LSN. The answer is exactly what a scan of the
// indexed corpus would return, or Unusable whenever that cannot be
// guaranteed, so that the caller takes its own road.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/search/workspace_pool.h"
#include "storage/search_lsm/native_filters.h"
#include "storage/search_lsm/search_index_helpers.h"
#include "storage/text/query_terms.h"

namespace velk {
class Snapshot;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::search_lsm {

inline constexpr uint64_t kResultModelBytes = 320;
inline constexpr uint64_t kDefaultMaxResultBytes = 67108864;
inline constexpr const char* kMaxResultBytesVar = "VELKDB_SEARCH_MAX_RESULT_BYTES";

struct TextSearchOutcome {
  enum class Kind {
    // The index is a legacy object (or a lone adopted legacy base).
    NotSearchLsm,
    // This query cannot be answered exactly from the search LSM.
    Unusable,
    Hits,
  };
  Kind kind = Kind::Unusable;
  // Score descending, ties by NodeId.
  std::vector<ScoredNode> hits;
  // Diagnostics: whether the lone authoritative base was searched with
  // block-max pruning, and the posting blocks that pruning skipped.
  bool block_max = false;
  uint64_t skipped_blocks = 0;
  // Documents the walk scored (a candidate's score or bound computed).
  uint64_t scored_documents = 0;

  static TextSearchOutcome of(Kind kind) { return TextSearchOutcome{kind, {}, false, 0, 0}; }
};

struct TextSearchOptions {
  // The process-wide pool when null.
  const search::SearchWorkspacePool* pool = nullptr;
  const runtime::QueryContext* ctx = nullptr;
};

// `k` absent: every match, bounded by VELKDB_SEARCH_MAX_RESULT_BYTES.
// `overlay_nodes`: nodes the caller answers itself (changed since the last
// flush); the answer is Unusable while one of them still has a live
// document in the segments.
StorageResult<TextSearchOutcome> search_lsm_text_search(std::optional<uint64_t> k, const Snapshot& snapshot,
                                                        std::string_view index_name,
                                                        const text::TextQueryTerms& query,
                                                        std::span<const SearchFilter> filters,
                                                        std::span<const NodeId> overlay_nodes,
                                                        const TextSearchOptions& options = {});

// (document count, total length) of the corpus from the segments'
// statistics in state order; none when they are not text statistics of the
// right form or do not add up.
std::optional<std::pair<uint64_t, uint64_t>> sum_search_segment_counts(std::span<const SearchSegmentRef> segments);

}  // namespace velk::search_lsm
