#include "storage/search/text_v4_posting_cache.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/env.h"
#include "storage/cache_base/cache_config.h"
#include "storage/cache_base/env_budget.h"

namespace velk::text_v4 {

std::string PostingBlockCache::key_of(const std::string& object, const TextV4PostingBlockRef& ref, uint64_t form) {
  // The reference's fields as fixed-width bytes after the object name: the
  // suffix has one length, so two keys are equal only when every field is.
  const auto& b = ref.block;
  const uint64_t fields[] = {b.offset,           b.stored_len,        b.raw_len,           b.crc32,
                             b.xxh3,             ref.first_ordinal,   ref.last_ordinal,    ref.document_count,
                             ref.max_term_frequency, ref.min_document_length, form};
  std::string key;
  key.reserve(object.size() + sizeof(fields));
  key.append(object);
  key.append(reinterpret_cast<const char*>(fields), sizeof(fields));
  return key;
}

uint64_t PostingBlockCache::charge_of(const std::string& object, const DecodedPostings& postings) {
  uint64_t bytes = 128 + 2 * object.size() + sizeof(TextV4Posting) * postings.capacity();
  for (const auto& p : postings) bytes += sizeof(uint32_t) * p.positions.capacity();
  return bytes;
}

uint64_t PostingBlockCache::charge_of(const std::string& object, const ScoredPostings& postings) {
  return 128 + 2 * object.size() + sizeof(TextV4ScoredPosting) * postings.capacity();
}

uint64_t PostingBlockCache::charge_of(const std::string& object, const ScoredTermBlocks& term) {
  return 128 + 2 * object.size() + sizeof(TextV4ScoredPosting) * term.postings.capacity() +
         sizeof(uint32_t) * (term.block_starts.capacity() + term.front_starts.capacity()) +
         sizeof(ScoredTermBlocks::Pair) * term.fronts.capacity();
}

void append_block_front(std::span<const TextV4ScoredPosting> block, std::vector<ScoredTermBlocks::Pair>& out) {
  std::vector<ScoredTermBlocks::Pair> pairs;
  pairs.reserve(block.size());
  for (const auto& p : block) pairs.push_back({p.term_frequency, p.document_length});
  // Shortest first, the larger frequency first among equal lengths: a pair
  // is undominated when its frequency beats every shorter one's.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.document_length < b.document_length ||
           (a.document_length == b.document_length && a.term_frequency > b.term_frequency);
  });
  uint32_t best = 0;
  for (const auto& p : pairs) {
    if (p.term_frequency <= best) continue;
    best = p.term_frequency;
    out.push_back(p);
  }
}

const PostingBlockCache::Entry* PostingBlockCache::find_entry(const std::string& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  lru_.splice(lru_.begin(), lru_, it->second);
  return &*it->second;
}

void PostingBlockCache::insert_entry(Entry entry) const {
  if (entry.charge > capacity_) return;
  if (auto it = index_.find(entry.key); it != index_.end()) {
    // A racing fill of the same immutable block: both decodings are equal.
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  while (charged_ + entry.charge > capacity_ && !lru_.empty()) {
    charged_ -= lru_.back().charge;
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  charged_ += entry.charge;
  lru_.push_front(std::move(entry));
  index_.emplace(lru_.front().key, lru_.begin());
}

std::shared_ptr<const DecodedPostings> PostingBlockCache::find(const std::string& object, const TextV4PostingBlockRef& ref,
                                                               bool positions) const {
  const std::string key = key_of(object, ref, positions ? 1 : 0);
  std::lock_guard lock(mu_);
  const Entry* e = find_entry(key);
  return e ? e->postings : nullptr;
}

void PostingBlockCache::insert(const std::string& object, const TextV4PostingBlockRef& ref, bool positions,
                               std::shared_ptr<const DecodedPostings> postings) const {
  if (!postings) return;
  const uint64_t charge = charge_of(object, *postings);
  if (charge > capacity_) return;
  Entry entry{key_of(object, ref, positions ? 1 : 0), std::move(postings), nullptr, nullptr, charge};
  std::lock_guard lock(mu_);
  insert_entry(std::move(entry));
}

std::shared_ptr<const ScoredPostings> PostingBlockCache::find_scored(const std::string& object,
                                                                     const TextV4PostingBlockRef& ref) const {
  const std::string key = key_of(object, ref, 2);
  std::lock_guard lock(mu_);
  const Entry* e = find_entry(key);
  return e ? e->scored : nullptr;
}

void PostingBlockCache::insert_scored(const std::string& object, const TextV4PostingBlockRef& ref,
                                      std::shared_ptr<const ScoredPostings> postings) const {
  if (!postings) return;
  const uint64_t charge = charge_of(object, *postings);
  if (charge > capacity_) return;
  Entry entry{key_of(object, ref, 2), nullptr, std::move(postings), nullptr, charge};
  std::lock_guard lock(mu_);
  insert_entry(std::move(entry));
}

std::shared_ptr<const ScoredTermBlocks> PostingBlockCache::find_term(const std::string& object,
                                                                    const TextV4PostingBlockRef& first,
                                                                    uint64_t blocks) const {
  const std::string key = key_of(object, first, 3 + 4 * blocks);
  std::lock_guard lock(mu_);
  const Entry* e = find_entry(key);
  return e ? e->term : nullptr;
}

void PostingBlockCache::insert_term(const std::string& object, const TextV4PostingBlockRef& first, uint64_t blocks,
                                    std::shared_ptr<const ScoredTermBlocks> term) const {
  if (!term) return;
  const uint64_t charge = charge_of(object, *term);
  if (charge > capacity_) return;
  Entry entry{key_of(object, first, 3 + 4 * blocks), nullptr, nullptr, std::move(term), charge};
  std::lock_guard lock(mu_);
  insert_entry(std::move(entry));
}

uint64_t PostingBlockCache::charged_bytes() const {
  std::lock_guard lock(mu_);
  return charged_;
}

uint64_t PostingBlockCache::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

uint64_t PostingBlockCache::misses() const {
  std::lock_guard lock(mu_);
  return misses_;
}

const std::shared_ptr<const PostingBlockCache>& shared_posting_block_cache() {
  static const std::shared_ptr<const PostingBlockCache> cache = [] {
    // Sized from the search index budget, beside that cache rather than out
    // of it: a quarter of it unless the variable asks for another size, never
    // more than the budget (0 switches the cache off).
    const uint64_t budget = cache_config::cache_budgets().search_index;
    const uint64_t share =
        std::min(budget, cache_config::budget_mib_from(env::get("VELKDB_TEXT_POSTING_CACHE_MIB"), budget / 4 >> 20));
    return share == 0 ? nullptr : std::make_shared<const PostingBlockCache>(share);
  }();
  return cache;
}

}  // namespace velk::text_v4
