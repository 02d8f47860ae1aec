#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.h"
#include "storage/search/text_v3_reader.h"
#include "storage/search/workspace_pool.h"
#include "storage/text/query_terms.h"

// BM25 over a text v3 object opened by ranges: only the dictionary blocks of
// the query's terms, the posting blocks of the found terms and the document
// table entries of the hits are read.
namespace velk::text_v3 {

inline constexpr uint64_t kDefaultResultByteLimit = 67108864;
// What one kept hit is charged against the result byte limit.
inline constexpr uint64_t kHitBytes = 320;
inline constexpr size_t kMaxPrefixTerms = 64;
// Document table ranges read per request.
inline constexpr size_t kSpansPerRequest = 16;

struct TextV3SearchState {
  uint64_t visited_documents = 0;
};

struct TextV3Hit {
  NodeId node_id;
  double score = 0.0;
  bool operator==(const TextV3Hit&) const = default;
};

// Decoded dictionary blocks of one search, by directory index.
using DictionaryCache = std::map<size_t, std::vector<TermEntry>>;

struct PostingCursor {
  double idf = 0.0;
  std::string term;
  std::vector<PostingBlockRef> posting_blocks;
  std::vector<PostingRecord> current;
  size_t position = 0;
  bool previous_seen = false;
  uint32_t previous_last = 0;
  size_t next_block = 0;
  uint64_t decoded = 0;
  uint32_t df = 0;

  bool has_record() const { return position < current.size(); }
  const PostingRecord& record() const { return current[position]; }
};

// The only directory entry that can hold `term`.
std::optional<size_t> find_dictionary_block(std::span<const DictionaryBlockRef> directory, std::string_view term);
StorageResult<const std::vector<TermEntry>*> fetch_dictionary_block(const TextV3Reader& reader, DictionaryCache& cache,
                                                                    size_t index);
StorageResult<std::optional<TermEntry>> lookup_term(const TextV3Reader& reader, DictionaryCache& cache,
                                                    std::string_view term);
// Fetches the next block of each named cursor in one batched request.
StorageResult<void> fetch_posting_blocks(const TextV3Reader& reader, std::vector<PostingCursor>& cursors,
                                         std::span<const size_t> indexes);

// Hits best first (score descending, ties by NodeId). Without `k` every
// match is returned, each charged kHitBytes against `result_byte_limit`.
StorageResult<std::vector<TextV3Hit>> ranged_search(const TextV3Reader& reader, const text::TextQueryTerms& query,
                                                    std::optional<uint64_t> k, TextV3SearchState& state,
                                                    uint64_t result_byte_limit,
                                                    const search::SearchWorkspacePool& pool,
                                                    const runtime::QueryContext* ctx);

}  // namespace velk::text_v3
