#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/search/text_v4_format.h"

namespace velk::text_v4 {

using DecodedPostings = std::vector<TextV4Posting>;

// A posting as scoring needs it, without positions: a block of these is
// what a phrase-free query keeps, at 16 bytes a posting.
struct TextV4ScoredPosting {
  uint64_t ordinal = 0;
  uint32_t document_length = 0;
  uint32_t term_frequency = 0;
};
using ScoredPostings = std::vector<TextV4ScoredPosting>;

// Every block of one term kept for scoring, in block order, with each
// block's undominated (term frequency, document length) pairs: every
// posting of the block has a pair with a frequency at least its own and a
// length at most its own. BM25 grows with the one and falls with the other,
// so the best score of a block is among its pairs, whatever the corpus
// statistics; a term's walk bounds its blocks by them instead of by the
// stored largest frequency and smallest length, which come from different
// documents.
struct ScoredTermBlocks {
  struct Pair {
    uint32_t term_frequency = 0;
    uint32_t document_length = 0;
  };
  ScoredPostings postings;
  std::vector<uint32_t> block_starts;  // one per block, then the end
  std::vector<uint32_t> front_starts;  // one per block, then the end
  std::vector<Pair> fronts;

  size_t block_count() const { return block_starts.empty() ? 0 : block_starts.size() - 1; }
  std::span<const TextV4ScoredPosting> block(size_t b) const {
    return {postings.data() + block_starts[b], postings.data() + block_starts[b + 1]};
  }
  std::span<const Pair> front(size_t b) const {
    return {fronts.data() + front_starts[b], fronts.data() + front_starts[b + 1]};
  }
};

// The undominated pairs of one block's postings, by length ascending.
void append_block_front(std::span<const TextV4ScoredPosting> block, std::vector<ScoredTermBlocks::Pair>& out);

// Decoded posting blocks of published text objects, kept across queries so
// that a repeated term skips the fetch, the checksum and the decompression.
// Published objects never change, so entries leave only by eviction; the key
// names the pinned object generation, the whole block reference (the decoder
// checks the postings against it) and whether the positions were decoded.
class PostingBlockCache {
 public:
  explicit PostingBlockCache(uint64_t capacity_bytes) : capacity_(capacity_bytes) {}

  std::shared_ptr<const DecodedPostings> find(const std::string& object, const TextV4PostingBlockRef& ref, bool positions) const;
  // Keeps the block unless it alone exceeds the capacity; evicts the least
  // recently used blocks to make room.
  void insert(const std::string& object, const TextV4PostingBlockRef& ref, bool positions,
              std::shared_ptr<const DecodedPostings> postings) const;

  uint64_t capacity() const { return capacity_; }
  uint64_t charged_bytes() const;
  uint64_t hits() const;
  uint64_t misses() const;

  // The same block kept for scoring only, under a key of its own.
  std::shared_ptr<const ScoredPostings> find_scored(const std::string& object, const TextV4PostingBlockRef& ref) const;
  void insert_scored(const std::string& object, const TextV4PostingBlockRef& ref,
                     std::shared_ptr<const ScoredPostings> postings) const;

  // A term's blocks kept whole, keyed by its first block and block count
  // (blocks of one object never overlap, so no two terms share the key).
  std::shared_ptr<const ScoredTermBlocks> find_term(const std::string& object, const TextV4PostingBlockRef& first,
                                                    uint64_t blocks) const;
  void insert_term(const std::string& object, const TextV4PostingBlockRef& first, uint64_t blocks,
                   std::shared_ptr<const ScoredTermBlocks> term) const;

  // The bytes an entry is charged.
  static uint64_t charge_of(const std::string& object, const DecodedPostings& postings);
  static uint64_t charge_of(const std::string& object, const ScoredPostings& postings);
  static uint64_t charge_of(const std::string& object, const ScoredTermBlocks& term);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const DecodedPostings> postings;
    std::shared_ptr<const ScoredPostings> scored;
    std::shared_ptr<const ScoredTermBlocks> term;
    uint64_t charge = 0;
  };
  // `form`: 0 without positions, 1 with them, 2 scoring only; a whole term
  // is 3 plus its block count times 4.
  static std::string key_of(const std::string& object, const TextV4PostingBlockRef& ref, uint64_t form);
  const Entry* find_entry(const std::string& key) const;
  void insert_entry(Entry entry) const;

  uint64_t capacity_;
  mutable std::mutex mu_;
  mutable std::list<Entry> lru_;  // most recent first
  mutable std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  mutable uint64_t charged_ = 0;
  mutable uint64_t hits_ = 0;
  mutable uint64_t misses_ = 0;
};

// The process-wide cache, charged to the search index budget: a quarter of
// it, or VELKDB_TEXT_POSTING_CACHE_MIB when set (never more than the budget);
// none when that share is 0.
const std::shared_ptr<const PostingBlockCache>& shared_posting_block_cache();

}  // namespace velk::text_v4
