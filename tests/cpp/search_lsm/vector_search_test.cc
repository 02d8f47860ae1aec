#include <cmath>

#include "search_lsm/search_lsm_vector_kit.h"
#include "storage/search_lsm/vector_search.h"
#include "storage/search_lsm/vector_segment_search.h"

namespace velk::search_lsm {
namespace {

using namespace velk::search_lsm::testing;
using Kind = SearchLsmVectorOutcome::Kind;

// Points 1..n on a spiral around the origin: point i at distance i.
std::vector<test::V5Row> spiral(uint32_t n) {
  std::vector<test::V5Row> rows;
  for (uint32_t i = 1; i <= n; ++i) {
    const float r = static_cast<float>(i);
    rows.push_back({nid(i), {r * std::cos(0.7f * r), r * std::sin(0.7f * r)}, {}});
  }
  return rows;
}

struct VectorIndexKit {
  StoreKit kit;
  SearchLsmState state = new_state(SearchLsmKind::Vector, "emb");
  VectorCorpus corpus;
  VectorIndexDescriptor descriptor;

  explicit VectorIndexKit(std::vector<std::string> filters = {})
      : descriptor(declare_vector_index(kit, 2, VectorMetric::Euclidean, std::move(filters))) {}

  StorageResult<SearchLsmVectorOutcome> search(std::vector<float> q, uint64_t k, uint64_t ef,
                                               std::vector<SearchFilter> filter = {}) {
    return search_lsm_vector_search(kit.snapshot(), "emb", q, filter, k, ef);
  }
  // The same through a cache set, which keeps opened segments and their
  // decoded pages between searches.
  StorageResult<SearchLsmVectorOutcome> cached_search(const CacheSet& caches, std::vector<float> q, uint64_t k,
                                                      uint64_t ef) {
    auto resolved = std::make_shared<ResolvedManifest>();
    resolved->manifest = kit.manifest;
    resolved->sst_index = std::make_shared<SstIndex>(SstIndex::build(kit.manifest));
    return search_lsm_vector_search(Snapshot::new_with_caches(kit.handle, resolved, nullptr, nullptr, caches), "emb",
                                    q, {}, k, ef);
  }
};

void expect_brute_force(const StorageResult<SearchLsmVectorOutcome>& got, const VectorCorpus& corpus,
                        std::vector<float> q, size_t k) {
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->kind, Kind::Hits);
  const auto want = brute_force_knn(corpus, VectorMetric::Euclidean, q, k);
  ASSERT_EQ(got->hits.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got->hits[i].first, want[i].first) << i;
    EXPECT_NEAR(got->hits[i].second, want[i].second, 1e-3) << i;
  }
}

TEST(SearchLsmVectorSearch, NewerVersionsWinAndSuppressionsHide) {
  VectorIndexKit t;
  add_vector_base(t.kit, t.state, t.corpus, t.descriptor, spiral(120), 1);
  // Node 50 moves next to the query, then away again; node 3 leaves the
  // index; node 4 moves in an older delta only.
  add_vector_delta(t.kit, t.state, t.corpus, t.descriptor, {{nid(4), std::vector<float>{0.5f, 0.0f}, {}},
                                                              {nid(50), std::vector<float>{0.1f, 0.0f}, {}}}, 2);
  add_vector_delta(t.kit, t.state, t.corpus, t.descriptor, {{nid(3), std::nullopt, {}},
                                                              {nid(50), std::vector<float>{90.0f, 90.0f}, {}}}, 3);
  seal(t.kit, t.state);
  auto got = t.search({0.0f, 0.0f}, 5, 4096);
  expect_brute_force(got, t.corpus, {0.0f, 0.0f}, 5);
  for (const auto& [id, score] : got->hits) {
    EXPECT_NE(id, nid(50));
    EXPECT_NE(id, nid(3));
  }
  EXPECT_EQ(got->hits[0].first, nid(4));
}

TEST(SearchLsmVectorSearch, EqualLsnAcrossDeltasIsUnusable) {
  VectorIndexKit t;
  add_vector_base(t.kit, t.state, t.corpus, t.descriptor, spiral(40), 1);
  add_vector_delta(t.kit, t.state, t.corpus, t.descriptor, {{nid(7), std::vector<float>{1.0f, 1.0f}, {}}}, 4);
  add_vector_delta(t.kit, t.state, t.corpus, t.descriptor, {{nid(7), std::vector<float>{2.0f, 1.0f}, {}}}, 4);
  seal(t.kit, t.state);
  auto got = t.search({0.0f, 0.0f}, 5, 64);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->kind, Kind::Unusable);
}

TEST(SearchLsmVectorSearch, FiltersThatNoSegmentCanApply) {
  VectorIndexKit t({"genre"});
  auto rows = spiral(40);
  for (auto& r : rows) r.filters["genre"] = Value::str(r.id < nid(20) ? "jazz" : "rock");
  add_vector_base(t.kit, t.state, t.corpus, t.descriptor, rows, 1);
  native_filter::FilterMap jazz{{"genre", NativeFilterValue(NativeFilterValue::Payload(std::string("jazz")))}};
  add_vector_delta(t.kit, t.state, t.corpus, t.descriptor, {{nid(30), std::vector<float>{0.2f, 0.0f}, jazz}}, 2,
                   {"genre"});
  seal(t.kit, t.state);
  struct Case {
    const char* name;
    std::vector<SearchFilter> filter;
    Kind want;
  };
  for (const auto& c : std::vector<Case>{
           {"natively filtered", {{"genre", {Value::str("jazz")}}}, Kind::Hits},
           {"null", {{"genre", {Value::null()}}}, Kind::FiltersNotNative},
           {"list", {{"genre", {Value::list({Value::str("jazz")})}}}, Kind::FiltersNotNative},
           {"NaN", {{"genre", {Value::f64(std::nan(""))}}}, Kind::FiltersNotNative},
           {"unadvertised property", {{"year", {Value::i64(1999)}}}, Kind::FiltersNotNative},
       }) {
    auto got = t.search({0.0f, 0.0f}, 5, 4096, c.filter);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->kind, c.want) << c.name;
  }
  auto jazz_hits = t.search({0.0f, 0.0f}, 3, 4096, {{"genre", {Value::str("jazz")}}});
  ASSERT_EQ(jazz_hits->hits.size(), 3u);
  EXPECT_EQ(jazz_hits->hits[0].first, nid(30));
  for (const auto& [id, s] : jazz_hits->hits) EXPECT_TRUE(id < nid(20) || id == nid(30));

  // A delta that does not advertise the property.
  VectorIndexKit lacking({"genre"});
  add_vector_base(lacking.kit, lacking.state, lacking.corpus, lacking.descriptor, rows, 1);
  add_vector_delta(lacking.kit, lacking.state, lacking.corpus, lacking.descriptor,
                   {{nid(30), std::vector<float>{0.2f, 0.0f}, {}}}, 2);
  seal(lacking.kit, lacking.state);
  EXPECT_EQ(lacking.search({0.0f, 0.0f}, 5, 64, {{"genre", {Value::str("jazz")}}})->kind, Kind::FiltersNotNative);
}

TEST(SearchLsmVectorSearch, SecondRoundFillsTheLimit) {
  VectorIndexKit t;
  add_vector_base(t.kit, t.state, t.corpus, t.descriptor, spiral(200), 1);
  // The newest delta moves the base's 30 nearest points far away, so the
  // first round's base hits are mostly superseded.
  std::vector<VectorChange> moved;
  for (uint32_t i = 1; i <= 30; ++i) moved.push_back({nid(i), std::vector<float>{500.0f + i, 500.0f}, {}});
  add_vector_delta(t.kit, t.state, t.corpus, t.descriptor, moved, 2);
  seal(t.kit, t.state);
  auto got = t.search({0.0f, 0.0f}, 10, 4096);
  expect_brute_force(got, t.corpus, {0.0f, 0.0f}, 10);
  EXPECT_GE(got->rounds, 2u);
}

TEST(SearchLsmVectorSearch, ProbingEveryLeafIsBruteForce) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 6; ++round) {
    VectorIndexKit t;
    add_vector_base(t.kit, t.state, t.corpus, t.descriptor, spiral(60 + rng() % 100), 1);
    const uint64_t deltas = 1 + rng() % 4;
    for (uint64_t lsn = 2; lsn < 2 + deltas; ++lsn) {
      std::vector<VectorChange> changes;
      std::set<uint32_t> seen;
      for (int c = 0; c < 15; ++c) {
        const uint32_t n = 1 + rng() % 180;
        if (!seen.insert(n).second) continue;
        if (rng() % 4 == 0) {
          if (t.corpus.count(nid(n))) changes.push_back({nid(n), std::nullopt, {}});
        } else {
          changes.push_back({nid(n), std::vector<float>{float(rng() % 200) - 100.0f, float(rng() % 200) - 100.0f}, {}});
        }
      }
      add_vector_delta(t.kit, t.state, t.corpus, t.descriptor, changes, lsn);
    }
    seal(t.kit, t.state);
    const std::vector<float> q = {float(rng() % 100) - 50.0f, float(rng() % 100) - 50.0f};
    const uint64_t k = 1 + rng() % 20;
    expect_brute_force(t.search(q, k, 1u << 20), t.corpus, q, k);
  }
}

TEST(SearchLsmVectorSearch, DeltaScanKeepsTheBestWithTiesByNodeId) {
  // Points on a small grid: many rows at equal distance (and equal
  // similarity), so the k-th place is decided by node id. Then three runs
  // of rows, each nearer to a query by one metric as the ids grow, so that
  // whole chunks of 16 rows beat the k-th best held: kept pages turn a
  // chunk away at once only when all of its rows fall behind.
  for (VectorMetric metric : {VectorMetric::Euclidean, VectorMetric::Dot, VectorMetric::Cosine}) {
    StoreKit kit;
    SearchLsmState state = new_state(SearchLsmKind::Vector, "emb");
    VectorCorpus corpus;
    const VectorIndexDescriptor descriptor = declare_vector_index(kit, 2, metric, {});
    std::vector<VectorChange> changes;
    for (uint32_t n = 1; n <= 157; ++n) {
      changes.push_back({nid(n), std::vector<float>{float(n * 7 % 5) + 1.0f, float(n * 3 % 4)}, {}});
    }
    for (uint32_t i = 0; i < 64; ++i) {
      const float t = static_cast<float>(i);
      changes.push_back({nid(158 + i), std::vector<float>{9.0f - 0.125f * t, 9.0f - 0.125f * t}, {}});  // nearer
      changes.push_back({nid(222 + i), std::vector<float>{1.0f + 0.25f * t, 0.25f * t}, {}});           // larger dot
      const float angle = 1.5f - 0.014f * t;  // towards the direction of (2, 1.5)
      changes.push_back({nid(286 + i), std::vector<float>{std::cos(angle), std::sin(angle)}, {}});
    }
    add_vector_delta(kit, state, corpus, descriptor, changes, 2);
    seal(kit, state);
    CacheSetBudgets budgets;
    budgets.search_index = 64 << 20;
    budgets.path_registry = 1 << 20;
    const CacheSet caches(budgets);
    auto resolved = std::make_shared<ResolvedManifest>();
    resolved->manifest = kit.manifest;
    resolved->sst_index = std::make_shared<SstIndex>(SstIndex::build(kit.manifest));
    const Snapshot cached = Snapshot::new_with_caches(kit.handle, resolved, nullptr, nullptr, caches);
    for (const std::vector<float>& q : {std::vector<float>{0, 0}, std::vector<float>{2, 1.5f}}) {
      for (uint64_t k : {1u, 5u, 13u, 64u, 200u, 400u}) {
        // Read afresh (rows scored in batches), then through a cache set
        // twice: the second call scores the pages the first one kept,
        // leaving Euclidean rows behind the bar by their bound unscored,
        // the least bounds first across both pages; the third bounds and
        // scores page by page in row order; the last scores every kept
        // row, as before those bounds.
        for (int pass = 0; pass < 5; ++pass) {
          if (pass == 3) ::setenv(kDeltaScanInRowOrderVar, "1", 1);
          if (pass == 4) ::setenv(kDeltaScoreEveryRowVar, "1", 1);
          auto got = pass == 0 ? search_lsm_vector_search(kit.snapshot(), "emb", q, {}, k, 64)
                               : search_lsm_vector_search(cached, "emb", q, {}, k, 64);
          ::unsetenv(kDeltaScanInRowOrderVar);
          ::unsetenv(kDeltaScoreEveryRowVar);
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          ASSERT_EQ(got->kind, Kind::Hits);
          EXPECT_EQ(got->hits, brute_force_knn(corpus, metric, q, k))
              << "metric " << static_cast<int>(metric) << " k " << k << " pass " << pass;
        }
      }
    }
  }
}

TEST(SearchLsmVectorSearch, LegacyAndZeroAnswers) {
  VectorIndexKit t;
  add_vector_base(t.kit, t.state, t.corpus, t.descriptor, spiral(20), 1);
  seal(t.kit, t.state);
  // A lone base is searched as one object by the caller.
  EXPECT_EQ(t.search({0.0f, 0.0f}, 5, 64)->kind, Kind::NotSearchLsm);

  VectorIndexKit deltas;
  add_vector_delta(deltas.kit, deltas.state, deltas.corpus, deltas.descriptor,
                   {{nid(1), std::vector<float>{1.0f, 0.0f}, {}}}, 2);
  add_vector_delta(deltas.kit, deltas.state, deltas.corpus, deltas.descriptor, {{nid(1), std::nullopt, {}}}, 3);
  seal(deltas.kit, deltas.state);
  auto none = deltas.search({0.0f, 0.0f}, 5, 64);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ(none->kind, Kind::Hits);
  EXPECT_TRUE(none->hits.empty());
  // A query of another dimension cannot be answered here.
  EXPECT_EQ(t.search({0.0f}, 5, 64)->kind, Kind::NotSearchLsm);
  auto mixed = VectorIndexKit();
  add_vector_base(mixed.kit, mixed.state, mixed.corpus, mixed.descriptor, spiral(20), 1);
  add_vector_delta(mixed.kit, mixed.state, mixed.corpus, mixed.descriptor, {{nid(2), std::vector<float>{1, 1}, {}}}, 2);
  seal(mixed.kit, mixed.state);
  EXPECT_EQ(mixed.search({0.0f, 0.0f, 0.0f}, 5, 64)->kind, Kind::Unusable);
}

}  // namespace
}  // namespace velk::search_lsm
