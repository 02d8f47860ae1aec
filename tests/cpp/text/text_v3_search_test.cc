// BM25 over text v3 objects read by ranges, against a brute-force model.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "storage/search/scored_documents.h"
#include "storage/search/text_in_memory.h"
#include "storage/search/text_v3_search.h"
#include "storage/store/testing/range_sources.h"
#include "storage/text/bm25.h"
#include "text_v3_fixture.h"

namespace velk::text_v3::testing {
namespace {

using velk::testing::MemoryRangeSource;
using search::SearchWorkspacePool;

struct Opened {
  std::shared_ptr<MemoryRangeSource> source;
  std::shared_ptr<const TextV3Reader> reader;
};

Opened open_object(const std::vector<Doc>& docs, const EncodeOptions& opts = {}) {
  const Encoded enc = encode(docs, opts);
  Opened o{std::make_shared<MemoryRangeSource>(enc.bytes), nullptr};
  auto r = open_ranged(o.source, enc.bytes.size());
  EXPECT_TRUE(r.has_value()) << invariant_of(r);
  o.reader = *r;
  o.source->reset_counts();
  return o;
}

const SearchWorkspacePool& big_pool() {
  static const SearchWorkspacePool pool(uint64_t{1} << 32);
  return pool;
}

StorageResult<std::vector<TextV3Hit>> run(const Opened& o, const text::TextQueryTerms& q, std::optional<uint64_t> k,
                                          uint64_t limit = kDefaultResultByteLimit) {
  TextV3SearchState state;
  return ranged_search(*o.reader, q, k, state, limit, big_pool(), nullptr);
}

// Scores every document by the definition; nullopt when the prefix
// expansion has to cross a third dictionary block of `block_terms` terms
// (the ranged search's limit; the in-memory search has none).
std::optional<std::vector<TextV3Hit>> brute_force(const std::vector<Doc>& docs, const text::TextQueryTerms& q,
                                                  std::optional<uint64_t> k, size_t block_terms = SIZE_MAX) {
  const Reference ref = reference_of(docs);
  std::vector<std::string> vocabulary;
  for (const auto& [t, _] : ref.terms) vocabulary.push_back(t);
  std::set<std::string> terms(q.terms.begin(), q.terms.end());
  for (const auto& p : q.phrases) terms.insert(p.begin(), p.end());
  for (const auto& prefix : q.prefixes) {
    size_t at = std::lower_bound(vocabulary.begin(), vocabulary.end(), prefix) - vocabulary.begin();
    const size_t first_block = at / block_terms;
    size_t collected = 0;
    for (; at < vocabulary.size() && vocabulary[at].starts_with(prefix) && collected < 64; ++at) {
      terms.insert(vocabulary[at]);
      if (++collected == 64) break;
    }
    if (block_terms != SIZE_MAX && at < vocabulary.size() && at / block_terms >= first_block + 2) return std::nullopt;
  }
  std::vector<TextV3Hit> out;
  for (const auto& p : q.phrases) {
    for (const auto& t : p) {
      if (!ref.terms.contains(t)) return out;
    }
  }
  const double n = static_cast<double>(docs.size());
  const double avgdl = static_cast<double>(ref.total_tokens) / n;
  std::vector<std::pair<double, uint32_t>> scored;
  for (uint32_t d = 0; d < docs.size(); ++d) {
    const auto& tokens = docs[d].tokens;
    bool any = false;
    double score = 0.0;
    for (const auto& t : terms) {
      const auto it = ref.terms.find(t);
      if (it == ref.terms.end()) continue;
      const uint64_t tf = std::count(tokens.begin(), tokens.end(), t);
      if (tf == 0) continue;
      any = true;
      score += text::bm25_term_score(tf, tokens.size(), avgdl, text::bm25_idf(docs.size(), it->second.size()));
    }
    bool phrases_ok = true;
    for (const auto& p : q.phrases) {
      bool found = false;
      for (size_t s = 0; !found && s + p.size() <= tokens.size(); ++s) {
        found = std::equal(p.begin(), p.end(), tokens.begin() + s);
      }
      phrases_ok = phrases_ok && found;
    }
    if (any && phrases_ok) scored.emplace_back(score, d);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (k && scored.size() > *k) scored.resize(*k);
  for (const auto& [s, d] : scored) out.push_back({docs[d].id, s});
  return out;
}

// The ranged and the in-memory search against the definition.
TEST(TextV3Search, AgreesWithBruteForceOnRandomCorpora) {
  std::mt19937 rng(99);
  for (uint32_t seed : {21u, 22u, 23u}) {
    const auto docs = random_corpus(seed, 700, 500);
    const Opened o = open_object(docs);
    auto decoded = decode_whole(o.source->bytes());
    ASSERT_TRUE(decoded.has_value());
    const auto index = text_index::from_text_v3(std::move(*decoded));
    const Reference ref = reference_of(docs);
    std::vector<std::string> vocabulary;
    for (const auto& [t, _] : ref.terms) vocabulary.push_back(t);
    size_t phrase_hits = 0;
    for (int round = 0; round < 40; ++round) {
      text::TextQueryTerms q;
      std::set<std::string> terms;
      for (int i = 0; i < 1 + round % 3; ++i) terms.insert(vocabulary[rng() % vocabulary.size()]);
      if (round % 4 == 1) terms.insert("absent-term");
      q.terms.assign(terms.begin(), terms.end());
      if (round % 3 == 0) {
        // A phrase taken from a document, so that it matches somewhere.
        const auto& tokens = docs[rng() % docs.size()].tokens;
        if (tokens.size() >= 2) {
          const size_t s = rng() % (tokens.size() - 1);
          q.phrases.push_back({tokens[s], tokens[s + 1]});
        }
      }
      if (round % 5 == 2) q.prefixes = {"w1"};
      if (round % 5 == 3) q.prefixes = {"日本", "w3"};
      const std::optional<uint64_t> k = round % 2 == 0 ? std::optional<uint64_t>(1 + rng() % 12) : std::nullopt;
      const auto want = brute_force(docs, q, k, 128);
      const auto got = run(o, q, k);
      const auto in_memory = text_index::search_in_memory(index, k, q, kDefaultResultByteLimit, big_pool());
      const auto exact = brute_force(docs, q, k);
      ASSERT_TRUE(in_memory.has_value()) << in_memory.error().to_string();
      EXPECT_EQ(*in_memory, *exact) << "seed " << seed << " round " << round;
      if (!want) {
        EXPECT_EQ(invariant_of(got), "text v3 prefix expansion crosses more than two dictionary blocks");
        continue;
      }
      ASSERT_TRUE(got.has_value()) << invariant_of(got);
      ASSERT_EQ(got->size(), want->size()) << "seed " << seed << " round " << round;
      if (!q.phrases.empty()) phrase_hits += got->size();
      for (size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ((*got)[i].node_id, (*want)[i].node_id) << round << "/" << i;
        // Bit-identical: both sum the same terms in the same order.
        EXPECT_EQ(std::bit_cast<uint64_t>((*got)[i].score), std::bit_cast<uint64_t>((*want)[i].score));
      }
    }
    EXPECT_GT(phrase_hits, 0u) << "the phrase queries must match somewhere";
  }
}

TEST(TextV3Search, ReadsOnlyWhatTheQueryNeeds) {
  // Hits at ordinals 10, 14 and 25 resolve with the spans [10, 14] and [25, 25].
  std::vector<Doc> docs;
  for (uint64_t i = 0; i < 40; ++i) {
    Doc d{id(i), {"filler", fmt::format("z{:03}", i)}};
    if (i == 10 || i == 14 || i == 25) d.tokens.push_back("needle");
    docs.push_back(d);
  }
  const Opened o = open_object(docs);
  ASSERT_GE(o.reader->footer.dictionary_blocks.size(), 1u);
  auto hits = run(o, {{"needle"}, {}, {}}, 10);
  ASSERT_TRUE(hits.has_value()) << invariant_of(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].node_id, id(10));
  // One dictionary block read, one batched posting fetch, one span request.
  EXPECT_EQ(o.source->range_calls(), 1u);
  EXPECT_EQ(o.source->ranges_calls(), 2u);
  const auto& req = o.source->requested();
  ASSERT_GE(req.size(), 3u);
  const std::vector<ByteRange> spans(req.end() - 2, req.end());
  EXPECT_EQ(spans, (std::vector<ByteRange>{{8 + 200, 8 + 300}, {8 + 500, 8 + 520}}));

  // k = 0 reads nothing and asks for no workspace.
  o.source->reset_counts();
  const SearchWorkspacePool empty_pool(0);
  TextV3SearchState state;
  auto none = ranged_search(*o.reader, {{"needle"}, {}, {}}, 0, state, kDefaultResultByteLimit, empty_pool, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(o.source->requested().empty());
  // Any other search needs workspace.
  auto refused = ranged_search(*o.reader, {{"needle"}, {}, {}}, 1, state, kDefaultResultByteLimit, empty_pool, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::QueryWorkspaceExceeded);

  // Seventeen spans need two span requests, of 16 and 1.
  std::vector<Doc> spread;
  for (uint64_t i = 0; i < 17 * 7; ++i) spread.push_back({id(i), {i % 7 == 0 ? "hit" : "miss"}});
  const Opened s = open_object(spread);
  auto all = run(s, {{"hit"}, {}, {}}, std::nullopt);
  ASSERT_TRUE(all.has_value()) << invariant_of(all);
  EXPECT_EQ(all->size(), 17u);
  EXPECT_EQ(s.source->ranges_calls(), 3u);  // postings, then two span groups
  EXPECT_EQ(s.source->requested().size(), 1u + 1u + 17u);
}

TEST(TextV3Search, ResultLimitWithoutK) {
  std::vector<Doc> docs;
  for (uint64_t i = 0; i < 5; ++i) docs.push_back({id(i), {i < 3 ? "x" : "y", i < 2 ? "two" : "other"}});
  const Opened o = open_object(docs);
  auto two = run(o, {{"two"}, {}, {}}, std::nullopt, 640);
  ASSERT_TRUE(two.has_value()) << invariant_of(two);
  EXPECT_EQ(two->size(), 2u);
  auto three = run(o, {{"x"}, {}, {}}, std::nullopt, 640);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error(), StorageError(StorageError::SearchResultLimitExceeded{"full-text", 960, 640}));
}

TEST(TextV3Search, PhrasesAndTies) {
  const std::vector<Doc> docs = {
      {id(1), {"q", "q", "q", "a", "b"}},  // a at 3, b at 4
      {id(2), {"q", "q", "q", "a", "q", "b"}},
      {id(3), {"q", "q", "q", "b", "a"}},
      {id(4), {"q", "q", "q", "a", "b"}},
  };
  const Opened o = open_object(docs);
  auto phrase = run(o, {{}, {{"a", "b"}}, {}}, std::nullopt);
  ASSERT_TRUE(phrase.has_value()) << invariant_of(phrase);
  // Documents 1 and 4 score the same: the smaller NodeId comes first.
  ASSERT_EQ(phrase->size(), 2u);
  EXPECT_EQ((*phrase)[0].node_id, id(1));
  EXPECT_EQ((*phrase)[1].node_id, id(4));
  EXPECT_EQ((*phrase)[0].score, (*phrase)[1].score);
  auto best = run(o, {{}, {{"a", "b"}}, {}}, 1);
  ASSERT_TRUE(best.has_value());
  ASSERT_EQ(best->size(), 1u);
  EXPECT_EQ((*best)[0].node_id, id(1));
  // A phrase term missing from the dictionary empties the result.
  auto missing = run(o, {{"a"}, {{"a", "nowhere"}}, {}}, std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(TextV3Search, PrefixExpansionReadsAtMostTwoBlocks) {
  // Four terms per dictionary block: a0..a3 | p0..p3 | p4..p9,z? ...
  const auto corpus = [](bool third_block) {
    std::vector<std::string> vocab = {"a0", "a1", "a2", "a3"};
    for (int i = 0; i < 8; ++i) vocab.push_back("p" + std::to_string(i));
    if (third_block) vocab.push_back("z");
    std::vector<Doc> docs;
    for (size_t i = 0; i < vocab.size(); ++i) docs.push_back({id(i), {vocab[i]}});
    return docs;
  };
  EncodeOptions small;
  small.dictionary_terms = 4;
  // p0..p7 fill the second and third blocks; the matches end with the
  // directory only when no further block exists.
  const Opened crossing = open_object(corpus(true), small);
  EXPECT_EQ(invariant_of(run(crossing, {{}, {}, {"p"}}, 10)),
            "text v3 prefix expansion crosses more than two dictionary blocks");
  const Opened last = open_object(corpus(false), small);
  auto ok = run(last, {{}, {}, {"p"}}, 10);
  ASSERT_TRUE(ok.has_value()) << invariant_of(ok);
  EXPECT_EQ(ok->size(), 8u);
  // A prefix above every term reads nothing.
  last.source->reset_counts();
  auto above = run(last, {{}, {}, {"zz"}}, 10);
  ASSERT_TRUE(above.has_value());
  EXPECT_TRUE(above->empty());
  EXPECT_TRUE(last.source->requested().empty());
  // 64 of 100 matches, the smallest ones.
  std::vector<Doc> many;
  for (int i = 0; i < 100; ++i) many.push_back({id(i), {fmt::format("m{:03}", i)}});
  const Opened m = open_object(many);
  auto capped = run(m, {{}, {}, {"m"}}, std::nullopt);
  ASSERT_TRUE(capped.has_value()) << invariant_of(capped);
  ASSERT_EQ(capped->size(), 64u);
  std::vector<NodeId> got;
  for (const auto& h : *capped) got.push_back(h.node_id);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.back(), id(63));
}

TEST(TextV3Search, DamagedPostingBlockFailsTheSearch) {
  std::vector<Doc> docs;
  for (uint64_t i = 0; i < 10; ++i) docs.push_back({id(i), {"t", "u"}});
  const Opened o = open_object(docs);
  DictionaryCache cache;
  auto entry = lookup_term(*o.reader, cache, "t");
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  o.source->mutable_bytes()[(*entry)->posting_blocks[0].block.offset] ^= 1;
  EXPECT_EQ(invariant_of(run(o, {{"t"}, {}, {}}, 3)), "text v3 posting block checksum mismatch");
}

text_index::InMemoryTextIndex in_memory(const std::vector<Doc>& docs) {
  auto decoded = decode_whole(encode(docs).bytes);
  EXPECT_TRUE(decoded.has_value());
  return text_index::from_text_v3(std::move(*decoded));
}

TEST(TextInMemorySearch, LimitsPhrasesAndScores) {
  std::vector<Doc> docs;
  for (uint64_t i = 0; i < 5; ++i) docs.push_back({id(i), {i < 3 ? "x" : "y", i < 2 ? "two" : "other"}});
  const auto index = in_memory(docs);
  auto two = text_index::search_in_memory(index, std::nullopt, {{"two"}, {}, {}}, 640, big_pool());
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  auto three = text_index::search_in_memory(index, std::nullopt, {{"x"}, {}, {}}, 640, big_pool());
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error(), StorageError(StorageError::SearchResultLimitExceeded{"full-text", 960, 640}));
  auto none = text_index::search_in_memory(index, 0, {{"x"}, {}, {}}, 640, big_pool());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // N = 10, df = 2, tf = 1, dl = 10, avgdl = 10: the weight is ln 4.4.
  std::vector<Doc> ten;
  for (uint64_t i = 0; i < 10; ++i) {
    std::vector<std::string> tokens(10, "pad");
    if (i < 2) tokens[0] = "term";
    ten.push_back({id(i), tokens});
  }
  auto scored = text_index::search_in_memory(in_memory(ten), 1, {{"term"}, {}, {}}, 640, big_pool());
  ASSERT_TRUE(scored.has_value());
  ASSERT_EQ(scored->size(), 1u);
  EXPECT_NEAR((*scored)[0].score, std::log(4.4), 1e-12);
  EXPECT_EQ((*scored)[0].node_id, id(0));

  const std::vector<Doc> cities = {{id(1), {"a", "b", "c", "d", "new", "york"}},
                                   {id(2), {"a", "b", "c", "d", "york", "new"}},
                                   {id(3), {"old", "town"}}};
  const auto city_index = in_memory(cities);
  auto phrase = text_index::search_in_memory(city_index, 5, {{}, {{"new", "york"}}, {}}, 640, big_pool());
  ASSERT_TRUE(phrase.has_value());
  ASSERT_EQ(phrase->size(), 1u);
  EXPECT_EQ((*phrase)[0].node_id, id(1));
  auto apart = text_index::search_in_memory(city_index, 5, {{}, {{"new", "york"}, {"old", "town"}}, {}}, 640, big_pool());
  ASSERT_TRUE(apart.has_value());
  EXPECT_TRUE(apart->empty());

  const SearchWorkspacePool empty_pool(0);
  auto refused = text_index::search_in_memory(city_index, 5, {{"new"}, {}, {}}, 640, empty_pool);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::QueryWorkspaceExceeded);
}

TEST(TextV3Search, PostingAndSpanReadsAreChecked) {
  std::vector<Doc> docs;
  for (uint64_t i = 0; i < 6; ++i) docs.push_back({id(i), {"t", i < 3 ? "few" : "more"}});
  const Encoded enc = encode(docs);
  const auto source = std::make_shared<MemoryRangeSource>(enc.bytes);
  auto reader = open_ranged(source, enc.bytes.size());
  ASSERT_TRUE(reader.has_value());
  const text::TextQueryTerms q{{"t"}, {}, {}};
  TextV3SearchState state;
  // Batched reads counted from the reset: 1 fetches the postings, 2 the
  // document spans; the armed one answers with one buffer too few.
  for (auto [call, error] : std::vector<std::pair<uint64_t, std::string>>{
           {1, "text v3 range source returned the wrong posting block count"},
           {2, "text v3 range source returned the wrong document span count"}}) {
    source->reset_counts();
    source->drop_last_from_call = call;
    EXPECT_EQ(invariant_of(ranged_search(**reader, q, 3, state, kDefaultResultByteLimit, big_pool(), nullptr)), error);
  }

  source->drop_last_from_call = 0;

  // Cursor bookkeeping of the batched fetch.
  std::vector<PostingCursor> cursors(1);
  cursors[0].term = "t";
  const std::vector<size_t> outside = {1};
  EXPECT_EQ(invariant_of(fetch_posting_blocks(**reader, cursors, outside)),
            "text v3 posting cursor index is outside the query plan");
  const std::vector<size_t> first = {0};
  EXPECT_EQ(invariant_of(fetch_posting_blocks(**reader, cursors, first)), "text v3 cursor for t has no next posting block");

  // Declared document frequencies that the postings contradict.
  struct Case {
    int change;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{-1, "text v3 term few declares df 2, decoded at least 3"},
                                         {+1, "text v3 term few declares df 4, decoded 3"}}) {
    EncodeOptions o;
    o.on_entry = [&](TermEntry& e) {
      if (e.term == "few") e.document_frequency += c.change;
    };
    const Opened bad = open_object(docs, o);
    EXPECT_EQ(invariant_of(run(bad, {{"few"}, {}, {}}, 5)), c.error);
  }
}

TEST(TextV3Search, DeadlineIsReadEvery1024Documents) {
  const auto corpus = [](uint64_t n) {
    std::vector<Doc> docs;
    for (uint64_t i = 0; i < n; ++i) docs.push_back({id(i), {"t"}});
    return docs;
  };
  const auto expired = runtime::QueryContext::with_timeout(std::chrono::nanoseconds(0));
  for (auto [n, times_out] : std::vector<std::pair<uint64_t, bool>>{{1023, false}, {1024, true}}) {
    const Opened o = open_object(corpus(n));
    TextV3SearchState state;
    auto got = ranged_search(*o.reader, {{"t"}, {}, {}}, 1, state, kDefaultResultByteLimit, big_pool(), &expired);
    EXPECT_EQ(!got.has_value() && got.error().kind() == StorageError::Kind::Timeout, times_out) << n;
    EXPECT_EQ(state.visited_documents, n);
  }
}

TEST(ScoredDocuments, RanksByTotalOrderThenOrdinal) {
  using V = std::vector<std::pair<uint32_t, double>>;
  EXPECT_EQ(search::rank_scored_documents({{1.0, 7}, {2.0, 3}, {1.0, 2}}), (V{{3, 2.0}, {2, 1.0}, {7, 1.0}}));
  const auto signed_zero = search::rank_scored_documents({{-0.0, 1}, {0.0, 2}});
  EXPECT_EQ(signed_zero[0].first, 2u);
  EXPECT_EQ(signed_zero[1].first, 1u);
  EXPECT_TRUE(search::rank_scored_documents({}).empty());
  // Past the insertion-sort size the order is the same.
  std::vector<std::pair<double, uint32_t>> long_list;
  for (uint32_t i = 0; i < 50; ++i) long_list.emplace_back(static_cast<double>(i % 5), 49 - i);
  const auto ranked = search::rank_scored_documents(long_list);
  for (size_t i = 1; i < ranked.size(); ++i) {
    EXPECT_TRUE(ranked[i - 1].second > ranked[i].second ||
                (ranked[i - 1].second == ranked[i].second && ranked[i - 1].first < ranked[i].first));
  }
}

}  // namespace
}  // namespace velk::text_v3::testing
