// Planner statistics from the manifest, and the distinct-value sketches.
#include <gtest/gtest.h>

#include <cmath>

#include "query/cost/planner_statistics.h"
#include "storage/sst/nodes/hll_sketch.h"

namespace velk::plan {
namespace {

std::vector<uint8_t> sketch_bytes(uint8_t precision, uint8_t fill, size_t nonzero = SIZE_MAX) {
  HllSketch s;
  s.precision = precision;
  s.registers.assign(size_t{1} << precision, 0);
  for (size_t i = 0; i < s.registers.size() && i < nonzero; ++i) s.registers[i] = fill;
  return s.encode();
}

TEST(HllSketch, DecodeRejectsEveryMalformedForm) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<uint8_t> good = sketch_bytes(4, 1);
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  for (const Case& c : std::vector<Case>{
           {{'H', 'L', 'L'}, "HLL sketch too short: 3 bytes"},
           {with(0, 'X'), "HLL sketch has invalid magic"},
           {with(4, 2), "HLL sketch unsupported version 2"},
           {with(5, 3), "HLL sketch precision 3 out of range"},
           {with(5, 19), "HLL sketch precision 19 out of range"},
           {truncated, "HLL sketch register count mismatch: declared 16 bytes, got 15"},
       }) {
    auto r = HllSketch::decode(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  // Reserved bytes are not checked.
  auto ok = HllSketch::decode(with(6, 7));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->precision, 4);
  EXPECT_EQ(ok->registers.size(), 16u);
}

TEST(HllSketch, EstimateAndMerge) {
  auto zero = HllSketch::decode(sketch_bytes(14, 0));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->distinct_count(), 0u);  // linear counting with V = m
  // Half the registers set: linear counting m * ln(m / V) = 16 * ln 2.
  auto half = HllSketch::decode(sketch_bytes(4, 1, 8));
  ASSERT_TRUE(half);
  EXPECT_NEAR(half->estimate(), 16 * std::log(2.0), 1e-9);
  EXPECT_EQ(half->distinct_count(), 11u);
  // All registers 1 at p = 4: alpha m^2 / (m / 2) = 0.673 * 32, beyond 2.5 m.
  auto full = HllSketch::decode(sketch_bytes(4, 1));
  ASSERT_TRUE(full);
  EXPECT_NEAR(full->estimate(), 0.673 * 32, 1e-9);

  HllSketch a = *half;
  auto other = HllSketch::decode(sketch_bytes(4, 3, 4));
  ASSERT_TRUE(a.merge(*other));
  EXPECT_EQ(a.registers[0], 3);
  EXPECT_EQ(a.registers[5], 1);
  EXPECT_EQ(a.registers[9], 0);
  auto mismatch = a.merge(*zero);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "HLL merge precision mismatch: 4 vs 14");
}

SstDescriptor node_table(std::string scope, uint64_t rows, uint64_t tombstones) {
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  d.row_count = rows;
  d.kind_specific.value = KindSpecificStats::Nodes{tombstones};
  return d;
}

SstDescriptor edge_table(SstKind kind, std::string type, uint64_t rows, uint64_t keys, uint64_t sum, uint64_t max) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(type);
  d.row_count = rows;
  KindSpecificStats::Edges e;
  e.key_count = keys;
  e.degree_histogram.sum_degree = sum;
  e.degree_histogram.max_degree = max;
  d.kind_specific.value = e;
  return d;
}

PropertyColumnStats column(std::string name, uint64_t nulls, std::optional<StatScalar> min,
                           std::optional<StatScalar> max, std::optional<ByteString> sketch) {
  return PropertyColumnStats{std::move(name), nulls, std::move(min), std::move(max), std::move(sketch)};
}

StatScalar i64(int64_t v) { return StatScalar{StatScalar::Int64{v}}; }

TEST(PlannerStatistics, EmptyNamespaceAndSchemaOnlyEntries) {
  Manifest m;
  PlannerStatistics empty = PlannerStatistics::collect(m);
  EXPECT_EQ(empty.node_count, 0u);
  EXPECT_TRUE(empty.labels.empty());
  EXPECT_TRUE(empty.edge_types.empty());

  LabelDef person{"Person", {}};
  PropertyDef email;
  email.name = "email";
  email.unique = true;
  PropertyDef dup = email;
  dup.unique = false;
  dup.indexed = true;
  person.properties = {email, dup};
  m.schema.labels.emplace("Person", person);
  m.schema.edge_types.emplace("KNOWS", EdgeTypeDef{"KNOWS", "Person", "Person", {}});
  m.schema.constraints.push_back(Constraint{"c", "Person", {"a", "b"}});
  PlannerStatistics s = PlannerStatistics::collect(m);
  ASSERT_NE(s.label("Person"), nullptr);
  EXPECT_EQ(s.label("Person")->node_count, 0u);
  const PropertyStatistics* p = s.property("Person", "email");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->unique);  // the first definition of a repeated name wins
  EXPECT_FALSE(p->indexed);
  ASSERT_NE(s.edge_type("KNOWS"), nullptr);
  EXPECT_EQ(s.edge_type("KNOWS")->src_label, "Person");
  EXPECT_EQ(s.constraints.size(), 1u);
}

TEST(PlannerStatistics, NodeCountsSubtractTombstones) {
  Manifest m;
  m.ssts = {node_table("A", 10, 3), node_table("A", 2, 5)};
  PlannerStatistics s = PlannerStatistics::collect(m);
  EXPECT_EQ(s.node_count, 7u);
  EXPECT_EQ(s.label("A")->node_count, 7u);

  // A label index spreads the live rows over labels by id; unknown ids are skipped.
  m.label_dict = LabelDict::from_names({"A", "B"});
  SstDescriptor multi = node_table("A", 10, 0);
  multi.label_index = LabelIndexDescriptor{};
  multi.label_index->per_label_counts = {{0, 4}, {1, 6}, {9, 100}};
  m.ssts = {multi};
  s = PlannerStatistics::collect(m);
  EXPECT_EQ(s.node_count, 10u);
  EXPECT_EQ(s.label("A")->node_count, 4u);
  EXPECT_EQ(s.label("B")->node_count, 6u);
}

TEST(PlannerStatistics, PropertyColumnsMergeCountsBoundsAndSketches) {
  Manifest m;
  auto p14 = sketch_bytes(14, 1, 100);
  auto p12 = sketch_bytes(12, 1, 100);
  SstDescriptor t1 = node_table("A", 10, 0);
  t1.property_stats = {column("prop_age", 2, i64(5), i64(50), p14), column("name", 1, std::nullopt, std::nullopt, p14),
                       column("prop_", 0, std::nullopt, std::nullopt, std::nullopt)};
  SstDescriptor t2 = node_table("A", 10, 0);
  t2.property_stats = {column("prop_age", 3, i64(1), i64(40), p14),
                       column("name", 0, std::nullopt, std::nullopt, std::nullopt)};
  m.ssts = {t1, t2};
  PlannerStatistics s = PlannerStatistics::collect(m);
  const PropertyStatistics* age = s.property("A", "age");
  ASSERT_NE(age, nullptr);
  EXPECT_EQ(age->null_count, 5u);
  EXPECT_EQ(age->value_count, 15u);
  EXPECT_EQ(age->min, i64(1));
  EXPECT_EQ(age->max, i64(50));
  EXPECT_TRUE(age->distinct_count.has_value());
  // One table without a sketch removes the estimate; "prop_" alone loses its five bytes.
  ASSERT_NE(s.property("A", "name"), nullptr);
  EXPECT_FALSE(s.property("A", "name")->distinct_count.has_value());
  EXPECT_NE(s.property("A", ""), nullptr);

  // A precision mismatch drops the estimate.
  t2.property_stats[0].ndv_estimate = p12;
  m.ssts = {t1, t2};
  EXPECT_FALSE(PlannerStatistics::collect(m).property("A", "age")->distinct_count.has_value());
  // So does an undecodable sketch.
  t2.property_stats[0].ndv_estimate = ByteString{1, 2, 3};
  m.ssts = {t1, t2};
  EXPECT_FALSE(PlannerStatistics::collect(m).property("A", "age")->distinct_count.has_value());
}

TEST(PlannerStatistics, MinMaxAcrossKinds) {
  StatScalar s{StatScalar::Utf8{"a"}};
  // Different kinds: min takes the later value, max keeps the current one.
  EXPECT_EQ(merge_min(i64(3), s), s);
  EXPECT_EQ(merge_max(i64(3), s), i64(3));
  EXPECT_EQ(merge_min(std::nullopt, i64(3)), i64(3));
  EXPECT_EQ(merge_max(i64(3), i64(9)), i64(9));
  EXPECT_EQ(merge_min(i64(3), i64(9)), i64(3));
  StatScalar nan{StatScalar::Float64{std::nan("")}};
  StatScalar one{StatScalar::Float64{1.0}};
  EXPECT_EQ(merge_max(one, nan), one);  // nothing orders against NaN
  EXPECT_EQ(strip_property_column_prefix("prop_age"), "age");
  EXPECT_EQ(strip_property_column_prefix("name"), "name");
}

TEST(PlannerStatistics, EdgeCountsAndDegrees) {
  Manifest m;
  m.ssts = {edge_table(SstKind::EdgesFwd, "R", 12, 6, 20, 7), edge_table(SstKind::EdgesFwd, "R", 10, 4, 10, 3),
            edge_table(SstKind::EdgesInv, "R", 22, 11, 22, 9), edge_table(SstKind::EdgesInv, "S", 5, 5, 5, 1)};
  SstDescriptor no_stats;
  no_stats.kind = SstKind::EdgesFwd;
  no_stats.scope = "T";
  no_stats.row_count = 8;
  m.ssts.push_back(no_stats);
  PlannerStatistics s = PlannerStatistics::collect(m);
  const EdgeTypeStatistics* r = s.edge_type("R");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->edge_count, 22u);
  EXPECT_DOUBLE_EQ(r->out_degree, 3.0);  // 30 / 10
  EXPECT_DOUBLE_EQ(r->in_degree, 2.0);   // 22 / 11
  EXPECT_EQ(r->max_out_degree, 7u);
  EXPECT_EQ(r->max_in_degree, 9u);
  EXPECT_FALSE(r->src_label.has_value());
  EXPECT_DOUBLE_EQ(s.edge_type("S")->out_degree, 0.0);  // only inverse tables
  EXPECT_EQ(s.edge_type("S")->edge_count, 0u);
  EXPECT_EQ(s.edge_type("T")->edge_count, 8u);  // no edge statistics: the whole row count
  EXPECT_EQ(s.edge_count, 30u);
}

}  // namespace
}  // namespace velk::plan
