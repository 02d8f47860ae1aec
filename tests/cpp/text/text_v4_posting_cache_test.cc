#include "storage/search/text_v4_posting_cache.h"
#include "text/text_v4_fixture.h"

#include <algorithm>
#include <random>

namespace velk::text_v4 {
namespace {

using namespace velk::text_v4::testing;

struct Opened {
  std::shared_ptr<MemoryRangeSource> source;
  std::shared_ptr<const TextV4Segment> segment;
};

Opened open_with(const std::string& object, const SearchSegmentRef& ref,
                 std::shared_ptr<const PostingBlockCache> cache, std::string identity) {
  Opened o;
  o.source = std::make_shared<MemoryRangeSource>(object);
  auto s = open_segment(o.source, object.size(), text_state(), ref, std::move(cache), std::move(identity));
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  if (s) o.segment = *s;
  return o;
}

StorageResult<TextV4SearchResult> run(const Opened& o, const char* query, const GlobalBm25Statistics& stats) {
  search::SearchWorkspacePool pool(1ull << 30);
  return exact_search(*o.segment, text::text_query_terms(query), {}, stats, 50, pool, nullptr);
}

class PostingBlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs = corpus(900, 21);
    auto w = write_segment(setup_for(SearchSegmentRole::Base), live_mutations(docs));
    ASSERT_TRUE(w.has_value() && w->has_value());
    object = (*w)->object;
    ref = (*w)->segment;
    stats = stats_of(docs);
    plain = open_with(object, ref, nullptr, "");
    auto common = lookup_term(*plain.segment, "common");
    ASSERT_TRUE(common.has_value() && common->has_value());
    common_blocks = (*common)->posting_blocks;
    ASSERT_GE(common_blocks.size(), 3u);
  }

  // The object with one byte of a posting block of "common" flipped.
  std::string damaged(size_t block) const {
    std::string bad = object;
    bad[common_blocks[block].block.offset + 3] ^= 0x5a;
    return bad;
  }

  std::vector<Doc> docs;
  std::string object;
  SearchSegmentRef ref;
  GlobalBm25Statistics stats;
  Opened plain;
  std::vector<TextV4PostingBlockRef> common_blocks;
};

TEST_F(PostingBlockCacheTest, HitsAnswerExactlyLikeFetchedBlocks) {
  auto cache = std::make_shared<const PostingBlockCache>(64ull << 20);
  auto cached = open_with(object, ref, cache, "obj");
  // Phrases decode positions and plain terms do not: both kinds of entry.
  const std::vector<const char*> queries = {"common", "w1 w2 w3 common", "\"w0 w1\" common", "da* w4", "w0 w1"};
  for (int round = 0; round < 2; ++round) {
    for (const char* q : queries) {
      auto want = run(plain, q, stats);
      auto got = run(cached, q, stats);
      ASSERT_TRUE(want.has_value() && got.has_value()) << q;
      ASSERT_EQ(got->hits.size(), want->hits.size()) << q;
      for (size_t i = 0; i < want->hits.size(); ++i) {
        EXPECT_EQ(got->hits[i], want->hits[i]) << q << " hit " << i;
        // Bit for bit, not merely close.
        EXPECT_EQ(std::memcmp(&got->hits[i].score, &want->hits[i].score, sizeof(double)), 0) << q;
      }
      EXPECT_EQ(got->fetched_blocks, want->fetched_blocks) << q;
      EXPECT_EQ(got->decoded_postings, want->decoded_postings) << q;
      EXPECT_EQ(got->peak_modeled_bytes, want->peak_modeled_bytes) << q;
    }
  }
  EXPECT_GT(cache->hits(), 0u);
  EXPECT_LE(cache->charged_bytes(), cache->capacity());

  // A later opening of the same object is served from memory: damaged bytes
  // under cached blocks are never read again.
  auto again = open_with(damaged(0), ref, cache, "obj");
  EXPECT_TRUE(run(again, "common", stats).has_value());
  // Another identity shares nothing and sees the damage.
  auto other = open_with(damaged(0), ref, cache, "other");
  auto failed = run(other, "common", stats);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "invariant violation: text v4 posting block compressed checksum mismatch");
}

TEST_F(PostingBlockCacheTest, EvictedBlocksAreReadAgainAndStillChecked) {
  // Room for about one decoded block of "common".
  const uint64_t one =
      PostingBlockCache::charge_of("obj", std::vector<TextV4Posting>(common_blocks[0].document_count));
  auto cache = std::make_shared<const PostingBlockCache>(one + one / 2);
  auto first = open_with(object, ref, cache, "obj");
  ASSERT_TRUE(run(first, "common", stats).has_value());
  EXPECT_LE(cache->charged_bytes(), cache->capacity());
  const uint64_t misses = cache->misses();
  // Block 0 was evicted by the later blocks, so a damaged block 0 fails the
  // query as it would without a cache.
  auto second = open_with(damaged(0), ref, cache, "obj");
  auto failed = run(second, "common", stats);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "invariant violation: text v4 posting block compressed checksum mismatch");
  EXPECT_GT(cache->misses(), misses);

  // A block larger than the whole cache is never kept.
  auto tiny = std::make_shared<const PostingBlockCache>(64);
  auto third = open_with(object, ref, tiny, "obj");
  ASSERT_TRUE(run(third, "common", stats).has_value());
  EXPECT_EQ(tiny->charged_bytes(), 0u);
  EXPECT_EQ(tiny->hits(), 0u);
}

TEST_F(PostingBlockCacheTest, ScoredBlocksMatchTheFullDecodingAndKeepTheirOwnEntries) {
  auto cache = std::make_shared<const PostingBlockCache>(64ull << 20);
  auto cached = open_with(object, ref, cache, "obj");
  TextV4SearchCounters counters;
  for (const auto& block : common_blocks) {
    auto scored = load_scored_block(*cached.segment, block, counters);
    ASSERT_TRUE(scored.has_value()) << scored.error().to_string();
    auto range = block_range(block.block);
    ASSERT_TRUE(range.has_value());
    const std::string stored = object.substr(range->start, range->end - range->start);
    auto raw = fetch_block(stored, block.block, "posting block");
    ASSERT_TRUE(raw.has_value());
    auto full = decode_posting_block(*raw, block, true);
    ASSERT_TRUE(full.has_value());
    ASSERT_EQ((*scored)->size(), full->size());
    for (size_t i = 0; i < full->size(); ++i) {
      EXPECT_EQ((**scored)[i].ordinal, (*full)[i].ordinal);
      EXPECT_EQ((**scored)[i].document_length, (*full)[i].document_length);
      EXPECT_EQ((**scored)[i].term_frequency, (*full)[i].term_frequency);
    }
  }
  EXPECT_EQ(counters.fetched_blocks, common_blocks.size());
  // Entries of the scoring form never answer a search that decodes postings.
  const uint64_t hits = cache->hits();
  ASSERT_TRUE(run(cached, "common", stats).has_value());
  EXPECT_EQ(cache->hits(), hits);
  // A second load is a hit: damaged bytes under the same identity are not
  // read, while a new identity reads and checks them.
  auto again = open_with(damaged(0), ref, cache, "obj");
  EXPECT_TRUE(load_scored_block(*again.segment, common_blocks[0], counters).has_value());
  auto other = open_with(damaged(0), ref, cache, "other");
  auto failed = load_scored_block(*other.segment, common_blocks[0], counters);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "invariant violation: text v4 posting block compressed checksum mismatch");
}


// Every posting has a pair at least its frequency and at most its length,
// and no pair is beaten that way by another posting.
void expect_front_covers(std::span<const TextV4ScoredPosting> block, std::span<const ScoredTermBlocks::Pair> front) {
  for (const auto& p : block) {
    EXPECT_TRUE(std::any_of(front.begin(), front.end(), [&](const auto& f) {
      return f.term_frequency >= p.term_frequency && f.document_length <= p.document_length;
    })) << "posting " << p.ordinal << " (" << p.term_frequency << ", " << p.document_length << ") is not covered";
  }
  for (const auto& f : front) {
    EXPECT_FALSE(std::any_of(block.begin(), block.end(), [&](const auto& p) {
      return p.term_frequency >= f.term_frequency && p.document_length <= f.document_length &&
             (p.term_frequency != f.term_frequency || p.document_length != f.document_length);
    })) << "pair (" << f.term_frequency << ", " << f.document_length << ") is dominated";
  }
}

TEST(ScoredTermFront, KeepsExactlyTheUndominatedPairs) {
  // (frequency, length) per posting.
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> blocks = {
      {{1, 10}},
      {{3, 50}, {1, 5}},                  // the largest frequency and the shortest length apart
      {{2, 8}, {2, 8}, {1, 8}, {2, 9}},   // repeated pairs, equal lengths
      {{1, 4}, {2, 6}, {3, 9}, {4, 12}},  // a staircase: every pair stays
      {{5, 3}, {1, 2}, {4, 3}, {5, 7}},
  };
  for (const auto& pairs : blocks) {
    ScoredPostings block;
    for (const auto& [tf, dl] : pairs) block.push_back({block.size(), dl, tf});
    std::vector<ScoredTermBlocks::Pair> front;
    append_block_front(block, front);
    expect_front_covers(block, front);
  }
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    ScoredPostings block(1 + rng() % 64);
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = {i, static_cast<uint32_t>(1 + rng() % 40), static_cast<uint32_t>(1 + rng() % 6)};
    }
    std::vector<ScoredTermBlocks::Pair> front;
    append_block_front(block, front);
    expect_front_covers(block, front);
  }
}

TEST_F(PostingBlockCacheTest, KeptTermsHoldEveryBlockOnce) {
  auto cache = std::make_shared<const PostingBlockCache>(64ull << 20);
  auto cached = open_with(object, ref, cache, "obj");
  TextV4SearchCounters counters;
  auto none = find_scored_term(*cached.segment, common_blocks);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  auto kept = keep_scored_term(*cached.segment, common_blocks, counters);
  ASSERT_TRUE(kept.has_value() && *kept) << (kept ? "none" : kept.error().to_string());
  EXPECT_EQ(counters.fetched_blocks, common_blocks.size());
  ASSERT_EQ((*kept)->block_count(), common_blocks.size());
  for (size_t b = 0; b < common_blocks.size(); ++b) {
    TextV4SearchCounters one;
    auto block = load_scored_block(*plain.segment, common_blocks[b], one);
    ASSERT_TRUE(block.has_value());
    const auto held = (*kept)->block(b);
    ASSERT_EQ(held.size(), (*block)->size()) << b;
    for (size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(held[i].ordinal, (**block)[i].ordinal);
      EXPECT_EQ(held[i].term_frequency, (**block)[i].term_frequency);
      EXPECT_EQ(held[i].document_length, (**block)[i].document_length);
    }
    expect_front_covers(held, (*kept)->front(b));
  }
  // Found again with one lookup and nothing fetched, even from an opening
  // whose bytes are damaged; another term (or part of this one) is not it.
  auto again = open_with(damaged(1), ref, cache, "obj");
  TextV4SearchCounters second;
  auto found = keep_scored_term(*again.segment, common_blocks, second);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get(), kept->get());
  EXPECT_EQ(second.fetched_blocks, 0u);
  const std::vector<TextV4PostingBlockRef> head(common_blocks.begin(), common_blocks.end() - 1);
  auto part = find_scored_term(*cached.segment, head);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, nullptr);
  // A damaged block under a new identity fails the keeping like a load.
  auto other = open_with(damaged(1), ref, cache, "other");
  auto failed = keep_scored_term(*other.segment, common_blocks, second);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "invariant violation: text v4 posting block compressed checksum mismatch");
  // No cache, nothing kept.
  auto uncached = keep_scored_term(*plain.segment, common_blocks, second);
  ASSERT_TRUE(uncached.has_value());
  EXPECT_EQ(*uncached, nullptr);
}

}  // namespace
}  // namespace velk::text_v4
