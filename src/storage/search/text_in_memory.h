#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/search/text_v3_reader.h"
#include "storage/search/text_v3_search.h"
#include "storage/search/workspace_pool.h"
#include "storage/text/query_terms.h"

// A legacy text index decoded whole, and BM25 over it.
namespace velk::text_index {

using TextIndexPosting = text_v3::DecodedPosting;

struct InMemoryTextIndex {
  std::vector<NodeId> node_ids;
  std::vector<uint32_t> document_lengths;
  uint64_t total_tokens = 0;
  std::map<std::string, std::vector<TextIndexPosting>, std::less<>> postings;
  uint32_t document_count = 0;
  std::vector<NodeId> sorted_node_ids;
};

// Takes over a whole-decoded text v3 object.
InMemoryTextIndex from_text_v3(text_v3::DecodedTextV3 decoded);

// A whole legacy body: a text v3 object or a v2 ("VELKFT02") body. A v2
// body whose lists disagree, whose postings point outside the document
// table or whose ordinals or positions do not ascend is refused.
StorageResult<InMemoryTextIndex> decode_legacy_body(std::string_view body);

// VELKDB_SEARCH_MAX_RESULT_BYTES, 64 MiB by default.
uint64_t max_result_bytes();

// Hits best first (score descending, ties by NodeId). Without `k` more than
// result_byte_limit / 320 scoring documents fail the search.
StorageResult<std::vector<text_v3::TextV3Hit>> search_in_memory(const InMemoryTextIndex& index,
                                                                std::optional<uint64_t> k,
                                                                const text::TextQueryTerms& query,
                                                                uint64_t result_byte_limit,
                                                                const search::SearchWorkspacePool& pool);

}  // namespace velk::text_index
