#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/navigation_groups.h"

namespace velk {
namespace {

struct Page {
  std::vector<int8_t> codes;
  std::vector<float> scales;
  std::vector<NodeId> ids;
};

NodeId id_of(uint32_t i) {
  Uuid::Bytes b{};
  b[0] = 0x02;
  for (int k = 0; k < 4; ++k) b[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  return NodeId(b);
}

// Rows around a few centres, with exact copies, all-zero rows and scales
// spread over orders of magnitude: what tests a ball's bound at its edge.
Page make_page(size_t rows, size_t dim, size_t clusters, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> code(-128, 127);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<int>> centres(clusters, std::vector<int>(dim));
  for (auto& c : centres) {
    for (auto& x : c) x = code(rng) / 2;
  }
  Page p;
  for (size_t r = 0; r < rows; ++r) {
    const auto& c = centres[r % clusters];
    for (size_t i = 0; i < dim; ++i) {
      p.codes.push_back(static_cast<int8_t>(std::clamp(c[i] + static_cast<int>(8.0f * g(rng)), -128, 127)));
    }
    p.scales.push_back(r % 11 == 3 ? 0.0f : std::ldexp(0.75f, static_cast<int>(r % 5) - 8));
    if (r % 9 == 4) {
      std::copy_n(p.codes.begin() + static_cast<ptrdiff_t>((r / 2) * dim), dim,
                  p.codes.end() - static_cast<ptrdiff_t>(dim));
      p.scales.back() = p.scales[r / 2];
    }
    p.ids.push_back(id_of(static_cast<uint32_t>(r)));
  }
  return p;
}

TEST(NavigationGroups, EveryRowOnceAndNoRowBelowItsBlocksFloor) {
  struct Case {
    size_t rows, dim, clusters;
  };
  // Rows short of a whole block, several stretches of rows, one component.
  const std::vector<Case> cases = {{1, 4, 1}, {37, 6, 3}, {512, 24, 7}, {2500, 8, 40}, {300, 1, 5}};
  std::mt19937_64 rng(5);
  std::normal_distribution<float> g(0.0f, 1.0f);
  size_t blocks_with_floor = 0;
  for (const auto& c : cases) {
    const Page p = make_page(c.rows, c.dim, c.clusters, c.rows * 31 + c.dim);
    const NavigationGroups gr = navigation_groups(p.codes, p.scales, p.ids, c.dim);
    const std::string where = fmt::format("rows {} dim {}", c.rows, c.dim);
    ASSERT_EQ(gr.rows.size() % kNavigationLanes, 0u) << where;
    ASSERT_EQ(gr.blocks(), gr.rows.size() / kNavigationLanes) << where;
    ASSERT_LE(gr.bytes(), navigation_groups_bytes(c.rows, c.dim)) << where;
    std::vector<uint32_t> seen;
    for (size_t s = 0; s < gr.rows.size(); ++s) {
      if (gr.rows[s] == NavigationGroups::kNoRow) {
        EXPECT_EQ(gr.lanes.scales[s], 0.0f) << where;
        continue;
      }
      seen.push_back(gr.rows[s]);
      EXPECT_EQ(gr.ids[s], p.ids[gr.rows[s]]) << where;
    }
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), c.rows) << where;
    for (size_t r = 0; r < c.rows; ++r) ASSERT_EQ(seen[r], r) << where;

    // Queries near rows, between them and far out.
    for (size_t qi = 0; qi < 40; ++qi) {
      std::vector<float> q(c.dim);
      const size_t near = (qi * 7919) % c.rows;
      const float spread = qi % 3 == 0 ? 0.01f : (qi % 3 == 1 ? 1.0f : 50.0f);
      for (size_t i = 0; i < c.dim; ++i) {
        q[i] = static_cast<float>(p.codes[near * c.dim + i]) * p.scales[near] + spread * g(rng);
      }
      std::vector<float> slot_scores(gr.rows.size()), centre(gr.blocks());
      navigation_scores(kMetricEuclidean, q, gr.lanes, slot_scores);
      navigation_scores(kMetricEuclidean, q, gr.centres, centre);
      for (size_t b = 0; b < gr.blocks(); ++b) {
        const float floor = euclidean_block_floor(centre[b], gr.radii[b], c.dim);
        if (!(floor > 0.0f)) continue;
        ++blocks_with_floor;
        for (size_t j = 0; j < kNavigationLanes; ++j) {
          const size_t s = b * kNavigationLanes + j;
          if (gr.rows[s] == NavigationGroups::kNoRow) continue;
          const uint32_t r = gr.rows[s];
          // The lanes score rows as the single-row kernel does.
          const float own = navigation_score(kMetricEuclidean, q,
                                             std::span<const int8_t>(p.codes).subspan(size_t{r} * c.dim, c.dim),
                                             p.scales[r]);
          ASSERT_EQ(slot_scores[s], own) << where;
          ASSERT_GE(own, floor) << where << " query " << qi << " block " << b;
        }
      }
    }
  }
  // Far queries give most blocks a floor: the bound is not vacuous.
  EXPECT_GT(blocks_with_floor, 1000u);
}

TEST(NavigationGroups, FloorMakesNoClaimWhereItCannot) {
  EXPECT_TRUE(std::isnan(euclidean_block_floor(1.0f, 2.0f, 8)));  // query inside the ball
  EXPECT_TRUE(std::isnan(euclidean_block_floor(std::numeric_limits<float>::infinity(), 1.0f, 8)));
  EXPECT_TRUE(std::isnan(euclidean_block_floor(5.0f, std::numeric_limits<float>::infinity(), 8)));
  EXPECT_TRUE(std::isnan(euclidean_block_floor(std::nanf(""), 1.0f, 8)));
  const float f = euclidean_block_floor(10.0f, 4.0f, 8);
  EXPECT_LT(f, 6.0f);
  EXPECT_GT(f, 5.99f);
}

}  // namespace
}  // namespace velk
