#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/float_order.h"
#include "storage/search/vector/vector_v5_search.h"
#include "storage/store/testing/range_sources.h"
#include "vector_v5_fixture.h"

namespace velk {
namespace {

using test::build_v5;
using test::clustered_rows;
using test::error_text;
using test::footer_of;
using test::read_object;
using test::V5Build;
using test::V5Row;
using test::v5_id;
using test::V5TempDir;

struct Opened {
  std::shared_ptr<velk::testing::MemoryRangeSource> source;
  std::shared_ptr<const VectorV5Reader> reader;
};

Opened open_object(std::string bytes) {
  auto src = std::make_shared<velk::testing::MemoryRangeSource>(std::move(bytes));
  auto r = vector_v5::open(src, src->bytes().size());
  EXPECT_TRUE(r) << (r ? "" : error_text(r.error()));
  src->reset_counts();
  return {src, r ? *r : nullptr};
}

std::string build_bytes(const std::vector<V5Row>& rows, VectorMetric metric, uint64_t page_rows) {
  V5TempDir dir;
  V5Build b;
  b.settings.spool_dir = dir.path();
  b.params.target_rows_per_page = page_rows;
  b.params.branch_factor = 4;
  auto out = build_v5(rows, metric, b);
  EXPECT_TRUE(out && *out) << (out ? "" : error_text(out.error()));
  return read_object(**out);
}

// Exact top k over the rows passing `keep`: f32 scores, ties by NodeId.
std::vector<std::pair<NodeId, float>> brute_force(const std::vector<V5Row>& rows, VectorMetric metric,
                                                  const std::vector<float>& q, size_t k,
                                                  const std::function<bool(const V5Row&)>& keep) {
  std::vector<std::pair<NodeId, float>> all;
  for (const auto& r : rows) {
    if (keep(r)) all.emplace_back(r.id, static_cast<float>(vector_metric_score(static_cast<uint32_t>(metric), r.v, q)));
  }
  const bool asc = metric == VectorMetric::Euclidean;
  std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
    const int32_t ka = ann::total_order_key(a.second), kb = ann::total_order_key(b.second);
    if (ka != kb) return asc ? ka < kb : ka > kb;
    return a.first < b.first;
  });
  all.resize(std::min(all.size(), k));
  return all;
}

VectorV5SearchParams all_pages(const VectorV5Reader& r, std::vector<float> q, uint64_t k) {
  VectorV5SearchParams p;
  p.query = std::move(q);
  p.k = k;
  p.base_probes = r.footer.pages.size();
  p.max_probes = r.footer.pages.size();
  p.rerank_factor = 8;
  return p;
}

TEST(VectorV5Search, EveryPageProbedEqualsBruteForcePerMetric) {
  const auto rows = clustered_rows(300, 8, 6, 11);
  const search::SearchWorkspacePool pool(64 << 20);
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    auto o = open_object(build_bytes(rows, metric, 16));
    ASSERT_TRUE(o.reader);
    for (uint32_t qi = 0; qi < 3; ++qi) {
      const auto& q = rows[qi * 41].v;
      // k x 8 >= 300 rows: every row is a rerank candidate.
      auto p = all_pages(*o.reader, q, 40);
      auto res = vector_v5::search(o.reader, p, pool);
      ASSERT_TRUE(res) << error_text(res.error());
      EXPECT_EQ(res->hits, brute_force(rows, metric, q, 40, [](const V5Row&) { return true; }));
      EXPECT_EQ(res->pages_probed, o.reader->footer.pages.size());
      EXPECT_EQ(res->eligible_rows, 300u);
      EXPECT_EQ(res->applied_filters, 0u);

      p.filters = {{"colour", {Value::str("red"), Value::str("blue")}}, {"flag", {Value::boolean(true)}}};
      auto filtered = vector_v5::search(o.reader, p, pool);
      ASSERT_TRUE(filtered);
      auto keep = [](const V5Row& r) {
        const auto& c = *r.filters.at("colour").as_str();
        const bool* f = r.filters.at("flag").as_bool();
        return (c == "red" || c == "blue") && f && *f;
      };
      EXPECT_EQ(filtered->hits, brute_force(rows, metric, q, 40, keep));
      EXPECT_EQ(filtered->applied_filters, 2u);
      EXPECT_EQ(filtered->eligible_rows,
                static_cast<uint64_t>(std::count_if(rows.begin(), rows.end(), keep)));
    }
    EXPECT_EQ(pool.free_bytes(), pool.capacity_bytes());
  }
}

TEST(VectorV5Search, KeptDecodedPagesAnswerAsFreshReads) {
  // Rows per page not a multiple of the scoring lanes; one candidate per
  // hit, so navigation scores alone pick what is reranked.
  const auto rows = clustered_rows(300, 8, 6, 12);
  const search::SearchWorkspacePool pool(64 << 20);
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    auto o = open_object(build_bytes(rows, metric, 37));
    ASSERT_TRUE(o.reader);
    auto kept = with_decoded_pages(*o.reader);
    for (uint32_t qi = 0; qi < 4; ++qi) {
      auto p = all_pages(*o.reader, rows[qi * 53].v, 7);
      p.base_probes = 3;
      p.rerank_factor = 1;
      if (qi % 2 == 1) p.filters = {{"colour", {Value::str("red"), Value::str("green")}}};
      auto fresh = vector_v5::search(o.reader, p, pool);
      ASSERT_TRUE(fresh) << error_text(fresh.error());
      for (int pass = 0; pass < 2; ++pass) {  // the second pass reads only kept pages
        auto again = vector_v5::search(kept, p, pool);
        ASSERT_TRUE(again) << error_text(again.error());
        EXPECT_EQ(again->hits, fresh->hits) << static_cast<int>(metric) << " query " << qi << " pass " << pass;
        EXPECT_EQ(again->eligible_rows, fresh->eligible_rows);
        EXPECT_EQ(again->pages_probed, fresh->pages_probed);
      }
    }
  }
}

TEST(VectorV5Search, FastRoadEqualsThePlainRoad) {
  // Components on a coarse grid and every fifth row a copy of another, so
  // navigation and exact scores tie often (also at the candidate heap's
  // threshold), and ties are broken by id against the order of visits.
  auto rows = clustered_rows(700, 20, 9, 21);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (auto& x : rows[i].v) x = std::round(x * 2.0f) / 2.0f;
    if (i % 5 == 4) rows[i].v = rows[i / 3].v;
  }
  struct Case {
    uint64_t k, base, max, factor;
    std::vector<VectorV5FilterClause> filters;
  };
  const std::vector<Case> cases = {
      {10, 4, 32, 8, {}},
      {3, 2, 16, 1, {}},      // navigation alone picks what is reranked
      {2000, 100, 100, 8, {}},  // k beyond the rows, every page
      {10, 2, 16, 8, {{"colour", {Value::str("red")}}, {"flag", {Value::boolean(true)}}}},
      {30, 1, 16, 8, {{"colour", {Value::str("red")}}, {"flag", {Value::boolean(true)}}}},  // widens
      {40, 1, 64, 2, {{"colour", {Value::str("purple")}}}},  // matches nothing: widens to the end
      {5, 3, 8, 2, {{"flag", {Value::boolean(true), Value::boolean(false)}}}},
  };
  const search::SearchWorkspacePool pool(64 << 20);
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    auto o = open_object(build_bytes(rows, metric, 37));
    ASSERT_TRUE(o.reader);
    auto kept = with_decoded_pages(*o.reader);
    size_t with_hits = 0;
    for (size_t ci = 0; ci < cases.size(); ++ci) {
      for (size_t qi : {0u, 9u, 333u}) {
        std::vector<float> q = rows[qi].v;
        if (qi == 333) q[0] += 0.25f;  // off the grid
        VectorV5SearchParams p;
        p.query = q;
        p.k = cases[ci].k;
        p.base_probes = cases[ci].base;
        p.max_probes = cases[ci].max;
        p.rerank_factor = cases[ci].factor;
        p.filters = cases[ci].filters;
        auto plain = vector_v5::search_plain(o.reader, p, pool);
        ASSERT_TRUE(plain) << error_text(plain.error());
        with_hits += !plain->hits.empty();
        // Read afresh, then twice over kept pages (the second reads none).
        for (const auto* reader : {&o.reader, &kept, &kept}) {
          auto fast = vector_v5::search(*reader, p, pool);
          ASSERT_TRUE(fast) << error_text(fast.error());
          const std::string where = fmt::format("metric {} case {} query {}", static_cast<int>(metric), ci, qi);
          EXPECT_EQ(fast->hits, plain->hits) << where;
          EXPECT_EQ(fast->eligible_rows, plain->eligible_rows) << where;
          EXPECT_EQ(fast->pages_probed, plain->pages_probed) << where;
          EXPECT_EQ(fast->applied_filters, plain->applied_filters) << where;
        }
      }
    }
    EXPECT_GE(with_hits, 12u);
    EXPECT_EQ(pool.free_bytes(), pool.capacity_bytes());
  }
}

// The kept road and the plain road probe the same `probes` pages and so
// answer alike.
template <class Reader, class Kept, class Query>
void expect_probed_alike(const Reader& reader, const Kept& kept, const Query& query, uint64_t k, uint64_t probes,
                         const search::SearchWorkspacePool& pool, const std::string& where) {
  VectorV5SearchParams p;
  p.query = query;
  p.k = k;
  p.base_probes = probes;
  p.max_probes = probes;
  p.rerank_factor = 2;
  auto plain = vector_v5::search_plain(reader, p, pool);
  ASSERT_TRUE(plain) << error_text(plain.error());
  auto fast = vector_v5::search(kept, p, pool);
  ASSERT_TRUE(fast) << error_text(fast.error());
  EXPECT_EQ(fast->hits, plain->hits) << where;
  EXPECT_EQ(fast->eligible_rows, plain->eligible_rows) << where;
}

TEST(VectorV5Search, PagesWhoseCentroidsTieAreProbedInPageOrder) {
  // Three vectors, each held by many rows: whole pages share one centroid,
  // so which of them are probed rests on the page order alone, and probing
  // the wrong one returns other ids at the same scores.
  auto rows = clustered_rows(240, 8, 3, 5);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].v = rows[i % 3].v;
  const search::SearchWorkspacePool pool(64 << 20);
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    auto o = open_object(build_bytes(rows, metric, 16));
    ASSERT_TRUE(o.reader);
    auto kept = with_decoded_pages(*o.reader);
    for (uint64_t probes : {1u, 2u, 5u}) {
      for (size_t qi : {0u, 1u}) {
        expect_probed_alike(o.reader, kept, rows[qi].v, 6, probes, pool,
                            fmt::format("metric {} probes {} query {}", static_cast<int>(metric), probes, qi));
      }
    }
  }
}

TEST(VectorV5Search, LeafCentroidsGivenUpPartWayProbeThePlainPages) {
  // Many pages of tight clusters: most blocks of leaf centroids lie far
  // beyond the pages already chosen and stop part way; the pages probed,
  // and so the hits, must be those of scoring every centroid whole.
  const auto rows = clustered_rows(2400, 40, 60, 17);
  const search::SearchWorkspacePool pool(64 << 20);
  auto o = open_object(build_bytes(rows, VectorMetric::Euclidean, 16));
  ASSERT_TRUE(o.reader);
  ASSERT_GE(o.reader->footer.pages.size(), 100u);
  auto kept = with_decoded_pages(*o.reader);
  for (uint64_t probes : {1u, 3u, 16u}) {
    for (size_t qi : {0u, 77u, 1234u, 2399u}) {
      auto query = rows[qi].v;
      query[qi % 40] += 0.5f;
      expect_probed_alike(o.reader, kept, query, 5, probes, pool, fmt::format("probes {} query {}", probes, qi));
    }
  }
}

TEST(VectorV5Search, KeptEuclideanBlocksPassedOverKeepThePlainAnswer) {
  // Tight clusters spread over many pages: most blocks of a probed page lie
  // far beyond the candidate bar and are passed over unscored, or given up
  // part way through their components, while the rows that tie (copies) or
  // sit at a ball's edge must still be found.
  for (size_t dim : {24u, 96u}) {
    auto rows = clustered_rows(3000, dim, 60, 77);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i % 13 == 6) rows[i].v = rows[i / 4].v;
    }
    const search::SearchWorkspacePool pool(64 << 20);
    auto o = open_object(build_bytes(rows, VectorMetric::Euclidean, 150));
    ASSERT_TRUE(o.reader);
    auto kept = with_decoded_pages(*o.reader);
    size_t compared = 0;
    for (uint64_t k : {1u, 10u, 40u}) {
      for (uint64_t probes : {1u, 4u, 100u}) {
        for (size_t qi = 0; qi < rows.size(); qi += 97) {
          VectorV5SearchParams p;
          p.query = rows[qi].v;
          p.query[qi % dim] += qi % 2 ? 0.2f : 3.0f;
          p.k = k;
          p.base_probes = probes;
          p.max_probes = probes;
          p.rerank_factor = qi % 3 == 0 ? 1 : 8;
          auto plain = vector_v5::search_plain(o.reader, p, pool);
          ASSERT_TRUE(plain) << error_text(plain.error());
          for (int pass = 0; pass < 2; ++pass) {
            auto fast = vector_v5::search(kept, p, pool);
            ASSERT_TRUE(fast) << error_text(fast.error());
            const std::string where = fmt::format("dim {} k {} probes {} query {}", dim, k, probes, qi);
            ASSERT_EQ(fast->hits, plain->hits) << where;
            EXPECT_EQ(fast->eligible_rows, plain->eligible_rows) << where;
            EXPECT_EQ(fast->pages_probed, plain->pages_probed) << where;
          }
          compared += plain->hits.size();
        }
      }
    }
    EXPECT_GT(compared, 1000u);
  }
}

TEST(VectorV5Search, KeptEuclideanBlocksWalkedWithoutFloorsKeepThePlainAnswer) {
  // Gaussian rows in 48 dimensions: every block's ball is as wide as the
  // gaps between rows, so no floor passes a block over and after a few
  // searches the blocks are walked in list order. Copies tie on every score.
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal;
  std::vector<V5Row> rows;
  for (uint32_t i = 0; i < 900; ++i) {
    std::vector<float> v(48);
    for (auto& x : v) x = normal(rng);
    if (i % 9 == 8) v = rows[i / 2].v;
    rows.push_back({v5_id(i + 1), std::move(v), {}});
  }
  const search::SearchWorkspacePool pool(64 << 20);
  auto o = open_object(build_bytes(rows, VectorMetric::Euclidean, 300));
  ASSERT_TRUE(o.reader);
  // The seed from each block's best row alone is the old road; the floors
  // walk takes no seed at all.
  for (const char* road : {"", "VELKDB_VECTOR_BLOCK_BEST_SEED", "VELKDB_VECTOR_ALWAYS_BLOCK_FLOORS"}) {
    const bool always_floors = std::string_view(road) == "VELKDB_VECTOR_ALWAYS_BLOCK_FLOORS";
    if (*road) ::setenv(road, "1", 1);
    auto kept = with_decoded_pages(*o.reader);
    for (uint64_t k : {1u, 10u, 25u}) {
      for (size_t qi = 0; qi < 24; ++qi) {
        VectorV5SearchParams p = all_pages(*o.reader, rows[qi * 37].v, k);
        p.query[qi % 48] += 0.5f;
        p.rerank_factor = qi % 2 ? 1 : 8;
        auto plain = vector_v5::search_plain(o.reader, p, pool);
        ASSERT_TRUE(plain) << error_text(plain.error());
        auto fast = vector_v5::search(kept, p, pool);
        ASSERT_TRUE(fast) << error_text(fast.error());
        ASSERT_EQ(fast->hits, plain->hits) << "road " << road << " k " << k << " query " << qi;
        EXPECT_EQ(fast->eligible_rows, plain->eligible_rows);
      }
    }
    // Without the switch most of those searches went without floors.
    EXPECT_EQ(kept->decoded->floorless_searches.load() > 40, !always_floors);
    if (*road) ::unsetenv(road);
  }
}

TEST(VectorV5Search, KeptEuclideanRerankSkipsOnlyRowsThatCannotPlace) {
  // One large component makes each row's int8 step coarse, so navigation
  // distances barely order the candidates and the exact distances decide:
  // a candidate is passed over only when its coding gap says it cannot
  // beat the worst hit held.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> small(-0.6f, 0.6f);
  std::vector<V5Row> rows;
  for (uint32_t i = 0; i < 600; ++i) {
    std::vector<float> v(8);
    v[0] = 100.0f + (i % 3);
    for (size_t d = 1; d < v.size(); ++d) v[d] = small(rng);
    rows.push_back({v5_id(i + 1), std::move(v), {}});
  }
  const search::SearchWorkspacePool pool(64 << 20);
  auto o = open_object(build_bytes(rows, VectorMetric::Euclidean, 40));
  ASSERT_TRUE(o.reader);
  auto kept = with_decoded_pages(*o.reader);
  for (uint64_t k : {1u, 3u, 12u}) {
    for (size_t qi = 0; qi < 40; ++qi) {
      VectorV5SearchParams p = all_pages(*o.reader, rows[qi * 13].v, k);
      p.query[1 + qi % 7] += small(rng);
      auto plain = vector_v5::search_plain(o.reader, p, pool);
      ASSERT_TRUE(plain) << error_text(plain.error());
      auto fast = vector_v5::search(kept, p, pool);
      ASSERT_TRUE(fast) << error_text(fast.error());
      ASSERT_EQ(fast->hits, plain->hits) << "k " << k << " query " << qi;
    }
  }
}

TEST(VectorV5Search, TiesOnTheCandidateBarGoToTheSmallerId) {
  // Four distinct vectors shared by 300 rows, spread over the ids: rows of
  // one vector tie on every score and fill several pages, so the bar of a
  // full candidate heap is a tie that later pages (with smaller ids among
  // their rows) must still win.
  const std::vector<std::vector<float>> distinct = {
      {0.5f, -1.0f, 2.0f, 0.25f}, {1.0f, 1.0f, -2.0f, 0.5f}, {-1.5f, 0.5f, 0.0f, 1.0f}, {0.0f, 2.0f, 1.0f, -1.0f}};
  std::vector<V5Row> rows;
  for (uint32_t i = 0; i < 300; ++i) rows.push_back({v5_id(i + 1), distinct[(i * 7 + i / 11) % 4], {}});
  const search::SearchWorkspacePool pool(64 << 20);
  size_t checked = 0;
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    auto o = open_object(build_bytes(rows, metric, 23));
    ASSERT_TRUE(o.reader);
    auto kept = with_decoded_pages(*o.reader);
    for (const auto& q : distinct) {
      for (uint64_t k : {1u, 3u, 10u}) {
        VectorV5SearchParams p;
        p.query = q;
        p.query[0] += 0.125f;
        p.k = k;
        p.base_probes = 6;
        p.max_probes = 6;
        p.rerank_factor = 1;
        auto plain = vector_v5::search_plain(o.reader, p, pool);
        ASSERT_TRUE(plain) << error_text(plain.error());
        checked += plain->hits.size();
        for (const auto* reader : {&o.reader, &kept, &kept}) {
          auto fast = vector_v5::search(*reader, p, pool);
          ASSERT_TRUE(fast) << error_text(fast.error());
          EXPECT_EQ(fast->hits, plain->hits) << "metric " << static_cast<int>(metric) << " k " << k;
        }
      }
    }
  }
  EXPECT_GT(checked, 100u);
}

TEST(VectorV5Search, ChecksAndKZero) {
  const auto rows = clustered_rows(50, 4, 2, 1);
  auto o = open_object(build_bytes(rows, VectorMetric::Dot, 8));
  const search::SearchWorkspacePool pool(1 << 20);
  auto p = all_pages(*o.reader, {1, 2, 3, 4, 5}, 5);
  auto bad = vector_v5::search(o.reader, p, pool);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "vector v5 query dimension 5 != index dimension 4");
  p.query = {1, NAN, 0, 0};
  bad = vector_v5::search(o.reader, p, pool);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "vector v5 query contains a non-finite component");

  // k 0 reserves nothing (a pool of no bytes would refuse) and reads nothing.
  const search::SearchWorkspacePool empty(0);
  p.query = {1, 0, 0, 0};
  p.k = 0;
  auto none = vector_v5::search(o.reader, p, empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(none->eligible_rows + none->pages_probed + none->applied_filters, 0u);
  EXPECT_EQ(o.source->range_calls() + o.source->ranges_calls(), 0u);
}

TEST(VectorV5Search, FiltersTheObjectCannotAnswerAreNotApplied) {
  const auto rows = clustered_rows(120, 4, 3, 5);
  auto o = open_object(build_bytes(rows, VectorMetric::Euclidean, 8));
  const search::SearchWorkspacePool pool(1 << 20);
  auto p = all_pages(*o.reader, rows[3].v, 10);
  auto plain = vector_v5::search(o.reader, p, pool);
  ASSERT_TRUE(plain);
  p.filters = {{"missing", {Value::str("red")}}, {"colour", {Value::str("red"), Value::i64(1)}}};
  auto res = vector_v5::search(o.reader, p, pool);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->applied_filters, 0u);
  EXPECT_EQ(res->hits, plain->hits);

  // Both boolean values match every row that carries one, never a null row.
  p.filters = {{"flag", {Value::boolean(true), Value::boolean(false)}}};
  res = vector_v5::search(o.reader, p, pool);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->applied_filters, 1u);
  EXPECT_EQ(res->eligible_rows, 120u - (120 + 6) / 7);
  for (const auto& [id, score] : res->hits) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const V5Row& r) { return r.id == id; });
    EXPECT_FALSE(it->filters.at("flag").is_null());
  }
}

TEST(VectorV5Search, EmptyValueListWidensToMaxProbes) {
  const auto rows = clustered_rows(400, 4, 40, 9);
  auto o = open_object(build_bytes(rows, VectorMetric::Dot, 8));
  ASSERT_GE(o.reader->footer.pages.size(), 32u);
  const search::SearchWorkspacePool pool(8 << 20);
  VectorV5SearchParams p;
  p.query = rows[0].v;
  p.k = 5;
  p.base_probes = 4;
  p.max_probes = 32;
  p.filters = {{"colour", {}}};
  auto res = vector_v5::search(o.reader, p, pool);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->hits.empty());
  EXPECT_EQ(res->applied_filters, 1u);
  EXPECT_EQ(res->eligible_rows, 0u);
  EXPECT_EQ(res->pages_probed, 32u);
  // Rounds of 4, 4, 8 and 16 pages, in batches of at most 16; no exact reads.
  EXPECT_EQ(o.source->requested().size(), 32u);
  EXPECT_EQ(o.source->ranges_calls(), 4u);
  EXPECT_EQ(o.source->range_calls(), 0u);

  // Without filters exactly the base probes are read.
  p.filters.clear();
  o.source->reset_counts();
  res = vector_v5::search(o.reader, p, pool);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->pages_probed, 4u);
  EXPECT_EQ(res->hits.size(), 5u);
}

TEST(VectorV5Search, WorkspaceTooSmallFailsBeforeAnyRead) {
  const auto rows = clustered_rows(200, 8, 4, 2);
  auto o = open_object(build_bytes(rows, VectorMetric::Cosine, 16));
  auto p = all_pages(*o.reader, rows[0].v, 10);
  const search::SearchWorkspacePool big(64 << 20);
  auto plan = vector_v5::plan_workspace(o.reader->footer, p, 80, 10, 4096);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->batch, 1u);
  const search::SearchWorkspacePool small(4096);
  ASSERT_GT(plan->total, small.capacity_bytes());
  auto res = vector_v5::search(o.reader, p, small);
  ASSERT_FALSE(res);
  auto* e = res.error().get_if<StorageError::QueryWorkspaceExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->operation, "vector v5 search");
  EXPECT_EQ(e->required_bytes, plan->total);
  EXPECT_EQ(o.source->range_calls() + o.source->ranges_calls(), 0u);
  EXPECT_TRUE(vector_v5::search(o.reader, p, big));
  // A kept reader plans from the page extents its first search worked out:
  // the same bytes, at every later search too.
  auto kept = with_decoded_pages(*o.reader);
  for (int pass = 0; pass < 3; ++pass) {
    auto again = vector_v5::search(kept, p, pass == 1 ? big : small);
    if (pass == 1) {
      EXPECT_TRUE(again);
      continue;
    }
    ASSERT_FALSE(again);
    auto* kept_error = again.error().get_if<StorageError::QueryWorkspaceExceeded>();
    ASSERT_NE(kept_error, nullptr);
    EXPECT_EQ(kept_error->required_bytes, plan->total) << "pass " << pass;
  }
}

TEST(VectorV5Search, LeaseReturnsAfterErrorsAndCancellation) {
  const auto rows = clustered_rows(100, 4, 2, 4);
  std::string bytes = build_bytes(rows, VectorMetric::Dot, 8);
  const auto f = footer_of(bytes);
  // Damage the first byte of every exact block: navigation works, rerank fails.
  for (const auto& page : f.pages) bytes[page.exact.offset] ^= 0x40;
  auto o = open_object(bytes);
  const search::SearchWorkspacePool pool(1 << 20);
  auto p = all_pages(*o.reader, rows[0].v, 3);
  auto res = vector_v5::search(o.reader, p, pool);
  ASSERT_FALSE(res);
  EXPECT_EQ(error_text(res.error()), "vector v5 exact page checksum mismatch");
  EXPECT_EQ(pool.free_bytes(), pool.capacity_bytes());

  // A search waiting for workspace gives up when cancelled, holding nothing.
  auto held = pool.acquire("other", pool.capacity_bytes());
  ASSERT_TRUE(held);
  runtime::CancellationToken token;
  token.cancel();
  res = vector_v5::search(o.reader, p, pool, &token);
  ASSERT_FALSE(res);
  held->release();
  EXPECT_EQ(pool.free_bytes(), pool.capacity_bytes());
}

TEST(VectorV5Search, ProbeDerivationFromEf) {
  struct Case {
    uint64_t ef, pages, base, max;
  };
  const Case cases[] = {{100, 3, 3, 3}, {256, 16, 4, 16}, {1000, 400, 16, 128}, {10, 0, 1, 1}, {64, 100, 4, 32}};
  for (const auto& c : cases) {
    auto p = VectorV5SearchParams::from_ef({}, 10, c.ef, c.pages);
    EXPECT_EQ(p.base_probes, c.base) << c.ef;
    EXPECT_EQ(p.max_probes, c.max) << c.ef;
    EXPECT_EQ(p.rerank_factor, 8u);
  }
}

}  // namespace
}  // namespace velk
