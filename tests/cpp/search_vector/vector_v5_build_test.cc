#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

#include "vector_v5_fixture.h"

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
using test::v5_id;
using test::V5TempDir;

V5Build small_build(const V5TempDir& dir, uint64_t page_rows = 16, uint64_t branch = 4) {
  V5Build b;
  b.settings.spool_dir = dir.path();
  b.params.target_rows_per_page = page_rows;
  b.params.branch_factor = branch;
  return b;
}

TEST(VectorV5Build, SameRowsGiveIdenticalBytesAndAValidTree) {
  V5TempDir dir;
  auto rows = clustered_rows(300, 8, 5, 7);
  auto a = build_v5(rows, VectorMetric::Euclidean, small_build(dir));
  auto b = build_v5(rows, VectorMetric::Euclidean, small_build(dir));
  ASSERT_TRUE(a && *a) << (a ? "" : error_text(a.error()));
  ASSERT_TRUE(b && *b);
  const std::string bytes = read_object(**a);
  EXPECT_EQ(bytes, read_object(**b));
  EXPECT_EQ(bytes.substr(0, 8), "VIDUZE05");
  EXPECT_EQ(bytes.size(), (*a)->object_len);

  auto f = footer_of(bytes);
  EXPECT_EQ(f.point_count, 300u);
  EXPECT_EQ(f.first_node_id, v5_id(1));
  EXPECT_EQ(f.last_node_id, v5_id(300));
  EXPECT_EQ(f.filter_properties, (std::vector<std::string>{"colour", "flag"}));
  EXPECT_EQ(f.root, 0u);
  EXPECT_GT(f.pages.size(), 1u);
  for (const auto& p : f.pages) EXPECT_LE(p.row_count, 16u);
  for (const auto& n : f.nodes) {
    if (!n.leaf_page) EXPECT_GE(n.children.size(), 2u);
  }
  const auto& st = (*a)->stats;
  EXPECT_EQ(st.input_rows, 300u);
  EXPECT_EQ(st.indexed_rows, 300u);
  EXPECT_EQ(st.pages, f.pages.size());
  EXPECT_EQ(st.partitions, f.nodes.size());
  EXPECT_EQ(st.object_bytes, bytes.size());
  EXPECT_TRUE(open_bytes(bytes).has_value());
  // Only the returned object file is left, and it has no name.
  a = {};
  b = {};
  EXPECT_EQ(dir.entries(), 0u);
}

TEST(VectorV5Build, OneRowIsOneLeafAndOnePage) {
  V5TempDir dir;
  auto out = build_v5({{v5_id(9), {1.0f, -2.0f, 0.5f}, {}}}, VectorMetric::Dot, small_build(dir));
  ASSERT_TRUE(out && *out);
  auto f = footer_of(read_object(**out));
  ASSERT_EQ(f.nodes.size(), 1u);
  EXPECT_EQ(f.nodes[0].leaf_page, 0u);
  ASSERT_EQ(f.pages.size(), 1u);
  EXPECT_EQ(f.pages[0].row_count, 1u);
  EXPECT_EQ(f.pages[0].exact.raw_len, 12u);
  EXPECT_EQ(f.first_node_id, f.last_node_id);
  EXPECT_TRUE(f.filter_properties.empty());
}

TEST(VectorV5Build, IdenticalRowsSplitByOrdinalIntoConsecutiveRuns) {
  V5TempDir dir;
  std::vector<V5Row> rows;
  for (uint32_t i = 0; i < 100; ++i) rows.push_back({v5_id(i), {0.5f, 0.5f}, {}});
  auto out = build_v5(rows, VectorMetric::Euclidean, small_build(dir, 7, 3));
  ASSERT_TRUE(out && *out);
  const std::string bytes = read_object(**out);
  auto f = footer_of(bytes);
  uint64_t total = 0;
  for (const auto& p : f.pages) {
    EXPECT_LE(p.row_count, 7u);
    total += p.row_count;
  }
  EXPECT_EQ(total, 100u);
  // Pages in depth-first order hold consecutive ids: page 0 starts at id 0.
  auto reader = open_bytes(bytes);
  ASSERT_TRUE(reader);
  auto raw = (*reader)->source->read_range(f.pages[0].navigation.offset,
                                           f.pages[0].navigation.offset + f.pages[0].navigation.stored_len);
  ASSERT_TRUE(raw);
  auto nav = vector_v5::decode_block(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()),
                                     f.pages[0].navigation, "navigation page");
  ASSERT_TRUE(nav);
  auto page = vector_v5::decode_navigation_page(*nav);
  ASSERT_TRUE(page);
  for (size_t r = 0; r < page->node_ids.size(); ++r) EXPECT_EQ(page->node_ids[r], v5_id(static_cast<uint32_t>(r)));
}

TEST(VectorV5Build, ZeroCosineRowsAreDroppedButCounted) {
  V5TempDir dir;
  std::vector<V5Row> zeros{{v5_id(1), {0.0f, -0.0f}, {}}, {v5_id(2), {0.0f, 0.0f}, {}}};
  auto none = build_v5(zeros, VectorMetric::Cosine, small_build(dir));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto euclid = build_v5(zeros, VectorMetric::Euclidean, small_build(dir));
  ASSERT_TRUE(euclid && *euclid);

  std::vector<V5Row> some{{v5_id(1), {0.0f, 0.0f}, {}}, {v5_id(2), {1.0f, 0.0f}, {}}, {v5_id(3), {0.0f, 2.0f}, {}},
                          {v5_id(4), {0.0f, 0.0f}, {}}};
  auto out = build_v5(some, VectorMetric::Cosine, small_build(dir));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->stats.input_rows, 4u);
  EXPECT_EQ((*out)->stats.indexed_rows, 2u);
  EXPECT_EQ((*out)->point_count, 2u);
  EXPECT_EQ((*out)->first_node_id, v5_id(2));
  EXPECT_EQ((*out)->last_node_id, v5_id(3));
}

TEST(VectorV5Build, ParameterRangesAndEmptyBuilder) {
  V5TempDir dir;
  struct Case {
    uint64_t rows_per_page;
    uint64_t branch;
    int32_t level;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {512, 1, 3, "vector v5 branch_factor must be in 2..=u16::MAX"},
      {512, 64, 3, nullptr},
      {512, 65, 3, "vector v5 external branch_factor 65 exceeds the file-descriptor-safe maximum 64"},
      {512, 65536, 3, "vector v5 branch_factor must be in 2..=u16::MAX"},
      {512, 8, -7, nullptr},
      {512, 8, 22, nullptr},
      {512, 8, -8, "vector v5 zstd compression level must be in -7..=22"},
      {512, 8, 23, "vector v5 zstd compression level must be in -7..=22"},
      {0, 8, 3, "vector v5 target_rows_per_page must be in 1..=u32::MAX"},
      {4294967295ull, 8, 3, nullptr},
  };
  for (const auto& c : cases) {
    V5Build b = small_build(dir);
    b.params = {c.rows_per_page, c.branch, c.level};
    // An empty builder returns nothing once the parameters pass.
    auto empty = build_v5({}, VectorMetric::Dot, b);
    auto one = build_v5({{v5_id(1), {1, 2, 3, 4}, {}}}, VectorMetric::Dot, b);
    if (c.message) {
      ASSERT_FALSE(empty);
      EXPECT_EQ(error_text(empty.error()), c.message);
      ASSERT_FALSE(one);
    } else {
      ASSERT_TRUE(empty) << error_text(empty.error());
      EXPECT_FALSE(empty->has_value());
      ASSERT_TRUE(one && *one);
    }
  }
  auto bad_dim = VectorV5ExternalBuilder::finish(*VectorV5ExternalBuilder::create({dir.path()}),
                                                 test::v5_descriptor(0, VectorMetric::Dot), {});
  ASSERT_FALSE(bad_dim);
  EXPECT_EQ(error_text(bad_dim.error()), "vector v5 dimension 0 is invalid");
}

TEST(VectorV5Build, EffectivePageRowsFollowTheBudget) {
  // 768 floats without filters: L = 3092, frame 3100.
  EXPECT_EQ(*vector_v5::effective_page_rows(512, 768, 3100, 268435456), 512u);
  EXPECT_EQ(*vector_v5::effective_page_rows(512, 768, 3100, 65536), 11u);
  EXPECT_EQ(*vector_v5::effective_page_rows(4294967295ull, 768, 3100, 268435456), 65788u);
  const uint64_t fixed = 16 * 768 + 2 * 3100;
  EXPECT_EQ(*vector_v5::effective_page_rows(512, 768, 3100, fixed + 1), 1u);
  auto at = vector_v5::effective_page_rows(512, 768, 3100, fixed);
  ASSERT_FALSE(at);
  EXPECT_EQ(error_text(at.error()),
            fmt::format("vector v5 external dimension/row requires at least {} bytes, above budget {}", fixed + 1, fixed));

  // The footer records the rows the budget allows, not the target.
  V5TempDir dir;
  V5Build b = small_build(dir, 512, 8);
  b.settings.memory_budget = 65536;
  std::vector<V5Row> rows;
  for (uint32_t i = 0; i < 40; ++i) {
    V5Row r{v5_id(i), std::vector<float>(768), {}};
    for (size_t d = 0; d < 768; ++d) r.v[d] = static_cast<float>((i * 31 + d * 7) % 97) - 48.0f;
    rows.push_back(std::move(r));
  }
  auto out = build_v5(rows, VectorMetric::Euclidean, b);
  ASSERT_TRUE(out && *out) << (out ? "" : error_text(out.error()));
  EXPECT_EQ(footer_of(read_object(**out)).page_rows, 11u);
  EXPECT_EQ((*out)->stats.effective_page_rows, 11u);
}

TEST(VectorV5Build, FooterRecordsTheEffectivePageRows) {
  V5TempDir dir;
  V5Build b = small_build(dir, 512, 4);
  b.settings.memory_budget = 262144;
  auto rows = clustered_rows(400, 64, 4, 3);
  auto out = build_v5(rows, VectorMetric::Dot, b);
  ASSERT_TRUE(out && *out) << (out ? "" : error_text(out.error()));
  auto f = footer_of(read_object(**out));
  EXPECT_LT(f.page_rows, 512u);
  EXPECT_EQ(f.page_rows, (*out)->stats.effective_page_rows);
  for (const auto& p : f.pages) EXPECT_LE(p.row_count, f.page_rows);
}

}  // namespace
}  // namespace velk
