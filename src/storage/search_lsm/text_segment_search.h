#pragma once

// Searching one text v4 segment of a search LSM with the statistics of the
// whole index, document at a time with block-max pruning: any segment for a
// query without phrases, only a base that holds the whole corpus for one
// with phrases. Other segments, and any whose block bounds cannot be
// trusted, go to the exact search.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/search/text_v4_filter.h"
#include "storage/search/text_v4_search.h"
#include "storage/search/version_reader.h"
#include "storage/search/workspace_pool.h"
#include "storage/text/query_terms.h"

namespace velk::search_lsm {

// One segment of a text search, opened and checked against the manifest.
// Shared read-only by the sub-searches of one call.
struct OpenedTextSegment {
  SearchSegmentRef segment;
  std::shared_ptr<const text_v4::TextV4Segment> object;
  search_delta::SearchVersionTable versions;
};

// One term's blocks and the upper bound of a BM25 score in each.
struct TermBlockPlan {
  std::string term;
  double idf = 0.0;
  std::vector<text_v4::TextV4PostingBlockRef> blocks;
  std::vector<double> upper_bounds;
  // The term's blocks kept whole by the posting cache, when they are: the
  // walk reads them from there and `upper_bounds` are their best scores.
  std::shared_ptr<const text_v4::ScoredTermBlocks> resident;
};

// Lowers each block's bound to the best score of its undominated pairs
// (rounded up as block_upper_bound rounds); a block whose pairs give no
// safe bound keeps its own.
void tighten_term_bounds(TermBlockPlan& plan, double avg_doc_len);

struct TermBlockPlans {
  std::vector<TermBlockPlan> plans;
  // Some bound could not be computed safely: pruning would not be exact.
  bool unsafe = false;
};

struct SegmentTextHits {
  // Best first: score descending, then document ordinal ascending.
  std::vector<text_v4::TextV4Hit> hits;
  // Filter clauses the segment applied natively.
  uint64_t filters_applied = 0;
  // How the segment was searched and what pruning saved (for tests and
  // benchmarks): whether block-max ran, and the posting blocks it skipped.
  bool block_max = false;
  uint64_t skipped_blocks = 0;
  uint64_t scored_documents = 0;
  uint64_t fetched_blocks = 0;
};

// The upper bound of one term's BM25 score over a block: the score of the
// block's largest term frequency at its smallest document length, rounded
// up to the next double (a zero bound becomes the smallest subnormal).
// None when the bound cannot be trusted.
std::optional<double> block_upper_bound(uint32_t max_tf, uint32_t min_doc_len, double avg_doc_len, double idf);

// One plan per found term, in term order; "text v4 IDF cache lost a term"
// when a term has no idf.
StorageResult<TermBlockPlans> collect_term_block_plans(std::span<const text_v4::TextV4TermEntry> found,
                                                       const std::map<std::string, double, std::less<>>& idf,
                                                       double avg_doc_len);

// The sum of every plan's largest block bound, rounded up after each
// addition; none when a maximum is negative or not finite or the sum
// overflows.
std::optional<double> sum_term_bound_maxima(std::span<const TermBlockPlan> plans);

// The segment may be pruned by block bounds: a base holding exactly the
// corpus of `stats` and nothing else.
bool segment_is_authoritative(const OpenedTextSegment& segment, const text_v4::GlobalBm25Statistics& stats);

// The best `limit` hits of the segment for `query` (prefixes already
// expanded into terms by the caller) under the corpus statistics `stats`.
StorageResult<SegmentTextHits> search_text_segment(const OpenedTextSegment& segment, const text::TextQueryTerms& query,
                                                   std::span<const text_v4::NativeFilterClause> filters,
                                                   const text_v4::GlobalBm25Statistics& stats, uint64_t limit,
                                                   const search::SearchWorkspacePool& pool,
                                                   const runtime::QueryContext* ctx);

}  // namespace velk::search_lsm
