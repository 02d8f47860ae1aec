#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/search/text_v4_format.h"

namespace velk::text_v4 {

// What the index sees of a live node: its tokens in order, its native-filter
// values, and the fingerprint its version record carries.
struct TextV4TokenPayload {
  std::vector<std::string> tokens;
  std::vector<std::pair<std::string, NativeFilterValue>> filters;
  uint64_t fingerprint = 0;
};

// One node's change: its new payload, or nothing (the node leaves the index).
struct TextV4SegmentEntry {
  NodeId node_id;
  uint64_t lsn = 0;
  std::optional<TextV4TokenPayload> after;
};

struct TextV4WriteParams {
  uint64_t filter_distinct_value_cap = 4096;
  uint32_t posting_block_documents = 256;
  uint32_t dictionary_block_terms = 128;
  int block_zstd_level = 3;
};

struct TextV4SegmentSetup {
  search::SearchSegmentLineage lineage;
  Uuid sst_id;
  SearchSegmentRole role = SearchSegmentRole::Base;
  std::vector<SearchEventRange> event_ranges;
  // Advertised native-filter properties, strictly ascending.
  std::vector<std::string> filter_properties;
  // Delta segments only: the signed changes the caller derived from the
  // before images (a base segment derives its own from its documents).
  int64_t document_delta = 0;
  int64_t total_length_delta = 0;
  std::map<std::string, int64_t> term_df_deltas;
};

struct TextV4WrittenSegment {
  std::string object;
  SearchSegmentRef segment;
};

// Lays out one segment from its sorted mutations, entirely in memory.
// Nothing when there are no mutations (an empty delta is proven-empty
// coverage, never a segment). A filter property with more distinct values
// than the cap is left out of this segment's filter directory, so queries on
// it check the expression instead.
StorageResult<std::optional<TextV4WrittenSegment>> write_segment(const TextV4SegmentSetup& setup,
                                                                 std::span<const TextV4SegmentEntry> mutations,
                                                                 const TextV4WriteParams& params = {});

}  // namespace velk::text_v4
