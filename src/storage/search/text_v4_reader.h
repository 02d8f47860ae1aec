#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/search/text_v4_format.h"
#include "storage/search/text_v4_posting_cache.h"
#include "storage/store/range_source.h"

namespace velk::text_v4 {

using DictionaryBlock = std::vector<TextV4TermEntry>;

// An opened segment: footer in memory, blocks fetched by range on demand.
// Shared read-only by the tasks of one search; only the dictionary cache
// changes, under its mutex, which is never held across a fetch.
struct TextV4Segment {
  std::shared_ptr<RangeSource> source;
  uint64_t object_len = 0;
  TextV4Footer footer;
  uint64_t footer_start = 0;
  bool is_delta = false;
  // Decoded posting blocks shared across queries; none when the object has
  // no stable identity to key them by.
  std::shared_ptr<const PostingBlockCache> posting_cache;
  std::string cache_identity;

  mutable std::mutex cache_mu;
  mutable std::map<uint64_t, std::shared_ptr<const DictionaryBlock>> dictionary_cache;
  // Set once the segment is kept in a cache that was charged for its
  // document table (kept_document_table_bytes): the first search that needs
  // a record then decodes the table whole, and later searches take their
  // winners' records from it instead of a range read each.
  mutable std::atomic<bool> keeps_document_table{false};
  mutable std::shared_ptr<const std::vector<TextV4DocumentRecord>> document_table;
};

// Tables up to this many bytes may be kept decoded with their segment.
inline constexpr uint64_t kKeptDocumentTableBytes = uint64_t{1} << 20;
// The heap the segment's document table takes when kept; 0 when it may not
// be (too large, or VELKDB_TEXT_KEEP_DOCUMENT_TABLE=0, which reads every
// record by range).
uint64_t kept_document_table_bytes(const TextV4Segment& segment);

// Probe, trailer, footer (two requests), then the footer's checks against
// the manifest's index state and segment reference.
StorageResult<std::shared_ptr<const TextV4Segment>> open_segment(std::shared_ptr<RangeSource> source,
                                                                 uint64_t object_len, const SearchLsmState& state,
                                                                 const SearchSegmentRef& segment,
                                                                 std::shared_ptr<const PostingBlockCache> posting_cache = {},
                                                                 std::string cache_identity = {});
StorageResult<void> decode_footer(const TextV4Footer& footer, uint64_t footer_start, const SearchLsmState& state,
                                  const SearchSegmentRef& segment);

// The verified, decoded dictionary block `index` of the sparse directory.
StorageResult<std::shared_ptr<const DictionaryBlock>> decode_dictionary_block(const TextV4Segment& segment,
                                                                              size_t index);
// The (term, delta_df) pairs of block `index`, in term order.
StorageResult<std::vector<std::pair<std::string, int64_t>>> dictionary_block_step(const TextV4Segment& segment,
                                                                                   size_t index);
StorageResult<std::optional<TextV4TermEntry>> lookup_term(const TextV4Segment& segment, std::string_view term);
// Looking `term` up reads nothing: its dictionary block is decoded already,
// or no block can hold it.
bool term_lookup_is_resident(const TextV4Segment& segment, std::string_view term);
// Up to `limit` terms starting with `prefix`, the smallest first.
inline constexpr size_t kMaxPrefixTerms = 64;
StorageResult<std::vector<std::string>> expand_prefix(const TextV4Segment& segment, std::string_view prefix,
                                                      size_t limit = kMaxPrefixTerms);

// One query term's walk over its posting blocks.
struct TextV4Cursor {
  std::optional<uint64_t> skip_floor;
  std::string term;
  std::vector<TextV4PostingBlockRef> blocks;
  std::vector<double> upper_bounds;
  std::vector<TextV4Posting> postings;
  double weight = 0.0;
  // Only a phrase's terms need their positions.
  bool keep_positions = true;
  size_t next_block = 0;
  size_t current = 0;

  bool has_current() const { return current < postings.size(); }
  const TextV4Posting& posting() const { return postings[current]; }
};

struct TextV4SearchCounters {
  uint64_t fetched_blocks = 0;
  uint64_t decoded_postings = 0;
};

// Loads the next block of every cursor in `batch` (strictly increasing
// indices) with one range request; returns the modeled bytes of the batch.
StorageResult<uint64_t> posting_cursor_next(std::vector<TextV4Cursor>& cursors, std::span<const size_t> batch,
                                            const TextV4Segment& segment, TextV4SearchCounters& counters);

// One posting block, verified (positions included) and decoded for
// scoring, shared with the posting cache when the segment has one.
StorageResult<std::shared_ptr<const ScoredPostings>> load_scored_block(const TextV4Segment& segment,
                                                                      const TextV4PostingBlockRef& ref,
                                                                      TextV4SearchCounters& counters);

// A term's blocks as the posting cache keeps them whole, checked against
// `blocks`; none when the segment has no cache or it holds no such entry.
StorageResult<std::shared_ptr<const ScoredTermBlocks>> find_scored_term(const TextV4Segment& segment,
                                                                       std::span<const TextV4PostingBlockRef> blocks);
// Every block of a term loaded for scoring (as load_scored_block) and kept
// whole in the posting cache; none when the segment has no cache.
StorageResult<std::shared_ptr<const ScoredTermBlocks>> keep_scored_term(const TextV4Segment& segment,
                                                                       std::span<const TextV4PostingBlockRef> blocks,
                                                                       TextV4SearchCounters& counters);

StorageResult<ByteRange> document_record_range(const TextV4Footer& footer, uint64_t ordinal);
// The records of `ordinals`, in their order, 512 per range request.
StorageResult<std::vector<TextV4DocumentRecord>> decode_document_records(const TextV4Segment& segment,
                                                                         std::span<const uint64_t> ordinals);

// The stored range of a block, checked for overflow.
StorageResult<ByteRange> block_range(const TextV4BlockRef& block);

}  // namespace velk::text_v4
