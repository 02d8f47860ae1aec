#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/vector_v5_search.h"
#include "vector_v5_fixture.h"
#include "vector_v5_legacy_rows.h"

namespace velk {
namespace {

using test::build_v5;
using test::clustered_rows;
using test::error_text;
using test::footer_of;
using test::open_bytes;
using test::read_object;
using test::V5Build;
using test::V5Row;
using test::V5TempDir;

std::string build_bytes(const std::vector<V5Row>& rows, VectorMetric metric, uint64_t page_rows, uint64_t threads,
                        uint64_t budget = 268435456) {
  V5TempDir dir;
  V5Build b;
  b.settings.spool_dir = dir.path();
  b.settings.memory_budget = budget;
  b.params.target_rows_per_page = page_rows;
  b.params.branch_factor = 4;
  b.params.threads = threads;
  auto out = build_v5(rows, metric, b);
  EXPECT_TRUE(out && *out) << (out ? "" : error_text(out.error()));
  return out && *out ? read_object(**out) : std::string();
}

// Enough rows for splits above the leaves (fine clusters grouped into
// children) and for many chunks of parallel work; the small budget encodes
// only a few leaves at once, and fewer rows go to the sample.
TEST(VectorV5Partition, SerialAndParallelBuildsAreByteIdentical) {
  const auto rows = clustered_rows(3000, 16, 40, 11);
  for (VectorMetric metric : {VectorMetric::Euclidean, VectorMetric::Cosine}) {
    for (uint64_t budget : {uint64_t{268435456}, uint64_t{1} << 20}) {
      const std::string serial = build_bytes(rows, metric, 32, 1, budget);
      ASSERT_FALSE(serial.empty());
      EXPECT_GT(footer_of(serial).pages.size(), 64u);
      EXPECT_EQ(build_bytes(rows, metric, 32, 4, budget), serial);
      EXPECT_EQ(build_bytes(rows, metric, 32, 0, budget), serial);
    }
  }
}

std::vector<float> unit_noise(std::mt19937_64& rng, size_t dim) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = u(rng);
  return v;
}

// recall@10 of the default probes (ef 64: 4 pages of about 120) against
// the exact ranking: 1.0 for every metric, where the quantile split of one
// dimension reached 0.82 (Euclidean, cosine) and 0.75 (dot).
TEST(VectorV5Partition, DefaultProbesFindNearNeighboursOfClusteredRows) {
  constexpr size_t kDim = 32;
  // 200 clusters of 25 rows whose spread (0.5) is half that of the centres.
  std::mt19937_64 rng(9);
  std::vector<std::vector<float>> centres;
  for (size_t c = 0; c < 200; ++c) centres.push_back(unit_noise(rng, kDim));
  std::vector<V5Row> rows;
  for (uint32_t i = 0; i < 5000; ++i) {
    auto v = centres[rng() % centres.size()];
    const auto n = unit_noise(rng, kDim);
    for (size_t d = 0; d < kDim; ++d) v[d] = 2.0f * v[d] + 0.5f * n[d];
    rows.push_back({test::v5_id(i + 1), std::move(v), {}});
  }
  std::vector<std::vector<float>> queries;
  for (size_t i = 0; i < 50; ++i) {
    auto q = rows[(i * 97) % rows.size()].v;
    const auto n = unit_noise(rng, kDim);
    for (size_t d = 0; d < kDim; ++d) q[d] += 0.5f * n[d];
    queries.push_back(std::move(q));
  }
  struct Case {
    VectorMetric metric;
    int code;
    double floor;
  };
  for (const Case& c : {Case{VectorMetric::Euclidean, 2, 0.95}, Case{VectorMetric::Cosine, 0, 0.95},
                        Case{VectorMetric::Dot, 1, 0.95}}) {
    auto reader = open_bytes(build_bytes(rows, c.metric, 64, 0));
    ASSERT_TRUE(reader);
    const uint64_t pages = (*reader)->footer.pages.size();
    ASSERT_GT(pages, 60u);
    const search::SearchWorkspacePool pool(1ull << 26);
    size_t hits = 0;
    for (const auto& q : queries) {
      std::vector<std::pair<double, size_t>> exact;
      for (size_t r = 0; r < rows.size(); ++r) {
        const double s = vector_metric_score(static_cast<uint32_t>(c.code), rows[r].v, q);
        exact.emplace_back(c.code == 2 ? s : -s, r);
      }
      std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
      std::set<NodeId> want;
      for (size_t i = 0; i < 10; ++i) want.insert(rows[exact[i].second].id);
      auto res = vector_v5::search(*reader, VectorV5SearchParams::from_ef(q, 10, 64, pages), pool);
      ASSERT_TRUE(res) << error_text(res.error());
      for (const auto& [id, s] : res->hits) hits += want.count(id);
    }
    EXPECT_GE(hits / 500.0, c.floor) << static_cast<int>(c.code);
  }
}

// An object written by the quantile-split builder reads and answers as it
// did when written, and today's builder lays the same rows out otherwise.
TEST(VectorV5Partition, ObjectOfTheQuantileSplitAnswersAsWritten) {
  const std::string dir = std::string(VELK_SOURCE_DIR) + "/tests/cpp/search_vector/data/";
  std::ifstream object_file(dir + "v5_quantile_split.bin", std::ios::binary);
  std::ifstream hits_file(dir + "v5_quantile_split_hits.txt");
  ASSERT_TRUE(object_file && hits_file);
  const std::string object((std::istreambuf_iterator<char>(object_file)), std::istreambuf_iterator<char>());
  const std::string want((std::istreambuf_iterator<char>(hits_file)), std::istreambuf_iterator<char>());

  auto reader = open_bytes(object);
  ASSERT_TRUE(reader) << error_text(reader.error());
  const uint64_t pages = (*reader)->footer.pages.size();
  ASSERT_GT(pages, 4u);
  const search::SearchWorkspacePool pool(1ull << 26);
  std::string got;
  const auto queries = test::legacy_queries();
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    for (uint64_t ef : {64ull, 1000000ull}) {
      auto res = vector_v5::search(*reader, VectorV5SearchParams::from_ef(queries[qi], 10, ef, pages), pool);
      ASSERT_TRUE(res) << error_text(res.error());
      for (const auto& [id, s] : res->hits) got += fmt::format("{} {} {} {:.9g}\n", qi, ef, id.to_string(), s);
    }
  }
  EXPECT_EQ(got, want);

  V5TempDir tmp;
  V5Build b;
  b.settings.spool_dir = tmp.path();
  b.params.target_rows_per_page = test::kLegacyPageRows;
  b.params.branch_factor = test::kLegacyBranch;
  auto rebuilt = build_v5(test::legacy_rows(), VectorMetric::Euclidean, b);
  ASSERT_TRUE(rebuilt && *rebuilt);
  EXPECT_NE(read_object(**rebuilt), object);
}

}  // namespace
}  // namespace velk
