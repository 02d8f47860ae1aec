// Per-label property statistics and the column statistics of odd footers.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <limits>
#include <optional>

#include "storage/sst/nodes/node_sst_stats.h"

namespace velk {
namespace {

using S = StatScalar;

const PerLabelPropertyStat& find(const std::vector<PerLabelPropertyStat>& stats, uint32_t label, std::string_view prop) {
  for (const auto& s : stats) {
    if (s.label_id == label && s.property == prop) return s;
  }
  static const PerLabelPropertyStat none{};
  ADD_FAILURE() << "no entry " << label << "/" << prop;
  return none;
}

// Entries found through the previous node's places give what a map search
// for every value gives: labels and name sets that change from node to node,
// values that are no scalar (they take no place), one name under two labels,
// and a copy taken midway that goes on apart from its source.
TEST(LabelStats, RecentEntriesGiveWhatMapSearchesGive) {
  std::vector<std::pair<std::vector<uint32_t>, PropertyMap>> nodes;
  for (int i = 0; i < 400; ++i) {
    PropertyMap p{{"a", Value::i64(i % 37)}, {"b", Value::str(fmt::format("s{}", i % 11))}};
    if (i % 3 == 0) p.insert("aa", Value::f64(i * 0.5));
    if (i % 5 == 0) p.insert("a0", Value::list({Value::i64(1)}));
    if (i % 7 == 0) p.insert("b", Value::boolean(i % 2 == 0));
    if (i % 4 == 1) p.insert("c", Value::null());
    std::vector<uint32_t> labels = {uint32_t(i % 3)};
    if (i % 6 == 0) labels.push_back(7);
    if (i % 9 == 0) labels = {};
    nodes.emplace_back(std::move(labels), std::move(p));
  }
  const std::vector<LabelDef> schema = {LabelDef{"l1", {{"a", DataTypeKind::Int64}, {"z", DataTypeKind::Utf8}}}};
  const std::vector<std::string> names = {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7"};
  auto run = [&](bool map_lookup) {
    LabelStatsAccumulator acc;
    acc.map_lookup = map_lookup;
    std::optional<LabelStatsAccumulator> copy;
    for (size_t i = 0; i < nodes.size(); ++i) {
      acc.observe(nodes[i].first, nodes[i].second);
      if (i == 200) copy.emplace(acc);
      if (copy && i > 200 && i % 2 == 0) copy->observe(nodes[i].first, nodes[i].second);
    }
    return std::make_pair(std::move(acc).build_per_label(schema, names), std::move(*copy).build_per_label(schema, names));
  };
  const auto fast = run(false);
  const auto plain = run(true);
  EXPECT_EQ(fast.first, plain.first);
  EXPECT_EQ(fast.second, plain.second);
  EXPECT_NE(fast.first, fast.second);
  EXPECT_GE(fast.first.size(), 10u);
}

TEST(LabelStats, CountsNullsBoundsAndSketches) {
  LabelStatsAccumulator acc;
  const uint32_t twice[] = {3, 3};
  acc.observe(twice, PropertyMap{{"x", Value::i64(5)}});
  const uint32_t one[] = {1};
  acc.observe(one, PropertyMap{{"x", Value::null()}});
  acc.observe(one, PropertyMap{{"x", Value::i64(7)}, {"l", Value::list({Value::i64(1)})}});
  acc.observe(one, PropertyMap{{"m", Value::i64(4)}});
  acc.observe(one, PropertyMap{{"m", Value::str("z")}});
  acc.observe({}, PropertyMap{{"x", Value::i64(1)}});  // no label: nothing
  const uint32_t two[] = {2};
  acc.observe(two, PropertyMap{});
  EXPECT_EQ(acc.label_counts.at(3), 2u);
  EXPECT_EQ(acc.label_counts.at(2), 1u);

  const std::vector<LabelDef> schema = {LabelDef{"one", {{"x", DataTypeKind::Int64}, {"y", DataTypeKind::Utf8}}},
                                        LabelDef{"two", {{"w", DataTypeKind::Bool}}}};
  const std::vector<std::string> names = {"zero", "one", "two"};
  auto stats = std::move(acc).build_per_label(schema, names);
  const auto& three_x = find(stats, 3, "x");
  EXPECT_EQ(three_x.null_count, 0u);
  const auto& one_x = find(stats, 1, "x");
  EXPECT_EQ(one_x.null_count, 3u);  // Null, a node without x (m only, twice)
  EXPECT_EQ(one_x.min, (S{S::Int64{7}}));
  EXPECT_EQ(one_x.max, (S{S::Int64{7}}));
  ASSERT_TRUE(one_x.ndv_estimate);
  // Mixed kinds: the minimum follows the later kind, the maximum keeps the first.
  const auto& one_m = find(stats, 1, "m");
  EXPECT_EQ(one_m.min, (S{S::Utf8{"z"}}));
  EXPECT_EQ(one_m.max, (S{S::Int64{4}}));
  // Declared but never seen: all nulls, nothing else.
  const auto& one_y = find(stats, 1, "y");
  EXPECT_EQ(one_y.null_count, 4u);
  EXPECT_FALSE(one_y.min || one_y.max || one_y.ndv_estimate);
  EXPECT_EQ(find(stats, 2, "w").null_count, 1u);
  // A list is no scalar: no entry for l at all.
  for (const auto& s : stats) EXPECT_NE(s.property, "l");
  // Entries in (label, name) order.
  for (size_t i = 1; i < stats.size(); ++i) {
    EXPECT_LE(std::tie(stats[i - 1].label_id, stats[i - 1].property), std::tie(stats[i].label_id, stats[i].property));
  }
}

TEST(ColumnStats, NonFiniteBoundsAndBadFooters) {
  // A file written outside our writer, whose float column holds -inf in one
  // row group: the minimum has no manifest form, so it is left out whole.
  arrow::DoubleBuilder b;
  ASSERT_TRUE(b.AppendValues({-std::numeric_limits<double>::infinity(), 1.0, 2.0, 3.0}).ok());
  auto schema = arrow::schema({arrow::field("prop_f", arrow::float64())});
  auto table = arrow::Table::Make(schema, {b.Finish().ValueOrDie()});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 2).ok());
  auto buf = sink->Finish().ValueOrDie();
  const std::vector<PropertyDefRepr> props = {{"f", DataTypeKind::Float64}};
  auto stats = node_sst::column_stats(props, std::span<const uint8_t>(buf->data(), static_cast<size_t>(buf->size())), {});
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_FALSE((*stats)[0].min);
  EXPECT_EQ((*stats)[0].max, (S{S::Float64{3.0}}));

  const uint8_t junk[] = {1, 2, 3};
  auto bad = node_sst::column_stats(props, junk, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().rfind("invariant violation: parquet open for stats: ", 0), 0u);
  EXPECT_TRUE(node_sst::column_stats({}, junk, {})->empty());
}

}  // namespace
}  // namespace velk
