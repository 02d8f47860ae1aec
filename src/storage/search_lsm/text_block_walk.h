#pragma once

// The block-max walk of one text v4 segment for queries without phrases:
// document at a time over the query terms' posting blocks, skipping every
// window of blocks whose summed upper bounds cannot enter the top k, and
// leaving the terms whose bounds together cannot reach the k-th score out
// of the candidates (they are only probed for candidates of the others).
// Blocks are decoded only when a candidate needs them and are shared with
// the posting cache, never copied. The hits are the exact search's.

#include <cstdint>
#include <span>

#include "core/runtime/runtime.h"
#include "storage/search/text_v4_filter.h"
#include "storage/search/text_v4_search.h"
#include "storage/search_lsm/text_segment_search.h"

namespace velk::search_lsm {

struct BlockWalkResult {
  // Best first: score descending, then ordinal ascending.
  std::vector<text_v4::ScoredOrdinal> hits;
  uint64_t skipped_blocks = 0;
  uint64_t fetched_blocks = 0;
  uint64_t scored_documents = 0;
  // Per term, in plan order: the blocks fetched one by one (none for a
  // term kept whole).
  std::vector<uint64_t> loaded_blocks;
  // The largest modeled working bytes the walk held.
  uint64_t peak_modeled_bytes = 0;
};

// `plans` in term order, each with safe bounds (see collect_term_block_plans);
// `avg` the corpus's average document length.
StorageResult<BlockWalkResult> block_max_walk(const text_v4::TextV4Segment& segment,
                                              std::span<const TermBlockPlan> plans, double avg,
                                              const text_v4::TextV4FilterSet& filter, uint64_t limit,
                                              const runtime::QueryContext* ctx);

}  // namespace velk::search_lsm
