#include <cmath>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "search_lsm/search_lsm_kit.h"
#include "storage/search_lsm/text_search.h"
#include "storage/search_lsm/text_segment_search.h"

namespace velk::search_lsm {
namespace {

using namespace velk::search_lsm::testing;
using Kind = TextSearchOutcome::Kind;

text::TextQueryTerms terms(std::vector<std::string> t) { return text::TextQueryTerms{std::move(t), {}, {}}; }

std::vector<std::string> words(std::initializer_list<std::string> w) { return w; }

TextDoc doc(uint64_t n, uint64_t lsn, std::vector<std::string> tokens, std::string color = "") {
  TextDoc d{nid(n), lsn, std::move(tokens), {}};
  if (!color.empty()) d.filters.push_back({"color", NativeFilterValue(NativeFilterValue::Payload(color))});
  return d;
}

void expect_hits(const StorageResult<TextSearchOutcome>& got, const std::vector<ModelHit>& want, size_t k) {
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->kind, Kind::Hits);
  ASSERT_EQ(got->hits.size(), std::min(k, want.size()));
  for (size_t i = 0; i < got->hits.size(); ++i) {
    EXPECT_EQ(got->hits[i].node_id, want[i].id) << i;
    // Bit-identical: every scorer sums the same terms in the same order.
    EXPECT_EQ(std::bit_cast<uint64_t>(got->hits[i].score), std::bit_cast<uint64_t>(want[i].score)) << i;
  }
}

struct TextIndexKit {
  StoreKit kit;
  SearchLsmState state = new_state(SearchLsmKind::Text, "docs");
  TextCorpus corpus;

  TextIndexKit() { declare_text_index(kit, "docs"); }
  StorageResult<TextSearchOutcome> search(std::optional<uint64_t> k, std::vector<std::string> q,
                                          std::vector<SearchFilter> filters = {}, std::vector<NodeId> overlay = {}) {
    return search_lsm_text_search(k, kit.snapshot(), "docs", terms(std::move(q)), filters, overlay);
  }
};

// 1,000 documents hold "common"; a few hold it six times, and groups of
// identical documents tie.
std::vector<TextDoc> thousand_matches() {
  std::vector<TextDoc> docs;
  for (uint64_t i = 0; i < 1000; ++i) {
    std::vector<std::string> t(i % 97 == 0 ? 6 : 1, "common");
    for (uint64_t f = 0; f < 3 + i % 11; ++f) t.push_back("filler" + std::to_string((i + f) % 40));
    docs.push_back(doc(i + 1, 1 + i % 7, std::move(t)));
  }
  return docs;
}

TEST(SearchLsmTextSearch, AuthoritativeBaseIsTheBruteForceTopTenAndSkipsBlocks) {
  TextIndexKit t;
  text_v4::TextV4WriteParams params;
  params.posting_block_documents = 16;
  add_text_base(t.kit, t.state, t.corpus, thousand_matches(), {}, params);
  seal(t.kit, t.state);
  for (auto q : {words({"common"}), words({"common", "filler3"}), words({"filler7", "absent"})}) {
    const auto want = brute_force(t.corpus, q);
    auto got = t.search(10, q);
    expect_hits(got, want, 10);
    EXPECT_TRUE(got->block_max);
  }
  auto pruned = t.search(10, {"common"});
  EXPECT_GT(pruned->skipped_blocks, 0u);
  // Asking for everything reads every block.
  auto all = t.search(std::nullopt, {"common"});
  expect_hits(all, brute_force(t.corpus, {"common"}), 1000);
  EXPECT_EQ(all->skipped_blocks, 0u);
}

// Long posting lists of 16-document blocks: "common" in every document,
// "mid" in every seventh, "rare" in every 97th, with term frequencies and
// lengths that repeat, so that whole groups of documents tie.
std::vector<TextDoc> long_lists() {
  std::vector<TextDoc> docs;
  for (uint64_t i = 0; i < 3000; ++i) {
    std::vector<std::string> t(1 + (i % 13 == 0 ? i % 5 : 0), "common");
    if (i % 7 == 0) t.insert(t.end(), 1 + i % 3, "mid");
    if (i % 97 == 0) t.push_back("rare");
    for (uint64_t f = 0; f < (i * 7) % 9; ++f) t.push_back("filler");
    docs.push_back(doc(i + 1, 1, std::move(t), i % 3 == 0 ? "red" : "blue"));
  }
  return docs;
}

TEST(SearchLsmTextSearch, BlockMaxWalkEqualsTheExactRoad) {
  const std::vector<std::vector<std::string>> queries = {
      {"common"}, {"common", "mid"}, {"common", "mid", "rare"}, {"mid", "rare"}, {"rare"}, {"common", "absent"}};
  const std::vector<std::optional<uint64_t>> ks = {1, 3, 10, 57, 5000, std::nullopt};
  struct Layout {
    const char* name;
    bool split;  // a base with the first half, a delta with the rest
  };
  for (const Layout layout : {Layout{"one base", false}, Layout{"base and delta", true}}) {
    TextIndexKit t;
    text_v4::TextV4WriteParams params;
    params.posting_block_documents = 16;
    auto docs = long_lists();
    if (layout.split) {
      add_text_base(t.kit, t.state, t.corpus, {docs.begin(), docs.begin() + 1500}, {"color"}, params);
      std::vector<std::pair<NodeId, std::optional<TextDoc>>> changes;
      for (size_t i = 1500; i < docs.size(); ++i) changes.emplace_back(docs[i].id, docs[i]);
      add_text_segment(t.kit, t.state, t.corpus, false, changes, 2, {"color"}, params);
    } else {
      add_text_base(t.kit, t.state, t.corpus, docs, {"color"}, params);
    }
    seal(t.kit, t.state);
    std::map<NodeId, bool> red;
    for (const auto& d : docs) red[d.id] = d.filters[0].second == NativeFilterValue(NativeFilterValue::Payload("red"));
    for (const auto& q : queries) {
      const auto want = brute_force(t.corpus, q);
      std::vector<ModelHit> want_red;
      for (const auto& h : want) {
        if (red[h.id]) want_red.push_back(h);
      }
      for (const auto k : ks) {
        SCOPED_TRACE(fmt::format("{}: {} terms from {} k {}", layout.name, q.size(), q[0], k ? std::to_string(*k) : "none"));
        auto got = t.search(k, q);
        expect_hits(got, want, k.value_or(want.size()));
        if (!layout.split && k) EXPECT_TRUE(got->block_max);
        auto filtered = t.search(k, q, {{"color", {Value::str("red")}}});
        expect_hits(filtered, want_red, k.value_or(want_red.size()));
      }
    }
    if (!layout.split) {
      // The top ten of a term in every document is found without reading
      // most of its blocks.
      auto pruned = t.search(10, {"common", "rare"});
      ASSERT_TRUE(pruned.has_value());
      EXPECT_GT(pruned->skipped_blocks, 100u);
    }
  }
}

// Every block of "t" holds a long document with "t" three times, so the
// stored bounds (largest frequency, shortest length) look alike; only every
// 25th block holds the short documents that rank first, all tied. "u" is in
// every third document.
std::vector<TextDoc> loose_bounds() {
  std::vector<TextDoc> docs;
  for (uint64_t i = 0; i < 4000; ++i) {
    const uint64_t block = i / 16;
    const uint64_t slot = i % 16;
    std::vector<std::string> t;
    if (block % 25 == 7 && (slot == 3 || slot == 11)) {
      t = {"t", "pad"};
    } else if (slot == 5) {
      t = {"t", "t", "t"};
      t.resize(200, "pad");
    } else {
      t = {"t"};
      t.resize(40 + (i * 13) % 90, "pad");
    }
    if (i % 3 == 0) t.insert(t.end(), 1 + i % 2, "u");
    docs.push_back(doc(i + 1, 1, std::move(t)));
  }
  return docs;
}

TEST(SearchLsmTextSearch, KeptTermsAnswerAsTheExactRoadAndScoreLess) {
  struct Layout {
    const char* name;
    bool split;
  };
  for (const Layout layout : {Layout{"one base", false}, Layout{"base and delta", true}}) {
    TextIndexKit t;
    text_v4::TextV4WriteParams params;
    params.posting_block_documents = 16;
    auto docs = loose_bounds();
    if (layout.split) {
      add_text_base(t.kit, t.state, t.corpus, {docs.begin(), docs.begin() + 2400}, {}, params);
      std::vector<std::pair<NodeId, std::optional<TextDoc>>> changes;
      for (size_t i = 2400; i < docs.size(); ++i) changes.emplace_back(docs[i].id, docs[i]);
      add_text_segment(t.kit, t.state, t.corpus, false, changes, 2, {}, params);
    } else {
      add_text_base(t.kit, t.state, t.corpus, docs, {}, params);
    }
    seal(t.kit, t.state);
    for (const auto& q : {words({"t"}), words({"t", "u"}), words({"u"})}) {
      const auto want = brute_force(t.corpus, q);
      for (uint64_t k : {1, 10, 15, 25}) {
        // The first search fetches blocks one by one and keeps the terms it
        // read most of; the later ones walk the kept terms.
        std::vector<uint64_t> scored;
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(fmt::format("{}: {} k {} round {}", layout.name, fmt::join(q, " "), k, round));
          auto got = t.search(k, q);
          expect_hits(got, want, k);
          scored.push_back(got->scored_documents);
        }
        if (!layout.split && q.size() == 1 && q[0] == "t" && k == 1) {
          // Stored bounds leave every block of "t" worth reading.
          EXPECT_GT(scored[0], 3000u);
          EXPECT_LT(scored[2], 100u);
        }
      }
    }
  }
}

TEST(SearchLsmTextSearch, BlockMaxWalkSeesABlockStartingInsideASkippedWindow) {
  // Equal lengths. "ee" (every 4th document from 2, tf 2 in document 6) sets
  // the best score early with "pp" (every 3rd), which alone never reaches
  // it; "pp" with tf 3 from document 912 on does, with "ee". That block of
  // "pp" starts at 912, after a gap inside a block of "ee" whose bound is
  // low: the window before it must end at the gap.
  TextIndexKit t;
  text_v4::TextV4WriteParams params;
  params.posting_block_documents = 16;
  std::vector<TextDoc> docs;
  for (uint64_t i = 0; i < 1000; ++i) {
    std::vector<std::string> tokens;
    if (i % 4 == 2) tokens.insert(tokens.end(), i < 16 ? 2 : 1, "ee");
    if (i % 3 == 0) tokens.insert(tokens.end(), i >= 912 ? 3 : 1, "pp");
    tokens.resize(8, "pad");
    docs.push_back(doc(i + 1, 1, std::move(tokens)));
  }
  add_text_base(t.kit, t.state, t.corpus, docs, {}, params);
  seal(t.kit, t.state);
  const auto want = brute_force(t.corpus, {"ee", "pp"});
  ASSERT_EQ(want[0].id, nid(919));
  for (uint64_t k : {1, 3}) {
    auto got = t.search(k, {"ee", "pp"});
    expect_hits(got, want, k);
    EXPECT_TRUE(got->block_max);
    if (k == 1) EXPECT_GT(got->skipped_blocks, 0u);
  }
}

TEST(SearchLsmTextSearch, BaseWithDeltasMatchesTheLogicalCorpus) {
  std::mt19937_64 rng(11);
  const std::vector<std::string> vocabulary = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta"};
  auto random_tokens = [&] {
    std::vector<std::string> out(1 + rng() % 9);
    for (auto& w : out) w = vocabulary[rng() % (1 + rng() % vocabulary.size())];
    return out;
  };
  for (int round = 0; round < 12; ++round) {
    TextIndexKit t;
    uint64_t lsn = 1;
    std::vector<TextDoc> base;
    const uint64_t nodes = 20 + rng() % 80;
    for (uint64_t i = 0; i < nodes; ++i) base.push_back(doc(i, lsn, random_tokens()));
    add_text_base(t.kit, t.state, t.corpus, base);
    const int deltas = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < deltas; ++d) {
      ++lsn;
      std::vector<std::pair<NodeId, std::optional<TextDoc>>> changes;
      std::set<uint64_t> touched;
      for (int c = 0; c < 12; ++c) {
        const uint64_t n = rng() % (nodes + 10);  // some nodes are new
        if (!touched.insert(n).second) continue;
        if (rng() % 3 == 0) {
          changes.emplace_back(nid(n), std::nullopt);
        } else {
          changes.emplace_back(nid(n), doc(n, lsn, random_tokens()));
        }
      }
      // A deletion of a node the index never held is no change.
      std::erase_if(changes, [&](const auto& c) { return !c.second && !t.corpus.count(c.first); });
      add_text_segment(t.kit, t.state, t.corpus, false, changes, lsn);
    }
    seal(t.kit, t.state);
    for (int q = 0; q < 4; ++q) {
      std::vector<std::string> query = {vocabulary[rng() % vocabulary.size()], vocabulary[rng() % vocabulary.size()]};
      const std::optional<uint64_t> k = q == 0 ? std::nullopt : std::optional<uint64_t>(1 + rng() % 15);
      const auto want = brute_force(t.corpus, query);
      auto got = t.search(k, query);
      expect_hits(got, want, k.value_or(want.size()));
      EXPECT_FALSE(got->block_max);
    }
  }
}

TEST(SearchLsmTextSearch, PrefixesExpandOverEverySegment) {
  TextIndexKit t;
  add_text_base(t.kit, t.state, t.corpus,
                {doc(1, 1, {"apple", "pie"}), doc(2, 1, {"apricot"}), doc(3, 1, {"banana", "apply"})});
  // "apron" exists only in the delta; "apricot" leaves with its only document.
  add_text_segment(t.kit, t.state, t.corpus, false, {{nid(4), doc(4, 2, {"apron", "apron"})}, {nid(2), std::nullopt}},
                   2);
  seal(t.kit, t.state);
  auto got = search_lsm_text_search(10, t.kit.snapshot(), "docs", text::TextQueryTerms{{}, {}, {"ap"}}, {}, {});
  expect_hits(got, brute_force(t.corpus, {"apple", "apply", "apron"}), 10);
  EXPECT_EQ(got->hits.size(), 3u);
}

// The base's expansion stops at 64 terms; the two smallest lose their only
// documents in a delta, whose dictionary still lists them. The expansion is
// the 64 smallest terms still held, so it reaches past the base's first 64.
TEST(SearchLsmTextSearch, PrefixExpansionSkipsTermsWhoseDocumentsAreGone) {
  TextIndexKit t;
  std::vector<TextDoc> base;
  std::vector<std::string> held;
  for (uint64_t i = 0; i < 70; ++i) {
    base.push_back(doc(i + 1, 1, {fmt::format("ap{:02}", i)}));
    if (i >= 2 && i < 66) held.push_back(fmt::format("ap{:02}", i));
  }
  add_text_base(t.kit, t.state, t.corpus, base);
  add_text_segment(t.kit, t.state, t.corpus, false, {{nid(1), std::nullopt}, {nid(2), std::nullopt}}, 2);
  seal(t.kit, t.state);
  auto got = search_lsm_text_search(100, t.kit.snapshot(), "docs", text::TextQueryTerms{{}, {}, {"ap"}}, {}, {});
  expect_hits(got, brute_force(t.corpus, held), 100);
  EXPECT_EQ(got->hits.size(), 64u);
}

TEST(SearchLsmTextSearch, UnusableWhenExactnessCannotBeProven) {
  struct Case {
    const char* name;
    std::function<void(TextIndexKit&)> spoil;
    std::vector<SearchFilter> filters;
    std::vector<NodeId> overlay;
  };
  auto barrier = [](TextIndexKit& t) { return t.kit.sst(*t.state.compat_barrier_sst_id); };
  const std::vector<Case> cases = {
      {"missing barrier", [&](TextIndexKit& t) { t.kit.remove(*barrier(t)); }, {}, {}},
      {"truncated barrier",
       [&](TextIndexKit& t) {
         auto* b = barrier(t);
         std::string bytes = t.kit.object(*b);
         bytes.pop_back();
         t.kit.replace(*b, bytes);
         b->size_bytes = bytes.size();
       },
       {}, {}},
      {"barrier of another state",
       [&](TextIndexKit& t) {
         SearchLsmState other = t.state;
         other.next_event_seq += 1;
         auto bytes = encode_barrier_record(other);
         t.kit.replace(*barrier(t), std::string(bytes->begin(), bytes->end()));
       },
       {}, {}},
      {"live overlay node", [](TextIndexKit&) {}, {}, {nid(999), nid(2)}},
      {"NaN filter value", [](TextIndexKit&) {}, {{"color", {Value::str("red"), Value::f64(std::nan(""))}}}, {}},
      {"list filter value", [](TextIndexKit&) {}, {{"color", {Value::list({Value::str("red")})}}}, {}},
      {"filter on a property a delta lacks", [](TextIndexKit&) {}, {{"color", {Value::str("red")}}}, {}},
  };
  for (const auto& c : cases) {
    TextIndexKit t;
    add_text_base(t.kit, t.state, t.corpus,
                  {doc(1, 1, {"apple", "pie"}, "red"), doc(2, 1, {"apple"}, "blue"), doc(3, 1, {"pear"}, "red")},
                  {"color"});
    add_text_segment(t.kit, t.state, t.corpus, false, {{nid(4), doc(4, 2, {"apple", "tart"})}}, 2);
    seal(t.kit, t.state);
    // Sound before it is spoilt.
    ASSERT_EQ(t.search(5, {"apple"})->kind, Kind::Hits) << c.name;
    c.spoil(t);
    auto got = t.search(5, {"apple"}, c.filters, c.overlay);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->kind, Kind::Unusable) << c.name;
  }
}

TEST(SearchLsmTextSearch, OverlayNodesAndEqualLsnConflicts) {
  TextIndexKit t;
  add_text_base(t.kit, t.state, t.corpus, {doc(1, 5, {"apple"}), doc(2, 5, {"apple", "apple"}), doc(3, 5, {"pear"})});
  // Node 2 is deleted at LSN 6.
  add_text_segment(t.kit, t.state, t.corpus, false, {{nid(2), std::nullopt}}, 6);
  seal(t.kit, t.state);
  // Nodes absent or suppressed everywhere do not matter.
  auto got = t.search(5, {"apple"}, {}, {nid(2), nid(77)});
  expect_hits(got, brute_force(t.corpus, {"apple"}), 5);
  ASSERT_EQ(got->hits.size(), 1u);

  TextIndexKit conflict;
  add_text_base(conflict.kit, conflict.state, conflict.corpus, {doc(1, 5, {"apple"}), doc(3, 5, {"pear"})});
  add_text_segment(conflict.kit, conflict.state, conflict.corpus, false, {{nid(1), doc(1, 5, {"apple", "pie"})}}, 5);
  seal(conflict.kit, conflict.state);
  EXPECT_EQ(conflict.search(5, {"apple"})->kind, Kind::Unusable);
}

TEST(SearchLsmTextSearch, TransportFailureIsAnError) {
  TextIndexKit t;
  add_text_base(t.kit, t.state, t.corpus, {doc(1, 1, {"apple"})});
  add_text_segment(t.kit, t.state, t.corpus, false, {{nid(2), doc(2, 2, {"apple"})}}, 2);
  seal(t.kit, t.state);
  t.kit.store->fail_always(StoreOp::Get, ObjectStoreError::generic("FaultStore", "connection reset"));
  auto got = t.search(5, {"apple"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is_object_store(ObjectStoreError::Kind::Generic)) << got.error().to_string();
  // An object found missing when it is opened is absence, not failure.
  t.kit.store->clear_rules();
  t.kit.store->fail_always(StoreOp::Head, ObjectStoreError::not_found("x", "gone"));
  auto missing = t.search(5, {"apple"});
  ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
  EXPECT_EQ(missing->kind, Kind::Unusable);
}

TEST(SearchLsmTextSearch, TrivialAnswersAndResultBudget) {
  TextIndexKit t;
  std::vector<TextDoc> docs;
  for (uint64_t i = 0; i < 6; ++i) docs.push_back(doc(i, 1, {"apple"}));
  add_text_base(t.kit, t.state, t.corpus, docs);
  seal(t.kit, t.state);
  EXPECT_TRUE(t.search(0, {"apple"})->hits.empty());
  EXPECT_TRUE(t.search(5, {})->hits.empty());
  EXPECT_EQ(t.search(50, {"apple"})->hits.size(), 6u);  // k above N counts as N

  // The budget of five results: 1,600 bytes at 320 per result, as the
  // default 64 MiB allows 209,715 and refuses 209,716.
  ::setenv(kMaxResultBytesVar, "1600", 1);
  auto refused = t.search(std::nullopt, {"apple"});
  ASSERT_FALSE(refused.has_value());
  const auto* e = refused.error().get_if<StorageError::SearchResultLimitExceeded>();
  ASSERT_NE(e, nullptr) << refused.error().to_string();
  EXPECT_EQ(std::string(e->index_kind), "full-text");
  EXPECT_EQ(e->estimated_bytes, 6u * 320);
  EXPECT_EQ(e->limit_bytes, 1600u);
  ::setenv(kMaxResultBytesVar, "1920", 1);
  EXPECT_EQ(t.search(std::nullopt, {"apple"})->hits.size(), 6u);
  // With k, more than max_results + 1 after capping by N is refused, not failed.
  ::setenv(kMaxResultBytesVar, "1280", 1);
  EXPECT_EQ(t.search(6, {"apple"})->kind, Kind::Unusable);
  EXPECT_EQ(t.search(5, {"apple"})->kind, Kind::Hits);
  ::unsetenv(kMaxResultBytesVar);
}

TEST(SearchLsmTextSegment, BlockBoundsRoundUp) {
  const double idf = text::bm25_idf(1000, 10);
  const auto bound = block_upper_bound(3, 7, 9.5, idf);
  ASSERT_TRUE(bound.has_value());
  EXPECT_GT(*bound, text::bm25_term_score(3, 7, 9.5, idf));
  EXPECT_EQ(*bound, std::nextafter(text::bm25_term_score(3, 7, 9.5, idf), INFINITY));
  EXPECT_EQ(block_upper_bound(3, 7, 9.5, 0.0), std::numeric_limits<double>::denorm_min());
  for (auto [tf, len, avg, w] : std::vector<std::tuple<uint32_t, uint32_t, double, double>>{
           {0, 7, 9.5, idf}, {3, 0, 9.5, idf}, {3, 7, 0.0, idf}, {3, 7, NAN, idf}, {3, 7, 9.5, -1.0}, {3, 7, 9.5, INFINITY}}) {
    EXPECT_FALSE(block_upper_bound(tf, len, avg, w).has_value()) << tf << " " << len << " " << avg << " " << w;
  }
}

}  // namespace
}  // namespace velk::search_lsm
