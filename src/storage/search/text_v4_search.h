#pragma once

#include <cstdint>
#include <map>
#include <queue>
#include <span>
#include <string>
#include <vector>

#include "storage/search/text_v4_filter.h"
#include "storage/search/workspace_pool.h"
#include "storage/text/query_terms.h"

namespace velk::text_v4 {

// Statistics of the whole index (all its segments), so that scores of a base
// segment and of its deltas are comparable.
struct GlobalBm25Statistics {
  uint64_t document_count = 0;
  uint64_t total_length = 0;
  std::map<std::string, uint64_t, std::less<>> document_frequencies;
};

struct TextV4Hit {
  NodeId node_id;
  uint64_t lsn = 0;
  uint64_t fingerprint = 0;
  double score = 0.0;
  bool operator==(const TextV4Hit&) const = default;
};

// A scored document of one segment.
struct ScoredOrdinal {
  uint64_t ordinal = 0;
  double score = 0.0;
};

// True when a ranks before b: higher score, then smaller ordinal.
inline bool ranks_before(const ScoredOrdinal& a, const ScoredOrdinal& b) {
  return a.score > b.score || (a.score == b.score && a.ordinal < b.ordinal);
}
struct RanksBefore {
  bool operator()(const ScoredOrdinal& a, const ScoredOrdinal& b) const { return ranks_before(a, b); }
};
// The kept hits of a scan, the weakest on top.
using TopHits = std::priority_queue<ScoredOrdinal, std::vector<ScoredOrdinal>, RanksBefore>;

struct TextV4SearchResult {
  std::vector<TextV4Hit> hits;  // best first: score descending, ties by ordinal
  uint64_t fetched_blocks = 0;
  uint64_t decoded_postings = 0;
  uint64_t peak_modeled_bytes = 0;
  uint64_t reserved_bytes = 0;
};

StorageResult<void> check_global_bm25_stats(const GlobalBm25Statistics& stats);

// Scores every document of the segment holding a query term (and passing the
// phrases and the filter) and keeps the k best. Reserves its workspace from
// `pool` before fetching postings; tests the deadline every 1,024 documents.
StorageResult<TextV4SearchResult> exact_search(const TextV4Segment& segment, const text::TextQueryTerms& query,
                                               std::span<const NativeFilterClause> filters,
                                               const GlobalBm25Statistics& stats, uint64_t k,
                                               const search::SearchWorkspacePool& pool,
                                               const runtime::QueryContext* ctx);

// Every phrase occurs at `ordinal`: cursors in ascending term order, each
// positioned on its current posting.
// Whether `term` is a token of one of the phrases: only those cursors need
// the positions of their postings.
bool in_some_phrase(std::string_view term, std::span<const std::vector<std::string>> phrases);
bool phrase_positions_match(uint64_t ordinal, std::span<const std::vector<std::string>> phrases,
                            std::span<const TextV4Cursor> cursors);

// Whether the window of candidates up to the smallest block end can be
// skipped because its summed block bounds stay below θ; when it can, every
// cursor is moved past the window.
StorageResult<bool> block_max_window(std::vector<TextV4Cursor>& cursors, bool heap_full, double theta,
                                     uint64_t& skipped_blocks);

uint64_t estimate_text_v4_fetch_workspace(std::span<const TextV4TermEntry> found_terms,
                                          std::span<const NativeFilterClause> filters,
                                          std::span<const TextV4FilterProperty> directory, uint64_t result_limit);
uint64_t estimate_text_query_workspace(std::span<const TextV4Cursor> cursors, const TextV4FilterSet& filter,
                                       uint64_t merge_heap_len, uint64_t collected, uint64_t result_heap_len);

}  // namespace velk::text_v4
